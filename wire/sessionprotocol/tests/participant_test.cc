#include "base/testing/tuple_bytes.h"
#include "wire/sessionprotocol/participant.h"

#include "base/testing/hex.h"
#include "wire/element_codec.h"
#include "wire/testing/param_ids.h"
#include "wire/sessionprotocol/meeting_control_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kssessionprotocol {
namespace {

using ksstd::testing::FromHex;
using ::testing::ElementsAre;
using Bytes = std::vector<unsigned char>;

using ksstd::testing::ToBytes;

ksstd::ByteArrayTuple TupleOf(const Bytes& bytes) {
  return ksstd::ByteArrayTupleFromBuffer(bytes.data(), bytes.size());
}

using ksbcommand::testing::ParamIds;

TEST(ParticipantIdentifierTest, WireForm) {
  struct Case {
    ParticipantIdentifier id;
    const char* hex;
    ParticipantIdentifier readBack;
  };
  const Case cases[] = {
      {{7, 3}, "03000000 07000000", {7, 3}},
      {{5000000000, 3}, "00F2052A01000000 03000000", {5000000000, 3}},
      // The largest device ID that still fits the short form.
      {{4294967295, 0xFFFFFFFF}, "FFFFFFFF FFFFFFFF", {4294967295, 0xFFFFFFFF}},
      // A negative device ID has no form of its own.
      {{-5, 9}, "09000000 00000000", {0, 9}},
      {{0, 0}, "00000000 00000000", {0, 0}},
  };
  for (const Case& c : cases) {
    const ksstd::ByteArrayTuple bytes = SerializeParticipantId(c.id);
    EXPECT_EQ(ToBytes(bytes), FromHex(c.hex)) << ToString(c.id);
    EXPECT_EQ(DeserializeParticipantId(bytes), c.readBack) << ToString(c.id);
    EXPECT_EQ(ToBytes(*ParticipantIdToParamValue(c.id)), FromHex(c.hex));
  }
}

TEST(ParticipantIdentifierTest, OtherLengthsReadAsNoParticipant) {
  for (std::size_t length : {0u, 1u, 7u, 9u, 10u, 11u, 13u, 16u}) {
    const Bytes bytes(length, 0x5A);
    EXPECT_EQ(DeserializeParticipantId(TupleOf(bytes)), ParticipantIdentifier()) << length;
    const std::optional<ParticipantIdentifier> optional = ToOptionalParticipantId(TupleOf(bytes));
    ASSERT_TRUE(optional.has_value());
    EXPECT_FALSE(optional->IsSet());
  }
  EXPECT_EQ(DeserializeParticipantId(ksstd::ByteArrayTuple(12, nullptr)), ParticipantIdentifier());
}

TEST(ParticipantIdentifierTest, TextAndOrder) {
  EXPECT_EQ(ToString({7, 3}), "[7,3]");
  EXPECT_EQ(ToWString({5000000000, 4294967295}), L"[5000000000,4294967295]");
  EXPECT_EQ(ToString({-1, 0}), "[-1,0]");

  struct Case {
    ParticipantIdentifier a;
    ParticipantIdentifier b;
    bool less;
  };
  const Case cases[] = {
      {{1, 9}, {2, 0}, true},
      {{2, 0}, {1, 9}, false},
      {{-1, 0}, {0, 0}, true},
      {{1, 1}, {1, 2}, true},
      {{1, 2}, {1, 2}, false},
      // The number is ordered as a signed value.
      {{1, 0x80000000}, {1, 0}, true},
      {{1, 0xFFFFFFFF}, {1, 0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less) << ToString(c.a) << " < " << ToString(c.b);
  }
  EXPECT_EQ(ParticipantIdentifier(1, 2), ParticipantIdentifier(1, 2));
  EXPECT_FALSE(ParticipantIdentifier(1, 2) == ParticipantIdentifier(2, 1));
}

Participant MakeFullParticipant() {
  return Participant({5000000000, 3}, ParticipantType::Presenter | ParticipantType::Conferencee, L"Dana", 77,
                     true, 1, {10, 20, 30}, 0x41, "narrow", -9);
}

TEST(ParticipantTest, FullConstructorSetsEveryProperty) {
  const Participant participant = MakeFullParticipant();
  EXPECT_EQ(participant.GetParticipantIdentifier(), ParticipantIdentifier(5000000000, 3));
  EXPECT_TRUE(participant.HasParticipantIdentifier());
  EXPECT_EQ(participant.GetParticipantType(), ParticipantType::Presenter | ParticipantType::Conferencee);
  EXPECT_EQ(participant.GetName(), L"Dana");
  EXPECT_EQ(participant.GetProperty107(), std::optional<int32_t>(77));
  EXPECT_TRUE(participant.GetPresenterOrOrganizerFlag());
  EXPECT_EQ(participant.GetProperty104(), 1u);
  EXPECT_THAT(participant.GetProperty105(), ElementsAre(10u, 20u, 30u));
  EXPECT_EQ(participant.GetProperty106(), 0x41);
  EXPECT_EQ(participant.GetProperty108(), "narrow");
  EXPECT_EQ(participant.GetProperty123(), -9);
  EXPECT_EQ(participant.GetCompressionModes(), 0x1DFEu);

  const ksbcommand::BCommand command = participant.GetCommand();
  EXPECT_EQ(command.GetCommandType(), 4);
  EXPECT_EQ(command.GetCommandClass(), 6);
  EXPECT_THAT(ParamIds(command), ElementsAre(1, 100, 101, 102, 104, 105, 106, 107, 108, 121, 123, 254));
}

TEST(ParticipantTest, FullConstructorLeavesOutAnAbsentProperty107) {
  const Participant participant({7, 3}, ParticipantType::Spectator, L"", std::nullopt, false, 0, {}, 0, "", 0);
  EXPECT_FALSE(participant.GetProperty107().has_value());
  EXPECT_FALSE(participant.GetCommand().HasParam(107));
}

TEST(ParticipantTest, IdentifierConstructor) {
  const Participant participant(ParticipantIdentifier{7, 3});
  EXPECT_EQ(participant.GetParticipantType(), ParticipantType::Unknown);
  EXPECT_EQ(participant.GetProperty106(), 0);
  EXPECT_THAT(ParamIds(participant.GetCommand()), ElementsAre(1, 100, 106, 254));
  EXPECT_TRUE(participant.HasParticipantIdentifier());
  EXPECT_TRUE(Participant(ParticipantIdentifier{0, 1}).HasParticipantIdentifier());
  EXPECT_FALSE(Participant(ParticipantIdentifier{0, 0}).HasParticipantIdentifier());
}

TEST(ParticipantTest, CommandConstructorTakesOverOnlyParticipantCommands) {
  ksbcommand::BCommand other(5, 6);
  other.SetParamInt(100, 4);
  other.SetParamString(101, L"ignored");
  const Participant spectator(other);
  EXPECT_EQ(spectator.GetParticipantType(), ParticipantType::Spectator);
  const ksbcommand::BCommand spectatorCommand = spectator.GetCommand();
  EXPECT_EQ(spectatorCommand.GetCommandType(), 4);
  EXPECT_THAT(ParamIds(spectatorCommand), ElementsAre(100, 254));

  ksbcommand::BCommand own(4, 6);
  own.SetParamInt(100, 4);
  const Participant organizer(own);
  EXPECT_EQ(organizer.GetParticipantType(), ParticipantType::Organizer);
  EXPECT_TRUE(organizer.IsOrganizer());
  EXPECT_EQ(organizer.GetCommand(), own);

  // A participant command without a type keeps it absent rather than
  // defaulting to spectator.
  const Participant untyped{ksbcommand::BCommand(4, 6)};
  EXPECT_EQ(untyped.GetParticipantType(), ParticipantType::Unknown);
}

TEST(ParticipantTest, SettersAndRoleTests) {
  Participant participant(ParticipantIdentifier{7, 3});
  participant.SetParticipantType(ParticipantType::Router | ParticipantType::Spectator);
  EXPECT_TRUE(participant.IsRouter());
  EXPECT_FALSE(participant.IsPresenter());
  EXPECT_FALSE(participant.IsOrganizer());
  EXPECT_TRUE(participant.HasParticipantType(ParticipantType::Presenter | ParticipantType::Spectator));
  EXPECT_FALSE(participant.HasParticipantType(ParticipantType::Presenter | ParticipantType::Organizer));

  participant.SetName(L"Émile");
  participant.SetPresenterOrOrganizerFlag(true);
  participant.SetProperty107(-3);
  participant.SetProperty108("x");
  EXPECT_EQ(participant.GetName(), L"Émile");
  EXPECT_TRUE(participant.GetPresenterOrOrganizerFlag());
  EXPECT_EQ(participant.GetProperty107(), std::optional<int32_t>(-3));
  EXPECT_EQ(participant.GetProperty108(), "x");
}

TEST(ParticipantTest, MalformedPropertiesReadAsDefaults) {
  ksbcommand::BCommand command(4, 6);
  command.SetParamBuffer(1, std::string_view("12345"));
  command.SetParamBuffer(100, std::string_view("12"));
  command.SetParamBuffer(106, std::string_view("123456"));
  command.SetParamBuffer(107, std::string_view("12"));
  command.SetParamBuffer(102, std::string_view("12"));
  const Participant participant(command);
  EXPECT_FALSE(participant.HasParticipantIdentifier());
  EXPECT_EQ(participant.GetParticipantType(), ParticipantType::Unknown);
  EXPECT_EQ(participant.GetProperty106(), 0);
  EXPECT_FALSE(participant.GetProperty107().has_value());
  EXPECT_FALSE(participant.GetPresenterOrOrganizerFlag());
  EXPECT_EQ(participant.GetProperty123(), 0);
  EXPECT_EQ(participant.GetCompressionModes(), 0u);
}

TEST(ParticipantTest, Property104ReadsThreeValues) {
  struct Case {
    uint32_t stored;
    uint32_t read;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {0xFFFFFFFF, 2}};
  for (const Case& c : cases) {
    Participant participant(ParticipantIdentifier{1, 1});
    participant.SetProperty104(c.stored);
    EXPECT_EQ(participant.GetProperty104(), c.read) << c.stored;
  }
  EXPECT_EQ(Participant(ParticipantIdentifier{1, 1}).GetProperty104(), 0u);
}

TEST(ParticipantTest, Property105ElementsSkipTheFirstAndStayInRange) {
  const Participant participant({1, 1}, ParticipantType::Spectator, L"n", std::nullopt, false, 0,
                                {5, 0xFFFFFFFFFFFFFFFF, 7}, 0, "", 0);
  // Values with the top bit set are kept: this vector is not sign-checked.
  EXPECT_THAT(participant.GetProperty105(), ElementsAre(5u, 0xFFFFFFFFFFFFFFFFu, 7u));
  struct Case {
    std::size_t index;
    uint64_t expected;
  };
  const Case cases[] = {{0, 0}, {1, 0xFFFFFFFFFFFFFFFF}, {2, 7}, {3, 0}, {1000, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(participant.GetProperty105Element(c.index), c.expected) << c.index;
  }
}

TEST(ParticipantTest, Property105IgnoresTrailingBytes) {
  ksbcommand::BCommand command(4, 6);
  command.SetParamBuffer(105, FromHex("0100000000000000 0200000000000000 0303"));
  EXPECT_THAT(Participant(command).GetProperty105(), ElementsAre(1u, 2u));
}

TEST(ParticipantTest, TestProperty106MatchesTheFlagWord) {
  const Participant participant({1, 1}, ParticipantType::Spectator, L"n", std::nullopt, false, 0, {}, 0x41, "", 0);
  EXPECT_TRUE(participant.TestProperty106(0x41));
  EXPECT_TRUE(participant.TestProperty106(0x1) == MatchesFlagWord(0x1, 0x41));
  EXPECT_FALSE(participant.TestProperty106(0x40));
}

TEST(ParticipantTest, ApplyChangesTakesOverOnlyChangeableProperties) {
  Participant participant = MakeFullParticipant();
  const ksbcommand::BCommand before = participant.GetCommand();

  ksbcommand::BCommand change(24, 6);
  change.SetParamInt(100, 64);
  change.SetParamString(101, L"Renamed");
  const MeetingChangeParticipantMessage nameOnly(change);
  participant.ApplyChanges(nameOnly);
  EXPECT_EQ(participant.GetName(), L"Renamed");
  EXPECT_EQ(participant.GetParticipantType(), ParticipantType::Presenter | ParticipantType::Conferencee);
  EXPECT_EQ(participant.GetCommand().GetCommandType(), 4);
  EXPECT_EQ(participant.GetCommand().GetCommandClass(), 6);

  MeetingChangeParticipantMessage message;
  message.SetSender({99, 99});
  message.SetTarget({98, 98});
  message.SetProperty107(5);
  message.SetProperty108("changed");
  ksbcommand::BCommand withOthers = message.GetCommand();
  withOthers.SetParamInt(106, 0);
  withOthers.SetParamBuffer(119, std::string_view("z"));
  withOthers.SetParamBuffer(120, std::string_view("y"));
  withOthers.SetParamInt64(123, 1);
  participant.ApplyChanges(MeetingChangeParticipantMessage(withOthers));

  EXPECT_EQ(participant.GetProperty107(), std::optional<int32_t>(5));
  EXPECT_EQ(participant.GetProperty108(), "changed");
  const ksbcommand::BCommand after = participant.GetCommand();
  EXPECT_TRUE(after.HasParam(119));
  EXPECT_FALSE(after.HasParam(120));
  EXPECT_EQ(participant.GetParticipantIdentifier(), ParticipantIdentifier(5000000000, 3));
  EXPECT_FALSE(after.HasParam(2));
  EXPECT_EQ(participant.GetProperty106(), 0x41);
  EXPECT_EQ(participant.GetProperty123(), -9);
  EXPECT_EQ(participant.GetName(), L"Renamed");
}

TEST(ParticipantTest, CopiesAreIndependent) {
  const Participant original = MakeFullParticipant();
  Participant copy(original);
  EXPECT_EQ(copy.GetCommand(), original.GetCommand());
  copy.SetName(L"Other");
  EXPECT_EQ(original.GetName(), L"Dana");

  Participant assigned(ParticipantIdentifier{1, 1});
  assigned = original;
  EXPECT_EQ(assigned.GetCommand(), original.GetCommand());

  Participant& self = assigned;
  assigned = self;
  EXPECT_EQ(assigned.GetCommand(), original.GetCommand());
}

TEST(ParticipantTest, CrossAssignmentFromTwoThreadsDoesNotDeadlock) {
  Participant first = MakeFullParticipant();
  Participant second(ParticipantIdentifier{1, 1});
  constexpr int kRounds = 2000;
  std::thread forward([&] {
    for (int i = 0; i < kRounds; ++i) {
      first = second;
    }
  });
  std::thread backward([&] {
    for (int i = 0; i < kRounds; ++i) {
      second = first;
      second.SetName(L"n");
    }
  });
  forward.join();
  backward.join();
  // Reaching this point is the test; both still hold a participant record.
  EXPECT_EQ(first.GetCommand().GetCommandType(), 4);
  EXPECT_EQ(second.GetCommand().GetCommandType(), 4);
}

}  // namespace
}  // namespace kssessionprotocol
