#pragma once

// Which parameter of the access-control command carries which access-control
// item of a session. The table is constant: any thread reads it without a
// lock.

#include <cstdint>
#include <map>
#include <optional>

namespace ksbcommand {

// The command that sends a remote partner's access rights.
inline constexpr uint8_t kCommandTypeAccessControl = 23;

// Item number -> parameter ID, ordered by item.
const std::map<int32_t, uint8_t>& AccessControlParamMap();

// The parameter ID of an item, or nothing when the item is not sent.
std::optional<uint8_t> FindAccessControlParam(int32_t item);

}  // namespace ksbcommand
