#include "system/machineid/system_info.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "system/file_handles.h"
#include "system/machineid/stdio_lines.h"

#include <mutex>
#include <sstream>
#include <stdexcept>

namespace ksmidhandling {

namespace {

const char* SystemIdSourcePath(int number) {
  switch (number) {
    case 1:
      return "/etc/machine-id";
    case 2:
      return "/var/lib/dbus/machine-id";
    case 3:
      return "/sys/class/dmi/id/board_name";
    default:
      return nullptr;
  }
}

}  // namespace

struct SystemInfo::Cache {
  std::mutex mutex;
  std::wstring systemId;
};

std::pair<std::string, bool> ReadSystemIdFile(int number, const std::string& fileRoot) {
  const char* path = SystemIdSourcePath(number);
  if (path == nullptr) {
    return {std::string(), false};
  }
  const std::string fullPath = fileRoot + path;
  std::string token;
  kssystem::StdioFile file(fullPath, kssystem::StdioFile::kRead);
  if (file.IsOpen()) {
    internal::ReadLinesUntil(file.GetStream(), [&token](const std::string& line) {
      std::istringstream words(line);
      return static_cast<bool>(words >> token);
    });
  }
  kslogging::Log(kslogging::Verbose, L"ReadSystemIdFile: %1% %2%)", fullPath, token);
  const bool found = !token.empty();
  return {std::move(token), found};
}

SystemInfo::SystemInfo() {
  static const std::shared_ptr<Cache> processCache = std::make_shared<Cache>();
  m_Cache = processCache;
}

SystemInfo::SystemInfo(std::string fileRoot) : m_FileRoot(std::move(fileRoot)), m_Cache(std::make_shared<Cache>()) {}

int SystemInfo::GetSystemIdVersion() const { return 3; }

std::wstring SystemInfo::GetSystemId(const std::wstring& expected, const SystemIdTransform& transform) {
  {
    std::lock_guard lock(m_Cache->mutex);
    if (!m_Cache->systemId.empty()) {
      return m_Cache->systemId;
    }
  }
  if (!expected.empty() && !transform) {
    throw std::invalid_argument("SystemInfo::GetSystemId: a transform is needed to compare with the expected ID");
  }

  // The transform is the caller's code: it runs without the cache lock. Two
  // first callers may both search; the first to finish fills the cache.
  int source = -1;
  bool matched = false;
  std::string chosen;
  const std::wstring versionDigits = std::to_wstring(GetSystemIdVersion());
  for (int number = 0; number < kSystemIdSourceCount; ++number) {
    auto [token, found] = ReadSystemIdFile(number, m_FileRoot);
    if (!found) {
      continue;
    }
    if (expected.empty()) {
      chosen = std::move(token);
      source = number;
      break;
    }
    if (transform(versionDigits + ksstd::Utf8ToWide(token)) == expected) {
      chosen = std::move(token);
      source = number;
      matched = true;
      break;
    }
    if (chosen.empty()) {
      chosen = std::move(token);
      source = number;
    }
  }

  std::wstring result;
  {
    std::lock_guard lock(m_Cache->mutex);
    if (m_Cache->systemId.empty() && source != -1 && !chosen.empty()) {
      m_Cache->systemId = ksstd::Utf8ToWide(chosen);
    }
    result = m_Cache->systemId;
  }
  kslogging::Log(source == -1 ? kslogging::Error : kslogging::Info, L"SystemID m=%1% s=%2% %3%", source,
                 matched ? 1 : 0, result);
  return result;
}

std::wstring SystemInfo::GetExtraId1() const { return std::wstring(); }
std::wstring SystemInfo::GetExtraId2() const { return std::wstring(); }
std::wstring SystemInfo::GetExtraId3() const { return std::wstring(); }

}  // namespace ksmidhandling
