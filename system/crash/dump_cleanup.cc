#include "system/crash/crash_dump_files.h"

#include "base/log_format.h"
#include "base/string_conversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <string>
#include <system_error>

namespace kssystem {

namespace {

constexpr std::size_t kDumpsToKeep = 5;

struct DumpKind {
  const char* extension;
  const char* const* compressionSuffixes;
  const wchar_t* foundFormat;
};

const char* const kNoSuffixes[] = {nullptr};
const char* const kCoreSuffixes[] = {".bz2", ".gz", ".Z", nullptr};

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsDumpOfKind(const std::filesystem::path& entry, const std::string& prefix, const DumpKind& kind) {
  const std::string name = entry.filename().string();
  if (name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  if (entry.extension() == kind.extension) {
    return true;
  }
  for (const char* const* suffix = kind.compressionSuffixes; *suffix != nullptr; ++suffix) {
    if (EndsWith(name, std::string(kind.extension) + *suffix)) {
      return true;
    }
  }
  return false;
}

std::wstring QuotedPath(const std::filesystem::path& path) {
  return L"\"" + ksstd::Utf8ToWide(path.string()) + L"\"";
}

std::size_t DeleteOldDumpsOfKind(const std::filesystem::path& directory, const std::string& prefix,
                                 const DumpKind& kind) {
  const std::wstring extension = ksstd::Utf8ToWide(kind.extension);
  std::error_code error;
  const std::filesystem::file_status directoryStatus = std::filesystem::status(directory, error);
  if (error || !std::filesystem::is_directory(directoryStatus)) {
    if (!error) {
      error = std::make_error_code(std::errc::not_a_directory);
    }
    kslogging::Log(kslogging::Error, L"Delete old dumps (%3%): core file path %1% not valid (%2%)",
                   QuotedPath(directory), error.value(), extension);
    return 0;
  }
  if (prefix.empty()) {
    return 0;
  }
  struct Dump {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
  };
  std::list<Dump> dumps;  // newest first
  std::filesystem::directory_iterator it(directory, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::filesystem::path path = it->path();
    if (!IsDumpOfKind(path, prefix, kind)) {
      continue;
    }
    // Links are neither followed nor counted: only files of our own go.
    std::error_code statError;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, statError);
    std::filesystem::file_time_type modified{};
    if (!statError) {
      modified = std::filesystem::last_write_time(path, statError);
    }
    if (statError) {
      kslogging::Log(kslogging::Error, L"Delete old dumps (%3%): unable to stat %1% (%2%)",
                     ksstd::Utf8ToWide(path.string()), statError.value(), extension);
      continue;
    }
    if (!std::filesystem::is_regular_file(status)) {
      continue;
    }
    auto position = dumps.begin();
    while (position != dumps.end() && position->modified > modified) {
      ++position;
    }
    dumps.insert(position, Dump{path, modified});
  }
  const std::size_t found = dumps.size();
  while (dumps.size() > kDumpsToKeep) {
    const Dump& oldest = dumps.back();
    const std::wstring shown = ksstd::Utf8ToWide(oldest.path.string());
    kslogging::Log(kslogging::Verbose, L"Delete old dumps (%2%): removing %1%", shown, extension);
    std::error_code removeError;
    if (!std::filesystem::remove(oldest.path, removeError)) {
      kslogging::Log(kslogging::Error, L"Delete old dumps (%3%): unable to remove %1% (%2%)", shown,
                     removeError ? removeError.value() : ENOENT, extension);
    }
    dumps.pop_back();
  }
  kslogging::Log(kslogging::Info, kind.foundFormat, found);
  return found;
}

}  // namespace

void DeleteOldDumpFiles(const std::string& directory, const std::string& prefix) {
  static const DumpKind kStack{".stack", kNoSuffixes, L"Found %1% stack dump files ..."};
  static const DumpKind kCore{".core", kCoreSuffixes, L"Found %1% core dump files ..."};
  DeleteOldDumpsOfKind(directory, prefix, kStack);
  DeleteOldDumpsOfKind(directory, prefix, kCore);
}

bool PrepareDumpDirectory(const std::string& directory) {
  if (directory.empty()) {
    return false;
  }
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    kslogging::Log(kslogging::Error, L"Crash dump directory %1% cannot be created: %2%",
                   ksstd::Utf8ToWide(directory), ksstd::Utf8ToWide(std::strerror(errno)));
    return false;
  }
  // Opened without following a link and checked through the descriptor.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    kslogging::Log(kslogging::Error, L"Crash dump directory %1% cannot be opened: %2%",
                   ksstd::Utf8ToWide(directory), ksstd::Utf8ToWide(std::strerror(errno)));
    return false;
  }
  struct stat status {};
  // An existing directory is never narrowed: that would close a shared
  // folder such as /tmp to everybody else.
  const bool accepted = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
                        (status.st_mode & 077) == 0;
  ::close(fd);
  if (!accepted) {
    kslogging::Log(kslogging::Error,
                   L"Crash dump directory %1% refused: it must be a directory of this user closed to others",
                   ksstd::Utf8ToWide(directory));
  }
  return accepted;
}

}  // namespace kssystem
