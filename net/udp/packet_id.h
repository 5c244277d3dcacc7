#pragma once

// The sequence number of the UDP reliability layer: global IDs, ack IDs and
// the bounds of resend ranges. A 32-bit value that wraps around, ordered by
// serial-number arithmetic, with an "unset" mark for "no ID yet".
//
// On the wire a packet ID is its 32-bit value alone, so an unset ID goes out
// as 0 and a 0 read back is a plain (set) 0. Equality compares values only.
//
// Order: a < b when b - a (modulo 2^32) lies in 1..0x7FFFFFFE. IDs half the
// number space apart are neither smaller nor larger than each other; callers
// keep their windows far below that.

#include <cstdint>

namespace ksasiolib {

class PacketId {
 public:
  static constexpr uint32_t kMaxForwardDistance = 0x7FFFFFFE;

  constexpr PacketId() = default;
  constexpr explicit PacketId(uint32_t value) : m_Value(value) {}

  static constexpr PacketId Unset() {
    PacketId id;
    id.m_Unset = true;
    return id;
  }

  constexpr bool IsUnset() const { return m_Unset && m_Value == 0; }
  constexpr bool IsValid() const { return !IsUnset(); }
  constexpr uint32_t Value() const { return m_Value; }

  friend constexpr bool operator==(PacketId a, PacketId b) { return a.m_Value == b.m_Value; }
  friend constexpr bool operator==(PacketId a, uint32_t b) { return a.m_Value == b; }
  friend constexpr bool operator<(PacketId a, PacketId b) {
    return static_cast<uint32_t>(b.m_Value - a.m_Value - 1u) < kMaxForwardDistance;
  }
  friend constexpr bool operator>(PacketId a, PacketId b) { return b < a; }
  friend constexpr bool operator<=(PacketId a, PacketId b) { return a == b || a < b; }
  friend constexpr bool operator>=(PacketId a, PacketId b) { return a == b || b < a; }
  friend constexpr bool operator<(PacketId a, uint32_t n) { return a < PacketId(n); }
  friend constexpr bool operator>(PacketId a, uint32_t n) { return PacketId(n) < a; }

  // Arithmetic wraps modulo 2^32 and yields a set ID.
  friend constexpr PacketId operator+(PacketId a, uint32_t n) { return PacketId(a.m_Value + n); }
  friend constexpr PacketId operator-(PacketId a, uint32_t n) { return PacketId(a.m_Value - n); }
  friend constexpr PacketId operator-(PacketId a, PacketId b) { return PacketId(a.m_Value - b.m_Value); }
  constexpr PacketId& operator++() {
    ++m_Value;
    m_Unset = false;
    return *this;
  }
  constexpr PacketId operator++(int) {
    PacketId before = *this;
    ++*this;
    return before;
  }

 private:
  uint32_t m_Value = 0;
  bool m_Unset = false;
};

}  // namespace ksasiolib
