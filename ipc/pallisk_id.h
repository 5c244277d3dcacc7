#pragma once

// The device ID: the number under which a device is known on the secure
// network. 0 is never handed out and marks "no device".

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace kspalliskid {

struct PalliskID {
  uint64_t value = 0;

  constexpr PalliskID() = default;
  constexpr explicit PalliskID(uint64_t v) : value(v) {}

  constexpr bool IsValid() const { return value != 0; }
  std::string ToString() const { return std::to_string(value); }
  std::wstring ToWString() const { return std::to_wstring(value); }

  // The compact-integer parameter form is signed; IDs beyond its range have
  // no encoding and are left out of commands rather than wrapped.
  constexpr std::optional<int64_t> ToCompactInteger() const {
    if (value > static_cast<uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return static_cast<int64_t>(value);
  }

  friend constexpr auto operator<=>(const PalliskID&, const PalliskID&) = default;
};

}  // namespace kspalliskid
