#pragma once

// The registration groups of the client settings: the vocabulary of keys that
// the rest of the agent reads (access control, connectivity, logging,
// security, update, session recording, remote screen, device management,
// Wake-on-LAN and more), each with its value kind, default and property
// flags.
//
// Every settings object runs the groups in its constructor, before it loads
// its stored values. The machine settings of the network side run all
// seventeen (RegisterAllClientSettings); the agent's standalone and user
// settings run all but the three machine-only groups (server panel, Brask,
// scam protection) through their registration points
// (settings_registrations.h).
//
// The rows live in client_settings.tsv; the build generates from it the key
// constants ("settings/agent/client_settings_keys.h", namespace
// ksclientsettings, for example ksclientsettings::kMsgBoxDefaultTimeout) and
// the table behind ClientSettingDefinitions. Readers of these settings use
// those constants, never a retyped key text.

#include "settings/agent/setting_value_kind.h"
#include "settings/core/property_value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kssettings {
class IPropertyInitialization;
class ISettingsVerification;
}  // namespace kssettings

namespace ksclientbase {

// In the order the machine settings run them.
void RegisterAccessControlSettings(kssettings::IPropertyInitialization& settings);
void RegisterConnectivitySettings(kssettings::IPropertyInitialization& settings);
// Installs the message-box time-out check on "MsgBoxDefaultTimeout" and
// "AskForConfirmationMessageboxSeconds", and registers the additional client
// settings last.
void RegisterGeneralClientSettings(kssettings::IPropertyInitialization& settings,
                                   kssettings::ISettingsVerification& verification);
void RegisterCustomConfigurationSettings(kssettings::IPropertyInitialization& settings);
void RegisterRemoteControlSettings(kssettings::IPropertyInitialization& settings);
void RegisterServerPanelSettings(kssettings::IPropertyInitialization& settings);
void RegisterHookSettings(kssettings::IPropertyInitialization& settings);
void RegisterLoggingSettings(kssettings::IPropertyInitialization& settings);
void RegisterBraskSettings(kssettings::IPropertyInitialization& settings);
void RegisterScamProtectionSettings(kssettings::IPropertyInitialization& settings);
// Installs the load check of "Security_PasswordStrength".
void RegisterSecuritySettings(kssettings::IPropertyInitialization& settings,
                              kssettings::ISettingsVerification& verification);
void RegisterServiceInstallationSettings(kssettings::IPropertyInitialization& settings);
void RegisterSessionRecordingSettings(kssettings::IPropertyInitialization& settings);
void RegisterMasterKeySettings(kssettings::IPropertyInitialization& settings);
// `versionText` (the program's build version) is the default of
// "UpdateVersion", as a one-element list.
void RegisterUpdateSettings(kssettings::IPropertyInitialization& settings, const std::wstring& versionText);
void RegisterWakeOnLanSettings(kssettings::IPropertyInitialization& settings);
void RegisterVersionSettings(kssettings::IPropertyInitialization& settings);

// All seventeen groups in the machine-settings order, for a machine settings
// object that runs no other registrations between them.
void RegisterAllClientSettings(kssettings::IPropertyInitialization& settings,
                               kssettings::ISettingsVerification& verification, const std::wstring& versionText);

// Adds a key that RegisterGeneralClientSettings registers after its own
// rows, in the order added. Meant for the static initialisation of the
// components that own such keys, each adding its keys once; thread-safe.
void AddAdditionalClientSetting(const std::wstring& key, const kssettings::PropertyValue& defaultValue,
                                kssettings::PropertyFlags flags);
// Empties the list (tests).
void ClearAdditionalClientSettings();

namespace ClientSettings {
// The write check of the message-box time-outs: an int32 is stored clamped
// to 10 ... 300 seconds; any other kind is logged at Error and refused.
// Only the proposed value is looked at.
std::optional<kssettings::PropertyValue> VerifyMsgBoxDefaultTimeout(const kssettings::PropertyValue& current,
                                                                    const kssettings::PropertyValue& proposed);
}  // namespace ClientSettings

// The load check of "Security_PasswordStrength": a stored int32 from 1 to 4
// is loaded; any other number is skipped, so the default stays in force; any
// other kind is logged at Error and skipped.
std::optional<kssettings::PropertyValue> VerifyPasswordStrengthOnLoad(const kssettings::PropertyValue& stored);

// The date and time of the build, "Dec 7 2026 19:55:26": English month
// abbreviation, day, four-digit year and hh:mm:ss, separated by single blanks.
std::wstring BuildTimeText();

// The generated table.
enum class ClientSettingsGroup : uint8_t {
  AccessControl,
  Connectivity,
  GeneralClient,
  CustomConfiguration,
  RemoteControl,
  ServerPanel,
  Hook,
  Logging,
  Brask,
  ScamProtection,
  Security,
  ServiceInstallation,
  SessionRecording,
  MasterKey,
  Update,
  WakeOnLan,
  Version,
};

// Where a row's default comes from.
enum class ClientDefaultSource : uint8_t {
  Constant,      // number / real / text below; zero value of the kind otherwise
  BuildTime,     // BuildTimeText()
  LogDirectory,  // the logging back end's directory when the row is registered
  VersionText,   // the version text handed to the group, as a one-element list
};

struct ClientSettingDefinition {
  ClientSettingsGroup group;
  const wchar_t* key;
  ksvornick::SettingValueKind kind;
  kssettings::PropertyFlags flags;
  ClientDefaultSource source;
  int64_t number;       // bool (0/1), 32- and 64-bit integer defaults
  double real;          // double defaults
  const wchar_t* text;  // string default; may be null
};

// Every row in the data file's order: the groups in machine-settings order,
// each group's rows in registration order.
std::span<const ClientSettingDefinition> ClientSettingDefinitions();

}  // namespace ksclientbase
