#include "agent/startup/user_storage_paths.h"

#include "agent/startup/branding.h"
#include "base/process_info.h"
#include "base/string_conversion.h"
#include "system/files/user_paths.h"

#include <unistd.h>

#include <mutex>

namespace ksstorage {

namespace {

struct Registration {
  std::mutex mutex;
  bool perUser = false;
  UserPathsFactory factory;
};

Registration& GetRegistration() {
  static Registration registration;
  return registration;
}

std::string LowerName() {
  std::string name = ksbranding::GetApplicationNameUtf8();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return name;
}

bool IsWritableDirectory(const std::string& path) { return !path.empty() && ::access(path.c_str(), W_OK) == 0; }

}  // namespace

void InitializeUserPaths(bool perUserPaths, UserPathsFactory factory) {
  Registration& r = GetRegistration();
  std::lock_guard lock(r.mutex);
  r.perUser = perUserPaths;
  r.factory = std::move(factory);
}

bool IsPerUserPaths() {
  Registration& r = GetRegistration();
  std::lock_guard lock(r.mutex);
  return r.perUser;
}

std::unique_ptr<ksfileutils::ISysUserPaths> CreateCurrentUserPaths() {
  UserPathsFactory factory;
  {
    Registration& r = GetRegistration();
    std::lock_guard lock(r.mutex);
    factory = r.factory;
  }
  const int userId = static_cast<int>(::getuid());
  if (factory) {
    if (auto paths = factory(userId)) {
      return paths;
    }
  }
  return std::make_unique<ksfileutils::SysUserPaths>(userId);
}

std::string GetDaemonBaseName() { return LowerName() + "d"; }

std::string GetExecutableLogDirectory() { return kssystem::GetExecutableDirectory() + "logfiles/"; }

std::wstring GetExecutableLogDirectoryWide() { return ksstd::Utf8ToWide(GetExecutableLogDirectory()); }

std::string GetExecutableConfigDirectory() { return kssystem::GetExecutableDirectory() + "config/"; }

std::string GetExecutableGlobalConfigurationPath() { return GetExecutableConfigDirectory() + "global.conf"; }

std::string GetUserDataDirectory() {
  return CreateCurrentUserPaths()->GetProfilePath() + LowerName() + ksstd::WideToUtf8(ksbranding::GetMajorVersionText()) +
         "/";
}

std::string GetUserLogDirectory() {
  return IsPerUserPaths() ? GetUserDataDirectory() + "logfiles/" : GetExecutableLogDirectory();
}

std::wstring GetUserLogDirectoryWide() { return ksstd::Utf8ToWide(GetUserLogDirectory()); }

std::string GetWritableLogDirectory() {
  const bool root = kssystem::IsRunningAsRoot();
  return detail::ChooseWritableLogDirectory(root, root ? GetExecutableLogDirectory() : std::string(),
                                            root ? std::string() : GetUserLogDirectory(), IsWritableDirectory);
}

std::string GetUserClientConfigurationPath() {
  if (IsPerUserPaths()) {
    return CreateCurrentUserPaths()->GetConfigPath() + LowerName() + "/" + "client.conf";
  }
  return GetExecutableConfigDirectory() + "client.conf";
}

std::string GetRuntimeIpcFilePath(bool systemWide) {
  return (systemWide ? std::string("/var/run/") : GetExecutableConfigDirectory()) + GetDaemonBaseName() + ".ipc";
}

std::string GetRuntimePidFilePath(bool systemWide) {
  return (systemWide ? std::string("/var/run/") : GetExecutableConfigDirectory()) + GetDaemonBaseName() + ".pid";
}

namespace detail {

std::string ChooseWritableLogDirectory(bool runningAsRoot, const std::string& executableLogDirectory,
                                       const std::string& userLogDirectory,
                                       const std::function<bool(const std::string&)>& isWritable) {
  const std::string& preferred = runningAsRoot ? executableLogDirectory : userLogDirectory;
  if (isWritable(preferred)) {
    return preferred;
  }
  static const std::string kTemporary = "/tmp/";
  return isWritable(kTemporary) ? kTemporary : std::string();
}

}  // namespace detail

}  // namespace ksstorage
