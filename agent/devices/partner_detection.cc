#include "agent/devices/partner_detection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "agent/devices/device_utils.h"
#include "base/log_format.h"

namespace ksvornick::PartnerDetection {
namespace {

namespace fs = std::filesystem;

fs::file_status StatusOf(const PartnerSystem& system, std::string_view path) {
  std::error_code error;
  const fs::file_status status = fs::status(system.Files().PathOf(path), error);
  if (error) {
    return fs::file_status(fs::file_type::none);
  }
  return status;
}

bool StatusExists(const fs::file_status& status) {
  return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

bool IsNonEmpty(const PartnerSystem& system, std::string_view path) {
  std::error_code error;
  const bool empty = fs::is_empty(system.Files().PathOf(path), error);
  return !error && !empty;
}

char LowerAscii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool MatchesShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool ok = shape[i] == kAnyLetter  ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                    : shape[i] == kAnyDigit ? (c >= '0' && c <= '9')
                                            : text[i] == shape[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The host name steers a path: only one plain component below "/opt/".
bool IsPlainPathComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

bool PathExists(const PartnerSystem& system, std::string_view path) { return StatusExists(StatusOf(system, path)); }

bool AllPathsExist(const PartnerSystem& system, PathList paths) {
  return std::all_of(paths.begin(), paths.end(), [&system](std::string_view path) { return PathExists(system, path); });
}

bool AnyPathExists(const PartnerSystem& system, PathList paths) {
  return std::any_of(paths.begin(), paths.end(), [&system](std::string_view path) { return PathExists(system, path); });
}

bool AllFilesNonEmpty(const PartnerSystem& system, PathList paths) {
  return std::all_of(paths.begin(), paths.end(), [&system](std::string_view path) {
    const fs::file_status status = StatusOf(system, path);
    return StatusExists(status) && status.type() != fs::file_type::directory && IsNonEmpty(system, path);
  });
}

bool DirectoryWithCompanion(const PartnerSystem& system, std::string_view directory, std::string_view companion) {
  return StatusOf(system, directory).type() == fs::file_type::directory && IsNonEmpty(system, companion);
}

bool OsReleaseValueMatches(const PartnerSystem& system, const std::string& key, std::string_view expected,
                           TextMatch match) {
  const std::string content = system.Files().ReadFile("/etc/os-release");
  if (content.empty()) {
    return false;
  }
  const std::string value = DeviceUtils::GetValue(content, key, '=');
  if (value.empty()) {
    return false;
  }
  if (match == TextMatch::Prefix) {
    return std::string_view(value).substr(0, expected.size()) == expected;
  }
  return value == expected;
}

bool EditionPackageInstalled(const PartnerSystem& system, const std::string& packageName, PathList anyOf) {
  // The paths first: on most devices they are absent, and the defaults file
  // need not be read at all.
  return !packageName.empty() && AnyPathExists(system, anyOf) && system.GetDefaultsValue("PACKAGE_NAME") == packageName;
}

bool KeyFileMatchesDigest(const PartnerSystem& system, std::string_view path, const Digest& digest) {
  return DeviceUtils::MatchesFileDigest(system.Files().PathOf(path), digest);
}

bool FileStartsWith(const PartnerSystem& system, std::string_view path, std::initializer_list<std::string_view> texts) {
  const std::string content = system.Files().ReadFile(path);
  return std::any_of(texts.begin(), texts.end(), [&content](std::string_view text) {
    return !text.empty() && std::string_view(content).substr(0, text.size()) == text;
  });
}

std::string ReadFirstLine(const DeviceFileRoot& files, std::string_view path, std::size_t bufferSize) {
  if (bufferSize == 0) {
    return {};
  }
  std::ifstream in(files.PathOf(path));
  if (!in) {
    return {};
  }
  std::string line(bufferSize, '\0');
  // A line longer than the buffer stops the read there, with the first
  // bufferSize - 1 characters kept.
  in.getline(line.data(), static_cast<std::streamsize>(bufferSize));
  line.resize(std::strlen(line.c_str()));
  return line;
}

bool FirstLineEquals(const PartnerSystem& system, std::string_view path, std::string_view expected) {
  if (!PathExists(system, path)) {
    return false;
  }
  return ReadFirstLine(system.Files(), path, kFirstLineBufferSize) == expected;
}

bool DeviceTreeModelIs(const PartnerSystem& system, std::string_view model) {
  const std::string content = system.Files().ReadFile("/sys/firmware/devicetree/base/model");
  return !model.empty() && std::string_view(content).substr(0, model.size()) == model;
}

bool MappedFileContains(const PartnerSystem& system, std::string_view path, std::string_view marker,
                        std::string_view logName) {
  if (!PathExists(system, path)) {
    return false;
  }
  const std::string fullPath = system.Files().PathOf(path);
  kslogging::Log(kslogging::Verbose, L"%1%: Searching %2% for \"%3%\"", logName, fullPath, marker);
  const int fd = ::open(fullPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  // Only a regular file has a size that can be mapped; a device node or a
  // FIFO in the file's place is not a marker file.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    ::close(fd);
    return false;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) {
    return false;
  }
  const char* data = static_cast<const char*>(mapped);
  // A C string, but a file without a NUL ends at its last byte.
  const std::string_view content(data, ::strnlen(data, size));
  const bool found = !marker.empty() && content.find(marker) != std::string_view::npos;
  ::munmap(mapped, size);
  return found;
}

bool EnvironmentVariablesSet(const PartnerSystem& system, const std::string& first, const std::string& second) {
  return system.GetEnvironmentVariable(first).has_value() && system.GetEnvironmentVariable(second).has_value();
}

bool MacAddressFileMatchesWiredInterface(const PartnerSystem& system, std::string_view path) {
  std::ifstream in(system.Files().PathOf(path), std::ios::binary);
  if (!in || !in.seekg(static_cast<std::streamoff>(kMacAddressFileOffset))) {
    return false;
  }
  char bytes[kMacAddressFileLength] = {};
  in.read(bytes, sizeof(bytes));
  std::string text(bytes, ::strnlen(bytes, static_cast<std::size_t>(in.gcount())));
  std::erase(text, '\n');
  if (text.empty()) {
    return false;
  }
  const std::vector<std::string> wired = system.WiredMacAddressTexts();
  return std::any_of(wired.begin(), wired.end(),
                     [&text](const std::string& mac) { return EqualsIgnoringCase(text, mac); });
}

bool WiredInterfaceHasVendorPrefix(const PartnerSystem& system, TextList prefixes) {
  for (const std::string& mac : system.WiredMacAddressTexts()) {
    // The MAC text has fixed fields: "aa:bb:cc:dd:ee:ff".
    const std::string vendor = mac.substr(0, 8);
    if (std::find(prefixes.begin(), prefixes.end(), vendor) != prefixes.end()) {
      return true;
    }
  }
  return false;
}

bool SharedMemoryHolds(const PartnerSystem& system, const std::string& executableName,
                       const std::string& sharedMemoryName, std::string_view expected, std::string_view logName) {
  if (!system.IsProcessRunning(executableName)) {
    return false;
  }
  namespace bip = boost::interprocess;
  try {
    const bip::shared_memory_object memory(bip::open_only, sharedMemoryName.c_str(), bip::read_only);
    const bip::mapped_region region(memory, bip::read_only);
    if (region.get_address() == nullptr || region.get_size() == 0) {
      kslogging::Log(kslogging::Error, L"%1%: Shared memory %2% is not available", logName, sharedMemoryName);
      return false;
    }
    const char* data = static_cast<const char*>(region.get_address());
    const std::string_view content(data, ::strnlen(data, region.get_size()));
    if (content != expected) {
      kslogging::Log(kslogging::Verbose, L"%1%: Shared memory %2% has the wrong content", logName, sharedMemoryName);
      return false;
    }
    return true;
  } catch (const bip::interprocess_exception& e) {
    kslogging::Log(kslogging::Error, L"%1%: Shared memory %2% cannot be read: %3% (%4%)", logName, sharedMemoryName,
                   std::string(e.what()), e.get_error_code());
    return false;
  }
}

bool HostNameMatches(const PartnerSystem& system, std::string_view shape, const ApplicationDirectoryOf& directoryOf) {
  std::string hostName = system.Files().ReadFile("/etc/hostname");
  while (!hostName.empty() &&
         (hostName.back() == ' ' || hostName.back() == '\t' || hostName.back() == '\r' || hostName.back() == '\n')) {
    hostName.pop_back();
  }
  if (shape.empty() || !MatchesShape(hostName, shape) || !directoryOf) {
    return false;
  }
  const std::string directory = directoryOf(hostName);
  if (!IsPlainPathComponent(directory)) {
    return false;
  }
  return StatusOf(system, "/opt/" + directory).type() == fs::file_type::directory;
}

}  // namespace ksvornick::PartnerDetection
