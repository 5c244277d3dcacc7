#include "wire/sessionprotocol/session_vocabulary.h"

#include "wire/sessionprotocol/meeting_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <ios>
#include <string>

namespace kssessionprotocol {
namespace {

TEST(SessionVocabularyTest, RoleNamesJoinEveryKnownBitInAscendingOrder) {
  struct Case {
    uint32_t value;
    bool withPrefix;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {0, true, L"Role_Unknown"},
      {0, false, L"Unknown"},
      {128, false, L"Unknown"},
      {66, false, L"Spectator,Router"},
      {5, true, L"Role_Presenter,Role_Organizer"},
      {0x7F, false, L"Presenter,Spectator,Organizer,Conferencee,SipClient,Recorder,Router"},
      {0x80 | 32, true, L"Role_Recorder"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoleToString(static_cast<ParticipantType>(c.value), c.withPrefix), c.expected) << c.value;
  }
}

TEST(SessionVocabularyTest, ParticipantTypeOperatorsWorkOnBits) {
  ParticipantType type = ParticipantType::Presenter | ParticipantType::Router;
  EXPECT_EQ(static_cast<uint32_t>(type), 65u);
  type &= ~ParticipantType::Presenter;
  EXPECT_EQ(type, ParticipantType::Router);
  type |= ParticipantType::Spectator;
  EXPECT_EQ(type & ParticipantType::Spectator, ParticipantType::Spectator);
  EXPECT_TRUE(SharesRoleBit(type, ParticipantType::Router | ParticipantType::Organizer));
  EXPECT_FALSE(SharesRoleBit(type, ParticipantType::Organizer));
}

TEST(SessionVocabularyTest, StreamTypeNames) {
  struct Case {
    uint32_t type;
    bool withPrefix;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {28, true, L"StreamType_Vornick_WebControl"},
      {0, false, L"Unknown"},
      {15, false, L"RS_Misc"},
      {25, true, L"StreamType_VoIP_Control"},
      {34, false, L"Vornick_PortForwarding_Lossy"},
      {35, false, L"?"},
      {35, true, L"?"},
      {0xFFFFFFFF, false, L"?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StreamTypeToString(c.type, c.withPrefix), c.expected) << c.type;
  }
}

TEST(SessionVocabularyTest, CompressionModeNamesFallBackToTheNumber) {
  struct Case {
    uint32_t mode;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {1, L"None"},        {3, L"ZLibLevel6"}, {7, L"ZLibLevel1RLE"}, {8, L"ZLibLevel0"},
      {10, L"LZ4"},        {12, L"LzmaFast"},  {0, L"0"},             {9, L"9"},
      {13, L"13"},         {4294967295u, L"4294967295"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompressionModeToString(c.mode), c.expected) << c.mode;
  }
}

TEST(SessionVocabularyTest, BandwidthKindAndQualityNames) {
  EXPECT_EQ(BandwidthKindToString(0), "Invalid");
  EXPECT_EQ(BandwidthKindToString(2), "RTT");
  EXPECT_EQ(BandwidthKindToString(3), "3");
  EXPECT_EQ(BandwidthKindToString(4), "MaxCommandTypePlusOne");
  EXPECT_EQ(QualityToString(-2), "Aborted");
  EXPECT_EQ(QualityToString(3), "High");
  EXPECT_EQ(QualityToString(-1), "4294967295");
  EXPECT_EQ(QualityToString(4), "4");

  const BandwidthResult result(BandwidthKind::Capacity);
  EXPECT_EQ(result.kind, BandwidthKind::Capacity);
  EXPECT_EQ(result.value, 0u);
  EXPECT_EQ(QualityToString(result.quality), "Invalid");
  EXPECT_EQ(result.reserved, 0u);
}

TEST(SessionVocabularyTest, StreamCompressionFlagIsBitThree) {
  EXPECT_TRUE(HasStreamCompressionFlag(0x8));
  EXPECT_TRUE(HasStreamCompressionFlag(0xFFFFFFFF));
  EXPECT_FALSE(HasStreamCompressionFlag(0xFFFFFFF7));
}

TEST(SessionVocabularyTest, MatchesFlagWordIgnoresBit40UnlessAsked) {
  struct Case {
    int32_t a;
    int32_t b;
    bool expected;
  };
  const Case cases[] = {
      {0, 0x40, true},      // 0x40 of b dropped: equal
      {1, 0x41, true},      // likewise
      {0x40, 0x40, true},   // asked for and present
      {0x40, 0, false},     // asked for and missing
      {0x41, 0x1, false},   // kept, so not equal
      {1, 2, true},         // 2 always matches
      {1, 4, true},         // 4 always matches
      {1, 8, false},
      {0x10, 0x18, false},  // equality is exact, not a subset test
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesFlagWord(c.a, c.b), c.expected) << std::hex << c.a << " " << c.b;
  }
}

TEST(SessionVocabularyTest, EvaluateSessionFlagWordsFirstMatchingStepDecides) {
  struct Case {
    int32_t a;
    int32_t b;
    bool expected;
  };
  const Case cases[] = {
      // 0x40 in a decides by 0x40 of b alone.
      {0x40, 0x40, true},
      {0x40, 0x6, false},
      {0x440, 0x0, false},
      // 0x400 in a: fine unless b has 0x40 without 0x400.
      {0x400, 0x0, true},
      {0x400, 0x40, false},
      {0x400, 0x440, true},
      // Rows: b == 0 or an accepted bit, unless an excluded bit is present.
      {0x200, 0x0, true},
      {0x200, 0x8, true},
      {0x200, 0x400, false},
      {0x8, 0x8, true},
      {0x8, 0x10, false},
      {0x10, 0x10, true},
      {0x1, 0x0, true},
      {0x1, 0x8, false},
      {0x81, 0x1, true},
      {0x80, 0x101, false},  // 0x100 excludes the row even though 0x1 is accepted
      {0x201, 0x400, false},
      // A row that does not accept falls through to the 2/4 test.
      {0x200, 0x2, true},
      {0x1, 0x4, true},
      // No bits at all on both sides.
      {0x0, 0x0, true},
      {0x0, 0x1, false},
      {0x0, 0x4, true},
      {0x2, 0x0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvaluateSessionFlagWords(c.a, c.b), c.expected) << std::hex << c.a << " " << c.b;
  }
}

TEST(MeetingIdTest, TextForm) {
  struct Case {
    int32_t number;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {12345678, L"m123-456-78"},
      {123456789, L"m123-456-789"},
      {42, L"m000-000-42"},
      {0, L"m000-000-00"},
      {2147483647, L"m214-748-3647"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MeetingId(c.number).ToString(), c.expected) << c.number;
  }
  EXPECT_EQ(MeetingId::NewMeeting().ToString(), L"SPECIAL_ID_NEW_MEETING");
}

TEST(MeetingIdTest, FromString) {
  struct Case {
    const wchar_t* text;
    int32_t number;
    bool newMeeting;
  };
  const Case cases[] = {
      {L"  m123-456-789 ", 123456789, false},
      {L"M000-000-42", 42, false},
      {L"123456789", 0, false},
      {L"mabc", 0, false},
      {L"m", 0, false},
      {L"", 0, false},
      {L"   ", 0, false},
      {L"m99999999999", 0, false},
      {L"\tSPECIAL_ID_NEW_MEETING\n", 0, true},
      {L"special_id_new_meeting", 0, false},
  };
  for (const Case& c : cases) {
    MeetingId id(7);
    id.FromString(c.text);
    EXPECT_EQ(id.GetNumber(), c.number) << '"' << std::string(c.text, c.text + std::wcslen(c.text)) << '"';
    EXPECT_EQ(id.IsNewMeeting(), c.newMeeting);
    EXPECT_EQ(id.IsSet(), c.number != 0);
  }

  MeetingId round;
  round.FromString(MeetingId(42).ToString());
  EXPECT_EQ(round, MeetingId(42));
}

TEST(MeetingIdTest, ComparisonsUseTheNumberOnly) {
  MeetingId marked = MeetingId::NewMeeting();
  EXPECT_EQ(marked, MeetingId());
  EXPECT_FALSE(marked.IsSet());
  EXPECT_TRUE(MeetingId(1) < MeetingId(2));
  EXPECT_FALSE(MeetingId(2) < MeetingId(2));

  marked.Clear();
  EXPECT_FALSE(marked.IsNewMeeting());
}

}  // namespace
}  // namespace kssessionprotocol
