#include "settings/agent/user_settings_defaults.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "wire/bcommand.h"
#include "system/facts/processor_info.h"
#include "ipc/inter_process_base.h"
#include "settings/agent/user_settings.h"
#include "settings/agent/user_settings_keys.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ksusersettings {
namespace {

// Generated from user_settings_defaults.tsv at build time.
constexpr UserSettingDefinition kDefinitions[] = {
#include "settings/agent/user_settings_defaults_table.inc"
};

// Reports the "ClientTabs" switch to the service as general statistics.
void SendClientTabsStatistics(kssettings::ISettings& settings) {
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc();
  if (!ipc) {
    return;
  }
  ksbcommand::BCommand command(kGeneralStatisticsCommandType, ksinterprocessbase::kControlCommandClass);
  command.SetParamByte(1, kClientTabsStatisticsId);
  command.SetParamBool(4, settings.GetBool(kClientTabs));
  ipc->SendCommand(command, ksinterprocessbase::kProcessTypeService, {}, 0, false,
                   ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
}

}  // namespace

std::span<const UserSettingDefinition> UserSettingDefinitions() { return kDefinitions; }

const UserSettingDefinition* FindUserSettingDefinition(std::wstring_view key) {
  for (const UserSettingDefinition& definition : kDefinitions) {
    if (key == definition.key) {
      return &definition;
    }
  }
  return nullptr;
}

kssettings::PropertyValue DefaultValueOf(const UserSettingDefinition& definition, kssettings::ISettings& settings) {
  switch (definition.kind) {
    case ValueKind::Bool:
      if (definition.source == DefaultSource::CopyOfKey) {
        // The source belongs to a group that a process may not register
        // (the presentation keys exist only where a user interface runs):
        // then the copy starts from false instead of a failed read.
        return settings.IsPropertyRegistered(definition.text) && settings.GetBool(definition.text);
      }
      return definition.number != 0;
    case ValueKind::Int32:
      return static_cast<int32_t>(definition.number);
    case ValueKind::Int64:
      return static_cast<int64_t>(definition.number);
    case ValueKind::Double:
      return definition.real;
    case ValueKind::String:
      if (definition.source == DefaultSource::HostName) {
        return kssystem::GetHostName();
      }
      return std::wstring(definition.text != nullptr ? definition.text : L"");
    default:
      return ksvornick::ZeroValueOf(definition.kind);
  }
}

}  // namespace ksusersettings

void RegisterUserSettingsDefaults(ksshared::UserSettings& settings) {
  using namespace ksusersettings;
  kssettings::IPropertyInitialization& properties = settings;
  for (const UserSettingDefinition& definition : kDefinitions) {
    properties.RegisterProperty(definition.key, DefaultValueOf(definition, settings), definition.flags);
    if (std::wcscmp(definition.key, kClientTabs) == 0) {
      kssettings::ISettings* target = &settings;
      settings.SetClientTabsConnection(settings.RegisterSimpleObserverForProperty(
          kClientTabs, [target] { SendClientTabsStatistics(*target); }, kssettings::PropertyTrigger::OnChange));
    }
  }
}
