#include "agent/startup/branding.h"

#include "agent/startup/storage_layout.h"
#include "base/file_descriptor.h"
#include "base/log_format.h"
#include "base/string_conversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace ksbranding {

namespace {

// Readers that run before Initialize (tools, tests) present the generic
// product.
constexpr const wchar_t* kFallbackApplicationName = L"Kestrune";
constexpr std::uint32_t kFallbackMajorVersion = 15;
// The host part is deployment configuration; the prefix selects the service.
constexpr const wchar_t* kWebAddressTemplate = L"https://%1%kestrune.com";
constexpr const wchar_t* kAgentVersion = L"3.7.4";

// A value is one line of a small file; anything longer is not a value we
// wrote into it.
constexpr std::size_t kMaxValueBytes = 1024;

struct BrandingState {
  std::mutex mutex;
  bool initialized = false;
  std::wstring applicationName;
  std::string applicationNameUtf8;
  std::wstring majorVersionText;
  bool isAgent = false;
  std::wstring webAddressTemplate;
  std::wstring logFileName;
  std::wstring oldLogFileName;
  std::wstring secondLogFileName;
};

BrandingState& State() {
  static BrandingState state;
  return state;
}

std::wstring MajorText(std::uint32_t major) {
  // Ten digits at most: always fits the sixteen characters callers reserve.
  return std::to_wstring(major);
}

void StoreNameAndVersion(BrandingState& s, const std::wstring& name, std::uint32_t major) {
  s.applicationName = name;
  s.applicationNameUtf8 = ksstd::WideToUtf8(name);
  s.majorVersionText = MajorText(major);
}

// Runs once, at the first read. Callers lock the state afterwards.
void CompleteOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    BrandingState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.initialized) {
      StoreNameAndVersion(s, kFallbackApplicationName, kFallbackMajorVersion);
    }
    s.webAddressTemplate = kWebAddressTemplate;
    s.logFileName = s.applicationName + L"_logfile.log";
    s.oldLogFileName = s.applicationName + L"_logfile_OLD.log";
    s.secondLogFileName = s.applicationName + L"_logfile2.log";
  });
}

template <typename T>
T Read(T BrandingState::*member) {
  CompleteOnce();
  BrandingState& s = State();
  std::lock_guard lock(s.mutex);
  return s.*member;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) {
    ++begin;
  }
  while (end > begin && IsBlank(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

void Initialize(const std::wstring& applicationName, std::uint32_t majorVersion, bool isAgent) {
  BrandingState& s = State();
  std::lock_guard lock(s.mutex);
  StoreNameAndVersion(s, applicationName, majorVersion);
  s.isAgent = isAgent;
  s.initialized = true;
}

std::wstring GetApplicationName() { return Read(&BrandingState::applicationName); }
std::string GetApplicationNameUtf8() { return Read(&BrandingState::applicationNameUtf8); }
std::wstring GetMajorVersionText() { return Read(&BrandingState::majorVersionText); }
bool IsAgent() { return Read(&BrandingState::isAgent); }
std::wstring GetWebAddressTemplate() { return Read(&BrandingState::webAddressTemplate); }
std::wstring GetLogFileName() { return Read(&BrandingState::logFileName); }
std::wstring GetOldLogFileName() { return Read(&BrandingState::oldLogFileName); }
std::wstring GetSecondLogFileName() { return Read(&BrandingState::secondLogFileName); }
std::wstring GetAgentVersionString() { return kAgentVersion; }

std::string BrandingVornick::GetPackageName() { return GetDefaultsValue("PACKAGE_NAME"); }

std::string BrandingVornick::GetPackageFormat() { return GetDefaultsValue("PACKAGE_FORMAT"); }

std::string BrandingVornick::GetDefaultsValue(const std::string& key) {
  return GetDefaultsValueFrom(ksstorage::GetBrandingDefaultsPath(), key);
}

std::string BrandingVornick::GetDefaultsValueFrom(const std::string& path, const std::string& key) {
  return ReadValue(ReadDefaultsFile(path), key, '=');
}

std::string BrandingVornick::ReadDefaultsFile(const std::string& path) {
  // Non-blocking, so that a FIFO put in the file's place cannot stall start-up.
  ksstd::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.IsValid()) {
    return {};
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return {};
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxDefaultsFileBytes) {
    kslogging::Log(kslogging::Error, L"BrandingVornick: %1% is larger than %2% bytes, ignored", path,
                   kMaxDefaultsFileBytes);
    return {};
  }
  // The size may change under us: read at most one byte beyond the limit to
  // tell a file that grew.
  std::string text(kMaxDefaultsFileBytes + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t count = ::read(fd.Get(), text.data() + used, text.size() - used);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return {};
    }
    if (count == 0) {
      break;
    }
    used += static_cast<std::size_t>(count);
  }
  if (used > kMaxDefaultsFileBytes) {
    kslogging::Log(kslogging::Error, L"BrandingVornick: %1% is larger than %2% bytes, ignored", path,
                   kMaxDefaultsFileBytes);
    return {};
  }
  text.resize(used);
  return text;
}

std::string BrandingVornick::ReadValue(const std::string& text, const std::string& key, char separator) {
  const std::size_t keyAt = key.empty() ? std::string::npos : text.find(key);
  if (keyAt == std::string::npos) {
    kslogging::Log(kslogging::Error, L"BrandingVornick: %1% not present in the provided data", key);
    return {};
  }
  const std::size_t separatorAt = text.find(separator, keyAt);
  if (separatorAt == std::string::npos) {
    kslogging::Log(kslogging::Error, L"BrandingVornick: %1% value not present in the provided key", key);
    return {};
  }
  const std::size_t lineEnd = text.find('\n', separatorAt + 1);
  if (lineEnd == std::string::npos || lineEnd - separatorAt - 1 > kMaxValueBytes) {
    kslogging::Log(kslogging::Error, L"BrandingVornick: Data corrupt or not in proper format");
    return {};
  }
  return Trim(text.substr(separatorAt + 1, lineEnd - separatorAt - 1));
}

}  // namespace ksbranding
