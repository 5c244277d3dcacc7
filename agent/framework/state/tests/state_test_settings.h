#pragma once

// User settings with the keys the state exporter reads, and small helpers
// shared by the state tests.

#include "settings/core/property_value.h"
#include "settings/core/settings_object.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ksvornick::StateExporter::testing {

inline std::shared_ptr<kssettings::Settings> MakeStateSettings() {
  namespace flags = kssettings::flags;
  auto settings = std::make_shared<kssettings::Settings>(L"test", kssettings::kUserSettingsKind,
                                                         std::vector<kssettings::ISettingsConverterPtr>{}, false,
                                                         kssettings::SettingsEdition::Default, nullptr);
  const kssettings::PropertyFlags user = flags::kUserSettings;
  for (const wchar_t* key : {L"NetworkAvail", L"Is_Logged_In", L"General_DirectLAN", L"LanOnly"}) {
    settings->RegisterProperty(key, false, user | flags::kKindBool);
  }
  for (const wchar_t* key : {L"ClientIdOfSession_64", L"ClientID_64", L"ClientIDOfServer_64"}) {
    settings->RegisterProperty(key, std::int64_t{0}, user | flags::kKindInt64);
  }
  settings->RegisterProperty(L"OwningManagerAccountName", std::wstring(), user | flags::kKindString);
  return settings;
}

inline void Set(kssettings::ISettings& settings, const std::wstring& key, const kssettings::PropertyValue& value) {
  settings.SetPropertyValueInternal(key, value, true, kssettings::PropertyChangedBy::Logic);
}

}  // namespace ksvornick::StateExporter::testing
