#pragma once

// The six-byte hardware (MAC) address of a network interface and its text
// forms. The machine identifier, the MAC choice of the network sessions,
// Wake-on-LAN and the device adapters all pass MACs around as this value.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace ksmidhandling {

class MACaddress {
 public:
  static constexpr std::size_t kSize = 6;
  using Bytes = std::array<std::uint8_t, kSize>;

  // The zero MAC, which stands for "no MAC".
  MACaddress() = default;
  explicit MACaddress(const Bytes& bytes) : m_Bytes(bytes) {}
  // Reads kSize bytes.
  explicit MACaddress(const std::uint8_t* bytes);

  // In transmission order.
  const Bytes& GetBytes() const { return m_Bytes; }
  bool IsZero() const;
  // Same first three bytes (the vendor's block).
  bool HasSameVendorPrefix(const MACaddress& other) const;

  // Bytewise, like a comparison of six-byte strings.
  friend auto operator<=>(const MACaddress&, const MACaddress&) = default;

 private:
  Bytes m_Bytes{};
};

enum class MacSeparator : int {
  kNone = 0,
  kColon = 1,  // "00:1a:2b:3c:4d:5e"
  kDash = 2,   // "00-1a-2b-3c-4d-5e"
};

// Two hexadecimal digits per byte; an unknown separator value gives none.
std::wstring MacAddressToString(const MACaddress& mac, MacSeparator separator, bool upperCase);

// Accepts "aa:bb:cc:dd:ee:ff", "aa-bb-cc-dd-ee-ff" (the two separators may
// be mixed) and "aabbccddeeff" in any letter case; the empty text gives the
// zero MAC. Anything else throws ksstd::CException("MACaddress: parse error").
MACaddress ParseMacAddress(const std::wstring& text);

}  // namespace ksmidhandling
