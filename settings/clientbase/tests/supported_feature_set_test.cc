#include "settings/clientbase/supported_feature_set.h"

#include "settings/clientbase/application_type.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

namespace ksclientbase {
namespace {

using FeatureBytes = std::array<std::uint8_t, 9>;

std::vector<std::size_t> AllPositions() {
  std::vector<std::size_t> positions;
  for (std::size_t n = 0; n < SupportedFeatureSet::kFeatureCount; ++n) {
    positions.push_back(n);
  }
  return positions;
}

TEST(SupportedFeatureSetTest, MasksAndBytes) {
  const struct {
    const char* name;
    std::vector<std::size_t> positions;
    std::uint32_t first;
    std::uint32_t second;
    FeatureBytes bytes;
  } cases[] = {
      {"none", {}, 0, 0, {}},
      {"0 and 9", {0, 9}, 0x201, 0, {0x01, 0x02}},
      {"last of the first mask", {30}, 0x40000000, 0, {0, 0, 0, 0x40}},
      {"first of the second mask", {31}, 0, 1, {0, 0, 0, 0x80}},
      {"last of the second mask", {59}, 0, 0x10000000, {0, 0, 0, 0, 0, 0, 0, 0x08}},
      {"64 alone", {64}, 0, 0x20000000, {0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {"60 alone", {60}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x10}},
      {"69 alone", {69}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0x20}},
      // These have no place in either mask.
      {"unmapped", {60, 61, 62, 63, 65, 69}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xF0, 0x22}},
      {"all", AllPositions(), 0x7FFFFFFF, 0x3FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupportedFeatureSet set;
    for (std::size_t position : c.positions) {
      set.Set(position, true);
    }
    EXPECT_EQ(set.GetFirstMask(), c.first);
    EXPECT_EQ(set.GetSecondMask(), c.second);
    EXPECT_EQ(set.ToBytes(), c.bytes);

    std::vector<std::uint8_t> buffer = {0xAA};
    set.AppendBytes(buffer);
    ASSERT_EQ(buffer.size(), 10u);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), buffer.begin() + 1));
  }
}

TEST(SupportedFeatureSetTest, SetClearAndOutOfRange) {
  SupportedFeatureSet set;
  set.Set(69, true);
  set.Set(5, true);
  set.Set(5, false);
  EXPECT_TRUE(set.Test(69));
  EXPECT_FALSE(set.Test(5));

  const SupportedFeatureSet before = set;
  set.Set(70, true);
  set.Set(1000, true);
  EXPECT_EQ(set, before);
  EXPECT_THROW(set.Test(70), std::out_of_range);
}

TEST(SupportedFeatureSetTest, AgentSet) {
  ResetApplicationTypeForTesting();
  SetApplicationType(kApplicationTypeAgent);
  const SupportedFeatureSet set = GetSupportedFeatureSet();
  EXPECT_EQ(set, GetSupportedFeatureSet());

  const std::vector<std::size_t> expected = {2,  4,  7,  9,  11, 17, 18, 21, 23, 25, 26, 30, 34,
                                             35, 36, 37, 42, 43, 44, 49, 53, 58, 60, 64, 66};
  for (std::size_t n = 0; n < SupportedFeatureSet::kFeatureCount; ++n) {
    EXPECT_EQ(set.Test(n), std::find(expected.begin(), expected.end(), n) != expected.end()) << n;
  }
  EXPECT_EQ(set.GetFirstMask(), 0x46A60A94u);
  EXPECT_EQ(set.GetSecondMask(), 0x28443878u);
  EXPECT_EQ(set.ToBytes(), (FeatureBytes{0x94, 0x0A, 0xA6, 0x46, 0x3C, 0x1C, 0x22, 0x14, 0x05}));
}

TEST(SupportedFeatureSetTest, ApplicationTypeSwitchesItsPositions) {
  const struct {
    std::int32_t code;
    std::vector<std::size_t> on;
    std::vector<std::size_t> off;
  } cases[] = {
      {kApplicationTypeAgent, {25, 26, 35, 37, 43, 60, 66}, {}},
      {2, {60}, {25, 26, 35, 37, 43, 66}},
      {27, {25, 35, 37, 43}, {26, 60, 66}},
      {23, {25, 26, 35, 43, 60}, {37, 66}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ResetApplicationTypeForTesting();
    SetApplicationType(c.code);
    const SupportedFeatureSet set = BuildSupportedFeatureSet();
    for (std::size_t n : c.on) {
      EXPECT_TRUE(set.Test(n)) << n;
    }
    for (std::size_t n : c.off) {
      EXPECT_FALSE(set.Test(n)) << n;
    }
  }
  ResetApplicationTypeForTesting();
}

}  // namespace
}  // namespace ksclientbase
