#include "settings/clientbase/supported_feature_set.h"

#include "settings/clientbase/application_type.h"

#include <initializer_list>

namespace ksclientbase {

namespace {
constexpr std::size_t kFirstMaskPositions = 31;
constexpr std::size_t kSecondMaskFirst = 31;
constexpr std::size_t kSecondMaskLast = 59;
// Position 64 came after the second mask had been laid out and took its free
// bit 29.
constexpr std::size_t kLatePosition = 64;
constexpr unsigned kLatePositionMaskBit = 29;
}  // namespace

void SupportedFeatureSet::Set(std::size_t position, bool value) {
  if (position < kFeatureCount) {
    m_Bits.set(position, value);
  }
}

bool SupportedFeatureSet::Test(std::size_t position) const { return m_Bits.test(position); }

std::uint32_t SupportedFeatureSet::GetFirstMask() const {
  std::uint32_t mask = 0;
  for (std::size_t n = 0; n < kFirstMaskPositions; ++n) {
    if (m_Bits.test(n)) {
      mask |= std::uint32_t{1} << n;
    }
  }
  return mask;
}

std::uint32_t SupportedFeatureSet::GetSecondMask() const {
  std::uint32_t mask = 0;
  for (std::size_t n = kSecondMaskFirst; n <= kSecondMaskLast; ++n) {
    if (m_Bits.test(n)) {
      mask |= std::uint32_t{1} << (n - kSecondMaskFirst);
    }
  }
  if (m_Bits.test(kLatePosition)) {
    mask |= std::uint32_t{1} << kLatePositionMaskBit;
  }
  return mask;
}

std::array<std::uint8_t, SupportedFeatureSet::kByteCount> SupportedFeatureSet::ToBytes() const {
  std::array<std::uint8_t, kByteCount> bytes{};
  for (std::size_t n = 0; n < kFeatureCount; ++n) {
    if (m_Bits.test(n)) {
      bytes[n / 8] = static_cast<std::uint8_t>(bytes[n / 8] | (1u << (n % 8)));
    }
  }
  return bytes;
}

void SupportedFeatureSet::AppendBytes(std::vector<std::uint8_t>& buffer) const {
  const auto bytes = ToBytes();
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

SupportedFeatureSet BuildSupportedFeatureSet() {
  SupportedFeatureSet set;
  auto setAll = [&set](std::initializer_list<std::size_t> positions, bool value) {
    for (std::size_t position : positions) {
      set.Set(position, value);
    }
  };
  setAll({4, 7, 9, 11, 17, 18, 23, 44, 53, 58}, true);
  // Fixed decisions of this build; every position not named anywhere here
  // stays clear.
  setAll({2, 21, 30, 34, 36, 42, 49, 64}, BuildPredicateTrue());
  setAll({25, 35, 43}, IsApplicationTypeGroupD());
  set.Set(26, IsApplicationTypeGroupE());
  set.Set(37, IsApplicationTypeGroupC());
  set.Set(60, IsApplicationTypeNot27());
  set.Set(66, IsApplicationType29());
  return set;
}

SupportedFeatureSet GetSupportedFeatureSet() {
  // A function-local static gives the thread-safe one-time build: a call that
  // races with the first one waits for it.
  static const SupportedFeatureSet set = BuildSupportedFeatureSet();
  return set;
}

}  // namespace ksclientbase
