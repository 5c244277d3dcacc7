#pragma once

// Small tests and mappings that the meeting code applies to stream types,
// participant rights, roles and identifiers.

#include <boost/uuid/uuid.hpp>

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace kssessionprotocol {
class Participant;
}

namespace ksstream {

// The fixed UUID under which peers know a meeting stream type (1 to 34);
// the nil UUID for any other number.
boost::uuids::uuid GetStreamTypeUuid(std::uint32_t streamType);

}  // namespace ksstream

namespace ksclientbase {

// A conference role as the gateway session reports it: second code 0 gives
// 0, 2 gives 1; otherwise role 0, 1, 2, 3 give 0, 2, 3, 1 and any other
// role 4.
std::int32_t MapConferenceRole(std::int32_t role, std::int32_t secondCode);

// The bit at position; false (not an error) beyond the set's 16 bits.
bool TestRightBit(const std::bitset<16>& rights, std::size_t position);

// The participant's role value against the wanted one. The router bit (0x40)
// counts only when the wanted value has it; a spectator (0x02) or organiser
// (0x04) bit matches any wanted value.
bool HasParticipantRole(const kssessionprotocol::Participant& participant, std::uint32_t wantedRole);

// True when the participant's device ID or session-local index is not 0.
bool HasValidParticipantId(const kssessionprotocol::Participant& participant);

}  // namespace ksclientbase
