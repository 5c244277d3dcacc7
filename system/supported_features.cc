#include "system/supported_features.h"

namespace ksmidhandling {

namespace {
constexpr std::size_t kFirstMaskBits = 31;
constexpr std::size_t kSecondMaskFirst = 31;
constexpr std::size_t kSecondMaskLast = 59;
// Feature 64 was added after the second mask had been laid out; it took the
// free bit 29 there.
constexpr std::size_t kLateFeature = 64;
constexpr unsigned kLateFeatureMaskBit = 29;
}  // namespace

void SupportedFeatureSet::SetFeature(std::size_t bit, bool value) {
  if (bit < kFeatureCount) {
    m_Bits.set(bit, value);
  }
}

bool SupportedFeatureSet::TestFeature(std::size_t bit) const {
  return bit < kFeatureCount && m_Bits.test(bit);
}

uint32_t SupportedFeatureSet::ToFeatureMask() const {
  uint32_t mask = 0;
  for (std::size_t n = 0; n < kFirstMaskBits; ++n) {
    if (m_Bits.test(n)) {
      mask |= uint32_t{1} << n;
    }
  }
  return mask;
}

uint32_t SupportedFeatureSet::ToSecondFeatureMask() const {
  uint32_t mask = 0;
  for (std::size_t n = kSecondMaskFirst; n <= kSecondMaskLast; ++n) {
    if (m_Bits.test(n)) {
      mask |= uint32_t{1} << (n - kSecondMaskFirst);
    }
  }
  if (m_Bits.test(kLateFeature)) {
    mask |= uint32_t{1} << kLateFeatureMaskBit;
  }
  return mask;
}

std::array<uint8_t, SupportedFeatureSet::kByteCount> SupportedFeatureSet::ToBytes() const {
  std::array<uint8_t, kByteCount> bytes{};
  for (std::size_t n = 0; n < kFeatureCount; ++n) {
    if (m_Bits.test(n)) {
      bytes[n / 8] = static_cast<uint8_t>(bytes[n / 8] | (1u << (n % 8)));
    }
  }
  return bytes;
}

}  // namespace ksmidhandling
