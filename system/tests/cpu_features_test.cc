#include "system/cpu_features.h"

#include <gtest/gtest.h>

namespace kshelper {
namespace {

TEST(CpuFeaturesTest, BaseTakesThePortablePaths) {
  const CpuFeatures base;
  EXPECT_FALSE(base.SupportsSSE2());
  EXPECT_FALSE(base.SupportsSSE42());
  EXPECT_FALSE(base.SupportsCRC32());
}

TEST(CpuFeaturesTest, AnswersFollowTheMask) {
  struct Case {
    uint64_t mask;
    bool sse2;
    bool sse42;
  };
  const Case cases[] = {
      {0, false, false},
      {kCpuFeatureSSE2, true, false},
      // A processor with everything up to SSE4.1 but no SSE4.2: no CRC32.
      {kCpuFeatureMMX | kCpuFeatureSSE | kCpuFeatureSSE2 | kCpuFeatureSSE3 | kCpuFeatureSSSE3 | kCpuFeatureSSE41, true,
       false},
      {kCpuFeatureSSE42, false, true},
      {~uint64_t{0} & ~kCpuFeatureSSE2 & ~kCpuFeatureSSE42, false, false},
      {~uint64_t{0}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    const CpuFeaturesIPP features(c.mask);
    const CpuFeatures& asBase = features;
    EXPECT_EQ(asBase.SupportsSSE2(), c.sse2);
    EXPECT_EQ(asBase.SupportsSSE42(), c.sse42);
    EXPECT_EQ(asBase.SupportsCRC32(), c.sse42);
  }
}

TEST(CpuFeaturesTest, ProcessObjectDescribesThisProcessor) {
  const CpuFeaturesIPP& features = GetCpuFeatures();
  EXPECT_EQ(&features, &GetCpuFeatures());
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  EXPECT_EQ(features.SupportsSSE2(), __builtin_cpu_supports("sse2") != 0);
  EXPECT_EQ(features.SupportsSSE42(), __builtin_cpu_supports("sse4.2") != 0);
  EXPECT_EQ((features.GetFeatureMask() & kCpuFeatureAVX2) != 0, __builtin_cpu_supports("avx2") != 0);
#else
  EXPECT_EQ(features.GetFeatureMask(), 0u);
#endif
}

}  // namespace
}  // namespace kshelper
