#include "settings/shared/user_settings_converter.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "settings/clientbase/access_control.h"
#include "settings/clientbase/client_settings_converter.h"
#include "settings/shared/interaction_defaults.h"
#include "settings/shared/policy_json.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace ksshared {

namespace {

using kssettings::ConversionResult;
using kssettings::PropertyValue;
using ksclientbase::RCAccessControl;

// Policy name (narrow) -> user setting, for the policies that map one to one.
constexpr std::pair<const char*, const wchar_t*> kMappings[] = {
    {"RemoteControlUseTabs", L"ClientTabs"},
    {"RemoteControlShowMouseCursor", L"Remote_RemoteCursor"},
    {"RemoteControlPlaySounds", L"MultiMedia\\RemoteAudioReceiveEnabled"},
    {"RemoteControlAutoRecordSessions", L"AutorecordRemoteControl"},
    {"RemoteControlRecordPartnerVideoAndVoip", L"ConfirmRecordingRemoteControl"},
    {"RemoteControlSendKeyCombinations", L"SendWindowsKeys"},
    {"MeetingAutoRecord", L"AutorecordPresentation"},
    {"MeetingAutoStartScreenSharing", L"AccessControl\\AC_Pres_Autostart"},
    {"MeetingPasswordForInstantMeeting", L"PresentationPassword"},
    {"MeetingRecordParticipantVideoAndVoip", L"ConfirmRecordingMeeting"},
    {"MeetingShareSound", L"MultiMedia\\RemoteAudioSendEnabled"},
    {"CloseToTray", L"MinimizeToTray"},
    {"AutoMinimizePanel", L"AutoHideServerControl"},
    {"EnableBlackScreenOnDisabledInput", L"Remote_BlackScreen"},
    {"TempSaveConnectionPasswords", L"CachePasswords"},
    {"ClipboardSync", L"ClipboardSync"},
    {"InactiveSessionTimeout", L"InactiveTime"},
    {"DisableDragAndDrop", L"DisableDragAndDrop"},
    {"HideOpenLogFile", L"DisableLogFileFromExtraMenu"},
    {"HidePlayRecordedStream", L"CCUIHidePlayRecordedStream"},
    {"HideTellAFriend", L"CCUIHideTellAFriend"},
    {"HideInvitePartner", L"CCUIHideInvitePartner"},
    {"HideOpenUserManagement", L"CCUIHideOpenUserManagement"},
    {"HideOpenOrvane", L"CCUIHideOpenOrvane"},
    {"HideOpenServiceQueue", L"CCUIHideOpenServiceQueue"},
    {"HideOpenKestruneWebsite", L"CCUIHideOpenKestruneWebsite"},
    {"HideHowItWorks", L"CCUIHideHowItWorks"},
    {"HideShowKestrune", L"CCUIHideShowKestrune"},
    {"HideSetupUnattendedAccess", L"CCUIHideSetupUnattendedAccess"},
    {"HideFeedback", L"CCUIHideFeedback"},
    {"HideCheckForNewVersion", L"CCUIHideCheckForNewVersion"},
    {"HideTakeSurvey", L"CCUIHideTakeSurvey"},
    {"HideGantrel", L"CCUIHideGantrel"},
    {"HideMeeting", L"CCUIHideMeeting"},
    {"HideChat", L"CCUIHideChat"},
    {"HideAugmentedReality", L"CCUIHideAR"},
};

// Collects what the record writers hand out.
class ResultBuilder {
 public:
  explicit ResultBuilder(bool enforced) : m_Enforced(enforced) {}
  void Add(const std::wstring& key, PropertyValue value) { m_Result.emplace_back(key, std::move(value), m_Enforced); }
  SettingSetter Setter() {
    return [this](const std::wstring& key, const PropertyValue& value) { Add(key, value); };
  }
  ConversionResult Take() { return std::move(m_Result); }

 private:
  bool m_Enforced;
  ConversionResult m_Result;
};

ConversionResult ConvertInteractionDefaults(const PropertyValue& value, bool enforced) {
  InteractionDefaultsStorage defaults(ksclientbase::CInteractionDefaults::kPresetDefault);
  ResultBuilder result(enforced);
  if (ParseInteractionDefaults(value.Get<std::wstring>(), defaults)) {
    WriteInteractionDefaultsType(defaults, result.Setter());
    if (defaults.GetType() == ksclientbase::CInteractionDefaults::kCustom) {
      WriteInteractionDefaultsCustom(defaults, result.Setter());
    }
  }
  return result.Take();
}

ConversionResult ConvertConferenceCall(const PropertyValue& value, bool enforced) {
  const auto document = policyjson::ParseObject(value.Get<std::wstring>());
  if (!document) {
    return {};
  }
  const auto type = policyjson::GetString(*document, "type");
  if (!type) {
    return {};
  }
  int32_t selection = 0;
  std::wstring customText;
  if (*type == L"None") {
    selection = 0;
  } else if (*type == L"Kestrune") {
    selection = 1;
  } else if (*type == L"Custom") {
    selection = 2;
    customText = policyjson::GetString(*document, "custom_data").value_or(std::wstring());
  } else {
    return {};
  }
  return {{L"ConferenceSelection", PropertyValue(selection), enforced},
          {L"CustomConferenceText", PropertyValue(std::move(customText)), enforced}};
}

ConversionResult ConvertMeetingAccessControl(const PropertyValue& value, bool enforced) {
  ksclientbase::MeetingAccessControl record(0);
  ResultBuilder result(enforced);
  if (ParseMeetingAccessControl(value.Get<std::wstring>(), record)) {
    WriteMeetingAccessControlType(record, result.Setter());
    WriteMeetingAccessControlFlags(record, result.Setter());
  }
  return result.Take();
}

ConversionResult ConvertInvitation(const PropertyValue& value, bool enforced, const wchar_t* subjectKey,
                                   const wchar_t* textKey) {
  const auto document = policyjson::ParseObject(value.Get<std::wstring>());
  if (!document) {
    return {};
  }
  ConversionResult result;
  if (auto subject = policyjson::GetString(*document, "Subject")) {
    result.emplace_back(subjectKey, PropertyValue(std::move(*subject)), enforced);
    if (auto message = policyjson::GetString(*document, "Message")) {
      result.emplace_back(textKey, PropertyValue(std::move(*message)), enforced);
    }
  }
  return result;
}

ConversionResult ConvertRandomPasswordAfterSession(const PropertyValue& value, bool enforced) {
  // Policy value -> (PasswordOnSessionEnd, ChangeDynamicPassword, DeactivatedDynamicPassword).
  struct Row {
    int32_t policy;
    bool passwordOnSessionEnd;
    bool changeDynamicPassword;
    bool deactivatedDynamicPassword;
  };
  static constexpr Row kRows[] = {
      {0, true, false, false},
      {1, true, true, false},
      {2, false, false, false},
      {3, true, false, true},
  };
  const int32_t policy = value.Get<int32_t>();
  for (const Row& row : kRows) {
    if (row.policy == policy) {
      return {{L"MsgBoxDontShow\\PasswordOnSessionEnd", PropertyValue(row.passwordOnSessionEnd), enforced},
              {L"ChangeDynamicPassword", PropertyValue(row.changeDynamicPassword), enforced},
              {L"DeactivatedDynamicPassword", PropertyValue(row.deactivatedDynamicPassword), enforced}};
    }
  }
  return {};
}

ConversionResult ConvertSessionRecordingDirs(const PropertyValue& value, bool enforced) {
  const auto document = policyjson::ParseObject(value.Get<std::wstring>());
  if (!document) {
    return {};
  }
  if (auto directory = policyjson::GetString(*document, "Linux")) {
    return {{L"SessionRecorderDirectory", PropertyValue(std::move(*directory)), enforced}};
  }
  return {};
}

// The outgoing-session item keys and how each is written; SwitchSides and
// SessionRecording have none.
void WriteOutgoingCustomSettings(const RCAccessControl& record, ResultBuilder& result) {
  const auto asInt = [](RCAccessControl::Access access) { return PropertyValue(static_cast<int32_t>(access)); };
  // A feature the record does not know is written as denied.
  const auto optionalAsInt = [&](std::optional<RCAccessControl::Access> access) {
    return asInt(access.value_or(RCAccessControl::Denied));
  };
  result.Add(L"AccessControl\\AC_Client_Custom_FileTransferAccess", asInt(record.GetFileTransfer()));
  result.Add(L"AccessControl\\AC_Client_Custom_RemoteControlAccess", asInt(record.GetRemoteControl()));
  result.Add(L"AccessControl\\AC_Client_Custom_DisableRemoteImput", asInt(record.GetAllowDisableRemoteInput()));
  result.Add(L"AccessControl\\AC_Client_Custom_DisableRemoteInputAtStart",
             PropertyValue(record.GetDisableRemoteInputAtStart()));
  result.Add(L"AccessControl\\AC_Client_Custom_ControlRemoteKS", asInt(record.GetControlRemoteKS()));
  result.Add(L"AccessControl\\AC_Client_Custom_AllowVPN", asInt(record.GetAllowVPN()));
  result.Add(L"AccessControl\\AC_Client_Custom_AllowPartnerViewDesktop", asInt(record.GetAllowPartnerViewDesktop()));
  result.Add(L"AccessControl\\AC_Client_Custom_ShareMyFiles", asInt(record.GetShareMyFiles()));
  result.Add(L"AccessControl\\AC_Client_Custom_ShareFilesWithMe", asInt(record.GetShareFilesWithMe()));
  result.Add(L"AccessControl\\AC_Client_Custom_AllowToPrintOnMyPrinters", asInt(record.GetPrintOnMyPrinters()));
  result.Add(L"AccessControl\\AC_Client_Custom_AllowToPrintOnRemotePrinters",
             asInt(record.GetPrintOnRemotePrinters()));
  result.Add(L"AccessControl\\AC_Client_Custom_AllowExecuteScripts", optionalAsInt(record.GetExecuteScripts()));
  result.Add(L"AccessControl\\AC_Client_Custom_AllowRemoteTerminal", asInt(record.GetRemoteTerminal()));
  result.Add(L"AccessControl\\AC_Client_Custom_AllowInSessionChat", asInt(record.GetInSessionChat()));
  result.Add(L"AccessControl\\AC_Client_Custom_AllowManageVirtualMonitors", asInt(record.GetManageVirtualMonitors()));
  result.Add(L"AccessControl\\AC_Client_Custom_AllowPortForwarding", asInt(record.GetPortForwarding()));
  result.Add(L"AccessControl\\AC_Client_Custom_AllowBrightloomLogging",
             optionalAsInt(record.GetBrightloomLogging()));
}

using ReshapeFunction = ConversionResult (*)(const PropertyValue& value, bool enforced);

struct ReshapedPolicy {
  const wchar_t* name;
  ReshapeFunction convert;  // null: straight to the table
};

const ReshapedPolicy kReshapedPolicies[] = {
    {L"MeetingParticipantInteraction", &ConvertInteractionDefaults},
    {L"ConferenceCall", &ConvertConferenceCall},
    // Deliberately not carried into the user settings.
    {L"StaySignedIn", nullptr},
    {L"AccessControlOutgoing", &UserSettingsConverter::ParseOutgoingRCAccessControls},
    {L"AccessControlMeetings", &ConvertMeetingAccessControl},
    {L"RemoteControlInvitation",
     [](const PropertyValue& value, bool enforced) {
       return ConvertInvitation(value, enforced, L"CustomInvitationSubject", L"CustomInvitationText");
     }},
    {L"MeetingInvitation",
     [](const PropertyValue& value, bool enforced) {
       return ConvertInvitation(value, enforced, L"CustomInvitationSubjectP", L"CustomInvitationTextP");
     }},
    {L"RandomPasswordAfterSession", &ConvertRandomPasswordAfterSession},
    {L"PlatformSessionRecordingDirs", &ConvertSessionRecordingDirs},
};

}  // namespace

UserSettingsConverter::UserSettingsConverter() {
  for (const auto& [policy, setting] : kMappings) {
    AddConversion(policy, setting);
  }
}

UserSettingsConverter::~UserSettingsConverter() = default;

ConversionResult UserSettingsConverter::Convert(const std::wstring& remoteName, const PropertyValue& value,
                                                bool enforced) {
  ConversionResult result;
  for (const ReshapedPolicy& reshaped : kReshapedPolicies) {
    if (remoteName == reshaped.name) {
      if (reshaped.convert != nullptr) {
        result = reshaped.convert(value, enforced);
      }
      break;
    }
  }
  if (result.empty()) {
    result = SettingsConverterBase::Convert(remoteName, value, enforced);
  }
  return result;
}

ConversionResult UserSettingsConverter::ParseOutgoingRCAccessControls(const PropertyValue& value, bool enforced) {
  RCAccessControl record(RCAccessControl::FullAccess, 1);
  // A policy that cannot be read must not fall back to the full-access preset
  // the record starts from: that would switch outgoing connections on.
  if (!ksclientbase::ClientSettingsConverter::ParseRCAccessControlJson(value.Get<std::wstring>(), record)) {
    return {};
  }
  kslogging::Log(kslogging::Verbose, L"UserSettingsConverter::ParseOutgoingRCAccessControls: %1%", record.ToString());

  ResultBuilder result(enforced);
  result.Add(L"AccessControl\\AC_Client_AccessControlType", PropertyValue(static_cast<int32_t>(record.GetType())));
  if (record.GetType() == RCAccessControl::Custom) {
    WriteOutgoingCustomSettings(record, result);
  }
  // Connecting out stays possible while anything at all may be reached: the
  // desktop, files or VPN.
  const bool allowOutgoing = !(record.GetFileTransfer() == RCAccessControl::Denied &&
                               record.GetAllowPartnerViewDesktop() == RCAccessControl::Denied &&
                               record.GetAllowVPN() == RCAccessControl::Denied);
  result.Add(L"AccessControl\\AC_AllowOutgoingConnections", PropertyValue(allowOutgoing));
  return result.Take();
}

}  // namespace ksshared
