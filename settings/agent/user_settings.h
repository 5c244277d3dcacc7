#pragma once

// The agent's user settings object (settings kind 2): the user-scope
// properties with their defaults, loaded first from the machine settings
// file and then from the per-user settings file; later changes go to the
// per-user file, and every change is offered to the agent's other processes
// over IPC (control command class 1, type 3).
//
// Change commands carry: 1 the key (string), 2 the new value and 5 its kind
// bits, 4 the previous value and 6 its kind bits (absent when the previous
// value is undefined). Secrets never travel: properties stored encrypted,
// the options password and the other user settings that hold passwords or
// key material in clear are not offered at all.
//
// The receiving endpoint (settings/shared/shared_ipc_endpoint.h) applies a
// change only when it arrived from the in-process network side or an
// administrator-verified connection, and only for keys shared between
// processes; the value encoding is ksbcommand::SetParamAny on both ends.
//
// Built and registered by one thread; afterwards any thread may use it.

#include "settings/agent/client_settings_keys.h"
#include "settings/agent/identity_cache.h"
#include "settings/agent/log_settings_store.h"
#include "settings/agent/settings_registrations.h"
#include "settings/core/settings_object.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ksbcommand {
class BCommand;
}
namespace ksprocessconnector {
class IProcessConnector;
}

namespace ksshared {

// Where the per-user settings file lives. Start-up fixes it once; until
// then it is empty and the per-user file is neither read nor written.
void SetUserSettingsPath(const std::string& path);
std::string GetUserSettingsPath();

struct UserSettingsOptions {
  // Empty takes ksvornick::GetMachineSettingsPath() / GetUserSettingsPath().
  std::string machineSettingsPath;
  std::string userSettingsPath;
  // Whether the process runs as the superuser; unset asks the system.
  std::optional<bool> runningAsRoot;
};

// The parameters of the change command.
inline constexpr uint8_t kPropertyChangeCommandType = 3;
inline constexpr uint8_t kPropertyChangeCommandClass = 1;
inline constexpr uint8_t kPropertyChangeKeyParam = 1;
inline constexpr uint8_t kPropertyChangeValueParam = 2;
inline constexpr uint8_t kPropertyChangePreviousParam = 4;
inline constexpr uint8_t kPropertyChangeValueKindParam = 5;
inline constexpr uint8_t kPropertyChangePreviousKindParam = 6;

// Property flags that steer the distribution of changes.
inline constexpr kssettings::PropertyFlags kFlagSendToService = 0x8;
inline constexpr kssettings::PropertyFlags kFlagsMachineAndService = 0x1 | 0x8;
inline constexpr uint32_t kProcessTypeMachineWriter = 8;

inline constexpr wchar_t kOptionsPasswordSendOverIpcKey[] = L"OptionsPasswordSendOverIPC";
inline constexpr const auto& kSecurityAdminrightsKey = ksclientsettings::kSecurity_Adminrights;

// Whether changes of a property with these flags may cross process
// boundaries (sent, or accepted from another process). Unregistered keys
// (flags 0), keys flagged 0x4 or 0x10, encrypted values, the options
// password and the other secrets held in clear never do.
bool IsInterProcessProperty(const std::wstring& key, kssettings::PropertyFlags flags);

class UserSettings : public kssettings::Settings {
 public:
  UserSettings(const std::wstring& versionText, kssettings::SettingsEdition edition,
               std::vector<kssettings::ISettingsConverterPtr> extraConverters,
               const UserSettingsOptions& options = {});
  ~UserSettings() override;

  void ConnectLoggingSettings() override;
  // "ClientID_64", never below 0.
  int64_t GetClientId() override;
  // "Version".
  std::wstring GetVersionText() override;
  // Sets the value (a property flagged 0x1 and 0x8 goes to the machine
  // settings file in the process of type 8) and offers the change to the
  // other processes as the flags say.
  void SetPropertyValueInternal(const std::wstring& key, const kssettings::PropertyValue& value,
                                bool keepOutOfStorage, kssettings::PropertyChangedBy changedBy) override;
  // A change offered by another process: set with PropertyChangedBy Logic
  // and not offered again.
  void ApplyPropertyChange(const std::wstring& key, const kssettings::PropertyValue& previous,
                           const kssettings::PropertyValue& value) override;

  // Loads the machine file (user-scope properties not flagged 0x80), then
  // the per-user file, makes later changes go to the per-user file and sets
  // "Version". True when either file gave values.
  bool LoadPersistedValues(bool clearTemporary);

  // The answer to a property change offered by another process.
  virtual bool ValidateAndApplyInterProcessProperty(const std::wstring& key,
                                                    const kssettings::PropertyValue& value) = 0;

  // Creation steps (CreateUserSettingsVornick).
  void RegisterClientIdObserver();
  void RegisterVersionObserver();
  void SetClientTabsConnection(ksstd::SignalConnection connection);

  bool IsRunningAsRoot() const { return m_RunningAsRoot; }

  // The password record of the customised ad-hoc support edition, read from
  // the process-wide user settings (user_settings_accessors.h); both parts
  // empty when there is none.
  static std::pair<TByteArrayPtrTuple, TByteArrayPtrTuple> GetZRWPassword();

 protected:
  // A storage on one of the two files; null when the file has no path or
  // cannot be opened (logged).
  std::shared_ptr<kssettings::IStorage> MakeStorage(int32_t kind, int32_t mode) const;

 private:
  bool LoadUserFile(bool clearTemporary);

  const std::string m_MachinePath;
  const std::string m_UserPath;
  const bool m_RunningAsRoot;
  const std::wstring m_VersionText;
  ksvornick::IdentityCache m_Identity;
  ksstd::SignalConnection m_ClientTabsConnection;
  ksvornick::LoggingSettingsObservers m_LoggingObservers;
};

}  // namespace ksshared

namespace ksvornick {

class UserSettingsVornick : public ksshared::UserSettings {
 public:
  UserSettingsVornick(const std::wstring& versionText, kssettings::SettingsEdition edition,
                      const ksshared::UserSettingsOptions& options = {});

  // Logs "[Vornick] ValidateAndApplyInterProcessProperty: No IPC used for
  // property settings" and answers false; changes nothing.
  bool ValidateAndApplyInterProcessProperty(const std::wstring& key,
                                            const kssettings::PropertyValue& value) override;
};

// Places in the registration sequence where the user settings object adds
// its own observers and its defaults table.
struct UserRegistrationHooks {
  std::function<void()> afterKeepAlive;  // the client ID observer
  std::function<void()> afterVersion;    // the version observer
  std::function<void()> userDefaults;    // RegisterUserSettingsDefaults
};

// Every user-scope registration of the user settings, in order.
// CreateUserSettingsVornick runs it on the new object; tests run it on a
// recording object.
void RegisterUserSettingsGroups(const RegistrationContext& context, const UserRegistrationHooks& hooks = {});

// Never null. Registers every user-scope group in the fixed order, then the
// user settings defaults, and loads the persisted values (a load failure
// leaves the defaults in force). Exceptions of a registration function or
// of the settings core propagate.
std::shared_ptr<UserSettingsVornick> CreateUserSettingsVornick(const std::wstring& versionText,
                                                               kssettings::SettingsEdition edition,
                                                               const ksshared::UserSettingsOptions& options = {});

}  // namespace ksvornick
