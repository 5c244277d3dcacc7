#include "settings/shared/interaction_defaults.h"

#include "base/string_conversion.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kssettings {
// Readable failure output for the recorded values.
void PrintTo(const PropertyValue& value, std::ostream* out) {
  *out << ksstd::WideToUtf8(PropertyValueKindName(value.Index())) << ' '
       << ksstd::WideToUtf8(PropertyValueToDumpText(value));
}
}  // namespace kssettings

namespace ksshared {
namespace {

using ksclientbase::CInteractionDefaults;
using ksclientbase::MeetingAccessControl;
using kssettings::PropertyValue;

// Type, then chat, video, audio, whiteboard, see all participants, marker,
// share files.
using InteractionValues = std::array<int32_t, 8>;

InteractionValues ValuesOf(const CInteractionDefaults& d) {
  return {d.GetType(),       d.GetChatAccess(),   d.GetVideoAccess(),
          d.GetAudioAccess(), d.GetWhiteboardAccess(), d.GetSeeAllParticipantsAccess(),
          d.GetMarkerAccess(), d.GetShareFilesAccess()};
}

constexpr InteractionValues kPreset0 = {0, 2, 0, 0, 0, 0, 0, 2};
constexpr InteractionValues kPreset1 = {1, 1, 1, 1, 1, 1, 1, 1};
constexpr InteractionValues kFreshCustom = {2, 1, 1, 1, 1, 1, 1, 1};

// A custom record whose values differ from every preset, to show whether a
// document replaced or kept them.
InteractionDefaultsStorage MarkedCustom() {
  InteractionDefaultsStorage d(CInteractionDefaults::kCustom);
  d.SetChatAccess(0);
  d.SetVideoAccess(0);
  d.SetShareFilesAccess(0);
  return d;
}
constexpr InteractionValues kMarkedCustom = {2, 0, 0, 1, 1, 1, 1, 0};

TEST(InteractionDefaultsTest, PresetsAndCustomRule) {
  EXPECT_EQ(ValuesOf(CInteractionDefaults(0)), kPreset0);
  EXPECT_EQ(ValuesOf(CInteractionDefaults(1)), kPreset1);
  EXPECT_EQ(ValuesOf(CInteractionDefaults(7)), (InteractionValues{7, 1, 1, 1, 1, 1, 1, 1}));

  CInteractionDefaults preset(0);
  preset.SetChatAccess(0);
  EXPECT_EQ(preset.GetChatAccess(), 2) << "a preset must not change";
  EXPECT_EQ(ValuesOf(MarkedCustom()), kMarkedCustom);
}

TEST(InteractionDefaultsTest, ParseDocuments) {
  struct Case {
    const char* name;
    bool startCustom;  // else a type-0 record
    std::wstring json;
    bool found;
    InteractionValues expected;
  };
  const Case cases[] = {
      {"OtherTypeIsPresetOneAndIgnoresMembers", false, LR"({"AccessType": 5, "Chat": 0})", true, kPreset1},
      {"TypeZeroReplacesCustom", true, LR"({"AccessType": 0, "Chat": 1})", true, kPreset0},
      {"CustomStartsFromItsPreset", true, LR"({"AccessType": 2})", true, kFreshCustom},
      {"CustomTakesAcceptedValues", false,
       LR"({"AccessType": 2, "Audio": 0, "Video": 0, "Chat": 2, "FileTransfer": 0, "Pointing": 0,
            "Drawing": 0, "SeeOtherParticipants": 0.0})",
       true, {2, 2, 0, 0, 0, 0, 0, 0}},
      {"CustomRefusesOutOfRangeAndMistyped", false,
       LR"({"AccessType": 2, "Audio": 2, "Video": "0", "Chat": 3, "FileTransfer": -1, "Pointing": true,
            "Drawing": 0.5, "SeeOtherParticipants": null})",
       true, kFreshCustom},
      {"StringTypeChangesNothing", true, LR"({"AccessType": "0"})", true, kMarkedCustom},
      {"TypeBeyond32BitsChangesNothing", true, LR"({"AccessType": 4294967296})", true, kMarkedCustom},
      {"NoTypeStillUpdatesCustomRecord", true, LR"({"Chat": 2})", false, {2, 2, 0, 1, 1, 1, 1, 0}},
      {"NoTypeLeavesPreset", false, LR"({"Chat": 0})", false, kPreset0},
      {"NotJson", true, L"AccessType: 0", false, kMarkedCustom},
      {"Truncated", true, LR"({"AccessType": 0)", false, kMarkedCustom},
      {"ArrayTopLevel", true, LR"([{"AccessType": 0}])", false, kMarkedCustom},
      {"StringTopLevel", true, LR"("AccessType")", false, kMarkedCustom},
      {"Empty", true, L"", false, kMarkedCustom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InteractionDefaultsStorage defaults = c.startCustom ? MarkedCustom() : InteractionDefaultsStorage(0);
    EXPECT_EQ(ParseInteractionDefaults(c.json, defaults), c.found);
    EXPECT_EQ(ValuesOf(defaults), c.expected);
  }
}

using Flags = std::array<bool, MeetingAccessControl::kFlagCount>;

Flags FlagsOf(const MeetingAccessControl& r) {
  Flags flags{};
  for (std::size_t i = 0; i < flags.size(); ++i) {
    flags[i] = r.GetFlag(i);
  }
  return flags;
}

constexpr Flags kNone = {};
constexpr Flags kAll = {true, true, true, true, true, true, true, true};
constexpr Flags kPresetOne = {false, false, true, true, true, true, true, false};

TEST(MeetingAccessControlTest, Presets) {
  EXPECT_EQ(FlagsOf(MeetingAccessControl(0)), kNone);
  EXPECT_EQ(FlagsOf(MeetingAccessControl(1)), kPresetOne);
  EXPECT_EQ(FlagsOf(MeetingAccessControl(3)), kAll);
  EXPECT_EQ(FlagsOf(MeetingAccessControl(9)), kAll);
  MeetingAccessControl record;
  EXPECT_THROW(record.SetFlag(MeetingAccessControl::kFlagCount, true), std::out_of_range);
}

TEST(MeetingAccessControlTest, ParseDocuments) {
  struct Case {
    const char* name;
    uint8_t startPreset;
    std::wstring json;
    bool found;
    uint8_t type;
    Flags flags;
  };
  const Case cases[] = {
      {"PresetOne", 3, LR"({"AccessType": 1, "HostMeeting": 2})", true, 1, kPresetOne},
      {"PresetZero", 3, LR"({"AccessType": 0})", true, 0, kNone},
      {"UnknownTypeGrantsAll", 0, LR"({"AccessType": 7, "HostMeeting": 0})", true, 3, kAll},
      {"CustomKeepsFlags", 1, LR"({"AccessType": 2})", true, 2, kPresetOne},
      {"CustomReadsMembers", 1,
       LR"({"AccessType": 2, "HostMeeting": 2, "JoinMeeting": 1, "ControlRemoteComputers": 0,
            "ControlThisComputer": "0", "RecordMeeting": 0.0, "ShareFilesWithFilebox": 3,
            "ReceiveFilesFromFilebox": false})",
       true, 2, {true, false, false, true, false, true, true, false}},
      {"NullTypeChangesNothing", 1, LR"({"AccessType": null, "HostMeeting": 2})", true, 1, kPresetOne},
      {"NoType", 1, LR"({"HostMeeting": 2})", false, 1, kPresetOne},
      {"NotJson", 1, L"{AccessType=0}", false, 1, kPresetOne},
      {"ArrayTopLevel", 1, L"[0]", false, 1, kPresetOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeetingAccessControl record(c.startPreset);
    EXPECT_EQ(ParseMeetingAccessControl(c.json, record), c.found);
    EXPECT_EQ(record.GetType(), c.type);
    EXPECT_EQ(FlagsOf(record), c.flags);
  }
}

using Written = std::vector<std::pair<std::wstring, PropertyValue>>;

SettingSetter Collect(Written& written) {
  return [&written](const std::wstring& key, const PropertyValue& value) { written.emplace_back(key, value); };
}

TEST(PolicyWritersTest, InteractionDefaultsInTableOrder) {
  InteractionDefaultsStorage d(CInteractionDefaults::kCustom);
  d.SetChatAccess(2);
  d.SetVideoAccess(0);
  d.SetMarkerAccess(0);
  Written written;
  WriteInteractionDefaultsType(d, Collect(written));
  WriteInteractionDefaultsCustom(d, Collect(written));
  const Written expected = {
      {L"InteractionDefaults\\Meeting_ID_InteractionDefaultsType", int32_t{2}},
      {L"InteractionDefaults\\Meeting_ID_Custom_ChatAccess", int32_t{2}},
      {L"InteractionDefaults\\Meeting_ID_Custom_VideoAccess", int32_t{0}},
      {L"InteractionDefaults\\Meeting_ID_Custom_AudioAccess", int32_t{1}},
      {L"InteractionDefaults\\Meeting_ID_Custom_WhiteboardAccess", int32_t{1}},
      {L"InteractionDefaults\\Meeting_ID_Custom_MarkerAccess", int32_t{0}},
      {L"InteractionDefaults\\Meeting_ID_Custom_SeeAllParticipantsAccess", int32_t{1}},
      {L"InteractionDefaults\\Meeting_ID_Custom_ShareFilesAccess", int32_t{1}},
  };
  EXPECT_EQ(written, expected);
}

TEST(PolicyWritersTest, MeetingAccessInIndexOrder) {
  MeetingAccessControl record(0);
  record.SetType(2);
  record.SetFlag(MeetingAccessControl::kHostMeeting, true);
  record.SetFlag(MeetingAccessControl::kRecordMeeting, true);
  record.SetFlag(MeetingAccessControl::kReserved, true);
  Written written;
  WriteMeetingAccessControlType(record, Collect(written));
  WriteMeetingAccessControlFlags(record, Collect(written));
  const Written expected = {
      {L"AccessControl\\Meeting_AC_AccessControlType", int32_t{2}},
      {L"AccessControl\\Meeting_AC_Custom_HostAMeetingAccess", int32_t{1}},
      {L"AccessControl\\Meeting_AC_Custom_JoinAMeetingAccess", int32_t{0}},
      {L"AccessControl\\Meeting_AC_Custom_ControlRemoteComputersAccess", int32_t{0}},
      {L"AccessControl\\Meeting_AC_Custom_ControlThisComputersAccess", int32_t{0}},
      {L"AccessControl\\Meeting_AC_Custom_RecordMeetingAccess", int32_t{1}},
      {L"AccessControl\\Meeting_AC_Custom_ShareMyFilesAccess", int32_t{0}},
      {L"AccessControl\\Meeting_AC_Custom_ShareFilesWithMeAccess", int32_t{0}},
  };
  EXPECT_EQ(written, expected);
}

TEST(PolicyWritersTest, EmptySetterThrows) {
  const InteractionDefaultsStorage defaults(2);
  const MeetingAccessControl record(2);
  const std::function<void()> writers[] = {
      [&] { WriteInteractionDefaultsType(defaults, {}); },
      [&] { WriteInteractionDefaultsCustom(defaults, {}); },
      [&] { WriteMeetingAccessControlType(record, {}); },
      [&] { WriteMeetingAccessControlFlags(record, {}); },
  };
  for (const auto& write : writers) {
    EXPECT_THROW(write(), std::bad_function_call);
  }
}

}  // namespace
}  // namespace ksshared
