#pragma once

// A machine settings object with the keys the access components read, for
// tests.

#include "agent/framework/access/connection_check.h"
#include "settings/clientbase/access_control.h"
#include "settings/core/settings_object.h"

#include <memory>
#include <string>

namespace ksvornick::testing {

inline std::shared_ptr<kssettings::Settings> MakeAccessSettings() {
  namespace keys = ksclientbase::accesscontrolkeys;
  auto settings = std::make_shared<kssettings::Settings>(L"test", kssettings::kMachineSettingsKind,
                                                         std::vector<kssettings::ISettingsConverterPtr>{}, false,
                                                         kssettings::SettingsEdition::Default, nullptr);
  constexpr kssettings::PropertyFlags kMachineInt = kssettings::flags::kMachineSettings | kssettings::flags::kKindInt;
  for (const wchar_t* key :
       {keys::kType, keys::kFileTransfer, keys::kRemoteControl, keys::kAllowDisableRemoteInput, keys::kSwitchSides,
        keys::kControlRemoteKS, keys::kAllowVPN, keys::kAllowPartnerViewDesktop, keys::kShareMyFiles,
        keys::kShareFilesWithMe, keys::kPrintOnMyPrinters, keys::kPrintOnRemotePrinters, keys::kSessionRecording,
        keys::kExecuteScripts, keys::kRemoteTerminal, keys::kInSessionChat, keys::kManageVirtualMonitors,
        keys::kPortForwarding, keys::kBrightloomLogging}) {
    settings->RegisterProperty(key, kssettings::PropertyValue(std::int32_t{0}), kMachineInt);
  }
  settings->RegisterProperty(kConcurrentRSSessionLimitKey, kssettings::PropertyValue(std::int32_t{-1}), kMachineInt);
  return settings;
}

inline void SetInt(kssettings::ISettings& settings, const std::wstring& key, std::int32_t value) {
  settings.SetPropertyValueInternal(key, kssettings::PropertyValue(value), false, kssettings::PropertyChangedBy::User);
}

}  // namespace ksvornick::testing
