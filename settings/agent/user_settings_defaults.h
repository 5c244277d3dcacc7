#pragma once

// The agent's vocabulary of user settings: every key with its value kind,
// default and property flags, registered on the user settings object before
// anything is loaded.
//
// The rows live in user_settings_defaults.tsv; the build generates from it
// the key constants ("settings/agent/user_settings_keys.h", namespace
// ksusersettings, for example ksusersettings::kClientTabs) and the constant
// table below. Readers of a user setting use those constants or
// FindUserSettingDefinition, never a retyped key text.

#include "settings/agent/setting_value_kind.h"
#include "settings/core/property_value.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace kssettings {
class ISettings;
}
namespace ksshared {
class UserSettings;
}

namespace ksusersettings {

using ValueKind = ksvornick::SettingValueKind;

// Where a row's default comes from.
enum class DefaultSource : uint8_t {
  Constant,   // number / real / text below; zero value of the kind otherwise
  HostName,   // the machine's host name when the row is registered
  CopyOfKey,  // the current value of the bool setting named by `text`
};

struct UserSettingDefinition {
  const wchar_t* key;
  ValueKind kind;
  kssettings::PropertyFlags flags;
  DefaultSource source;
  int64_t number;      // bool (0/1), 32- and 64-bit integer defaults
  double real;         // double defaults
  const wchar_t* text;  // string default, or the copied key; may be null
};

// Every row, the numbered families expanded, in the data file's order.
std::span<const UserSettingDefinition> UserSettingDefinitions();

// Null for a key that is not a user setting of this table.
const UserSettingDefinition* FindUserSettingDefinition(std::wstring_view key);

// The value a row registers with. `settings` answers CopyOfKey rows.
kssettings::PropertyValue DefaultValueOf(const UserSettingDefinition& definition, kssettings::ISettings& settings);

// The statistics sent when "ClientTabs" changes: the bool statistics value
// with index 13, whose identifier is 119.
inline constexpr uint8_t kGeneralStatisticsCommandType = 23;
inline constexpr uint8_t kClientTabsStatisticsId = 119;

}  // namespace ksusersettings

// Registers every row on `settings` and, right after "ClientTabs", the
// observer that reports that setting's changes as a statistics value to the
// service (nothing is sent while the process has no IPC object). The
// observer's connection is kept by `settings`.
void RegisterUserSettingsDefaults(ksshared::UserSettings& settings);
