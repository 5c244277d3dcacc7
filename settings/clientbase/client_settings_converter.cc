#include "settings/clientbase/client_settings_converter.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "settings/clientbase/access_control.h"
#include "settings/serverenv/json_helper.h"

#include <json/value.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace ksclientbase {

namespace {

using kssettings::ConversionResult;
using kssettings::PropertyValue;

// A policy's JSON text as an object, or nothing. Duplicate keys are taken as
// the last one wins, as every producer of these policies expects.
std::optional<Json::Value> ParsePolicyObject(const std::wstring& text) {
  Json::Value document;
  if (!JsonHelper::ReadFromString(ksstd::WideToUtf8(text), document, nullptr, true) || !document.isObject()) {
    return std::nullopt;
  }
  return document;
}

void LogUnusablePolicy(const std::wstring& name) {
  kslogging::Log(kslogging::Warning, L"ClientSettingsConverter: %1% is not a JSON object, ignored", name);
}

// The member's value when the object has it.
const Json::Value* FindMember(const Json::Value& document, const std::string& member) {
  if (!document.isObject()) {
    return nullptr;
  }
  return document.find(member.data(), member.data() + member.size());
}

const Json::Value& ArrayMember(const Json::Value& document, const std::string& member) {
  static const Json::Value empty(Json::arrayValue);
  const Json::Value* found = FindMember(document, member);
  return found != nullptr && found->isArray() ? *found : empty;
}

// Recodes an integer policy through a table; numbers without a row give nothing.
ConversionResult Recode(const PropertyValue& value, bool enforced, const wchar_t* key,
                        std::initializer_list<std::pair<std::int32_t, std::int32_t>> table) {
  const std::int32_t number = value.Get<std::int32_t>();
  for (const auto& [from, to] : table) {
    if (number == from) {
      return {{key, PropertyValue(to), enforced}};
    }
  }
  return {};
}

// 0, 1 or 2 switches two settings: (false, false), (true, false), (true, true).
ConversionResult TwoStep(const PropertyValue& value, bool enforced, const wchar_t* first, const wchar_t* second) {
  const std::int32_t number = value.Get<std::int32_t>();
  if (number < 0 || number > 2) {
    return {};
  }
  return {{first, PropertyValue(number >= 1), enforced}, {second, PropertyValue(number == 2), enforced}};
}

ConversionResult PasswordStrength(const PropertyValue& value, bool enforced) {
  return Recode(value, enforced, L"Security_PasswordStrength", {{0, 4}, {1, 1}, {2, 4}, {3, 2}, {4, 3}});
}

ConversionResult WindowsLogon(const PropertyValue& value, bool enforced) {
  return Recode(value, enforced, L"Security_WinLogin", {{0, 0}, {1, 1}, {2, 2}});
}

ConversionResult BlackWhitelist(const PropertyValue& value, bool enforced) {
  const std::wstring& text = value.Get<std::wstring>();
  const auto document = ParsePolicyObject(text);
  if (!document) {
    // Producing the lists now would empty every deny list and switch the
    // allow list off because of one malformed policy.
    LogUnusablePolicy(L"BlackWhitelist");
    return {};
  }
  using C = ClientSettingsConverter;
  ConversionResult result = {
      {L"Blacklist", C::ParseVectorOfValuesIntoStrings(*document, "BlackListPalliskIds"), enforced},
      {L"BlacklistBuddy", C::ParseVectorOfStrings(*document, "BlackListBuddyAccountNames"), enforced},
      {L"BlacklistBuddyAccountID", C::ParseVectorOfIntegers(*document, "BlackListBuddyAccountIds"), enforced},
      {L"BlacklistCompany", C::ParseVectorOfStrings(*document, "BlackListBuddyCompanyNames"), enforced},
      {L"BlacklistCompanyID", C::ParseVectorOfIntegers(*document, "BlackListBuddyCompanyIds"), enforced},
      {L"Whitelist", C::ParseVectorOfValuesIntoStrings(*document, "WhiteListPalliskIds"), enforced},
      {L"WhitelistBuddy", C::ParseVectorOfStrings(*document, "WhiteListBuddyAccountNames"), enforced},
      {L"WhitelistBuddyAccountID", C::ParseVectorOfIntegers(*document, "WhiteListBuddyAccountIds"), enforced},
      {L"WhitelistCompany", C::ParseVectorOfStrings(*document, "WhiteListBuddyCompanyNames"), enforced},
      {L"WhitelistCompanyID", C::ParseVectorOfIntegers(*document, "WhiteListBuddyCompanyIds"), enforced},
  };
  // A missing flag means false; one that is there but not a boolean is left alone.
  const std::pair<const char*, const wchar_t*> flags[] = {
      {"UseWhiteList", L"UseWhitelist"},
      {"ApplyOnMeetings", L"Apply_Blacklist_Or_Whitelist_On_Meeting"},
  };
  for (const auto& [member, key] : flags) {
    const Json::Value* found = FindMember(*document, member);
    if (found == nullptr) {
      result.emplace_back(key, PropertyValue(false), enforced);
    } else if (found->isBool()) {
      result.emplace_back(key, PropertyValue(found->asBool()), enforced);
    }
  }
  return result;
}

ConversionResult CheckForNewVersion(const PropertyValue& value, bool enforced) {
  return Recode(value, enforced, L"UpdateCheckInterval", {{0, 0}, {1, 1}, {2, 2}, {3, 3}});
}

ConversionResult AutoInstallNewVersions(const PropertyValue& value, bool enforced) {
  return Recode(value, enforced, L"AutoUpdateMode", {{0, 0}, {1, 0}, {2, 0}, {3, 3}});
}

// A decimal number, optionally signed, that fits 32 bits.
std::optional<std::int32_t> ParseDecimal(const std::string& text) {
  std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size()) {
    return std::nullopt;
  }
  std::int64_t number = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    number = number * 10 + (text[i] - '0');
    if (number > INT32_MAX + std::int64_t{1}) {
      return std::nullopt;
    }
  }
  if (text[0] == '-') {
    number = -number;
  }
  if (number > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(number);
}

ConversionResult WakeOnLan(const PropertyValue& value, bool enforced) {
  const auto document = ParsePolicyObject(value.Get<std::wstring>());
  if (!document) {
    // Converting the defaults here would switch Wake-on-LAN off.
    LogUnusablePolicy(L"WakeOnLan");
    return {};
  }
  ConversionResult result;
  // A missing member gives its default; one of another type gives nothing.
  for (const auto& [member, key] : {std::pair<const char*, const wchar_t*>{"Mode", L"Wol_Mode"}, {"Port", L"Wol_Port"}}) {
    const Json::Value* found = FindMember(*document, member);
    if (found == nullptr) {
      result.emplace_back(key, PropertyValue(std::int32_t{0}), enforced);
    } else if (found->isInt()) {
      result.emplace_back(key, PropertyValue(static_cast<std::int32_t>(found->asInt())), enforced);
    }
  }
  if (const Json::Value* ip = FindMember(*document, "IP"); ip == nullptr) {
    result.emplace_back(L"Wol_IP", PropertyValue(std::wstring()), enforced);
  } else if (ip->isString()) {
    result.emplace_back(L"Wol_IP", PropertyValue(ksstd::Utf8ToWide(ip->asString())), enforced);
  }
  const Json::Value* neighbors = FindMember(*document, "Neighbors");
  if (neighbors == nullptr || neighbors->isArray()) {
    TIntVector list;
    if (neighbors != nullptr) {
      for (const Json::Value& element : *neighbors) {
        if (element.isInt()) {
          list.push_back(element.asInt());
        } else if (element.isString()) {
          if (const auto number = ParseDecimal(element.asString()); number && *number > 0) {
            list.push_back(*number);
          }
        }
      }
    }
    result.emplace_back(L"Wol_Neighbors", PropertyValue(std::move(list)), enforced);
  }
  return result;
}

ConversionResult IncomingLanConnections(const PropertyValue& value, bool enforced) {
  return TwoStep(value, enforced, L"General_DirectLAN", L"LanOnly");
}

ConversionResult LocalBlackScreenAndInput(const PropertyValue& value, bool enforced) {
  return TwoStep(value, enforced, L"Local_DisableInput", L"Local_BlackScreen");
}

ConversionResult UpdateExpectedVersion(const PropertyValue& value, bool enforced) {
  const std::wstring& text = value.Get<std::wstring>();
  const std::size_t begin = text.find_first_not_of(L'"');
  const std::wstring trimmed =
      begin == std::wstring::npos ? std::wstring() : text.substr(begin, text.find_last_not_of(L'"') - begin + 1);
  return {{L"UpdateExpectedVersion", PropertyValue(trimmed), enforced}};
}

ConversionResult UIVersionPolicy(const PropertyValue& value, bool enforced) {
  return Recode(value, enforced, L"UIVersionPolicy", {{0, 1}, {1, 2}});
}

ConversionResult SessionRecordingCloudUpload(const PropertyValue& value, bool enforced) {
  return {{L"SessionRecording_CloudUpload", PropertyValue(value.Get<std::wstring>()), enforced}};
}

ConversionResult IncomingSessionRecordingCloudUpload(const PropertyValue& value, bool enforced) {
  return {{L"IncomingSessionRecording_CloudUpload", PropertyValue(value.Get<std::wstring>()), enforced}};
}

ConversionResult ShowScamProtection(const PropertyValue& value, bool enforced) {
  return {{L"ShowScamProtection", PropertyValue(std::int32_t{value.Get<bool>() ? 1 : 0}), enforced}};
}

ConversionResult Nothing(const PropertyValue&, bool) { return {}; }

using Special = ConversionResult (*)(const PropertyValue&, bool);

const std::map<std::wstring, Special>& SpecialConversions() {
  static const std::map<std::wstring, Special> conversions = {
      {L"PasswordStrength", &PasswordStrength},
      {L"WindowsLogon", &WindowsLogon},
      {L"BlackWhitelist", &BlackWhitelist},
      {L"CheckForNewVersion", &CheckForNewVersion},
      {L"AutoInstallNewVersions", &AutoInstallNewVersions},
      {L"WakeOnLan", &WakeOnLan},
      {L"IncomingLanConnections", &IncomingLanConnections},
      {L"AccessControlIncoming", &ClientSettingsConverter::ParseIncomingRCAccessControls},
      {L"LocalBlackScreenAndInput", &LocalBlackScreenAndInput},
      {L"UpdateExpectedVersion", &UpdateExpectedVersion},
      {L"UIVersionPolicy", &UIVersionPolicy},
      {L"RemoteControlSessionRecordingCloudUpload", &SessionRecordingCloudUpload},
      {L"RemoteControlIncomingSessionRecordingCloudUpload", &IncomingSessionRecordingCloudUpload},
      {L"RemoteControlShowScamProtection", &ShowScamProtection},
      {L"SessionRecordingIncoming", &Nothing},
      {L"ReceiveInsiderBuilds", &Nothing},
  };
  return conversions;
}

}  // namespace

ClientSettingsConverter::ClientSettingsConverter() {
  static const std::pair<const char*, const wchar_t*> direct[] = {
      {"EnableLogging", L"Logging"},
      {"StartWithSystem", L"Always_Online"},
      {"PreventRemovingAccountAssignment", L"PreventRemovingAccountAssignment"},
      {"RemoteControlAutoRecordSessionsEnforced", L"AutorecordRemoteControlEnforced"},
      {"RemoteControlDeactivateSessionRecordingPauseStop", L"DeactivateSessionRecordingPauseStop"},
      {"AcceptMessagesFromTrustedAccounts", L"ChatToThisMachine"},
      {"HideOnlineStatus", L"HideOnlineStateOfKS"},
      {"SyncDeviceNameWithHostName", L"SyncDeviceNameWithHostName"},
      {"ActivateBraskClient", L"ActivateBraskClient"},
      {"FullAccessThroughWindowsLogon", L"ACFullAccessOnLoginScreen"},
      {"ReportIncomingSessions", L"ReportIncomingSessions"},
      {"HideServerPanel", L"HideServerPanel"},
      {"UseUDP", L"useUDP"},
      {"LogOutgoingConnections", L"LogOutgoingConnections"},
      {"LogIncomingConnections", L"LogIncomingConnections"},
      {"DisableKestruneShutdown", L"Security_Disableshutdown"},
      {"OptOutForDevices", L"OptOutDevice"},
      {"OptOutForAccounts", L"OptOutAccount"},
      {"ChangesRequireAdmin", L"Security_Adminrights"},
      {"PersonalPasswordDisableOption", L"PersonalPasswordDisableOption"},
      {"DisableTFAForConnections", L"DisableTFAForConnections"},
      {"IoTSensorPolicy", L"IoTSensor"},
      {"SoftwareConfigurationPolicy", L"Remote_Settings_SoftwareConfiguration_Policy"},
      {"IoTRemoteSettings", L"IoT_Remote_Settings_Policy"},
  };
  for (const auto& [remote, local] : direct) {
    AddConversion(remote, local);
  }
}

ClientSettingsConverter::~ClientSettingsConverter() = default;

kssettings::ConversionResult ClientSettingsConverter::Convert(const std::wstring& remoteName,
                                                              const kssettings::PropertyValue& value, bool enforced) {
  const auto& specials = SpecialConversions();
  if (const auto it = specials.find(remoteName); it != specials.end()) {
    ConversionResult result = it->second(value, enforced);
    if (!result.empty()) {
      return result;
    }
  }
  return SettingsConverterBase::Convert(remoteName, value, enforced);
}

kssettings::ConversionResult ClientSettingsConverter::ParseIncomingRCAccessControls(
    const kssettings::PropertyValue& value, bool enforced) {
  RCAccessControl record(RCAccessControl::FullAccess, 2);
  if (!ParseRCAccessControlJson(value.Get<std::wstring>(), record)) {
    return {};
  }
  kslogging::Log(kslogging::Verbose, L"ClientSettingsConverter::ParseIncomingRCAccessControls: %1%",
                 record.ToString());

  ConversionResult result;
  RCAccessControl::WriteTypeToSettings(record.GetType(), [&](const std::wstring& key, std::int32_t type) {
    result.emplace_back(key, PropertyValue(type), enforced);
  });
  if (record.GetType() == RCAccessControl::Custom) {
    record.WriteCustomToSettings([&](const std::wstring& key, const PropertyValue& item) {
      result.emplace_back(key, item, enforced);
    });
  }
  // Incoming sessions stay possible while anything at all may be reached:
  // the desktop, files or VPN.
  bool acceptIncoming = true;
  if (record.GetFileTransfer() == RCAccessControl::Denied &&
      record.GetAllowPartnerViewDesktop() == RCAccessControl::Denied) {
    acceptIncoming = record.GetAllowVPN() != RCAccessControl::Denied;
  }
  result.emplace_back(L"Security_AcceptIncoming", PropertyValue(acceptIncoming), enforced);
  return result;
}

bool ClientSettingsConverter::ParseRCAccessControlJson(const std::wstring& json, RCAccessControl& record) {
  const auto document = ParsePolicyObject(json);
  if (!document) {
    LogUnusablePolicy(L"access control policy");
    return false;
  }
  const Json::Value* accessType = FindMember(*document, "AccessType");
  if (accessType == nullptr) {
    return false;
  }
  if (accessType->isInt()) {
    const int type = accessType->asInt();
    if (type >= RCAccessControl::FullAccess && type <= RCAccessControl::ViewAndShow) {
      record = RCAccessControl(static_cast<RCAccessControl::AccessControlType>(type), 0);
    } else if (type == RCAccessControl::Custom) {
      record.SetType(RCAccessControl::Custom);
    } else {
      record = RCAccessControl(RCAccessControl::DenyAccess, 0);
    }
  }
  if (record.GetType() != RCAccessControl::Custom) {
    return true;
  }

  using R = RCAccessControl;
  // Member, the items it sets, whether AfterConfirmation (1) is allowed.
  const struct {
    const char* member;
    std::array<R::WhatAccess, 2> items;
    bool confirmable;
  } members[] = {
      {"AllowViewDesktop", {R::AllowPartnerViewDesktop, R::AllowPartnerViewDesktop}, true},
      {"AllowRemoteControl", {R::RemoteControl, R::RemoteControl}, true},
      {"AllowTransferFiles", {R::FileTransfer, R::FileTransfer}, true},
      {"AllowVPNConnections", {R::AllowVPN, R::AllowVPN}, true},
      {"AllowControlKestrune", {R::ControlRemoteKS, R::ControlRemoteKS}, true},
      {"AllowTransferFilesWithFilebox", {R::ShareFilesWithMe, R::ShareMyFiles}, false},
      {"AllowPrintOnMyPrinter", {R::PrintOnMyPrinters, R::PrintOnMyPrinters}, true},
      {"AllowPrintOnRemotePrinter", {R::PrintOnRemotePrinters, R::PrintOnRemotePrinters}, true},
      {"AllowDirectionChange", {R::SwitchSides, R::SwitchSides}, false},
      {"ExecuteScripts", {R::ExecuteScripts, R::ExecuteScripts}, true},
      {"RemoteTerminal", {R::RemoteTerminal, R::RemoteTerminal}, true},
      {"InSessionChat", {R::InSessionChat, R::InSessionChat}, false},
      {"ManageVirtualMonitors", {R::ManageVirtualMonitors, R::ManageVirtualMonitors}, false},
      {"PortForwarding", {R::PortForwarding, R::PortForwarding}, false},
      {"BrightloomLogging", {R::BrightloomLogging, R::BrightloomLogging}, true},
  };
  for (const auto& m : members) {
    const Json::Value* found = FindMember(*document, m.member);
    if (found == nullptr || !found->isInt()) {
      continue;
    }
    const int access = found->asInt();
    if (access == R::Allowed || access == R::Denied || (m.confirmable && access == R::AfterConfirmation)) {
      for (R::WhatAccess what : m.items) {
        record.setAccess(what, static_cast<R::Access>(access));
      }
    }
  }
  // 3 is "allowed, and switched off when the session starts".
  if (const Json::Value* found = FindMember(*document, "DisableRemoteInput"); found != nullptr && found->isInt()) {
    const int access = found->asInt();
    if (access >= R::Allowed && access <= R::Denied) {
      record.SetAllowDisableRemoteInput(static_cast<R::Access>(access));
      record.SetDisableRemoteInputAtStart(false);
    } else if (access == 3) {
      record.SetAllowDisableRemoteInput(R::Allowed);
      record.SetDisableRemoteInputAtStart(true);
    }
  }
  return true;
}

kssettings::TStringVector ClientSettingsConverter::ParseVectorOfStrings(const Json::Value& document,
                                                                        const std::string& member) {
  kssettings::TStringVector result;
  for (const Json::Value& element : ArrayMember(document, member)) {
    if (element.isString()) {
      result.push_back(ksstd::Utf8ToWide(element.asString()));
    } else {
      kslogging::Log(kslogging::Warning, L"ClientSettingsConverter::ParseVectorOfStrings: Expected String but got type %1%",
                     static_cast<int>(element.type()));
    }
  }
  return result;
}

TIntVector ClientSettingsConverter::ParseVectorOfIntegers(const Json::Value& document, const std::string& member) {
  TIntVector result;
  for (const Json::Value& element : ArrayMember(document, member)) {
    if (element.isInt()) {
      result.push_back(element.asInt());
    } else {
      kslogging::Log(kslogging::Warning,
                     L"ClientSettingsConverter::ParseVectorOfIntegers: Expected Integer but got type %1%",
                     static_cast<int>(element.type()));
    }
  }
  return result;
}

kssettings::TStringVector ClientSettingsConverter::ParseVectorOfValuesIntoStrings(const Json::Value& document,
                                                                                  const std::string& member) {
  kssettings::TStringVector result;
  for (const Json::Value& element : ArrayMember(document, member)) {
    // asString gives integers in decimal and whole reals in the library's
    // own text for reals.
    if (element.isString() || (element.isNumeric() && element.isUInt64())) {
      result.push_back(ksstd::Utf8ToWide(element.asString()));
    } else {
      kslogging::Log(kslogging::Warning,
                     L"ClientSettingsConverter::ParseVectorOfValuesIntoStrings: Expected String or Integer but got "
                     L"type %1%",
                     static_cast<int>(element.type()));
    }
  }
  return result;
}

}  // namespace ksclientbase
