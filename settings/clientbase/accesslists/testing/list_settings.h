#pragma once

// A user settings object over no storage with the allow and deny list keys
// registered as the client registration does, for tests and benchmarks.
//
//   auto settings = ksshared::listtesting::MakeListSettings();
//   ksshared::listtesting::SetListValue(*settings, L"Whitelist", kssettings::TStringVector{L"123"});

#include "settings/clientbase/accesslists/black_white_list.h"
#include "settings/core/settings_object.h"

#include <memory>
#include <string>
#include <vector>

namespace ksshared::listtesting {

inline std::shared_ptr<kssettings::Settings> MakeListSettings() {
  namespace keys = blackwhitelistkeys;
  namespace f = kssettings::flags;
  auto settings = std::make_shared<kssettings::Settings>(L"test", f::kUserSettings,
                                                         std::vector<kssettings::ISettingsConverterPtr>{}, false,
                                                         kssettings::SettingsEdition::Default, nullptr);
  const kssettings::PropertyFlags boolFlags = f::kUserSettings | f::kKindBool;
  const kssettings::PropertyFlags stringsFlags = f::kUserSettings | f::kKindString | f::kVector;
  const kssettings::PropertyFlags intsFlags = f::kUserSettings | f::kKindInt | f::kVector;
  settings->RegisterProperty(keys::kUseWhitelist, kssettings::PropertyValue(false), boolFlags);
  settings->RegisterProperty(keys::kApplyOnMeeting, kssettings::PropertyValue(false), boolFlags);
  for (const wchar_t* key : {keys::kWhitelist, keys::kWhitelistBuddy, keys::kWhitelistCompany, keys::kBlacklist,
                             keys::kBlacklistBuddy, keys::kBlacklistCompany}) {
    settings->RegisterProperty(key, kssettings::PropertyValue(kssettings::TStringVector{}), stringsFlags);
  }
  for (const wchar_t* key : {keys::kWhitelistBuddyAccountID, keys::kWhitelistCompanyID,
                             keys::kBlacklistBuddyAccountID, keys::kBlacklistCompanyID}) {
    settings->RegisterProperty(key, kssettings::PropertyValue(TIntVector{}), intsFlags);
  }
  return settings;
}

inline void SetListValue(kssettings::Settings& settings, const std::wstring& key, kssettings::PropertyValue value) {
  settings.SetPropertyValueInternal(key, value, false, kssettings::PropertyChangedBy::User);
}

}  // namespace ksshared::listtesting
