#pragma once

// The identifier that names one participant of one session: the device the
// participant runs on and its number inside the session. {0, 0} names no
// participant.
//
// Wire form (little-endian), as peers expect it:
//   device ID above 2^32 - 1: 12 bytes, device ID (int64) | number (uint32)
//   otherwise:                 8 bytes, number (uint32) | device ID (uint32)
// A negative device ID has no 12-byte form and is written as 0 in the short
// form. The reader never fails: any length other than 8 or 12 reads {0, 0}.

#include "base/byte_array.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kssessionprotocol {

struct ParticipantIdentifier {
  int64_t deviceId = 0;
  uint32_t sessionNumber = 0;

  constexpr ParticipantIdentifier() = default;
  constexpr ParticipantIdentifier(int64_t device, uint32_t number) : deviceId(device), sessionNumber(number) {}

  // True unless both fields are 0.
  constexpr bool IsSet() const { return deviceId != 0 || sessionNumber != 0; }

  friend constexpr bool operator==(const ParticipantIdentifier& a, const ParticipantIdentifier& b) {
    return a.deviceId == b.deviceId && a.sessionNumber == b.sessionNumber;
  }
  // Maps keyed by identifier (rights tables) rely on this order: device ID,
  // then the number taken as signed 32-bit, as the peers sort it.
  friend constexpr bool operator<(const ParticipantIdentifier& a, const ParticipantIdentifier& b) {
    if (a.deviceId != b.deviceId) {
      return a.deviceId < b.deviceId;
    }
    return static_cast<int32_t>(a.sessionNumber) < static_cast<int32_t>(b.sessionNumber);
  }
  friend constexpr bool operator>(const ParticipantIdentifier& a, const ParticipantIdentifier& b) { return b < a; }
  friend constexpr bool operator<=(const ParticipantIdentifier& a, const ParticipantIdentifier& b) { return !(b < a); }
  friend constexpr bool operator>=(const ParticipantIdentifier& a, const ParticipantIdentifier& b) { return !(a < b); }
};

ksstd::ByteArrayTuple SerializeParticipantId(const ParticipantIdentifier& id);
ParticipantIdentifier DeserializeParticipantId(const ksstd::ByteArrayTuple& bytes);
// Always engaged; kept for callers that treat identifiers like the other
// optional property readers.
std::optional<ParticipantIdentifier> ToOptionalParticipantId(const ksstd::ByteArrayTuple& bytes);
// Always engaged: the serialised form.
std::optional<ksstd::ByteArrayTuple> ParticipantIdToParamValue(const ParticipantIdentifier& id);

// "[<device ID>,<number>]", both decimal.
std::string ToString(const ParticipantIdentifier& id);
std::wstring ToWString(const ParticipantIdentifier& id);

}  // namespace kssessionprotocol
