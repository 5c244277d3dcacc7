#include "settings/agent/client_settings_registration.h"

#include "base/logging.h"
#include "settings/agent/client_settings_keys.h"
#include "settings/core/settings_interfaces.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace ksclientbase {

namespace {

using kssettings::PropertyFlags;
using kssettings::PropertyValue;

namespace table {
using namespace ksclientsettings;
using DefaultSource = ClientDefaultSource;
using ValueKind = ksvornick::SettingValueKind;

// Generated from client_settings.tsv at build time.
constexpr ClientSettingDefinition kDefinitions[] = {
#include "settings/agent/client_settings_table.inc"
};
}  // namespace table

constexpr int32_t kMsgBoxTimeoutMin = 10;
constexpr int32_t kMsgBoxTimeoutMax = 300;
constexpr int32_t kPasswordStrengthMin = 1;
constexpr int32_t kPasswordStrengthMax = 4;

struct AdditionalSetting {
  PropertyFlags flags;
  PropertyValue defaultValue;
  std::wstring key;
};

struct AdditionalSettings {
  std::mutex mutex;
  std::vector<AdditionalSetting> entries;
};

AdditionalSettings& GetAdditionalSettings() {
  static AdditionalSettings settings;
  return settings;
}

PropertyValue DefaultValueOf(const ClientSettingDefinition& definition, const std::wstring& versionText) {
  using ValueKind = ksvornick::SettingValueKind;
  switch (definition.source) {
    case ClientDefaultSource::BuildTime:
      return BuildTimeText();
    case ClientDefaultSource::LogDirectory:
      return kslogging::GetLogDirectory();
    case ClientDefaultSource::VersionText:
      return kssettings::TStringVector{versionText};
    case ClientDefaultSource::Constant:
      break;
  }
  switch (definition.kind) {
    case ValueKind::Bool: return definition.number != 0;
    case ValueKind::Int32: return static_cast<int32_t>(definition.number);
    case ValueKind::Int64: return static_cast<int64_t>(definition.number);
    case ValueKind::Double: return definition.real;
    case ValueKind::String: return std::wstring(definition.text != nullptr ? definition.text : L"");
    default: return ksvornick::ZeroValueOf(definition.kind);
  }
}

// Registers the group's rows in table order; `afterRow` runs after each row.
template <typename AfterRow>
void RegisterGroup(kssettings::IPropertyInitialization& settings, ClientSettingsGroup group,
                   const std::wstring& versionText, AfterRow afterRow) {
  for (const ClientSettingDefinition& definition : table::kDefinitions) {
    if (definition.group == group) {
      settings.RegisterProperty(definition.key, DefaultValueOf(definition, versionText), definition.flags);
      afterRow(definition);
    }
  }
}

void RegisterGroup(kssettings::IPropertyInitialization& settings, ClientSettingsGroup group,
                   const std::wstring& versionText = std::wstring()) {
  RegisterGroup(settings, group, versionText, [](const ClientSettingDefinition&) {});
}

}  // namespace

std::span<const ClientSettingDefinition> ClientSettingDefinitions() { return table::kDefinitions; }

std::wstring BuildTimeText() {
  // __DATE__ pads a one-digit day with a blank ("Dec  7 2026").
  std::string date = __DATE__;
  if (date.size() > 4 && date[4] == ' ') {
    date.erase(4, 1);
  }
  const std::string text = date + " " + __TIME__;
  return std::wstring(text.begin(), text.end());
}

void RegisterAccessControlSettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::AccessControl);
}

void RegisterConnectivitySettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::Connectivity);
}

void RegisterGeneralClientSettings(kssettings::IPropertyInitialization& settings,
                                   kssettings::ISettingsVerification& verification) {
  RegisterGroup(settings, ClientSettingsGroup::GeneralClient, std::wstring(),
                [&verification](const ClientSettingDefinition& definition) {
                  if (std::wcscmp(definition.key, ksclientsettings::kClientStatisticsDebug) == 0) {
                    verification.SetVerifyFunctionForProperty(ksclientsettings::kMsgBoxDefaultTimeout,
                                                              &ClientSettings::VerifyMsgBoxDefaultTimeout);
                    verification.SetVerifyFunctionForProperty(ksclientsettings::kAskForConfirmationMessageboxSeconds,
                                                              &ClientSettings::VerifyMsgBoxDefaultTimeout);
                  }
                });
  // A snapshot: the settings object is not called with the list's mutex held.
  std::vector<AdditionalSetting> additional;
  {
    AdditionalSettings& list = GetAdditionalSettings();
    std::lock_guard lock(list.mutex);
    additional = list.entries;
  }
  for (const AdditionalSetting& entry : additional) {
    settings.RegisterProperty(entry.key, entry.defaultValue, entry.flags);
  }
}

void RegisterCustomConfigurationSettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::CustomConfiguration);
}

void RegisterRemoteControlSettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::RemoteControl);
}

void RegisterServerPanelSettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::ServerPanel);
}

void RegisterHookSettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::Hook);
}

void RegisterLoggingSettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::Logging);
}

void RegisterBraskSettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::Brask);
}

void RegisterScamProtectionSettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::ScamProtection);
}

void RegisterSecuritySettings(kssettings::IPropertyInitialization& settings,
                              kssettings::ISettingsVerification& verification) {
  RegisterGroup(settings, ClientSettingsGroup::Security);
  verification.SetVerifyOnLoadFunctionForProperty(ksclientsettings::kSecurity_PasswordStrength,
                                                  &VerifyPasswordStrengthOnLoad);
}

void RegisterServiceInstallationSettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::ServiceInstallation);
}

void RegisterSessionRecordingSettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::SessionRecording);
}

void RegisterMasterKeySettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::MasterKey);
}

void RegisterUpdateSettings(kssettings::IPropertyInitialization& settings, const std::wstring& versionText) {
  RegisterGroup(settings, ClientSettingsGroup::Update, versionText);
}

void RegisterWakeOnLanSettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::WakeOnLan);
}

void RegisterVersionSettings(kssettings::IPropertyInitialization& settings) {
  RegisterGroup(settings, ClientSettingsGroup::Version);
}

void RegisterAllClientSettings(kssettings::IPropertyInitialization& settings,
                               kssettings::ISettingsVerification& verification, const std::wstring& versionText) {
  RegisterAccessControlSettings(settings);
  RegisterConnectivitySettings(settings);
  RegisterGeneralClientSettings(settings, verification);
  RegisterCustomConfigurationSettings(settings);
  RegisterRemoteControlSettings(settings);
  RegisterServerPanelSettings(settings);
  RegisterHookSettings(settings);
  RegisterLoggingSettings(settings);
  RegisterBraskSettings(settings);
  RegisterScamProtectionSettings(settings);
  RegisterSecuritySettings(settings, verification);
  RegisterServiceInstallationSettings(settings);
  RegisterSessionRecordingSettings(settings);
  RegisterMasterKeySettings(settings);
  RegisterUpdateSettings(settings, versionText);
  RegisterWakeOnLanSettings(settings);
  RegisterVersionSettings(settings);
}

void AddAdditionalClientSetting(const std::wstring& key, const PropertyValue& defaultValue, PropertyFlags flags) {
  AdditionalSettings& list = GetAdditionalSettings();
  std::lock_guard lock(list.mutex);
  list.entries.push_back(AdditionalSetting{flags, defaultValue, key});
}

void ClearAdditionalClientSettings() {
  AdditionalSettings& list = GetAdditionalSettings();
  std::vector<AdditionalSetting> removed;
  std::lock_guard lock(list.mutex);
  removed.swap(list.entries);
}

namespace ClientSettings {

std::optional<PropertyValue> VerifyMsgBoxDefaultTimeout(const PropertyValue& /*current*/,
                                                        const PropertyValue& proposed) {
  try {
    return std::clamp(proposed.Get<int32_t>(), kMsgBoxTimeoutMin, kMsgBoxTimeoutMax);
  } catch (const std::bad_variant_access& error) {
    kslogging::WriteLogException(L"ClientSettings::VerifyMsgBoxDefaultTimeout", error);
    return std::nullopt;
  }
}

}  // namespace ClientSettings

std::optional<PropertyValue> VerifyPasswordStrengthOnLoad(const PropertyValue& stored) {
  try {
    const int32_t strength = stored.Get<int32_t>();
    if (strength < kPasswordStrengthMin || strength > kPasswordStrengthMax) {
      return std::nullopt;
    }
    return strength;
  } catch (const std::bad_variant_access& error) {
    kslogging::WriteLogException(L"VerifyPasswordStrengthOnLoad", error);
    return std::nullopt;
  }
}

}  // namespace ksclientbase
