#pragma once

// The device's supported protocol features as 70 numbered bits, and the
// forms in which servers and partners receive them: two 32-bit masks and a
// 9-byte string. Which feature a position stands for belongs to the peers
// that read the set; this type fixes only the numbering and the forms, which
// the peers rely on bit for bit.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ksclientbase {

class SupportedFeatureSet {
 public:
  static constexpr std::size_t kFeatureCount = 70;
  static constexpr std::size_t kByteCount = 9;

  // Positions of kFeatureCount and above are ignored.
  void Set(std::size_t position, bool value = true);
  // Throws std::out_of_range for positions of kFeatureCount and above.
  bool Test(std::size_t position) const;

  // Bit i is position i for 0..30; bit 31 stays clear.
  std::uint32_t GetFirstMask() const;
  // Bit i is position 31 + i for 0..28 and bit 29 is position 64. Positions
  // 60..63 and 65..69 have no place; bits 30 and 31 stay clear.
  std::uint32_t GetSecondMask() const;
  // Appends the 9-byte form: position n is bit n % 8 (least significant
  // first) of byte n / 8.
  void AppendBytes(std::vector<std::uint8_t>& buffer) const;
  std::array<std::uint8_t, kByteCount> ToBytes() const;

  friend bool operator==(const SupportedFeatureSet&, const SupportedFeatureSet&) = default;

 private:
  std::bitset<kFeatureCount> m_Bits;
};

// The process's set, built on the first call from the build decisions and
// the application type, which must be set before (the start-up code does so
// before any thread starts). Later calls return copies of the same set.
SupportedFeatureSet GetSupportedFeatureSet();

// Builds the set for the current application type without storing it; what
// GetSupportedFeatureSet stores on its first call.
SupportedFeatureSet BuildSupportedFeatureSet();

}  // namespace ksclientbase
