#include "system/services/appl_sel_blacklist.h"

#include <gtest/gtest.h>

namespace ksshared {
namespace {

TEST(ApplSelBlacklistTest, ReservedHandlesAndDuplicatesAreRefused) {
  ApplSelBlacklist list;
  EXPECT_FALSE(list.Add(0));
  EXPECT_FALSE(list.Add(-1));
  EXPECT_TRUE(list.IsEmpty());

  EXPECT_TRUE(list.Add(0x4200001));
  EXPECT_FALSE(list.Add(0x4200001));
  EXPECT_TRUE(list.Add(-2));
  EXPECT_TRUE(list.Contains(0x4200001));
  EXPECT_TRUE(list.Contains(-2));
  EXPECT_FALSE(list.Contains(0));
}

TEST(ApplSelBlacklistTest, RemovingEveryHandleEmptiesTheList) {
  ApplSelBlacklist list;
  list.Add(7);
  list.Add(8);
  EXPECT_FALSE(list.Remove(9, true));
  EXPECT_TRUE(list.Remove(7, false));
  EXPECT_FALSE(list.Remove(7, false));
  EXPECT_TRUE(list.Remove(8, true));
  EXPECT_FALSE(list.Contains(8));
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_TRUE(list.HasNoGroups());
}

TEST(ApplSelBlacklistTest, GroupsCannotBeFilled) {
  ApplSelBlacklist list;
  list.Add(7);
  EXPECT_FALSE(list.AddToGroup(7));
  EXPECT_TRUE(list.HasNoGroups());
  EXPECT_FALSE(list.RemoveFromAllGroups(7));
  EXPECT_FALSE(list.RemoveFromAllGroups(0));
  EXPECT_TRUE(list.Contains(7));
}

TEST(ApplSelBlacklistTest, KeepsTheOwnersFlag) {
  ApplSelBlacklist list;
  EXPECT_FALSE(list.GetFlag());
  list.SetFlag(true);
  EXPECT_TRUE(list.GetFlag());
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
}  // namespace ksshared
