#include "settings/shared/interaction_defaults.h"

#include "base/string_conversion.h"
#include "settings/serverenv/json_helper.h"
#include "settings/shared/policy_json.h"

#include <initializer_list>
#include <utility>

namespace ksclientbase {

CInteractionDefaults::CInteractionDefaults(int32_t type) : m_Type(type) {
  const bool restrictive = type == kPresetDefault;
  m_Chat = restrictive ? 2 : 1;
  m_Video = restrictive ? 0 : 1;
  m_Audio = restrictive ? 0 : 1;
  m_Whiteboard = restrictive ? 0 : 1;
  m_SeeAllParticipants = restrictive ? 0 : 1;
  m_Marker = restrictive ? 0 : 1;
  m_ShareFiles = restrictive ? 2 : 1;
}

#define KS_INTERACTION_SETTER(Name, field) \
  void CInteractionDefaults::Set##Name(int32_t value) { \
    if (m_Type == kCustom) {                             \
      field = value;                                     \
    }                                                    \
  }
KS_INTERACTION_SETTER(ChatAccess, m_Chat)
KS_INTERACTION_SETTER(VideoAccess, m_Video)
KS_INTERACTION_SETTER(AudioAccess, m_Audio)
KS_INTERACTION_SETTER(WhiteboardAccess, m_Whiteboard)
KS_INTERACTION_SETTER(SeeAllParticipantsAccess, m_SeeAllParticipants)
KS_INTERACTION_SETTER(MarkerAccess, m_Marker)
KS_INTERACTION_SETTER(ShareFilesAccess, m_ShareFiles)
#undef KS_INTERACTION_SETTER

MeetingAccessControl::MeetingAccessControl(uint8_t preset) : m_Type(preset) {
  if (preset == 0) {
    return;
  }
  for (std::size_t i = 0; i < kFlagCount; ++i) {
    m_Flags[i] = preset != 1 || (i >= kControlRemoteComputers && i <= kReceiveSharedFiles);
  }
}

}  // namespace ksclientbase

namespace ksshared {

namespace policyjson {

std::optional<Json::Value> ParseObject(const std::wstring& text) {
  const std::string utf8 = ksstd::WideToUtf8Checked(text, false);
  Json::Value document;
  // Duplicate keys are tolerated (the last one wins) as the management
  // console has always produced them.
  if (!JsonHelper::ReadFromString(utf8, document, nullptr, true) || !document.isObject()) {
    return std::nullopt;
  }
  return document;
}

const Json::Value* Find(const Json::Value& document, const char* member) {
  if (!document.isObject()) {
    return nullptr;
  }
  const std::string name(member);
  return document.find(name.data(), name.data() + name.size());
}

std::optional<int32_t> GetInt(const Json::Value& document, const char* member) {
  const Json::Value* found = Find(document, member);
  // isInt() also takes whole real numbers in range, but neither booleans nor
  // strings.
  if (found == nullptr || !found->isInt()) {
    return std::nullopt;
  }
  return found->asInt();
}

std::optional<std::wstring> GetString(const Json::Value& document, const char* member) {
  const Json::Value* found = Find(document, member);
  if (found == nullptr || !found->isString()) {
    return std::nullopt;
  }
  return ksstd::Utf8ToWideChecked(found->asString(), false);
}

}  // namespace policyjson

namespace {

using ksclientbase::CInteractionDefaults;
using ksclientbase::MeetingAccessControl;

constexpr const wchar_t* kInteractionTypeKey = L"InteractionDefaults\\Meeting_ID_InteractionDefaultsType";
constexpr const wchar_t* kMeetingTypeKey = L"AccessControl\\Meeting_AC_AccessControlType";

struct InteractionMember {
  const char* member;
  void (CInteractionDefaults::*set)(int32_t);
  int32_t maxValue;  // accepted values are 0..maxValue
};

// Document order of reading; each member touches only its own value.
constexpr InteractionMember kInteractionMembers[] = {
    {"Audio", &CInteractionDefaults::SetAudioAccess, 1},
    {"Video", &CInteractionDefaults::SetVideoAccess, 1},
    {"Chat", &CInteractionDefaults::SetChatAccess, 2},
    {"FileTransfer", &CInteractionDefaults::SetShareFilesAccess, 2},
    {"Pointing", &CInteractionDefaults::SetMarkerAccess, 1},
    {"Drawing", &CInteractionDefaults::SetWhiteboardAccess, 1},
    {"SeeOtherParticipants", &CInteractionDefaults::SetSeeAllParticipantsAccess, 1},
};

struct InteractionSetting {
  const wchar_t* key;
  int32_t (CInteractionDefaults::*get)() const;
};

constexpr InteractionSetting kInteractionSettings[] = {
    {L"InteractionDefaults\\Meeting_ID_Custom_ChatAccess", &CInteractionDefaults::GetChatAccess},
    {L"InteractionDefaults\\Meeting_ID_Custom_VideoAccess", &CInteractionDefaults::GetVideoAccess},
    {L"InteractionDefaults\\Meeting_ID_Custom_AudioAccess", &CInteractionDefaults::GetAudioAccess},
    {L"InteractionDefaults\\Meeting_ID_Custom_WhiteboardAccess", &CInteractionDefaults::GetWhiteboardAccess},
    {L"InteractionDefaults\\Meeting_ID_Custom_MarkerAccess", &CInteractionDefaults::GetMarkerAccess},
    {L"InteractionDefaults\\Meeting_ID_Custom_SeeAllParticipantsAccess",
     &CInteractionDefaults::GetSeeAllParticipantsAccess},
    {L"InteractionDefaults\\Meeting_ID_Custom_ShareFilesAccess", &CInteractionDefaults::GetShareFilesAccess},
};

struct MeetingFlag {
  const char* member;
  const wchar_t* key;
  std::size_t flag;
};

// Flag index order, which is also the order the settings are written in.
constexpr MeetingFlag kMeetingFlags[] = {
    {"HostMeeting", L"AccessControl\\Meeting_AC_Custom_HostAMeetingAccess", MeetingAccessControl::kHostMeeting},
    {"JoinMeeting", L"AccessControl\\Meeting_AC_Custom_JoinAMeetingAccess", MeetingAccessControl::kJoinMeeting},
    {"ControlRemoteComputers", L"AccessControl\\Meeting_AC_Custom_ControlRemoteComputersAccess",
     MeetingAccessControl::kControlRemoteComputers},
    {"ControlThisComputer", L"AccessControl\\Meeting_AC_Custom_ControlThisComputersAccess",
     MeetingAccessControl::kControlThisComputer},
    {"RecordMeeting", L"AccessControl\\Meeting_AC_Custom_RecordMeetingAccess", MeetingAccessControl::kRecordMeeting},
    {"ShareFilesWithFilebox", L"AccessControl\\Meeting_AC_Custom_ShareMyFilesAccess",
     MeetingAccessControl::kShareMyFiles},
    {"ReceiveFilesFromFilebox", L"AccessControl\\Meeting_AC_Custom_ShareFilesWithMeAccess",
     MeetingAccessControl::kReceiveSharedFiles},
};

void Emit(const SettingSetter& setter, const wchar_t* key, int32_t value) {
  // Calling an empty std::function throws bad_function_call, which is what
  // callers are promised.
  setter(key, kssettings::PropertyValue(value));
}

}  // namespace

bool ParseInteractionDefaults(const std::wstring& json, CInteractionDefaults& defaults) {
  const auto document = policyjson::ParseObject(json);
  if (!document) {
    return false;
  }
  const bool found = policyjson::Find(*document, "AccessType") != nullptr;
  if (const auto accessType = policyjson::GetInt(*document, "AccessType")) {
    const int32_t type = *accessType == CInteractionDefaults::kPresetDefault ? CInteractionDefaults::kPresetDefault
                         : *accessType == CInteractionDefaults::kCustom     ? CInteractionDefaults::kCustom
                                                                             : CInteractionDefaults::kPresetAllowAll;
    defaults = InteractionDefaultsStorage(type);
  }
  if (defaults.GetType() == CInteractionDefaults::kCustom) {
    for (const auto& m : kInteractionMembers) {
      const auto value = policyjson::GetInt(*document, m.member);
      if (value && *value >= 0 && *value <= m.maxValue) {
        (defaults.*m.set)(*value);
      }
    }
  }
  return found;
}

void WriteInteractionDefaultsType(const CInteractionDefaults& defaults, const SettingSetter& setter) {
  Emit(setter, kInteractionTypeKey, defaults.GetType());
}

void WriteInteractionDefaultsCustom(const CInteractionDefaults& defaults, const SettingSetter& setter) {
  for (const auto& s : kInteractionSettings) {
    Emit(setter, s.key, (defaults.*s.get)());
  }
}

bool ParseMeetingAccessControl(const std::wstring& json, MeetingAccessControl& record) {
  const auto document = policyjson::ParseObject(json);
  if (!document) {
    return false;
  }
  const bool found = policyjson::Find(*document, "AccessType") != nullptr;
  if (const auto accessType = policyjson::GetInt(*document, "AccessType")) {
    switch (*accessType) {
      case 0:
      case 1:
        record = MeetingAccessControl(static_cast<uint8_t>(*accessType));
        break;
      case 2:
        record.SetType(2);
        break;
      default:
        record = MeetingAccessControl(3);
        break;
    }
  }
  if (record.GetType() == 2) {
    for (const auto& f : kMeetingFlags) {
      const auto value = policyjson::GetInt(*document, f.member);
      if (value == 0 || value == 2) {
        record.SetFlag(f.flag, *value == 2);
      }
    }
  }
  return found;
}

void WriteMeetingAccessControlType(const MeetingAccessControl& record, const SettingSetter& setter) {
  Emit(setter, kMeetingTypeKey, record.GetType());
}

void WriteMeetingAccessControlFlags(const MeetingAccessControl& record, const SettingSetter& setter) {
  for (const auto& f : kMeetingFlags) {
    Emit(setter, f.key, record.GetFlag(f.flag) ? 1 : 0);
  }
}

}  // namespace ksshared
