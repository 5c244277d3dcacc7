#include "agent/startup/startup_services.h"

#include "agent/devices/device_detection.h"
#include "agent/framework/permanent_password_module.h"
#include "agent/startup/branding.h"
#include "agent/startup/config_file_migration.h"
#include "agent/startup/device_detection.h"
#include "agent/startup/storage_layout.h"
#include "agent/startup/user_storage_paths.h"
#include "base/applog/logging_impl.h"
#include "base/io_service.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "settings/agent/standalone_settings.h"
#include "settings/clientbase/application_type.h"
#include "settings/core/property_value.h"
#include "system/files/user_paths.h"
#include "system/process_environment.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <locale>
#include <stdexcept>

namespace ksstartup {

namespace {

constexpr const wchar_t* kApplicationName = L"kestrune-iot-agent";
constexpr std::uint32_t kMajorVersion = 15;
constexpr std::chrono::seconds kWorkerStopLimit{5};

std::string ParentFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Runs the parts' stop at the end of the command's scope, after everything
// declared later in that scope is gone.
class StopWorkersOnExit {
 public:
  explicit StopWorkersOnExit(const std::function<void()>& stop) : m_Stop(stop) {}
  ~StopWorkersOnExit() {
    try {
      m_Stop();
    } catch (const std::exception& e) {
      kslogging::Log(kslogging::Error, L"[PermanentPasswordStartup]: Stopping the workers failed: %1%", e.what());
    }
  }
  StopWorkersOnExit(const StopWorkersOnExit&) = delete;
  StopWorkersOnExit& operator=(const StopWorkersOnExit&) = delete;

 private:
  const std::function<void()>& m_Stop;
};

std::int32_t SetPassword(const std::string& password, const ksversion::BuildVersion& version,
                         const PasswdCommandParts& parts) {
  namespace module = ksvornick::PermanentPassword;

  const std::shared_ptr<kssettings::ISettings> settings = parts.createSettings(
      version.ToString(), static_cast<kssettings::SettingsEdition>(ksclientbase::ApplicationTypeCategory()));
  if (!settings) {
    kslogging::Log(kslogging::Error, L"[PermanentPasswordStartup]: Could not init settings");
    return kPasswdUnavailable;
  }
  const std::shared_ptr<IStartupDevice> device = parts.detectDevice(settings);
  if (!device) {
    kslogging::Log(kslogging::Error, L"[PermanentPasswordStartup]: Device is missing");
    return kPasswdUnavailable;
  }
  const std::unique_ptr<module::IPermanentPassword> passwordModule = parts.createModule(settings);
  if (!passwordModule) {
    return kPasswdUnavailable;
  }
  if (device->GetDeviceTypeName() != kPermanentPasswordDeviceType) {
    kslogging::Log(kslogging::Error, L"[Vornick] Permanent password is not supported by this device");
    return kPasswdNotSupported;
  }
  switch (passwordModule->SetPassword(password)) {
    case module::kPasswordStored:
      return kPasswdStored;
    case module::kPasswordRejected:
      return kPasswdRejected;
    case module::kSettingsUnavailable:
      return kPasswdUnavailable;
    default:
      return kPasswdFailed;
  }
}

}  // namespace

int CheckLocale() {
  try {
    const std::locale environment("");
    return 0;
  } catch (const std::runtime_error&) {
    // Everything this process and its children do from here on uses "C".
    kssystem::SetEnv("LC_ALL", "C", true);
    return 1;
  }
}

ksversion::BuildVersion CreateBuildVersion(bool perUserPaths) {
  ksstorage::InitializeUserPaths(perUserPaths, [](int userId) -> std::unique_ptr<ksfileutils::ISysUserPaths> {
    return std::make_unique<ksfileutils::SysUserPaths>(userId);
  });
  ksclientbase::SetApplicationType(ksclientbase::kApplicationTypeAgent);
  ksversion::BuildVersion version =
      ksversion::MakeProgramBuildVersion(ksclientbase::GetApplicationTypeShortName());
  ksbranding::Initialize(kApplicationName, kMajorVersion, true);
  return version;
}

std::shared_ptr<ksapplog::ILoggingImpl> CreateLoggingImplementation() {
  ksapplog::LogPathInputs inputs;
  inputs.applicationName = ksbranding::GetApplicationName();
  if (ksclientbase::IsApplicationTypeSet()) {
    inputs.applicationType = ksclientbase::GetApplicationType();
  }
  inputs.storageLogDirectory = ksstd::Utf8ToWide(ksstorage::GetLogDirectory());
  inputs.crashDirectory = ksstd::Utf8ToWide(ksstorage::GetCrashDirectory());
  std::shared_ptr<ksapplog::ILoggingImpl> logger(ksapplog::CreateLogging(inputs));
  // The branding owns the names; an installation may rename the product.
  logger->SetFileNames(ksbranding::GetLogFileName(), ksbranding::GetSecondLogFileName(),
                       ksbranding::GetOldLogFileName());
  logger->Start(logger);
  return logger;
}

std::string GetConfigurationFilePath() {
  if (std::string path = ksvornick::GetMachineSettingsPath(); !path.empty()) {
    return path;
  }
  const std::string& layoutPath = ksstorage::GetGlobalConfigurationPath();
  if (!layoutPath.empty() && IsDirectory(ParentFolder(layoutPath))) {
    return layoutPath;
  }
  return ksstorage::GetExecutableGlobalConfigurationPath();
}

void CheckConfigurationFileMigration() { CheckConfigurationFileMigration(GetConfigurationFilePath()); }

void CheckConfigurationFileMigration(const std::string& path) {
  using ksvornick::ConfigFileMigration;
  std::vector<ksvornick::RenameFinding> findings;
  std::int32_t errorCode = ksvornick::kMigrationReadFailed;
  if (!ConfigFileMigration::Check(path, ConfigFileMigration::GetRenameRules(), findings, errorCode)) {
    kslogging::Log(kslogging::Error, L"[Vornick] config file migration check error: %1%: %2%", path,
                   ksvornick::MigrationErrorText(errorCode));
    return;
  }
  for (const ksvornick::RenameFinding& finding : findings) {
    kslogging::Log(kslogging::Warning,
                   L"[Vornick] error parsing config file %1%:%2%:%3%:\nSetting \"%4%\" was renamed to \"%5%\".\n"
                   L"Setting was not applied!",
                   path, finding.line, finding.column, finding.oldText, finding.newText);
  }
}

bool MigrateConfigurationFile() { return MigrateConfigurationFile(GetConfigurationFilePath()); }

bool MigrateConfigurationFile(const std::string& path) {
  using ksvornick::ConfigFileMigration;
  std::int32_t errorCode = ksvornick::kMigrationReadFailed;
  if (ConfigFileMigration::Migrate(path, ConfigFileMigration::GetRenameRules(), errorCode)) {
    return true;
  }
  kslogging::Log(kslogging::Error, L"[Vornick] config file migration error: %1%: %2%", path,
                 ksvornick::MigrationErrorText(errorCode));
  return false;
}

PasswdCommandParts DefaultPasswdCommandParts() {
  PasswdCommandParts parts;
  parts.createSettings = [](const std::wstring& versionText,
                            kssettings::SettingsEdition edition) -> std::shared_ptr<kssettings::ISettings> {
    return ksvornick::CreateStandaloneSettings(versionText, edition);
  };
  parts.detectDevice = [](const std::shared_ptr<kssettings::ISettings>& settings) {
    return ksvornick::DetectStartupDevice(settings);
  };
  parts.createModule = [](std::weak_ptr<kssettings::ISettings> settings)
      -> std::unique_ptr<ksvornick::PermanentPassword::IPermanentPassword> {
    return ksvornick::PermanentPassword::Create(std::move(settings));
  };
  parts.stopSharedWorkers = [] {
    if (ksasyncwrapper::HasSharedIOService()) {
      ksasyncwrapper::StopSharedIOService(kWorkerStopLimit);
      ksasyncwrapper::ShutdownSharedIOService();
    }
  };
  return parts;
}

std::int32_t RunPermanentPasswordCommand(const std::string& password, const ksversion::BuildVersion& version) {
  return RunPermanentPasswordCommand(password, version, DefaultPasswdCommandParts());
}

std::int32_t RunPermanentPasswordCommand(const std::string& password, const ksversion::BuildVersion& version,
                                         const PasswdCommandParts& parts) {
  kslogging::SetLogLevel(0);
  const StopWorkersOnExit stopWorkers(parts.stopSharedWorkers);
  // The command's failures are exit codes; an exception out of the settings
  // layer must not end the process with a console message instead.
  try {
    return SetPassword(password, version, parts);
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"[PermanentPasswordStartup]: %1%", e.what());
    return kPasswdFailed;
  }
}

}  // namespace ksstartup
