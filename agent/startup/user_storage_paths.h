#pragma once

// Paths for code that runs outside the daemon's storage layout: per-user
// folders, folders beside the executable and the runtime files of the
// daemon as seen by its command-line front ends.

#include <functional>
#include <memory>
#include <string>

namespace ksfileutils {
class ISysUserPaths;
}

namespace ksstorage {

using UserPathsFactory = std::function<std::unique_ptr<ksfileutils::ISysUserPaths>(int userId)>;

// Start-up registers, before anything reads a path, whether the per-user
// folders are used and how the folders of a user are found. Without a
// factory the user database is asked (ksfileutils::SysUserPaths).
void InitializeUserPaths(bool perUserPaths, UserPathsFactory factory = {});
bool IsPerUserPaths();
// The folders of the calling process's real user.
std::unique_ptr<ksfileutils::ISysUserPaths> CreateCurrentUserPaths();

// The application name in lower case, with "d" appended.
std::string GetDaemonBaseName();

std::string GetExecutableLogDirectory();
std::wstring GetExecutableLogDirectoryWide();
std::string GetExecutableConfigDirectory();
std::string GetExecutableGlobalConfigurationPath();

// The user's data folder + lower-case name + major version + "/".
std::string GetUserDataDirectory();
std::string GetUserLogDirectory();
std::wstring GetUserLogDirectoryWide();
// Root logs beside the executable, everybody else below their own folders;
// "/tmp/" when that is not writable, and the empty text when neither is.
std::string GetWritableLogDirectory();
std::string GetUserClientConfigurationPath();

// systemWide: below /var/run/; otherwise in the executable's configuration
// folder.
std::string GetRuntimeIpcFilePath(bool systemWide);
std::string GetRuntimePidFilePath(bool systemWide);

namespace detail {
// The choice of GetWritableLogDirectory with its inputs given.
std::string ChooseWritableLogDirectory(bool runningAsRoot, const std::string& executableLogDirectory,
                                       const std::string& userLogDirectory,
                                       const std::function<bool(const std::string&)>& isWritable);
}  // namespace detail

}  // namespace ksstorage
