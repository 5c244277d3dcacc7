#include "wire/sessionprotocol/meeting_identifiers.h"

#include "base/testing/tuple_bytes.h"
#include "wire/bcommand.h"
#include "wire/sessionprotocol/participant.h"

#include <boost/uuid/uuid_io.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace ksclientbase {
namespace {

using kssessionprotocol::Participant;
using kssessionprotocol::ParticipantIdentifier;
using kssessionprotocol::ParticipantType;

TEST(StreamTypeUuidTest, KnownTypesHaveTheirUuid) {
  const struct {
    uint32_t type;
    const char* uuid;
  } cases[] = {
      {1, "1accdea8-09c3-40f9-a699-b7051251fbd7"},  {2, "69e1e0a3-2efa-4364-aa0b-140b8669ab4b"},
      {17, "e48b0769-a79f-41cc-89e3-a1cfd27a013c"}, {18, "575cf4c0-794c-4cec-a974-a675da578fdd"},
      {22, "9c9ffb61-8403-4e7c-8c21-e931b30ef52f"}, {34, "f1a384c2-1f55-4c26-9208-a38c6ed663d3"},
      {0, "00000000-0000-0000-0000-000000000000"},  {35, "00000000-0000-0000-0000-000000000000"},
      {std::numeric_limits<uint32_t>::max(), "00000000-0000-0000-0000-000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::uuids::to_string(ksstream::GetStreamTypeUuid(c.type)), c.uuid) << c.type;
  }
}

TEST(StreamTypeUuidTest, EveryTypeHasItsOwnUuidInTextOrderOnTheWire) {
  std::set<std::string> seen;
  for (uint32_t type = 1; type <= 34; ++type) {
    const boost::uuids::uuid uuid = ksstream::GetStreamTypeUuid(type);
    EXPECT_FALSE(uuid.is_nil()) << type;
    EXPECT_TRUE(seen.insert(boost::uuids::to_string(uuid)).second) << type;
  }
  ksbcommand::BCommand command(1);
  command.SetParamUUID(113, ksstream::GetStreamTypeUuid(1));
  EXPECT_EQ(ksstd::testing::HexOf(command.GetParam(113)), "1ACCDEA809C340F9A699B7051251FBD7");
}

TEST(MeetingRoleTest, ConferenceRoles) {
  const struct {
    int32_t role;
    int32_t secondCode;
    int32_t expected;
  } cases[] = {
      {0, 1, 0}, {1, 1, 2}, {2, 1, 3}, {3, 1, 1}, {4, 1, 4}, {7, 1, 4}, {-1, 1, 4},
      {1, 0, 0}, {3, 0, 0}, {0, 2, 1}, {2, 2, 1}, {2, 3, 3}, {2, -5, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapConferenceRole(c.role, c.secondCode), c.expected) << c.role << "/" << c.secondCode;
  }
}

TEST(MeetingRoleTest, RightBits) {
  const std::bitset<16> rights(0x8005);
  const struct {
    std::size_t position;
    bool expected;
  } cases[] = {{0, true},  {1, false}, {2, true},  {14, false}, {15, true},
               {16, false}, {17, false}, {std::numeric_limits<std::size_t>::max(), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(TestRightBit(rights, c.position), c.expected) << c.position;
  }
  EXPECT_FALSE(TestRightBit(std::bitset<16>(0xFFFF), 16));
}

TEST(MeetingRoleTest, ParticipantRoles) {
  const struct {
    uint32_t role;
    uint32_t wanted;
    bool expected;
  } cases[] = {
      {0x01, 0x01, true},  {0x41, 0x01, true},  {0x01, 0x41, false}, {0x41, 0x41, true},
      {0x40, 0x00, true},  {0x40, 0x40, true},  {0x01, 0x08, false}, {0x08, 0x01, false},
      {0x09, 0x08, false}, {0x00, 0x00, true},  {0x00, 0x01, false},
      // A spectator or organiser bit matches every wanted value.
      {0x02, 0x01, true},  {0x02, 0x41, true},  {0x04, 0x08, true},  {0x0C, 0x20, true},
  };
  for (const auto& c : cases) {
    Participant participant(ParticipantIdentifier{1, 1});
    participant.SetParticipantType(static_cast<ParticipantType>(c.role));
    EXPECT_EQ(HasParticipantRole(participant, c.wanted), c.expected) << std::hex << c.role << "/" << c.wanted;
  }
}

TEST(MeetingRoleTest, ValidParticipantIds) {
  const struct {
    ParticipantIdentifier id;
    bool expected;
  } cases[] = {{{0, 0}, false}, {{0, 5}, true}, {{7, 0}, true}, {{5000000000, 2}, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(HasValidParticipantId(Participant(c.id)), c.expected) << kssessionprotocol::ToString(c.id);
  }
}

}  // namespace
}  // namespace ksclientbase
