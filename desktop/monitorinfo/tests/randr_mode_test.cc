#include "desktop/monitorinfo/monitor_info_x11.h"

#include <gtest/gtest.h>

#include <climits>

namespace ksshared {
namespace {

using ksx11client::XRandR;
using ksx11client::XRRModeInfo;

TEST(RandRModeTest, FrequencyFromTimings) {
  struct Case {
    const char* what;
    unsigned long dotClock;
    unsigned hTotal;
    unsigned vTotal;
    unsigned long flags;
    int32_t expected;
  };
  const Case cases[] = {
      {"1024x768 VESA", 65000000, 1344, 806, 0, 60},
      {"rounded up", 78750000, 1312, 800, 0, 75},
      {"interlaced: half the lines per field", 74250000, 2200, 1125, 0x10, 60},
      {"double scan: every line twice", 25175000, 800, 262, 0x20, 60},
      {"both", 25175000, 800, 525, 0x30, 60},
      {"no timings", 65000000, 0, 806, 0, 0},
      {"no clock", 0, 1344, 806, 0, 0},
      // 65536 × 65536 wraps to 0 in 32 bits.
      {"product wraps to zero", 65000000, 65536, 65536, 0, 0},
      {"quotient beyond 32 bits", 4000000000UL, 1, 1, 0, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RandRModeFrequency(XRRModeInfo(1, 100, 100, c.dotClock, c.hTotal, c.vTotal, c.flags)), c.expected);
  }
}

TEST(RandRModeTest, DpiFromTheCrtcTransform) {
  struct Case {
    const char* what;
    int32_t x;  // 16.16 fixed point
    int32_t y;
    uint16_t rotation;
    double dpi;
    double shownX;
    double shownY;
  };
  const Case cases[] = {
      {"identity", 0x10000, 0x10000, 1, 96, 1, 1},
      {"scaled by two", 0x20000, 0x20000, 1, 192, 2, 2},
      {"the smaller factor counts", 0x20000, 0x18000, 4, 144, 2, 1.5},
      {"turned left: factors across", 0x20000, 0x18000, 2, 144, 1.5, 2},
      {"turned right", 0x10000, 0x30000, 8, 96, 3, 1},
      {"zero factor", 0, 0x20000, 1, 96, 0, 2},
      {"mirrored", -0x10000, 0x10000, 1, 96, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ksx11client::CrtcTransform transform;
    transform.present = true;
    transform.matrix[0][0] = c.x;
    transform.matrix[1][1] = c.y;
    transform.matrix[2][2] = 0x10000;
    const TransformDpi result = RandRTransformDpi(transform, c.rotation);
    EXPECT_DOUBLE_EQ(result.dpi, c.dpi);
    EXPECT_DOUBLE_EQ(result.scaleX, c.shownX);
    EXPECT_DOUBLE_EQ(result.scaleY, c.shownY);
  }
}

TEST(RandRModeTest, VersionNormalisation) {
  struct Case {
    int major;
    int minor;
    unsigned expected;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 9, 0},
      {1, 0, XRandR::kVersion10},
      {1, 1, XRandR::kVersion11},
      {1, 2, XRandR::kVersion12},
      {1, 3, XRandR::kVersion13},
      {1, 4, XRandR::kVersion14},
      {1, 6, XRandR::kVersion14},
      {2, 0, XRandR::kVersion14},
      {-1, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XRandR::NormaliseVersion(c.major, c.minor), c.expected) << c.major << "." << c.minor;
  }
}

}  // namespace
}  // namespace ksshared
