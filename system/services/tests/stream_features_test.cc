#include "system/services/stream_features.h"

#include <gtest/gtest.h>

#include <climits>

namespace ksclientbase {
namespace {

bool StreamAccepted(unsigned streamType, std::uint64_t required) {
  return (required & ~GetSupportedStreamFeatures(streamType)) == 0;
}

TEST(SupportedStreamFeaturesTest, TableAndLookupAgree) {
  const std::vector<std::uint64_t> table = GetSupportedStreamFeatureTable();
  ASSERT_EQ(table.size(), 35u);
  for (unsigned type = 0; type < table.size(); ++type) {
    EXPECT_EQ(table[type], GetSupportedStreamFeatures(type)) << type;
  }
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[1], 1u);
  EXPECT_EQ(table[2], 255u);
  EXPECT_EQ(table[3], 0u);
  EXPECT_EQ(table[34], 1u);
}

TEST(SupportedStreamFeaturesTest, UnknownTypesSupportNothing) {
  for (unsigned type : {35u, 36u, 1000u, UINT_MAX}) {
    EXPECT_EQ(GetSupportedStreamFeatures(type), 0u) << type;
  }
}

TEST(SupportedStreamFeaturesTest, StreamIsAcceptedOnlyWithEveryRequiredBit) {
  EXPECT_TRUE(StreamAccepted(4, 2));
  EXPECT_TRUE(StreamAccepted(4, 3));
  EXPECT_FALSE(StreamAccepted(4, 4));
  EXPECT_FALSE(StreamAccepted(10, 256));
  EXPECT_TRUE(StreamAccepted(3, 0));
  EXPECT_FALSE(StreamAccepted(3, 1));
}

}  // namespace
}  // namespace ksclientbase
