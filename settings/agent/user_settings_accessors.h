#pragma once

// Small read-only answers taken from the process-wide user settings: the
// address of the web management console, whether incoming sessions are
// recorded automatically, and the constant of the information command.
// The stored password record of the customised ad-hoc support edition is
// ksshared::UserSettings::GetZRWPassword (user_settings.h).
//
// They sit beside the user settings object because that is where the
// process-wide user settings are held. Any thread may call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "settings/core/property_value.h"

namespace kssettings {
class ISettings;
}

namespace ksshared {

// The process-wide user settings: empty until start-up sets them and after
// it clears them. Readers take a shared reference for the time of a read.
void SetProcessUserSettings(const std::shared_ptr<kssettings::ISettings>& settings);
std::shared_ptr<kssettings::ISettings> GetProcessUserSettings();

class AutoRecordingSettings {
 public:
  // Automatic recording is not part of the agent: clears both outputs and
  // answers false (no recording settings found). The session is not used.
  static bool Get(uint32_t session, bool& autoRecord, std::wstring& path);
};

// The label of a server environment (0 to 21), or nothing for any other
// number. The labels are deployment data: the built-in table holds
// placeholders that a deployment replaces in this table.
std::optional<std::wstring> GetConsoleEnvironmentLabel(uint32_t environment);

// The label of environment 0 (empty when the table has no entry 0).
std::wstring GetDefaultConsoleUrlPrefix();
// The label of the environment "ConsoleUrlPrefix" names; the default prefix
// for 0, for a number without a label and without user settings.
std::wstring GetConsoleUrlPrefix();
// The console address: the template (text 269 of the string table when
// empty) with its one placeholder ("%1%") replaced by GetConsoleUrlPrefix.
// Empty, with an Error line, when the template does not take exactly one
// argument.
std::wstring FormatWJXUrl(const std::wstring& urlTemplate);

// Writes `value` to the process-wide user settings and answers true, unless
// there are none, a policy enforces the key, or it already holds that value:
// then nothing is written (no observer runs, no file write) and the answer is
// false.
bool SetSettingIfChanged(const std::wstring& key, const kssettings::PropertyValue& value,
                         kssettings::PropertyChangedBy changedBy);

// Parameter 105 of the information command.
inline constexpr uint32_t GetInfoValue105() { return 2; }

}  // namespace ksshared
