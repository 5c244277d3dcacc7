#include "settings/shared/user_settings_converter.h"

#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace ksshared {
namespace {

using kssettings::ConversionResult;
using kssettings::PropertyValue;

struct Triple {
  std::wstring key;
  PropertyValue value;
};
using Triples = std::vector<Triple>;

std::string Describe(const ConversionResult& result) {
  std::wstring text;
  for (const auto& [key, value, enforced] : result) {
    text += key + L"=" + kssettings::PropertyValueToDumpText(value) + L"[" +
            kssettings::PropertyValueKindName(value.Index()) + L"]" + (enforced ? L"!" : L"") + L"; ";
  }
  return ksstd::WideToUtf8(text);
}

void ExpectTriples(const ConversionResult& result, const Triples& expected, bool enforced) {
  ASSERT_EQ(result.size(), expected.size()) << Describe(result);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [key, value, flag] = result[i];
    EXPECT_EQ(key, expected[i].key) << i;
    EXPECT_EQ(value.Index(), expected[i].value.Index()) << Describe(result);
    EXPECT_EQ(value, expected[i].value) << Describe(result);
    EXPECT_EQ(flag, enforced) << i;
  }
}

struct Case {
  const char* name;
  std::wstring policy;
  PropertyValue value;
  Triples expected;
};

void RunCases(const std::vector<Case>& cases) {
  UserSettingsConverter converter;
  for (const bool enforced : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (enforced ? " enforced" : ""));
      ExpectTriples(converter.Convert(c.policy, c.value, enforced), c.expected, enforced);
    }
  }
}

Triples CustomInteraction(int32_t chat) {
  return {{L"InteractionDefaults\\Meeting_ID_InteractionDefaultsType", int32_t{2}},
          {L"InteractionDefaults\\Meeting_ID_Custom_ChatAccess", chat},
          {L"InteractionDefaults\\Meeting_ID_Custom_VideoAccess", int32_t{1}},
          {L"InteractionDefaults\\Meeting_ID_Custom_AudioAccess", int32_t{1}},
          {L"InteractionDefaults\\Meeting_ID_Custom_WhiteboardAccess", int32_t{1}},
          {L"InteractionDefaults\\Meeting_ID_Custom_MarkerAccess", int32_t{1}},
          {L"InteractionDefaults\\Meeting_ID_Custom_SeeAllParticipantsAccess", int32_t{1}},
          {L"InteractionDefaults\\Meeting_ID_Custom_ShareFilesAccess", int32_t{1}}};
}

Triples Conference(int32_t selection, const std::wstring& text) {
  return {{L"ConferenceSelection", selection}, {L"CustomConferenceText", text}};
}

Triples PasswordAfterSession(bool onEnd, bool change, bool deactivated) {
  return {{L"MsgBoxDontShow\\PasswordOnSessionEnd", onEnd},
          {L"ChangeDynamicPassword", change},
          {L"DeactivatedDynamicPassword", deactivated}};
}

TEST(UserSettingsConverterTest, OneToOneMappings) {
  RunCases({
      {"First", L"RemoteControlUseTabs", true, {{L"ClientTabs", true}}},
      {"SameName", L"ClipboardSync", int32_t{3}, {{L"ClipboardSync", int32_t{3}}}},
      {"KeyWithFolder", L"MeetingAutoStartScreenSharing", false, {{L"AccessControl\\AC_Pres_Autostart", false}}},
      {"Last", L"HideAugmentedReality", true, {{L"CCUIHideAR", true}}},
      {"ValueKindNotChecked", L"InactiveSessionTimeout", L"15", {{L"InactiveTime", L"15"}}},
      {"Unknown", L"SomethingElse", true, {}},
      {"CaseMatters", L"clipboardsync", true, {}},
      {"StaySignedInIsDropped", L"StaySignedIn", true, {}},
  });
}

TEST(UserSettingsConverterTest, ReshapedPolicies) {
  RunCases({
      {"InteractionPreset", L"MeetingParticipantInteraction", LR"({"AccessType": 1, "Chat": 0})",
       {{L"InteractionDefaults\\Meeting_ID_InteractionDefaultsType", int32_t{1}}}},
      {"InteractionCustom", L"MeetingParticipantInteraction", LR"({"AccessType": 2, "Chat": 2})",
       CustomInteraction(2)},
      {"InteractionWithoutType", L"MeetingParticipantInteraction", LR"({"Chat": 2})", {}},

      {"ConferenceNone", L"ConferenceCall", LR"({"type": "None", "custom_data": "x"})", Conference(0, L"")},
      {"ConferenceOwn", L"ConferenceCall", LR"({"type": "Kestrune"})", Conference(1, L"")},
      {"ConferenceCustom", L"ConferenceCall", LR"({"type": "Custom", "custom_data": "Dial 0800 \u00e9"})",
       Conference(2, L"Dial 0800 \u00e9")},
      {"ConferenceCustomNumber", L"ConferenceCall", LR"({"type": "Custom", "custom_data": 42})", Conference(2, L"")},
      {"ConferenceLowerCase", L"ConferenceCall", LR"({"type": "custom"})", {}},
      {"ConferenceTypeNumber", L"ConferenceCall", LR"({"type": 2})", {}},
      {"ConferenceNoType", L"ConferenceCall", LR"({"custom_data": "x"})", {}},

      {"MeetingAccessPreset", L"AccessControlMeetings", LR"({"AccessType": 1})",
       {{L"AccessControl\\Meeting_AC_AccessControlType", int32_t{1}},
        {L"AccessControl\\Meeting_AC_Custom_HostAMeetingAccess", int32_t{0}},
        {L"AccessControl\\Meeting_AC_Custom_JoinAMeetingAccess", int32_t{0}},
        {L"AccessControl\\Meeting_AC_Custom_ControlRemoteComputersAccess", int32_t{1}},
        {L"AccessControl\\Meeting_AC_Custom_ControlThisComputersAccess", int32_t{1}},
        {L"AccessControl\\Meeting_AC_Custom_RecordMeetingAccess", int32_t{1}},
        {L"AccessControl\\Meeting_AC_Custom_ShareMyFilesAccess", int32_t{1}},
        {L"AccessControl\\Meeting_AC_Custom_ShareFilesWithMeAccess", int32_t{1}}}},
      {"MeetingAccessCustom", L"AccessControlMeetings", LR"({"AccessType": 2, "JoinMeeting": 2})",
       {{L"AccessControl\\Meeting_AC_AccessControlType", int32_t{2}},
        {L"AccessControl\\Meeting_AC_Custom_HostAMeetingAccess", int32_t{0}},
        {L"AccessControl\\Meeting_AC_Custom_JoinAMeetingAccess", int32_t{1}},
        {L"AccessControl\\Meeting_AC_Custom_ControlRemoteComputersAccess", int32_t{0}},
        {L"AccessControl\\Meeting_AC_Custom_ControlThisComputersAccess", int32_t{0}},
        {L"AccessControl\\Meeting_AC_Custom_RecordMeetingAccess", int32_t{0}},
        {L"AccessControl\\Meeting_AC_Custom_ShareMyFilesAccess", int32_t{0}},
        {L"AccessControl\\Meeting_AC_Custom_ShareFilesWithMeAccess", int32_t{0}}}},
      {"MeetingAccessWithoutType", L"AccessControlMeetings", LR"({"HostMeeting": 2})", {}},

      {"RemoteInvitation", L"RemoteControlInvitation", LR"({"Subject": "S", "Message": "M"})",
       {{L"CustomInvitationSubject", L"S"}, {L"CustomInvitationText", L"M"}}},
      {"MeetingInvitation", L"MeetingInvitation", LR"({"Subject": "S", "Message": "M"})",
       {{L"CustomInvitationSubjectP", L"S"}, {L"CustomInvitationTextP", L"M"}}},
      {"InvitationSubjectOnly", L"RemoteControlInvitation", LR"({"Subject": "S", "Message": 1})",
       {{L"CustomInvitationSubject", L"S"}}},
      {"InvitationMessageOnly", L"MeetingInvitation", LR"({"Message": "M"})", {}},

      {"Password0", L"RandomPasswordAfterSession", int32_t{0}, PasswordAfterSession(true, false, false)},
      {"Password1", L"RandomPasswordAfterSession", int32_t{1}, PasswordAfterSession(true, true, false)},
      {"Password2", L"RandomPasswordAfterSession", int32_t{2}, PasswordAfterSession(false, false, false)},
      {"Password3", L"RandomPasswordAfterSession", int32_t{3}, PasswordAfterSession(true, false, true)},
      {"Password4", L"RandomPasswordAfterSession", int32_t{4}, {}},
      {"PasswordNegative", L"RandomPasswordAfterSession", int32_t{-1}, {}},

      {"RecordingDir", L"PlatformSessionRecordingDirs", LR"({"Windows": "C:\\rec", "Linux": "/var/rec"})",
       {{L"SessionRecorderDirectory", L"/var/rec"}}},
      {"RecordingDirOtherPlatform", L"PlatformSessionRecordingDirs", LR"({"Windows": "C:\\rec"})", {}},
      {"RecordingDirNumber", L"PlatformSessionRecordingDirs", LR"({"Linux": 5})", {}},
  });
}

// A policy text that cannot be read leaves the settings alone; reading a
// member of a non-object document must not throw either.
TEST(UserSettingsConverterTest, UnreadableJsonConvertsToNothing) {
  const wchar_t* policies[] = {L"MeetingParticipantInteraction", L"ConferenceCall",    L"AccessControlOutgoing",
                               L"AccessControlMeetings",         L"RemoteControlInvitation", L"MeetingInvitation",
                               L"PlatformSessionRecordingDirs"};
  const wchar_t* texts[] = {
      L"",
      L"not json",
      LR"({"AccessType": 2, "Subject": "S", "type": "None", "Linux": "/x")",
      LR"([{"AccessType": 2, "Subject": "S", "type": "None", "Linux": "/x"}])",
      LR"("AccessType")",
      L"42",
      L"null",
      LR"({"AccessType": 0} trailing)",
  };
  UserSettingsConverter converter;
  for (const wchar_t* policy : policies) {
    for (const wchar_t* text : texts) {
      SCOPED_TRACE(ksstd::WideToUtf8(std::wstring(policy) + L" <- " + text));
      ConversionResult result;
      EXPECT_NO_THROW(result = converter.Convert(policy, std::wstring(text), true));
      EXPECT_TRUE(result.empty()) << Describe(result);
    }
  }
}

TEST(UserSettingsConverterTest, WrongValueKindThrows) {
  UserSettingsConverter converter;
  const std::pair<const wchar_t*, PropertyValue> cases[] = {
      {L"MeetingParticipantInteraction", int32_t{1}},
      {L"AccessControlOutgoing", true},
      {L"RandomPasswordAfterSession", L"1"},
  };
  for (const auto& [policy, value] : cases) {
    EXPECT_THROW(converter.Convert(policy, value, false), std::bad_variant_access) << ksstd::WideToUtf8(policy);
  }
}

constexpr const wchar_t* kOutgoingType = L"AccessControl\\AC_Client_AccessControlType";
constexpr const wchar_t* kAllowOutgoing = L"AccessControl\\AC_AllowOutgoingConnections";

TEST(UserSettingsConverterTest, OutgoingPresets) {
  RunCases({
      {"FullAccess", L"AccessControlOutgoing", LR"({"AccessType": 0})",
       {{kOutgoingType, int32_t{0}}, {kAllowOutgoing, true}}},
      {"ViewAndShow", L"AccessControlOutgoing", LR"({"AccessType": 2})",
       {{kOutgoingType, int32_t{2}}, {kAllowOutgoing, true}}},
      // An unreadable policy must not fall back to "allow outgoing".
      {"NoAccessType", L"AccessControlOutgoing", LR"({"AllowViewDesktop": 2})", {}},
      {"Broken", L"AccessControlOutgoing", LR"({"AccessType": 0)", {}},
  });
}

TEST(UserSettingsConverterTest, OutgoingCustomWritesEveryItem) {
  const std::wstring policy = LR"({"AccessType": 3,
      "AllowViewDesktop": 2, "AllowRemoteControl": 1, "AllowTransferFiles": 2, "AllowVPNConnections": 2,
      "AllowControlKestrune": 1, "AllowTransferFilesWithFilebox": 2, "AllowPrintOnMyPrinter": 1,
      "AllowPrintOnRemotePrinter": 2, "AllowDirectionChange": 2, "ExecuteScripts": 1, "RemoteTerminal": 2,
      "InSessionChat": 2, "ManageVirtualMonitors": 2, "PortForwarding": 2, "BrightloomLogging": 1,
      "DisableRemoteInput": 3})";
  const Triples expected = {
      {kOutgoingType, int32_t{3}},
      {L"AccessControl\\AC_Client_Custom_FileTransferAccess", int32_t{2}},
      {L"AccessControl\\AC_Client_Custom_RemoteControlAccess", int32_t{1}},
      {L"AccessControl\\AC_Client_Custom_DisableRemoteImput", int32_t{0}},
      {L"AccessControl\\AC_Client_Custom_DisableRemoteInputAtStart", true},
      {L"AccessControl\\AC_Client_Custom_ControlRemoteKS", int32_t{1}},
      {L"AccessControl\\AC_Client_Custom_AllowVPN", int32_t{2}},
      {L"AccessControl\\AC_Client_Custom_AllowPartnerViewDesktop", int32_t{2}},
      {L"AccessControl\\AC_Client_Custom_ShareMyFiles", int32_t{2}},
      {L"AccessControl\\AC_Client_Custom_ShareFilesWithMe", int32_t{2}},
      {L"AccessControl\\AC_Client_Custom_AllowToPrintOnMyPrinters", int32_t{1}},
      {L"AccessControl\\AC_Client_Custom_AllowToPrintOnRemotePrinters", int32_t{2}},
      {L"AccessControl\\AC_Client_Custom_AllowExecuteScripts", int32_t{1}},
      {L"AccessControl\\AC_Client_Custom_AllowRemoteTerminal", int32_t{2}},
      {L"AccessControl\\AC_Client_Custom_AllowInSessionChat", int32_t{2}},
      {L"AccessControl\\AC_Client_Custom_AllowManageVirtualMonitors", int32_t{2}},
      {L"AccessControl\\AC_Client_Custom_AllowPortForwarding", int32_t{2}},
      {L"AccessControl\\AC_Client_Custom_AllowBrightloomLogging", int32_t{1}},
      {kAllowOutgoing, false},
  };
  ksstd::testing::CapturingLog log;
  UserSettingsConverter converter;
  ExpectTriples(converter.Convert(L"AccessControlOutgoing", policy, true), expected, true);
  EXPECT_TRUE(log.Contains(L"UserSettingsConverter::ParseOutgoingRCAccessControls: RCAccessControl: ",
                           kslogging::Verbose));
}

// Outgoing connections stay allowed while any one of desktop, files or VPN
// may be reached.
TEST(UserSettingsConverterTest, OutgoingAllowedUnlessDesktopFilesAndVpnDenied) {
  struct Case {
    int desktop, files, vpn;
    bool allowed;
  };
  const Case cases[] = {
      {2, 2, 2, false}, {2, 2, 1, true}, {2, 0, 2, true}, {1, 2, 2, true}, {0, 0, 0, true},
  };
  UserSettingsConverter converter;
  for (const Case& c : cases) {
    const std::wstring policy = L"{\"AccessType\": 3, \"AllowViewDesktop\": " + std::to_wstring(c.desktop) +
                                L", \"AllowTransferFiles\": " + std::to_wstring(c.files) +
                                L", \"AllowVPNConnections\": " + std::to_wstring(c.vpn) + L"}";
    SCOPED_TRACE(ksstd::WideToUtf8(policy));
    const ConversionResult result = converter.Convert(L"AccessControlOutgoing", policy, false);
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(std::get<0>(result.back()), kAllowOutgoing);
    EXPECT_EQ(std::get<1>(result.back()), PropertyValue(c.allowed));
  }
}

}  // namespace
}  // namespace ksshared
