#include "settings/clientbase/client_settings_converter.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/bytes.h"
#include "settings/clientbase/access_control.h"

#include <gtest/gtest.h>

#include <json/value.h>

#include <string>
#include <variant>
#include <vector>

namespace ksclientbase {
namespace {

using kssettings::ConversionResult;
using kssettings::PropertyValue;
using kssettings::TStringVector;
using R = RCAccessControl;

struct Triple {
  std::wstring key;
  PropertyValue value;
};

std::wstring Describe(const ConversionResult& result) {
  std::wstring text;
  for (const auto& [key, value, enforced] : result) {
    text += key + L"=" + kssettings::PropertyValueToDumpText(value) + (enforced ? L" (enforced)" : L"") + L"; ";
  }
  return text;
}

void ExpectTriples(const ConversionResult& result, const std::vector<Triple>& expected, bool enforced) {
  ASSERT_EQ(result.size(), expected.size()) << ksstd::WideToUtf8(Describe(result));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [key, value, flag] = result[i];
    EXPECT_EQ(key, expected[i].key) << i;
    EXPECT_EQ(value.Index(), expected[i].value.Index()) << ksstd::WideToUtf8(key);
    EXPECT_EQ(value, expected[i].value) << ksstd::WideToUtf8(key);
    EXPECT_EQ(flag, enforced) << ksstd::WideToUtf8(key);
  }
}

std::vector<Triple> EmptyLists() {
  return {
      {L"Blacklist", TStringVector{}},       {L"BlacklistBuddy", TStringVector{}},
      {L"BlacklistBuddyAccountID", TIntVector{}}, {L"BlacklistCompany", TStringVector{}},
      {L"BlacklistCompanyID", TIntVector{}},  {L"Whitelist", TStringVector{}},
      {L"WhitelistBuddy", TStringVector{}},  {L"WhitelistBuddyAccountID", TIntVector{}},
      {L"WhitelistCompany", TStringVector{}}, {L"WhitelistCompanyID", TIntVector{}},
  };
}

using ksstd::testing::Concat;

// The item keys of a Custom record in the order they are written.
std::vector<Triple> CustomItems(const R& record) {
  std::vector<Triple> items;
  record.WriteCustomToSettings(
      [&items](const std::wstring& key, const PropertyValue& value) { items.push_back({key, value}); });
  return items;
}

TEST(ClientSettingsConverterTest, PoliciesToSettings) {
  const std::wstring typeKey = accesscontrolkeys::kType;
  R customFull(R::FullAccess, 2);
  customFull.SetType(R::Custom);
  R customMixed = customFull;
  customMixed.SetRemoteControl(R::AfterConfirmation);
  customMixed.SetShareMyFiles(R::Denied);
  customMixed.SetShareFilesWithMe(R::Denied);
  customMixed.SetAllowDisableRemoteInput(R::Allowed);
  customMixed.SetInSessionChat(R::Denied);

  const struct {
    const char* name;
    std::wstring remote;
    PropertyValue value;
    std::vector<Triple> expected;
  } cases[] = {
      // One-to-one names keep the value as it is.
      {"direct bool", L"EnableLogging", true, {{L"Logging", true}}},
      {"direct int", L"UseUDP", std::int32_t{0}, {{L"useUDP", std::int32_t{0}}}},
      {"direct string", L"IoTRemoteSettings", L"{}", {{L"IoT_Remote_Settings_Policy", L"{}"}}},
      {"renamed", L"DisableKestruneShutdown", false, {{L"Security_Disableshutdown", false}}},
      {"unknown", L"NoSuchPolicy", true, {}},
      {"names are case-sensitive", L"enableLogging", true, {}},

      {"password strength 0", L"PasswordStrength", std::int32_t{0}, {{L"Security_PasswordStrength", std::int32_t{4}}}},
      {"password strength 2", L"PasswordStrength", std::int32_t{2}, {{L"Security_PasswordStrength", std::int32_t{4}}}},
      {"password strength 3", L"PasswordStrength", std::int32_t{3}, {{L"Security_PasswordStrength", std::int32_t{2}}}},
      {"password strength 4", L"PasswordStrength", std::int32_t{4}, {{L"Security_PasswordStrength", std::int32_t{3}}}},
      {"password strength 5", L"PasswordStrength", std::int32_t{5}, {}},
      {"password strength -1", L"PasswordStrength", std::int32_t{-1}, {}},
      {"windows logon 2", L"WindowsLogon", std::int32_t{2}, {{L"Security_WinLogin", std::int32_t{2}}}},
      {"windows logon 3", L"WindowsLogon", std::int32_t{3}, {}},
      {"update check 3", L"CheckForNewVersion", std::int32_t{3}, {{L"UpdateCheckInterval", std::int32_t{3}}}},
      {"update check 4", L"CheckForNewVersion", std::int32_t{4}, {}},
      {"auto install 1", L"AutoInstallNewVersions", std::int32_t{1}, {{L"AutoUpdateMode", std::int32_t{0}}}},
      {"auto install 3", L"AutoInstallNewVersions", std::int32_t{3}, {{L"AutoUpdateMode", std::int32_t{3}}}},
      {"auto install -1", L"AutoInstallNewVersions", std::int32_t{-1}, {}},
      {"UI version 0", L"UIVersionPolicy", std::int32_t{0}, {{L"UIVersionPolicy", std::int32_t{1}}}},
      {"UI version 1", L"UIVersionPolicy", std::int32_t{1}, {{L"UIVersionPolicy", std::int32_t{2}}}},
      {"UI version 2", L"UIVersionPolicy", std::int32_t{2}, {}},

      {"LAN 0", L"IncomingLanConnections", std::int32_t{0}, {{L"General_DirectLAN", false}, {L"LanOnly", false}}},
      {"LAN 1", L"IncomingLanConnections", std::int32_t{1}, {{L"General_DirectLAN", true}, {L"LanOnly", false}}},
      {"LAN 2", L"IncomingLanConnections", std::int32_t{2}, {{L"General_DirectLAN", true}, {L"LanOnly", true}}},
      {"LAN 3", L"IncomingLanConnections", std::int32_t{3}, {}},
      {"black screen 1", L"LocalBlackScreenAndInput", std::int32_t{1},
       {{L"Local_DisableInput", true}, {L"Local_BlackScreen", false}}},
      {"black screen 2", L"LocalBlackScreenAndInput", std::int32_t{2},
       {{L"Local_DisableInput", true}, {L"Local_BlackScreen", true}}},

      {"expected version", L"UpdateExpectedVersion", L"\"\"15.2 \"beta\"\"", {{L"UpdateExpectedVersion", L"15.2 \"beta"}}},
      {"expected version only quotes", L"UpdateExpectedVersion", L"\"\"", {{L"UpdateExpectedVersion", L""}}},
      {"cloud upload", L"RemoteControlSessionRecordingCloudUpload", L"x",
       {{L"SessionRecording_CloudUpload", L"x"}}},
      {"incoming cloud upload", L"RemoteControlIncomingSessionRecordingCloudUpload", L"y",
       {{L"IncomingSessionRecording_CloudUpload", L"y"}}},
      {"scam protection", L"RemoteControlShowScamProtection", true, {{L"ShowScamProtection", std::int32_t{1}}}},
      {"no scam protection", L"RemoteControlShowScamProtection", false, {{L"ShowScamProtection", std::int32_t{0}}}},
      {"session recording incoming", L"SessionRecordingIncoming", std::int32_t{1}, {}},
      {"insider builds", L"ReceiveInsiderBuilds", true, {}},

      {"lists from an empty object", L"BlackWhitelist", L"{}",
       Concat(EmptyLists(), {{L"UseWhitelist", false}, {L"Apply_Blacklist_Or_Whitelist_On_Meeting", false}})},
      {"allow-list flag of the wrong type", L"BlackWhitelist", L"{\"UseWhiteList\": 1, \"ApplyOnMeetings\": true}",
       Concat(EmptyLists(), {{L"Apply_Blacklist_Or_Whitelist_On_Meeting", true}})},
      {"lists", L"BlackWhitelist",
       L"{\"BlackListPalliskIds\": [\"123\", 456, 7.0, -5, true], \"WhiteListBuddyAccountNames\": [\"a\u00e9\", 3],"
       L" \"BlackListBuddyCompanyIds\": [1, 4294967295, 2.5, \"3\", -7], \"WhiteListPalliskIds\": 5,"
       L" \"UseWhiteList\": true}",
       [] {
         auto lists = EmptyLists();
         lists[0].value = TStringVector{L"123", L"456", L"7.0"};
         lists[4].value = TIntVector{1, -7};
         lists[6].value = TStringVector{L"a\u00e9"};
         return Concat(lists, {{L"UseWhitelist", true}, {L"Apply_Blacklist_Or_Whitelist_On_Meeting", false}});
       }()},

      {"Wake-on-LAN defaults", L"WakeOnLan", L"{}",
       {{L"Wol_Mode", std::int32_t{0}}, {L"Wol_Port", std::int32_t{0}}, {L"Wol_IP", L""}, {L"Wol_Neighbors", TIntVector{}}}},
      {"Wake-on-LAN", L"WakeOnLan",
       L"{\"Mode\": 2, \"Port\": 9, \"IP\": \"10.0.0.1\", \"Neighbors\": [5, \"12\", \"0\", \"-3\", \"x\", 1.5, null]}",
       {{L"Wol_Mode", std::int32_t{2}}, {L"Wol_Port", std::int32_t{9}}, {L"Wol_IP", L"10.0.0.1"},
        {L"Wol_Neighbors", TIntVector{5, 12}}}},
      {"Wake-on-LAN members of the wrong type", L"WakeOnLan",
       L"{\"Mode\": \"2\", \"Port\": 9, \"IP\": 7, \"Neighbors\": {}}", {{L"Wol_Port", std::int32_t{9}}}},

      {"access: deny preset", L"AccessControlIncoming", L"{\"AccessType\": 7}",
       {{typeKey, std::int32_t{R::DenyAccess}}, {L"Security_AcceptIncoming", false}}},
      {"access: view and show", L"AccessControlIncoming", L"{\"AccessType\": 2}",
       {{typeKey, std::int32_t{R::ViewAndShow}}, {L"Security_AcceptIncoming", true}}},
      {"access: custom without items", L"AccessControlIncoming", L"{\"AccessType\": 3}",
       Concat(Concat({{typeKey, std::int32_t{R::Custom}}}, CustomItems(customFull)),
              {{L"Security_AcceptIncoming", true}})},
      {"access: custom items, disallowed values ignored", L"AccessControlIncoming",
       L"{\"AccessType\": 3, \"AllowRemoteControl\": 1, \"AllowTransferFilesWithFilebox\": 2,"
       L" \"AllowDirectionChange\": 1, \"InSessionChat\": 2, \"DisableRemoteInput\": 3, \"PortForwarding\": \"2\","
       L" \"AllowVPNConnections\": 5}",
       Concat(Concat({{typeKey, std::int32_t{R::Custom}}}, CustomItems(customMixed)),
              {{L"Security_AcceptIncoming", true}})},
      {"access: only VPN left", L"AccessControlIncoming",
       L"{\"AccessType\": 3, \"AllowTransferFiles\": 2, \"AllowViewDesktop\": 2}",
       [&] {
         R r = customFull;
         r.SetFileTransfer(R::Denied);
         r.SetAllowPartnerViewDesktop(R::Denied);
         return Concat(Concat({{typeKey, std::int32_t{R::Custom}}}, CustomItems(r)),
                       {{L"Security_AcceptIncoming", true}});
       }()},
      {"access: nothing left", L"AccessControlIncoming",
       L"{\"AccessType\": 3, \"AllowTransferFiles\": 2, \"AllowViewDesktop\": 2, \"AllowVPNConnections\": 2}",
       [&] {
         R r = customFull;
         r.SetFileTransfer(R::Denied);
         r.SetAllowPartnerViewDesktop(R::Denied);
         r.SetAllowVPN(R::Denied);
         return Concat(Concat({{typeKey, std::int32_t{R::Custom}}}, CustomItems(r)),
                       {{L"Security_AcceptIncoming", false}});
       }()},
      {"access: no type", L"AccessControlIncoming", L"{\"AllowRemoteControl\": 2}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSettingsConverter converter;
    for (bool enforced : {false, true}) {
      ExpectTriples(converter.Convert(c.remote, c.value, enforced), c.expected, enforced);
    }
    // The form with a context reaches the same conversions.
    ExpectTriples(converter.Convert(c.remote, c.value, true, 42), c.expected, true);
  }
}

// A malformed policy must not be read as an empty one: that would clear every
// deny list, switch the allow list off or reset Wake-on-LAN.
TEST(ClientSettingsConverterTest, UnusableJsonProducesNothing) {
  const wchar_t* texts[] = {L"", L"not json", L"{\"BlackListPalliskIds\": [1,", L"[1, 2]", L"42", L"\"text\"",
                            L"null", L"{} trailing"};
  for (const wchar_t* name : {L"BlackWhitelist", L"WakeOnLan", L"AccessControlIncoming"}) {
    for (const wchar_t* text : texts) {
      SCOPED_TRACE(ksstd::WideToUtf8(std::wstring(name) + L" " + text));
      ksstd::testing::CapturingLog log;
      ClientSettingsConverter converter;
      ConversionResult result;
      EXPECT_NO_THROW(result = converter.Convert(name, PropertyValue(text), true));
      EXPECT_TRUE(result.empty()) << ksstd::WideToUtf8(Describe(result));
      EXPECT_TRUE(log.Contains(L"is not a JSON object", kslogging::Warning));
    }
  }
}

TEST(ClientSettingsConverterTest, WrongValueKindThrows) {
  ClientSettingsConverter converter;
  EXPECT_THROW(converter.Convert(L"PasswordStrength", PropertyValue(L"2"), false), std::bad_variant_access);
  EXPECT_THROW(converter.Convert(L"BlackWhitelist", PropertyValue(std::int32_t{1}), false), std::bad_variant_access);
  EXPECT_THROW(converter.Convert(L"RemoteControlShowScamProtection", PropertyValue(std::int32_t{1}), false),
               std::bad_variant_access);
}

TEST(ClientSettingsConverterTest, SkippedListElementsAreLogged) {
  ksstd::testing::CapturingLog log;
  Json::Value document(Json::objectValue);
  document["ids"] = Json::Value(Json::arrayValue);
  document["ids"].append(Json::Value(-5));
  document["ids"].append(Json::Value(Json::UInt64{18446744073709551615u}));
  document["ids"].append(Json::Value(1.5));
  document["ids"].append(Json::Value(Json::objectValue));

  EXPECT_EQ(ClientSettingsConverter::ParseVectorOfValuesIntoStrings(document, "ids"),
            (TStringVector{L"18446744073709551615"}));
  const std::wstring values = L"ClientSettingsConverter::ParseVectorOfValuesIntoStrings: Expected String or Integer but got type ";
  EXPECT_TRUE(log.Contains(values + L"1", kslogging::Warning));
  EXPECT_TRUE(log.Contains(values + L"3", kslogging::Warning));
  EXPECT_TRUE(log.Contains(values + L"7", kslogging::Warning));

  EXPECT_EQ(ClientSettingsConverter::ParseVectorOfIntegers(document, "ids"), (TIntVector{-5}));
  EXPECT_TRUE(log.Contains(L"ClientSettingsConverter::ParseVectorOfIntegers: Expected Integer but got type 2",
                           kslogging::Warning));

  EXPECT_TRUE(ClientSettingsConverter::ParseVectorOfStrings(document, "ids").empty());
  EXPECT_TRUE(log.Contains(L"ClientSettingsConverter::ParseVectorOfStrings: Expected String but got type 1",
                           kslogging::Warning));

  // Not an object, or no such member: nothing, and no error.
  log.Clear();
  EXPECT_TRUE(ClientSettingsConverter::ParseVectorOfStrings(Json::Value(Json::arrayValue), "ids").empty());
  EXPECT_TRUE(ClientSettingsConverter::ParseVectorOfIntegers(document, "missing").empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ClientSettingsConverterTest, AccessControlPolicyReader) {
  const struct {
    const char* name;
    const wchar_t* json;
    R start;
    bool result;
    R::AccessControlType type;
    R::Access remoteControl;
  } cases[] = {
      {"no AccessType leaves the record", L"{\"AllowRemoteControl\": 2}", R(R::ConfirmAll, 0), false, R::ConfirmAll,
       R::AfterConfirmation},
      {"AccessType not an integer keeps the record", L"{\"AccessType\": \"0\"}", R(R::ViewAndShow, 0), true,
       R::ViewAndShow, R::Denied},
      {"a preset replaces the record", L"{\"AccessType\": 0}", R(R::DenyAccess, 0), true, R::FullAccess, R::Allowed},
      {"Custom keeps the record's items", L"{\"AccessType\": 3}", R(R::ConfirmAll, 0), true, R::Custom,
       R::AfterConfirmation},
      {"unknown types deny", L"{\"AccessType\": -1}", R(R::FullAccess, 0), true, R::DenyAccess, R::Denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R record = c.start;
    EXPECT_EQ(ClientSettingsConverter::ParseRCAccessControlJson(c.json, record), c.result);
    EXPECT_EQ(record.GetType(), c.type);
    EXPECT_EQ(record.GetRemoteControl(), c.remoteControl);
  }

  R record(R::Custom, 0);
  ASSERT_TRUE(ClientSettingsConverter::ParseRCAccessControlJson(
      L"{\"AccessType\": 3, \"DisableRemoteInput\": 3, \"BrightloomLogging\": 1, \"ExecuteScripts\": 0}", record));
  EXPECT_EQ(record.GetAllowDisableRemoteInput(), R::Allowed);
  EXPECT_TRUE(record.GetDisableRemoteInputAtStart());
  EXPECT_EQ(record.GetBrightloomLogging(), R::AfterConfirmation);
  EXPECT_EQ(record.GetExecuteScripts(), R::Allowed);
  ASSERT_TRUE(ClientSettingsConverter::ParseRCAccessControlJson(L"{\"AccessType\": 3, \"DisableRemoteInput\": 2}",
                                                                record));
  EXPECT_EQ(record.GetAllowDisableRemoteInput(), R::Denied);
  EXPECT_FALSE(record.GetDisableRemoteInputAtStart());
}

TEST(ClientSettingsConverterTest, IncomingAccessControlIsLogged) {
  ksstd::testing::CapturingLog log;
  ClientSettingsConverter converter;
  converter.Convert(L"AccessControlIncoming", PropertyValue(L"{\"AccessType\": 0}"), true);
  EXPECT_TRUE(log.Contains(L"ClientSettingsConverter::ParseIncomingRCAccessControls: " + R(R::FullAccess, 0).ToString(),
                           kslogging::Verbose));
}

}  // namespace
}  // namespace ksclientbase
