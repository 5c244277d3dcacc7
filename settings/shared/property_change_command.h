#pragma once

// How a settings change travels between the agent's processes: a control
// command (class 1, type 3) with the key in parameter 1, the new value in
// parameter 2 with its kind bits in parameter 5, and the previous value, when
// there was one, in parameter 4 with its kind bits in parameter 6.
//
// Both ends use these helpers so that the sender's encoding and the
// receiver's checks cannot drift apart.

#include "settings/core/property_value.h"

#include <cstdint>
#include <optional>

namespace ksbcommand {
class BCommand;
}  // namespace ksbcommand

namespace ksshared {

inline constexpr uint8_t kControlPropertyChanged = 3;
inline constexpr uint8_t kParamPropertyKey = 1;
inline constexpr uint8_t kParamPropertyValue = 2;
inline constexpr uint8_t kParamPropertyPrevious = 4;
inline constexpr uint8_t kParamPropertyValueKind = 5;
inline constexpr uint8_t kParamPropertyPreviousKind = 6;

// Property flags that keep a property's changes inside its own process.
inline constexpr kssettings::PropertyFlags kPropertyNotOfferedToPeersA = 0x4;
inline constexpr kssettings::PropertyFlags kPropertyNotOfferedToPeersB = 0x10;
// Encrypted or protected values are secrets and never travel.
inline constexpr kssettings::PropertyFlags kPropertySecretMask =
    kssettings::flags::kEncryptedLegacy | kssettings::flags::kEncryptedPadded | kssettings::flags::kPlatformProtected;

// Whether changes of a property with these flags may be offered to or taken
// from other processes. 0 (a key never registered) is not shared.
bool IsPropertySharedOverIpc(kssettings::PropertyFlags flags);

// The value-kind bits of the property flags naming the value's alternative; 0
// for an undefined value.
kssettings::PropertyFlags PropertyValueKindBits(const kssettings::PropertyValue& value);

}  // namespace ksshared

namespace ksbcommand {

// Stores the value under valueId and its kind bits (8 bytes) under kindId;
// an undefined value stores nothing.
void SetParamAny(BCommand& command, uint8_t valueId, const kssettings::PropertyValue& value, uint8_t kindId);

// Undefined when neither parameter is there; nullopt when they do not form a
// value of the kind they claim (unknown kind, wrong width, malformed vector).
std::optional<kssettings::PropertyValue> GetParamAny(const BCommand& command, uint8_t valueId, uint8_t kindId);

}  // namespace ksbcommand
