#pragma once

// The device's supported features as 70 numbered bits, and the three forms
// in which other components take them. Which feature a bit stands for is
// decided by the settings code that sets it; this type fixes only the
// numbering and the output forms, which peers and announcements rely on.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

namespace ksmidhandling {

class SupportedFeatureSet {
 public:
  static constexpr std::size_t kFeatureCount = 70;
  static constexpr std::size_t kByteCount = 9;

  // Numbers of kFeatureCount and above are ignored.
  void SetFeature(std::size_t bit, bool value = true);
  // False for numbers of kFeatureCount and above.
  bool TestFeature(std::size_t bit) const;

  // Bit n for every set feature n in 0..30.
  uint32_t ToFeatureMask() const;
  // Bit n-31 for every set feature n in 31..59, and bit 29 for feature 64.
  // Features 60..63 and 65..69 have no place in this mask.
  uint32_t ToSecondFeatureMask() const;
  // Feature n is bit n%8 of byte n/8, least significant bit first.
  std::array<uint8_t, kByteCount> ToBytes() const;

  friend bool operator==(const SupportedFeatureSet&, const SupportedFeatureSet&) = default;

 private:
  std::bitset<kFeatureCount> m_Bits;
};

}  // namespace ksmidhandling
