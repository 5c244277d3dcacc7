#pragma once

// The services main() runs before it dispatches on the run mode, and the two
// run modes that consist of nothing else: `migrate` (MigrateConfigurationFile)
// and `passwd` (RunPermanentPasswordCommand).
//
// CheckLocale and CreateBuildVersion run once, on the main thread, before
// any other thread exists and before the command line is parsed.

#include "base/build_version.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ksapplog {
class ILoggingImpl;
}
namespace kssettings {
class ISettings;
enum class SettingsEdition : std::int32_t;
}  // namespace kssettings
namespace ksvornick::PermanentPassword {
class IPermanentPassword;
}

namespace ksstartup {

class IStartupDevice;

// 1 when the environment's locale could not be constructed and "LC_ALL" was
// set to "C" for this process and its children, else 0. main() logs the
// reset once the logger exists.
int CheckLocale();

// Registers the per-user paths (with the flag; the agent passes true), sets
// the agent's application type, initialises the branding and returns the
// program's build version (see ksversion::MakeProgramBuildVersion).
ksversion::BuildVersion CreateBuildVersion(bool perUserPaths);

// Creates the application's logger (directory from the storage layout,
// file names from the branding) and starts it as the process's logging back
// end. Never null.
std::shared_ptr<ksapplog::ILoggingImpl> CreateLoggingImplementation();

// The machine settings file: the one start-up gave the settings objects
// (ksvornick::SetMachineSettingsPath) when it did; otherwise the layout's
// global.conf, or the executable's config/global.conf when the layout's
// folder does not exist.
std::string GetConfigurationFilePath();

// Logs every renamed key still in the machine settings file, or why the
// file could not be checked. Never changes the file.
void CheckConfigurationFileMigration();
void CheckConfigurationFileMigration(const std::string& path);

// The `migrate` command: rewrites the machine settings file with the new key
// names. False (logged) on failure; the process then exits with 1.
bool MigrateConfigurationFile();
bool MigrateConfigurationFile(const std::string& path);

// Results of the `passwd` command, the process's exit code.
inline constexpr std::int32_t kPasswdStored = 0;
inline constexpr std::int32_t kPasswdFailed = 1;
inline constexpr std::int32_t kPasswdNotSupported = 2;
inline constexpr std::int32_t kPasswdUnavailable = 3;
inline constexpr std::int32_t kPasswdRejected = 4;

// What the `passwd` command works with. Every member has to be set.
struct PasswdCommandParts {
  std::function<std::shared_ptr<kssettings::ISettings>(const std::wstring& versionText,
                                                       kssettings::SettingsEdition edition)>
      createSettings;
  std::function<std::shared_ptr<IStartupDevice>(const std::shared_ptr<kssettings::ISettings>&)> detectDevice;
  std::function<std::unique_ptr<ksvornick::PermanentPassword::IPermanentPassword>(
      std::weak_ptr<kssettings::ISettings>)>
      createModule;
  // Runs once the command is done, whatever its result, after the settings,
  // the device and the module are gone.
  std::function<void()> stopSharedWorkers;
};

// The machine's standalone settings, device detection and permanent-password
// module; the shared worker pool is stopped within 5 seconds and shut down
// for good, so that no worker thread outlives the command.
PasswdCommandParts DefaultPasswdCommandParts();

// The `passwd` command: sets the permanent password (UTF-8; empty when none
// was given, which the password rules refuse) on a device that supports it.
// Logs everything from here on; prints nothing.
std::int32_t RunPermanentPasswordCommand(const std::string& password, const ksversion::BuildVersion& version);
std::int32_t RunPermanentPasswordCommand(const std::string& password, const ksversion::BuildVersion& version,
                                         const PasswdCommandParts& parts);

}  // namespace ksstartup
