#include "base/testing/tuple_bytes.h"
#include "wire/sessionprotocol/client_bandwidth_result.h"
#include "wire/sessionprotocol/sparse_array.h"

#include "base/testing/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kssessionprotocol {
namespace {

using ksstd::testing::FromHex;
using Bytes = std::vector<unsigned char>;

using ksstd::testing::ToBytes;

using ksstd::testing::HexTuple;

TEST(SparseArrayTest, PacksTwoBitsPerPermissionBothWays) {
  const struct {
    PermissionSparseArray values;
    const char* hex;
  } cases[] = {
      {{}, ""},
      {{{0, 1}, {5, 3}}, "4030"},
      {{{0, 3}, {1, 3}, {2, 3}, {3, 3}}, "FF"},
      {{{3, 2}}, "02"},
      {{{9, 1}}, "000010"},
      {{{1, 2}, {2, 1}, {7, 1}}, "2401"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToBytes(SerializeSparseArray(c.values)), FromHex(c.hex)) << c.hex;
    EXPECT_EQ(DeserializeSparseArray(HexTuple(c.hex)), c.values) << c.hex;
  }
}

TEST(SparseArrayTest, ZeroBitsAreAbsentPermissions) {
  const PermissionSparseArray values = DeserializeSparseArray(HexTuple("0000 C0"));
  EXPECT_EQ(values.Size(), 1u);
  EXPECT_EQ(values.Get(8), 3u);
  EXPECT_FALSE(values.Contains(0));
  EXPECT_EQ(values.Get(0), std::nullopt);
}

TEST(SparseArrayTest, OutOfRangeEntriesDoNotDisturbNeighbours) {
  // A value wider than two bits keeps its low bits only; a negative
  // permission has no place in the packing.
  const PermissionSparseArray values = {{-4, 1}, {0, 1}, {1, 6}, {2, 1}};
  EXPECT_EQ(ToBytes(SerializeSparseArray(values)), FromHex("64"));
}

TEST(SparseArrayTest, OperationsKeepAscendingOrder) {
  PermissionSparseArray values;
  EXPECT_TRUE(values.IsEmpty());
  values.Set(7, 1);
  values.Set(2, 2);
  values.Set(7, 3);
  std::vector<ParticipantPermission> order;
  for (const auto& [permission, value] : values) {
    order.push_back(permission);
  }
  EXPECT_EQ(order, (std::vector<ParticipantPermission>{2, 7}));
  EXPECT_EQ(values.Get(7), 3u);
  EXPECT_TRUE(values.Remove(2));
  EXPECT_FALSE(values.Remove(2));
  EXPECT_EQ(values.Size(), 1u);
}

TEST(ClientBandwidthResultTest, WritesShortAndFullDeviceId) {
  const struct {
    ClientBandwidthResult result;
    const char* hex;
  } cases[] = {
      {{5000000000, 1, 2, 3}, "00000000 01000000 02000000 03000000 00F2052A01000000"},
      {{7, 4, 0xFFFFFFFF, 0}, "07000000 04000000 FFFFFFFF 00000000 0700000000000000"},
      {{4294967295, 0, 0, 0}, "FFFFFFFF 00000000 00000000 00000000 FFFFFFFF00000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToBytes(SerializeClientBandwidthResult(c.result)), FromHex(c.hex)) << c.hex;
    EXPECT_EQ(DeserializeClientBandwidthResult(HexTuple(c.hex)), c.result) << c.hex;
  }
}

TEST(ClientBandwidthResultTest, ReadsShortAndOddLengths) {
  const std::string fields = "05000000 01000000 02000000 03000000";
  const struct {
    std::string hex;
    ClientBandwidthResult expected;
  } cases[] = {
      {"", {}},
      {"05000000 01000000 02000000 030000", {}},
      {fields, {5, 1, 2, 3}},
      {fields + "00F2052A010000", {5, 1, 2, 3}},  // 23 bytes: full ID not there
      {fields + "00F2052A01000000", {5000000000, 1, 2, 3}},
      {fields + "00F2052A01000000 FFFF", {5000000000, 1, 2, 3}},
      {fields + "FFFFFFFFFFFFFFFF", {0, 1, 2, 3}},  // negative full ID
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeserializeClientBandwidthResult(HexTuple(c.hex)), c.expected) << c.hex;
  }
}

}  // namespace
}  // namespace kssessionprotocol
