#include "system/supported_features.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <vector>

namespace ksmidhandling {
namespace {

using Bytes = std::array<uint8_t, 9>;

struct FormsCase {
  const char* name;
  std::vector<std::size_t> bits;
  uint32_t mask;
  uint32_t secondMask;
  Bytes bytes;
};

std::vector<std::size_t> AllBits() {
  std::vector<std::size_t> bits;
  for (std::size_t n = 0; n < SupportedFeatureSet::kFeatureCount; ++n) {
    bits.push_back(n);
  }
  return bits;
}

TEST(SupportedFeatureSetTest, OutputForms) {
  const FormsCase cases[] = {
      {"none", {}, 0, 0, {}},
      {"0 and 9", {0, 9}, 0x201, 0, {0x01, 0x02}},
      {"last of the first mask", {30}, 0x40000000, 0, {0, 0, 0, 0x40}},
      {"first of the second mask", {31}, 0, 1, {0, 0, 0, 0x80}},
      {"last of the second mask", {59}, 0, 0x10000000, {0, 0, 0, 0, 0, 0, 0, 0x08}},
      {"64 alone", {64}, 0, 0x20000000, {0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      // These have no place in either mask.
      {"unmapped", {60, 61, 62, 63, 65, 69}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xF0, 0x22}},
      {"all", AllBits(), 0x7FFFFFFF, 0x3FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F}},
  };
  for (const FormsCase& c : cases) {
    SCOPED_TRACE(c.name);
    SupportedFeatureSet set;
    for (std::size_t bit : c.bits) {
      set.SetFeature(bit, true);
    }
    EXPECT_EQ(set.ToFeatureMask(), c.mask);
    EXPECT_EQ(set.ToSecondFeatureMask(), c.secondMask);
    EXPECT_EQ(set.ToBytes(), c.bytes);
  }
}

TEST(SupportedFeatureSetTest, SetClearAndOutOfRange) {
  SupportedFeatureSet set;
  set.SetFeature(69, true);
  set.SetFeature(5, true);
  set.SetFeature(5, false);
  EXPECT_TRUE(set.TestFeature(69));
  EXPECT_FALSE(set.TestFeature(5));

  const SupportedFeatureSet before = set;
  set.SetFeature(70, true);
  set.SetFeature(1000, true);
  EXPECT_EQ(set, before);
  EXPECT_FALSE(set.TestFeature(70));
  EXPECT_EQ(set.ToBytes()[8], 0x20);
}

}  // namespace
}  // namespace ksmidhandling
