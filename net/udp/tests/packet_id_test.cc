#include "net/udp/packet_id.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ksasiolib {
namespace {

TEST(PacketIdTest, UnsetMarkSurvivesOnlyUntilTheValueIsUsed) {
  EXPECT_TRUE(PacketId().IsValid());
  EXPECT_TRUE(PacketId(0).IsValid());
  PacketId id = PacketId::Unset();
  EXPECT_TRUE(id.IsUnset());
  EXPECT_EQ(id.Value(), 0u);
  // Equality ignores the mark: an unset ID equals a plain 0, as on the wire.
  EXPECT_EQ(id, PacketId(0));
  EXPECT_EQ(id, 0u);

  EXPECT_TRUE((PacketId::Unset() + 0).IsValid());
  EXPECT_TRUE((PacketId::Unset() - 0).IsValid());
  EXPECT_TRUE((PacketId::Unset() - PacketId(0)).IsValid());
  PacketId incremented = PacketId::Unset();
  ++incremented;
  EXPECT_TRUE(incremented.IsValid());
  EXPECT_EQ(incremented, 1u);
  PacketId postIncremented = PacketId::Unset();
  EXPECT_TRUE(postIncremented++.IsUnset());
  EXPECT_EQ(postIncremented, 1u);
}

TEST(PacketIdTest, OrdersBySerialNumberArithmeticAcrossTheWrap) {
  const struct {
    uint32_t a;
    uint32_t b;
    bool less;     // a < b
    bool greater;  // a > b
  } cases[] = {
      {1, 2, true, false},
      {2, 1, false, true},
      {5, 5, false, false},
      {0xFFFFFFFF, 0, true, false},
      {0xFFFFFFF0, 0x10, true, false},
      {0x10, 0xFFFFFFF0, false, true},
      {0, 0x7FFFFFFE, true, false},
      // Half the number space apart: neither side is ahead.
      {0, 0x7FFFFFFF, false, false},
      {0, 0x80000000, false, false},
      {0, 0x80000001, false, false},
      {0, 0x80000002, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    const PacketId a(c.a);
    const PacketId b(c.b);
    EXPECT_EQ(a < b, c.less);
    EXPECT_EQ(a > b, c.greater);
    EXPECT_EQ(a < c.b, c.less);
    EXPECT_EQ(a > c.b, c.greater);
    EXPECT_EQ(a <= b, c.less || c.a == c.b);
    EXPECT_EQ(a >= b, c.greater || c.a == c.b);
  }
}

TEST(PacketIdTest, ArithmeticWrapsModulo32Bits) {
  EXPECT_EQ(PacketId(0xFFFFFFFF) + 1, 0u);
  EXPECT_EQ(PacketId(0) - 1, 0xFFFFFFFFu);
  EXPECT_EQ(PacketId(3) - PacketId(0xFFFFFFFE), 5u);
  PacketId id(0xFFFFFFFF);
  ++id;
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(PacketId(0xFFFFFFFF) < id);
}

}  // namespace
}  // namespace ksasiolib
