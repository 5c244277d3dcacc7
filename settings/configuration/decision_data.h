#pragma once

// Decision data: typed facts about the device and its OS sessions that the
// configuration provider uses to choose which configuration applies. They
// live in a ksconfiguration::ValueMap and travel in two encodings:
//
// - the IPC entry form, in which local components hand single entries to the
//   configuration controller: a serialised command with parameter 4 the key,
//   6 the value type and 5 the value;
// - the provider form, sent with every configuration request: a serialised
//   command of class 37, type 4 with parameter 1 the key, 2 the value type
//   and 3 the value.
//
// Both carry only the types 1 (int32), 2 (UTF-8 bytes), 9 (uint64) and 11
// (non-negative 64-bit integer in the compact 4-or-8-byte form).

#include "base/byte_array.h"
#include "ipc/configuration_hub_interface.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ksbcommand {
class BCommand;
}

namespace ksconfiguration {

// One decision-data value; its type tag is one of the ValueTag numbers.
using DecisionValue = TypedValue;
using ValueType = int32_t;

// Merges entries in the IPC entry form into the map; later entries win.
// Entries that do not parse exactly, and entries of a type that no encoding
// carries (including type 0), are skipped. Returns whether the map's
// content changed.
bool UpdateDataInContainer(ValueMap& container, const std::vector<ksstd::ByteArrayTuple>& entries);

// Removes the keys; returns whether at least one entry was removed.
bool RemoveFromContainer(ValueMap& container, const std::vector<uint32_t>& keys);

// The IPC key list form: consecutive unsigned 32-bit little-endian keys;
// trailing bytes that do not fill a key are ignored. An absent parameter
// gives an empty list.
std::vector<uint32_t> ReadKeyList(const ksbcommand::BCommand& command, uint8_t paramId);

// One entry in the IPC entry form, as the configuration hubs write it.
// Nullopt when the value does not fit its type tag.
std::optional<ksstd::ByteArrayTuple> EncodeIpcEntry(uint32_t key, const DecisionValue& value);

// One entry in the provider form; nullopt for a type the provider form
// does not carry or a value that does not fit its tag.
std::optional<ksstd::ByteArrayTuple> EncodeProviderParameter(uint32_t key, const DecisionValue& value);

// The session's entries over the global ones: a session entry hides a global
// entry with the same key.
ValueMap MergeDecisionData(const ValueMap* session, const ValueMap& global);

// The provider parameter list of a merged map, in ascending key order. An
// entry that cannot be encoded empties the whole list, since a request
// without one of its facts could select the wrong configuration.
std::vector<ksstd::ByteArrayTuple> EncodeParameterList(const ValueMap& merged);

}  // namespace ksconfiguration
