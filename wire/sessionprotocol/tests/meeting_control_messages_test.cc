#include "base/testing/tuple_bytes.h"
#include "wire/sessionprotocol/meeting_control_messages.h"

#include "base/testing/hex.h"
#include "base/uuid_text.h"
#include "wire/testing/param_ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kssessionprotocol {
namespace {

using ksstd::testing::FromHex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<unsigned char>;

using ksstd::testing::ToBytes;

// What travels: the record's command through its wire form and back.
ksbcommand::BCommand OverTheWire(const ksbcommand::BCommand& command) {
  return ksbcommand::BCommand::FromByteArray(command.Serialize());
}

using ksbcommand::testing::ParamIds;

const ParticipantIdentifier kSender{5000000000, 3};
const ParticipantIdentifier kTarget{7, 1};

MeetingSettings SomeSettings() {
  MeetingSettings settings;
  settings.SetSender(kSender);
  settings.SetSetting(2, true);
  settings.SetSetting(7, false);
  return settings;
}

TEST(MeetingControlMessagesTest, EveryRecordHasItsTypeAndSurvivesTheWire) {
  struct Case {
    const char* name;
    uint8_t type;
    // Fills a fresh record and returns its command.
    std::function<ksbcommand::BCommand()> fill;
    // Checks a record rebuilt from the received command.
    std::function<void(const ksbcommand::BCommand&)> check;
  };
  const Case cases[] = {
      {"change role", 8,
       [] {
         MeetingChangeRoleMessage m;
         m.SetSender(kSender);
         m.SetParticipantType(ParticipantType::Organizer | ParticipantType::Presenter);
         m.SetParticipant101(kTarget);
         m.SetParticipant102({9, 9});
         m.SetFlag103(true);
         m.SetFlag104(false);
         return m.GetCommand();
       },
       [](const ksbcommand::BCommand& c) {
         const MeetingChangeRoleMessage m(c);
         EXPECT_EQ(m.GetSender(), kSender);
         EXPECT_EQ(m.GetParticipantType(), ParticipantType::Organizer | ParticipantType::Presenter);
         EXPECT_EQ(m.GetParticipant101(), kTarget);
         EXPECT_TRUE(c.HasParam(102));
         EXPECT_TRUE(m.GetFlag103());
         EXPECT_FALSE(m.GetFlag104());
       }},
      {"default rights", 21,
       [] {
         MeetingSetDefaultRightsMessage m;
         m.SetRights({{ParticipantType::Presenter, {{0, 1}, {5, 2}}}, {ParticipantType::Spectator, {}}});
         ksbcommand::BCommand c = m.GetCommand();
         c.SetParamBool(5, true);
         c.SetParamBool(6, false);
         c.SetParamBuffer(1, FromHex("0300000007000000"));
         return c;
       },
       [](const ksbcommand::BCommand& c) {
         const MeetingSetDefaultRightsMessage m(c);
         EXPECT_EQ(m.GetSender(), ParticipantIdentifier(7, 3));
         EXPECT_TRUE(m.GetFlag5());
         EXPECT_FALSE(m.GetFlag6());
         const DefaultRights expected{{ParticipantType::Presenter, {{0, 1}, {5, 2}}},
                                      {ParticipantType::Spectator, {}}};
         EXPECT_EQ(m.GetRights(), expected);
       }},
      {"custom rights", 22,
       [] {
         MeetingSetCustomRightsMessage m;
         m.SetSender(kSender);
         m.SetTarget(kTarget);
         m.SetRights({{kTarget, {{3, 2}}}, {kSender, {{0, 1}}}});
         return m.GetCommand();
       },
       [](const ksbcommand::BCommand& c) {
         const MeetingSetCustomRightsMessage m(c);
         EXPECT_EQ(m.GetSender(), kSender);
         EXPECT_TRUE(c.HasParam(2));
         EXPECT_FALSE(m.GetFlag5());
         const CustomRights expected{{kTarget, {{3, 2}}}, {kSender, {{0, 1}}}};
         EXPECT_EQ(m.GetRights(), expected);
       }},
      {"settings", 23,
       [] {
         MeetingSetSettingsMessage m;
         m.SetSender(kSender);
         m.SetSettings(SomeSettings());
         return m.GetCommand();
       },
       [](const ksbcommand::BCommand& c) {
         const MeetingSetSettingsMessage m(c);
         EXPECT_EQ(m.GetSender(), kSender);
         EXPECT_EQ(m.GetSettings(), SomeSettings());
         EXPECT_TRUE(m.GetSettings().GetSetting(2));
         EXPECT_TRUE(m.GetSettings().HasSetting(7));
         EXPECT_FALSE(m.GetSettings().HasSetting(1));
       }},
      {"change participant", 24,
       [] {
         MeetingChangeParticipantMessage m;
         m.SetSender(kSender);
         m.SetTarget(kTarget);
         m.SetName(L"Renamed");
         m.SetProperty107(-7);
         m.SetProperty108("bytes");
         return m.GetCommand();
       },
       [](const ksbcommand::BCommand& c) {
         const MeetingChangeParticipantMessage m(c);
         EXPECT_TRUE(m.HasSender() && m.HasTarget() && m.HasName() && m.HasProperty107() && m.HasProperty108());
         EXPECT_EQ(m.GetSender(), kSender);
         EXPECT_EQ(m.GetTarget(), kTarget);
         EXPECT_EQ(m.GetName(), L"Renamed");
         EXPECT_EQ(m.GetProperty107(), -7);
         EXPECT_EQ(m.GetProperty108(), "bytes");
       }},
      {"targeted", 26,
       [] {
         MeetingTargetedMessage m;
         m.SetSender(kSender);
         m.SetTarget(kTarget);
         m.SetFlag100(true);
         ksbcommand::BCommand c = m.GetCommand();
         c.SetParamInt(4, 12);
         return c;
       },
       [](const ksbcommand::BCommand& c) {
         const MeetingTargetedMessage m(c);
         EXPECT_EQ(m.GetTarget(), kTarget);
         EXPECT_EQ(m.GetValue4(), 12);
         EXPECT_TRUE(m.GetFlag100());
         EXPECT_TRUE(c.HasParam(1));
       }},
      {"type 27", 27, [] { return MeetingType27Message().GetCommand(); },
       [](const ksbcommand::BCommand& c) {
         EXPECT_THAT(ParamIds(MeetingType27Message(c).GetCommand()), ElementsAre(254));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ksbcommand::BCommand sent = c.fill();
    EXPECT_EQ(sent.GetCommandType(), c.type);
    EXPECT_EQ(sent.GetCommandClass(), kMeetingControlCommandClass);
    const ksbcommand::BCommand received = OverTheWire(sent);
    EXPECT_EQ(received, sent);
    c.check(received);
  }
}

TEST(MeetingControlMessagesTest, FreshRecordsCarryOnlyTheClass) {
  EXPECT_EQ(ToBytes(MeetingChangeParticipantMessage().ToByteArray()), FromHex("18 01 FE 01000000 06"));
  const MeetingChangeParticipantMessage empty;
  EXPECT_FALSE(empty.HasSender() || empty.HasTarget() || empty.HasName() || empty.HasProperty107() ||
               empty.HasProperty108());
  EXPECT_EQ(empty.GetName(), L"");
  EXPECT_FALSE(MeetingChangeRoleMessage(ksbcommand::BCommand(8, 6)).GetFlag103());
}

TEST(MeetingControlMessagesTest, RecordsKeepAReceivedCommandAsItIs) {
  ksbcommand::BCommand other(99, 3);
  other.SetParamBuffer(200, std::string_view("kept"));
  const MeetingTargetedMessage record(other);
  EXPECT_EQ(record.GetCommand(), other);
  EXPECT_EQ(record.GetCommand().GetCommandClass(), 3);
}

TEST(MeetingSettingsTest, SettingNumbersMapToTheirParameters) {
  struct Case {
    int setting;
    uint8_t param;
  };
  const Case cases[] = {{1, 98}, {2, 100}, {3, 96}, {4, 102}, {5, 97}, {6, 99}, {7, 101}};
  for (const Case& c : cases) {
    EXPECT_EQ(MeetingSettings::SettingParamId(c.setting), std::optional<uint8_t>(c.param)) << c.setting;
    MeetingSettings settings;
    EXPECT_FALSE(settings.HasSetting(c.setting));
    settings.SetSetting(c.setting, true);
    EXPECT_THAT(ParamIds(settings.GetCommand()), ElementsAre(c.param)) << c.setting;
    EXPECT_TRUE(settings.GetSetting(c.setting));
  }
  for (int outside : {0, 8, -1}) {
    MeetingSettings settings;
    settings.SetSetting(outside, true);
    EXPECT_THAT(ParamIds(settings.GetCommand()), IsEmpty()) << outside;
    EXPECT_FALSE(settings.HasSetting(outside));
    EXPECT_FALSE(settings.GetSetting(outside));
  }
}

TEST(MeetingSettingsTest, FreshSettingsAreTypeOneWithoutClass) {
  const ksbcommand::BCommand command = MeetingSettings().GetCommand();
  EXPECT_EQ(command.GetCommandType(), 1);
  EXPECT_THAT(ParamIds(command), IsEmpty());
  EXPECT_EQ(MeetingSettings(), MeetingSettings());
  EXPECT_FALSE(SomeSettings() == MeetingSettings());
}

TEST(MeetingSettingsTest, MissingOrMalformedNestedSettings) {
  const MeetingSetSettingsMessage without;
  EXPECT_EQ(without.GetSettings(), MeetingSettings());

  ksbcommand::BCommand malformed(23, 6);
  malformed.SetParamBuffer(121, FromHex("01 05 60"));
  const MeetingSettings broken = MeetingSetSettingsMessage(malformed).GetSettings();
  EXPECT_EQ(broken.GetCommand().GetCommandType(), 0);
  for (int setting = MeetingSettings::kFirstSetting; setting <= MeetingSettings::kLastSetting; ++setting) {
    EXPECT_FALSE(broken.HasSetting(setting));
  }

  // Trailing bytes after a well-formed command make the value malformed too.
  ksbcommand::BCommand trailing(23, 6);
  Bytes bytes = ToBytes(SomeSettings().ToByteArray());
  bytes.push_back(0);
  trailing.SetParamBuffer(121, std::span<const uint8_t>(bytes));
  EXPECT_EQ(MeetingSetSettingsMessage(trailing).GetSettings().GetCommand().GetCommandType(), 0);
}

TEST(MeetingRightsTest, MalformedRightsReadAsEmpty) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // Each value is one container element: u32 length | pair.
  const Case cases[] = {
      {"container length cut short", "0A000000 0102"},
      {"pair without value length", "04000000 01000000"},
      {"participant type key of 3 bytes", "0F000000 03000000 010000 04000000 40000000"},
  };
  for (const Case& c : cases) {
    ksbcommand::BCommand command(21, 6);
    command.SetParamBuffer(101, FromHex(c.hex));
    EXPECT_THAT(MeetingSetDefaultRightsMessage(command).GetRights(), IsEmpty()) << c.name;
  }
}

TEST(MeetingRightsTest, CustomRightsKeyOfWrongLengthReadsAsNoParticipant) {
  ksbcommand::BCommand command(22, 6);
  // One pair: 5-byte key, 1-byte sparse array (permission 0 = 1).
  command.SetParamBuffer(101, FromHex("0E000000 05000000 0102030405 01000000 40"));
  const CustomRights rights = MeetingSetCustomRightsMessage(command).GetRights();
  ASSERT_EQ(rights.size(), 1u);
  EXPECT_EQ(rights.begin()->first, ParticipantIdentifier());
  EXPECT_EQ(rights.begin()->second.Get(0), std::optional<PermissionAlterationValue>(1));
}

TEST(MeetingRightsTest, CustomRightsAreOrderedBySignedNumber) {
  MeetingSetCustomRightsMessage message;
  message.SetRights({{{1, 0}, {{0, 1}}}, {{1, 0x80000000}, {{1, 1}}}});
  const CustomRights rights = message.GetRights();
  ASSERT_EQ(rights.size(), 2u);
  EXPECT_EQ(rights.begin()->first, ParticipantIdentifier(1, 0x80000000));
}

TEST(PermissionAlterationsTest, ApplyAndMake) {
  using Set = PermissionSparseArray;
  struct Case {
    const char* name;
    Set base;
    Set alterations;
    Set expected;
  };
  const Case cases[] = {
      {"set, remove and insert", {{1, 1}, {2, 2}}, {{2, 3}, {5, 1}}, {{1, 1}, {5, 1}}},
      {"replace a value", {{1, 1}}, {{1, 2}}, {{1, 2}}},
      {"remove an absent permission", {{1, 1}}, {{4, 3}}, {{1, 1}}},
      {"unknown values are ignored", {{1, 1}}, {{1, 0}, {2, 4}}, {{1, 1}}},
      {"nothing to alter", {{1, 1}}, {}, {{1, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyAlterations(c.base, c.alterations), c.expected) << c.name;
    Set inPlace = c.base;
    ApplyAlterationsInPlace(inPlace, c.alterations);
    EXPECT_EQ(inPlace, c.expected) << c.name;
  }

  const Set newSet{{1, 2}};
  const Set oldSet{{1, 1}, {3, 1}};
  const Set made = MakeAlterations(newSet, oldSet);
  EXPECT_EQ(made, (Set{{1, 2}, {3, 3}}));
  EXPECT_EQ(ApplyAlterations(oldSet, made), newSet);
  EXPECT_TRUE(MakeAlterations(Set{}, Set{}).IsEmpty());
}

TEST(DataStreamTest, ReadDataStreamTakesTheRegistrationParameters) {
  const boost::uuids::uuid typeUuid = ksstd::ParseUuidString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  ksbcommand::BCommand command(17, 6);
  command.SetParamUInt(3, 44);
  command.SetParamUInt(100, StreamType::Vornick_RemoteShell);
  command.SetParamUUID(113, typeUuid);
  command.SetParamByte(101, 0x81);
  command.SetParamBool(102, true);
  command.SetParamBool(103, true);
  command.SetParamBool(104, true);
  command.SetParamUInt(105, 0xABCD);
  command.SetParamBool(106, true);
  command.SetParamUInt64(107, 0x1DFE);
  command.SetParamBool(110, true);
  command.SetParamBool(112, true);
  command.SetParamBool(240, true);
  command.SetParamUInt(250, 9);

  const DataStream stream = ReadDataStream(kSender, command);
  DataStream expected;
  expected.source = kSender;
  expected.type = StreamType::Vornick_RemoteShell;
  expected.streamTypeUuid = typeUuid;
  expected.flagByte = 0x81;
  expected.flag102 = expected.flag103 = expected.isPrivate = expected.flag106 = true;
  expected.features = 0xABCD;
  expected.compression = 0x1DFE;
  expected.flag110 = expected.flag112 = true;
  // Stream ID, answered request and flag 240 are the network side's to read.
  EXPECT_EQ(stream, expected);
}

TEST(DataStreamTest, AbsentOrWronglySizedParametersReadAsZero) {
  ksbcommand::BCommand command(17, 6);
  command.SetParamBuffer(100, std::string_view("12"));
  command.SetParamBuffer(113, std::string_view("too short"));
  command.SetParamBuffer(107, std::string_view("1234"));
  command.SetParamBuffer(102, std::string_view("12"));
  const DataStream stream = ReadDataStream(kTarget, command);
  DataStream zero;
  zero.source = kTarget;
  zero.flagByte = 0;
  EXPECT_EQ(stream, zero);

  EXPECT_EQ(MakeDefaultDataStream().flagByte, 0x80);
  EXPECT_EQ(MakeDefaultDataStream().source, ParticipantIdentifier());
}

TEST(DataStreamTest, Flag106OrNotMarked) {
  struct Case {
    bool flag106;
    uint8_t flagByte;
    bool expected;
  };
  const Case cases[] = {{true, 0x80, true}, {false, 0x80, false}, {false, 0x7F, true}, {false, 0xFF, false}};
  for (const Case& c : cases) {
    DataStream stream;
    stream.flag106 = c.flag106;
    stream.flagByte = c.flagByte;
    EXPECT_EQ(IsDataStreamFlag106OrNotMarked(stream), c.expected) << c.flag106 << " " << int{c.flagByte};
  }
}

TEST(StreamRegistrationRecordsTest, AnyCommandTypeIsRead) {
  ksbcommand::BCommand registered(42, 17);
  registered.SetParamUInt(3, 8);
  registered.SetParamUInt(100, StreamType::Screen);
  registered.SetParamBool(111, true);
  const MeetingStreamRegisteredMessage stream(registered);
  EXPECT_EQ(stream.GetStreamId(), 8u);
  EXPECT_EQ(stream.GetStreamType(), StreamType::Screen);
  EXPECT_TRUE(stream.GetFlag111());

  ksbcommand::BCommand removed(43, 17);
  removed.SetParamBuffer(1, FromHex("0300000007000000"));
  const ParticipantRemovedMessage gone(removed);
  EXPECT_EQ(gone.GetParticipantIdentifier(), ParticipantIdentifier(7, 3));
  EXPECT_FALSE(gone.HasParticipant101());
  EXPECT_EQ(gone.GetParticipant101(), ParticipantIdentifier());
}

}  // namespace
}  // namespace kssessionprotocol
