#include "system/strings/display_texts.h"

#include "system/strings/string_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace ksshared {
namespace {

using kssessionprotocol::ParticipantIdentifier;

TEST(GroupDigitsByThreeTest, InsertsABlankBeforeEachGroupFromTheEnd) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"123456789", L"123 456 789"}, {L"1234", L"1 234"}, {L"123", L"123"},
      {L"12", L"12"},                 {L"", L""},           {L"4294967295", L"4 294 967 295"},
  };
  for (const auto& [input, expected] : cases) {
    std::wstring text = input;
    GroupDigitsByThree(text);
    EXPECT_EQ(expected, text);
  }
}

TEST(FormatByteSizeTest, PicksTheUnitAndTruncatesTheFraction) {
  constexpr std::uint64_t kTiB = 1024ull * 1024 * 1024 * 1024;
  struct Case {
    std::uint64_t value;
    std::int32_t minUnit;
    std::int32_t digits;
    std::uint64_t divisor;
    bool oneDecimal;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {0, 0, kAllDigitsSignificant, 1024, false, L"0 Bytes"},
      {1023, 0, kAllDigitsSignificant, 1024, false, L"1023 Bytes"},
      {1536, 0, kAllDigitsSignificant, 1024, false, L"1.50 kB"},
      {2047, 0, kAllDigitsSignificant, 1024, false, L"1.99 kB"},
      {1048576, 0, kAllDigitsSignificant, 1024, false, L"1.00 MB"},
      {1030, 0, kAllDigitsSignificant, 1024, false, L"1.00 kB"},
      {1126, 0, kAllDigitsSignificant, 1024, false, L"1.09 kB"},
      {kTiB * 1024, 0, kAllDigitsSignificant, 1024, false, L"1024.00 TB"},
      {123456, 0, 2, 1000, true, L"120.0 kB"},
      {50, 0, 1, 1000, false, L"50 Bytes"},
      {50, 3, kAllDigitsSignificant, 1000, false, L"0.00 MB"},
      {5, 0, kAllDigitsSignificant, 0, false, L""},
      // TB is the largest unit: values beyond 2^32 TB are written whole.
      {~0ull, 0, kAllDigitsSignificant, 2, false, L"1152921504606846975.50 TB"},
      // The fraction of a remainder near a 64-bit divisor does not overflow.
      {~0ull - 1, 2, kAllDigitsSignificant, ~0ull, false, L"0.99 kB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.expected, FormatByteSize(c.value, c.minUnit, c.digits, c.divisor, c.oneDecimal));
  }
}

TEST(ZipTransferTest, NeedsLevelSixOnBothSides) {
  ASSERT_EQ(5, GetLocalProtocolLevel());
  for (std::int32_t partner : {-1, 0, 5, 6, 100}) {
    EXPECT_FALSE(IsZipTransferSupported(partner)) << partner;
  }
  SetLocalProtocolLevel(6);
  EXPECT_TRUE(IsZipTransferSupported(6));
  EXPECT_FALSE(IsZipTransferSupported(5));
  SetLocalProtocolLevel(5);
}

class FakeParticipants : public IDisplayParticipants {
 public:
  DisplayParticipant GetParticipant(const ParticipantIdentifier& id) const override {
    const auto it = records.find(id);
    return it == records.end() ? DisplayParticipant{} : it->second;
  }
  ParticipantIdentifier GetPartnerParticipantId(std::uint32_t) const override { return partner; }
  ParticipantIdentifier GetFallbackParticipantId() const override { return fallback; }

  std::map<ParticipantIdentifier, DisplayParticipant> records;
  ParticipantIdentifier partner;
  ParticipantIdentifier fallback;
};

class FakeSession : public IDisplaySession {
 public:
  std::shared_ptr<const IDisplayParticipants> GetParticipants() const override { return participants; }
  bool IsDirectLan() const override { return lan; }
  std::int32_t GetConnectionType() const override { return connectionType; }
  std::wstring GetPartnerAddressText() const override { return address; }
  std::wstring GetMeetingIdText() const override { return L"m123-456-789"; }

  std::shared_ptr<FakeParticipants> participants = std::make_shared<FakeParticipants>();
  bool lan = false;
  std::int32_t connectionType = 1;
  std::wstring address;
};

class FakeNameSource : public IDisplayNameSource {
 public:
  std::wstring GetName(std::int64_t deviceId) const override {
    return deviceId == 123456789 ? L"From source" : L"";
  }
};

constexpr ParticipantIdentifier kAlice{123456789, 1};
constexpr ParticipantIdentifier kBob{1000, 2};
constexpr ParticipantIdentifier kNameless{2000, 3};

class DisplayNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StringTable::Replace({{kTextUnknownParticipant, "Unknown"},
                          {kTextRoleRight4, "Presenter"},
                          {kTextRoleFirstAttribute, "Organizer"}});
    m_Session.participants->records[kAlice] = {kAlice, L"Alice", false, true};
    m_Session.participants->records[kBob] = {kBob, L"Bob", true, true};
    m_Session.participants->records[kNameless] = {kNameless, L"", false, false};
  }
  void TearDown() override {
    StringTable::Clear();
    SetDisplayNameSource(nullptr);
  }

  FakeSession m_Session;
};

TEST_F(DisplayNameTest, FlagsChooseIdRoleAndNameSource) {
  SetDisplayNameSource(std::make_shared<FakeNameSource>());
  struct Case {
    ParticipantIdentifier id;
    std::uint32_t flags;
    bool meeting;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {kAlice, 0, false, L"Alice"},
      {kAlice, kDisplayShowId, false, L"Alice (123 456 789)"},
      {kAlice, kDisplayShowIdOutsideMeetings, false, L"Alice (123 456 789)"},
      {kAlice, kDisplayShowIdOutsideMeetings, true, L"Alice"},
      {kAlice, kDisplayShowId | kDisplayShowRole, false, L"Alice (123 456 789) (Presenter)"},
      {kBob, kDisplayShowRole, false, L"Bob (Organizer)"},
      {kBob, kDisplayShowRoleInMeetings, false, L"Bob"},
      {kBob, kDisplayShowRoleInMeetings, true, L"Bob (Organizer)"},
      {kAlice, kDisplayUseNameSource | kDisplayShowId, false, L"From source (123 456 789)"},
      {kAlice, kDisplayUseNameSource, true, L"Alice"},
      // The source knows nothing of Bob: the record's name is used.
      {kBob, kDisplayUseNameSource, false, L"Bob"},
      // Without a name the ID text stands alone, without parentheses or role.
      {kNameless, kDisplayShowId | kDisplayShowRole, false, L"2 000"},
      {ParticipantIdentifier{77, 1}, kDisplayShowId, false, L"77"},
      {ParticipantIdentifier{0, 0}, kDisplayShowId, false, L"Unknown"},
      {ParticipantIdentifier{5000000000, 1}, kDisplayShowId, false, L"0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kssessionprotocol::ToString(c.id) + " flags " + std::to_string(c.flags));
    EXPECT_EQ(c.expected,
              FormatParticipantDisplayName(m_Session.participants.get(), c.id, c.flags, false, c.meeting, L""));
  }
}

TEST_F(DisplayNameTest, LanPartnersShowTheirAddress) {
  const ParticipantIdentifier lanPartner{0xC0A80101, 1};
  m_Session.participants->records[lanPartner] = {lanPartner, L"Carol", false, false};
  EXPECT_EQ(L"Carol (192.168.1.1)",
            FormatParticipantDisplayName(m_Session.participants.get(), lanPartner, kDisplayShowId, true, false, L""));
  EXPECT_EQ(L"Carol (carol.lan)", FormatParticipantDisplayName(m_Session.participants.get(), lanPartner,
                                                               kDisplayShowId, true, false, L"carol.lan"));
  EXPECT_EQ(L"192.168.1.2",
            FormatParticipantDisplayName(nullptr, ParticipantIdentifier{0xC0A80102, 1}, kDisplayShowId, true,
                                         false, L""));
}

TEST_F(DisplayNameTest, SessionNamesItsPartner) {
  m_Session.participants->partner = kAlice;
  EXPECT_EQ(L"Alice (123 456 789)", GetPartnerDisplayName(m_Session, kDisplayShowId));

  // No partner for these flags: the fallback participant is named.
  m_Session.participants->partner = {};
  m_Session.participants->fallback = kBob;
  EXPECT_EQ(L"Bob (1 000)", GetPartnerDisplayName(m_Session, kDisplayShowId));
  EXPECT_EQ(L"Bob", GetParticipantDisplayName(m_Session, kBob, 0));

  m_Session.lan = true;
  m_Session.address = L"10.0.0.7";
  EXPECT_EQ(L"Bob (10.0.0.7)", GetPartnerDisplayName(m_Session, kDisplayShowId));

  m_Session.connectionType = 9;
  EXPECT_EQ(L"m123-456-789", GetPartnerDisplayName(m_Session, kDisplayShowId));

  m_Session.connectionType = 1;
  m_Session.participants.reset();
  EXPECT_EQ(L"", GetPartnerDisplayName(m_Session, kDisplayShowId));
  EXPECT_EQ(L"", GetParticipantDisplayName(m_Session, kBob, kDisplayShowId));
}

}  // namespace
}  // namespace ksshared
