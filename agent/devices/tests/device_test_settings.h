#pragma once

// A machine settings object with the agent's real registrations of the keys
// the adapters read, so that tests see the shipped defaults.

#include <memory>
#include <string>
#include <vector>

#include "settings/agent/client_settings_registration.h"
#include "settings/agent/machine_settings_registrations.h"
#include "settings/core/settings_object.h"

namespace ksvornick::testing {

inline std::shared_ptr<kssettings::Settings> MakeDeviceSettings() {
  auto settings = std::make_shared<kssettings::Settings>(
      L"MachineSettings", kssettings::kMachineSettingsKind, std::vector<kssettings::ISettingsConverterPtr>{}, false,
      kssettings::SettingsEdition::Default, nullptr);
  ksclientbase::RegisterGeneralClientSettings(*settings, *settings);
  MachineSettings::RegisterAccessGatewaySettings(*settings);
  return settings;
}

inline void Set(kssettings::Settings& settings, const std::wstring& key, const kssettings::PropertyValue& value) {
  settings.SetPropertyValueInternal(key, value, true, kssettings::PropertyChangedBy::Logic);
}

}  // namespace ksvornick::testing
