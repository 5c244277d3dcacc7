#include "settings/agent/user_settings.h"

#include "settings/shared/property_change_command.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "wire/bcommand.h"
#include "ipc/inter_process_base.h"
#include "ipc/process_connector.h"
#include "settings/agent/machine_settings_registrations.h"
#include "settings/agent/settings_registrations.h"
#include "settings/agent/standalone_settings.h"
#include "settings/agent/user_settings_defaults.h"
#include "settings/agent/user_settings_keys.h"
#include "settings/clientbase/client_settings_converter.h"
#include "settings/shared/user_settings_converter.h"
#include "settings/storage/settings_file.h"
#include "base/process_info.h"

#include <exception>
#include <mutex>
#include <utility>

namespace ksshared {
namespace {

using kssettings::PropertyChangedBy;
using kssettings::PropertyFlags;
using kssettings::PropertyValue;
namespace flags = kssettings::flags;

std::mutex g_PathMutex;
std::string g_UserSettingsPath;

// Set while this thread applies a change that another process offered: that
// change is not offered again, or two processes would echo it back and forth
// without end (every set is offered, changed or not).
thread_local int t_ApplyingRemoteChange = 0;

std::vector<kssettings::ISettingsConverterPtr> MakeConverters(
    std::vector<kssettings::ISettingsConverterPtr> extraConverters) {
  std::vector<kssettings::ISettingsConverterPtr> converters{
      std::make_shared<ksclientbase::ClientSettingsConverter>(), std::make_shared<UserSettingsConverter>()};
  for (auto& converter : extraConverters) {
    converters.push_back(std::move(converter));
  }
  return converters;
}

std::unique_ptr<kssettings::IStorage> OpenStorage(int32_t kind, const std::string& path, int32_t mode) {
  if (path.empty()) {
    return nullptr;
  }
  try {
    return kssettings::CreateStorageTextfile(kind, path, mode, L"");
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"[UserSettings]: Could not open settings file of kind %1%: %2%", kind,
                   ksstd::Utf8ToWide(error.what()));
    return nullptr;
  }
}

std::string OrDefault(const std::string& path, std::string fallback) {
  return path.empty() ? std::move(fallback) : path;
}

// The process types of the connected peers, excluding this process.
uint32_t PeerProcessTypes(const ksinterprocessbase::IInterProcessBase& ipc) {
  const uint32_t candidates = ksinterprocessbase::kAllProcessTypes & ~ipc.GetOwnProcessType();
  uint32_t peers = 0;
  for (uint32_t bit = 1; bit != 0 && bit <= candidates; bit <<= 1) {
    if ((candidates & bit) != 0 && ipc.HasProcessType(bit)) {
      peers |= bit;
    }
  }
  return peers;
}

}  // namespace

void SetUserSettingsPath(const std::string& path) {
  std::lock_guard lock(g_PathMutex);
  g_UserSettingsPath = path;
}

std::string GetUserSettingsPath() {
  std::lock_guard lock(g_PathMutex);
  return g_UserSettingsPath;
}

namespace {

// User settings that hold passwords, secrets or key material although their
// flags carry no encryption bit; like the encrypted ones they stay in their
// own process.
bool IsSecretInClear(const std::wstring& key) {
  static constexpr const wchar_t* kSecretKeys[] = {
      kOptionsPasswordSendOverIpcKey,
      ksusersettings::kPresentationPassword,
      ksusersettings::kBuddyLoginPWAES,
      ksusersettings::kLumetraRequestedInvitationSecret,
      ksusersettings::kDeduveRire_Key_For_FileOutboxStorage,
      ksusersettings::kDeduveRire_Key_For_FileDownloaderStorage,
      ksusersettings::kDeduveRire_Key_For_FileDownloadHistoryStorage,
      ksusersettings::kPreAuthorizationVerifier,
      ksusersettings::kPreAuthorizationSalt,
      ksusersettings::kPreAuthorizationSessionCode,
  };
  for (const wchar_t* secret : kSecretKeys) {
    if (key == secret) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsInterProcessProperty(const std::wstring& key, PropertyFlags propertyFlags) {
  return IsPropertySharedOverIpc(propertyFlags) && !IsSecretInClear(key);
}

UserSettings::UserSettings(const std::wstring& versionText, kssettings::SettingsEdition edition,
                           std::vector<kssettings::ISettingsConverterPtr> extraConverters,
                           const UserSettingsOptions& options)
    : kssettings::Settings(
          versionText, kssettings::kUserSettingsKind, MakeConverters(std::move(extraConverters)),
          options.runningAsRoot.value_or(kssystem::IsRunningAsRoot()), edition,
          OpenStorage(kssettings::kStorageMachineSettings,
                      OrDefault(options.machineSettingsPath, ksvornick::GetMachineSettingsPath()),
                      kssettings::kAccessReadOnly)),
      m_MachinePath(OrDefault(options.machineSettingsPath, ksvornick::GetMachineSettingsPath())),
      m_UserPath(OrDefault(options.userSettingsPath, GetUserSettingsPath())),
      m_RunningAsRoot(options.runningAsRoot.value_or(kssystem::IsRunningAsRoot())),
      m_VersionText(versionText) {}

// The observer connections are members, so they go before the base object
// whose signals they are connected to.
UserSettings::~UserSettings() = default;

void UserSettings::ConnectLoggingSettings() { m_LoggingObservers.Connect(*this); }

int64_t UserSettings::GetClientId() { return m_Identity.GetClientId(); }

std::wstring UserSettings::GetVersionText() { return m_Identity.GetVersionText(); }

void UserSettings::RegisterClientIdObserver() { m_Identity.ObserveClientId(*this); }

void UserSettings::RegisterVersionObserver() { m_Identity.ObserveVersion(*this); }

void UserSettings::SetClientTabsConnection(ksstd::SignalConnection connection) {
  m_ClientTabsConnection = std::move(connection);
}

std::shared_ptr<kssettings::IStorage> UserSettings::MakeStorage(int32_t kind, int32_t mode) const {
  return OpenStorage(kind, kind == kssettings::kStorageMachineSettings ? m_MachinePath : m_UserPath, mode);
}

void UserSettings::ApplyPropertyChange(const std::wstring& key, const PropertyValue& previous,
                                       const PropertyValue& value) {
  ++t_ApplyingRemoteChange;
  try {
    kssettings::Settings::ApplyPropertyChange(key, previous, value);
  } catch (...) {
    --t_ApplyingRemoteChange;
    throw;
  }
  --t_ApplyingRemoteChange;
}

void UserSettings::SetPropertyValueInternal(const std::wstring& key, const PropertyValue& value,
                                            bool keepOutOfStorage, PropertyChangedBy changedBy) {
  const PropertyFlags propertyFlags = GetPropertyFlags(key);
  const PropertyValue previous = GetValue(key);
  // A shared copy: the process may replace or drop its IPC object meanwhile.
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc();

  bool done = false;
  if (ipc && ipc->GetOwnProcessType() == kProcessTypeMachineWriter &&
      (propertyFlags & kFlagsMachineAndService) == kFlagsMachineAndService) {
    if (std::shared_ptr<kssettings::IStorage> machine =
            MakeStorage(kssettings::kStorageMachineSettings, kssettings::kAccessReadWrite)) {
      SetPropertyValueInStorage(key, value, keepOutOfStorage, kssettings::kMachineSettingsKind, machine, changedBy);
      done = true;
    }
  }
  if (!done) {
    kssettings::Settings::SetPropertyValueInternal(key, value, keepOutOfStorage, changedBy);
  }
  const PropertyValue current = GetValue(key);

  if (!ipc || t_ApplyingRemoteChange > 0) {
    return;
  }
  const uint32_t target = (propertyFlags & kFlagSendToService) != 0 ? ksinterprocessbase::kProcessTypeService
                                                                    : PeerProcessTypes(*ipc);
  if (target == 0 || !IsInterProcessProperty(key, propertyFlags)) {
    return;
  }
  ksbcommand::BCommand command(kPropertyChangeCommandType, kPropertyChangeCommandClass);
  command.SetParamString(kPropertyChangeKeyParam, key);
  ksbcommand::SetParamAny(command, kPropertyChangeValueParam, current, kPropertyChangeValueKindParam);
  ksbcommand::SetParamAny(command, kPropertyChangePreviousParam, previous, kPropertyChangePreviousKindParam);
  ipc->SendCommand(command, target, {}, 0, false, ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
}

bool UserSettings::LoadPersistedValues(bool clearTemporary) {
  bool machine = false;
  if (std::shared_ptr<kssettings::IStorage> storage =
          MakeStorage(kssettings::kStorageMachineSettings, kssettings::kAccessReadOnly);
      storage && storage->IsAccessible()) {
    machine = LoadFromStorage(storage, flags::kLoadExcludable);
  }
  const bool user = LoadUserFile(clearTemporary);
  SetPropertyValueInternal(ksvornick::kVersionKey, m_VersionText, false, PropertyChangedBy::User);
  return machine || user;
}

bool UserSettings::LoadUserFile(bool clearTemporary) {
  // The superuser has no per-user file: changes stay in memory.
  if (m_RunningAsRoot) {
    return false;
  }
  bool loaded = false;
  // Not elevated is the only state on this platform.
  if (!IsPropertyRegistered(kSecurityAdminrightsKey) || !GetBool(kSecurityAdminrightsKey)) {
    if (std::shared_ptr<kssettings::IStorage> storage =
            MakeStorage(kssettings::kStorageUserSettings, kssettings::kAccessReadOnly)) {
      loaded = LoadFromStorage(storage, 0);
    }
  }
  std::shared_ptr<kssettings::IStorage> writable =
      MakeStorage(kssettings::kStorageUserSettings, kssettings::kAccessReadWrite);
  if (writable) {
    if (clearTemporary) {
      writable->Flush();
    }
    SetStorage(writable);
  }
  return loaded;
}

}  // namespace ksshared

namespace ksvornick {

UserSettingsVornick::UserSettingsVornick(const std::wstring& versionText, kssettings::SettingsEdition edition,
                                         const ksshared::UserSettingsOptions& options)
    : ksshared::UserSettings(versionText, edition, {}, options) {}

bool UserSettingsVornick::ValidateAndApplyInterProcessProperty(const std::wstring& /*key*/,
                                                               const kssettings::PropertyValue& /*value*/) {
  kslogging::Log(kslogging::Info,
                 L"[Vornick] ValidateAndApplyInterProcessProperty: No IPC used for property settings");
  return false;
}

void RegisterUserSettingsGroups(const RegistrationContext& context, const UserRegistrationHooks& hooks) {
  auto run = [&context](RegistrationPoint point) { RunSettingsRegistrations(point, context); };
  auto hook = [](const std::function<void()>& function) {
    if (function) {
      function();
    }
  };
  run(RegistrationPoint::KeepAlive);
  hook(hooks.afterKeepAlive);
  run(RegistrationPoint::Logging);
  run(RegistrationPoint::Proxy);
  run(RegistrationPoint::MachineId);
  MachineSettings::RegisterRebootSettings(context.properties);
  MachineSettings::RegisterRestoreSessionSettings(context.properties);
  for (RegistrationPoint point :
       {RegistrationPoint::ServerAccessControl, RegistrationPoint::ConnectionMode, RegistrationPoint::Client,
        RegistrationPoint::CustomConfiguration, RegistrationPoint::RemoteControl, RegistrationPoint::Hook,
        RegistrationPoint::Password, RegistrationPoint::ServiceInstallation, RegistrationPoint::SessionRecording,
        RegistrationPoint::ServerEnvironment, RegistrationPoint::Update, RegistrationPoint::WakeOnLan,
        RegistrationPoint::Language}) {
    run(point);
  }
  ksinterprocessbase::RegisterIpcSettings(context.properties);
  run(RegistrationPoint::Http);
  run(RegistrationPoint::Version);
  hook(hooks.afterVersion);
  run(RegistrationPoint::ClientAccessControl);
  run(RegistrationPoint::ClientWindow);
  run(RegistrationPoint::Presentation);
  MachineSettings::RegisterAccessGatewaySettings(context.properties);
  hook(hooks.userDefaults);
}

std::shared_ptr<UserSettingsVornick> CreateUserSettingsVornick(const std::wstring& versionText,
                                                               kssettings::SettingsEdition edition,
                                                               const ksshared::UserSettingsOptions& options) {
  auto settings = std::make_shared<UserSettingsVornick>(versionText, edition, options);
  UserSettingsVornick& object = *settings;
  const RegistrationContext context{object, object, kssettings::kUserSettingsKind, versionText, false};
  UserRegistrationHooks hooks;
  hooks.afterKeepAlive = [&object] { object.RegisterClientIdObserver(); };
  hooks.afterVersion = [&object] { object.RegisterVersionObserver(); };
  hooks.userDefaults = [&object] { RegisterUserSettingsDefaults(object); };
  RegisterUserSettingsGroups(context, hooks);
  // A load failure leaves the defaults in force.
  object.LoadPersistedValues(true);
  return settings;
}

}  // namespace ksvornick
