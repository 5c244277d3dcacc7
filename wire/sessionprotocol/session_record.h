#pragma once

// The property record shape shared by the participant and the meeting-control
// records: a command-backed record that also knows how participant
// identifiers are laid into a parameter.

#include "wire/property_record.h"
#include "wire/sessionprotocol/participant_identifier.h"

#include <cstdint>

namespace kssessionprotocol {

class SessionPropertyRecord : public ksbcommand::BCommandBasedProperty {
 public:
  using ksbcommand::BCommandBasedProperty::BCommandBasedProperty;

 protected:
  // {0, 0} when absent or not 8 or 12 bytes long.
  ParticipantIdentifier GetIdentifier(uint8_t id) const { return DeserializeParticipantId(GetBytes(id)); }
  void SetIdentifier(uint8_t id, const ParticipantIdentifier& value) {
    StoreSerialized(id, SerializeParticipantId(value));
  }
};

}  // namespace kssessionprotocol
