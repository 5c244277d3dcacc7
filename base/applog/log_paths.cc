#include "base/applog/log_paths.h"

#include <filesystem>
#include <system_error>

namespace ksapplog {

namespace {

constexpr const wchar_t* kLastResortDirectory = L"/tmp/";

std::wstring WithSeparator(std::wstring directory) {
  if (!directory.empty() && directory.back() != L'/') {
    directory += L'/';
  }
  return directory;
}

bool IsDirectory(const std::wstring& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(std::filesystem::path(path), error);
}

}  // namespace

bool ApplicationLogPathsUnix::HasOwnNames() const {
  return m_Inputs.applicationType == kApplicationTypeHarlox;
}

std::wstring ApplicationLogPathsUnix::GetOldLogFileName() const {
  return HasOwnNames() ? L"Harlox_Logfile_OLD.log" : m_Inputs.applicationName + L"_logfile_OLD.log";
}

std::wstring ApplicationLogPathsUnix::GetSecondLogFileName() const {
  return HasOwnNames() ? L"Harlox_Logfile2.log" : m_Inputs.applicationName + L"_logfile2.log";
}

std::wstring ApplicationLogPathsUnix::GetLogFileName() const {
  return HasOwnNames() ? L"Harlox_Logfile.log" : m_Inputs.applicationName + L"_logfile.log";
}

std::wstring ApplicationLogPathsUnix::GetDefaultLogDirectory() const {
  const std::wstring besideExecutable =
      m_Inputs.executableDirectory.empty() ? std::wstring()
                                           : WithSeparator(m_Inputs.executableDirectory) + L"logfiles/";
  const bool agent =
      !m_Inputs.applicationType || *m_Inputs.applicationType == kApplicationTypeAgent;
  if (agent) {
    if (IsDirectory(m_Inputs.storageLogDirectory)) {
      return WithSeparator(m_Inputs.storageLogDirectory);
    }
    if (IsDirectory(besideExecutable)) {
      return besideExecutable;
    }
    return kLastResortDirectory;
  }
  const std::wstring own = m_Inputs.isRoot ? besideExecutable : m_Inputs.userLogDirectory;
  return IsDirectory(own) ? WithSeparator(own) : kLastResortDirectory;
}

std::wstring ApplicationLogPathsUnix::GetCrashDumpDirectory() const {
  return WithSeparator(m_Inputs.crashDirectory);
}

}  // namespace ksapplog
