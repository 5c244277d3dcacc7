#include "settings/clientbase/application_type.h"

#include "settings/clientbase/supported_feature_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ksclientbase {
namespace {

class ApplicationTypeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetApplicationTypeForTesting(); }
  void TearDown() override { ResetApplicationTypeForTesting(); }
};

TEST_F(ApplicationTypeTest, StartsUnset) {
  EXPECT_FALSE(IsApplicationTypeSet());
  EXPECT_EQ(GetApplicationType(), 0);
  EXPECT_EQ(GetApplicationTypeShortName(), L"Unknown");
}

TEST_F(ApplicationTypeTest, ZeroNeverReplacesAStoredCode) {
  const struct {
    std::vector<std::int32_t> sets;
    std::int32_t result;
    bool isSet;
  } cases[] = {
      {{29, 0}, 29, true},
      {{29, 5}, 5, true},
      {{0}, 0, true},
      {{0, 29}, 29, true},
  };
  for (const auto& c : cases) {
    ResetApplicationTypeForTesting();
    for (std::int32_t code : c.sets) {
      SetApplicationType(code);
    }
    EXPECT_EQ(GetApplicationType(), c.result);
    EXPECT_EQ(IsApplicationTypeSet(), c.isSet);
  }
}

TEST_F(ApplicationTypeTest, ShortNames) {
  const std::map<std::int32_t, std::wstring> names = {{0, L"Unknown"}, {29, L"Vornick"}, {5, L""}, {61, L""}};
  for (const auto& [code, name] : names) {
    SetApplicationType(code);
    EXPECT_EQ(GetApplicationTypeShortName(), name) << code;
  }
}

// Every predicate, with the exact set of codes it is true for. Codes from -1
// to 70 are tried, so that a mask lookup that wraps (61 -> bit 29) shows.
TEST_F(ApplicationTypeTest, PredicatesHoldExactlyForTheirCodes) {
  const std::set<std::int32_t> exceptBAndD = {2, 3, 25, 28, 34, 35};
  const struct {
    const char* name;
    bool (*predicate)();
    std::set<std::int32_t> codes;  // true for these
    bool inverted;                 // true for every code except these
  } cases[] = {
      {"In_1_5_6_24", IsApplicationTypeIn_1_5_6_24, {1, 5, 6, 24}, false},
      {"In_4_12_27", IsApplicationTypeIn_4_12_27, {4, 12, 27}, false},
      {"In_3_12_24", IsApplicationTypeIn_3_12_24, {3, 12, 24}, false},
      {"In_1_4_12_24_26_28_29", IsApplicationTypeIn_1_4_12_24_26_28_29, {1, 4, 12, 24, 26, 28, 29}, false},
      {"In_2_3_5_6", IsApplicationTypeIn_2_3_5_6, {2, 3, 5, 6}, false},
      {"In_21_23_25_27", IsApplicationTypeIn_21_23_25_27, {21, 23, 25, 27}, false},
      {"In_2_3", IsApplicationTypeIn_2_3, {2, 3}, false},
      {"In_21_27", IsApplicationTypeIn_21_27, {21, 27}, false},
      {"5", IsApplicationType5, {5}, false},
      {"21", IsApplicationType21, {21}, false},
      {"23", IsApplicationType23, {23}, false},
      {"25", IsApplicationType25, {25}, false},
      {"26", IsApplicationType26, {26}, false},
      {"27", IsApplicationType27, {27}, false},
      {"28", IsApplicationType28, {28}, false},
      {"29", IsApplicationType29, {29}, false},
      {"33", IsApplicationType33, {33}, false},
      {"34", IsApplicationType34, {34}, false},
      {"35", IsApplicationType35, {35}, false},
      {"39", IsApplicationType39, {39}, false},
      {"NotGroupB", IsApplicationTypeNotGroupB, {2, 3, 28}, true},
      {"GroupD", IsApplicationTypeGroupD, exceptBAndD, true},
      {"GroupE", IsApplicationTypeGroupE, {1, 5, 6, 23, 24, 29, 39}, false},
      {"GroupDOrE", IsApplicationTypeGroupDOrE, exceptBAndD, true},
      {"GroupC", IsApplicationTypeGroupC, {21, 25, 27, 29, 34, 35}, false},
      {"GroupF", IsApplicationTypeGroupF, {1, 4, 5, 6, 12, 24, 27, 29}, false},
      {"GroupG", IsApplicationTypeGroupG, {1, 4, 5, 6, 12, 24, 27, 29, 39}, false},
      {"AnyOfGroupA", IsApplicationTypeAnyOfGroupA, {1, 4, 5, 6, 12, 23, 24, 27, 29, 39}, false},
      {"GroupH", IsApplicationTypeGroupH, {1, 2, 3, 4, 5, 6, 12, 24, 27, 39}, false},
      {"Not27", IsApplicationTypeNot27, {27}, true},
  };
  for (std::int32_t code = -1; code <= 70; ++code) {
    SetApplicationType(code);
    for (const auto& c : cases) {
      const bool listed = c.codes.count(code) != 0;
      EXPECT_EQ(c.predicate(), listed != c.inverted) << c.name << " for code " << code;
    }
  }
}

TEST_F(ApplicationTypeTest, Categories) {
  const std::map<std::int32_t, int> categories = {{2, 1}, {3, 1}, {5, 2}, {26, 3}, {25, 4}, {29, 0}, {0, 0}, {6, 0}};
  for (const auto& [code, category] : categories) {
    SetApplicationType(code);
    EXPECT_EQ(ApplicationTypeCategory(), category) << code;
  }
  EXPECT_EQ(GetApplicationTypesGroupI(), (std::vector<std::int32_t>{1, 4, 12, 24}));
}

TEST(OwnBuddyFeatureMaskTest, SettingsAdjustTheFirstMask) {
  constexpr std::uint32_t kManageable = 0x2000000;
  const struct {
    const char* name;
    std::uint32_t first;
    std::map<std::wstring, bool> settings;
    std::uint32_t expected;
    std::vector<std::wstring> asked;
  } cases[] = {
      // The agent's first mask, which has bit 25.
      {"unchanged", 0x46A60A94, {{L"ChatToThisMachine", true}}, 0x46A60A94,
       {L"HideOnlineStateOfKS", L"ChatToThisMachine", L"IsManagedDevice", L"IsManagedDeviceV2"}},
      {"hidden online state", 0x40, {{L"HideOnlineStateOfKS", true}, {L"ChatToThisMachine", true}}, 0x100040,
       {L"HideOnlineStateOfKS", L"ChatToThisMachine"}},
      {"no chat", 0x41, {}, 0x1, {L"HideOnlineStateOfKS", L"ChatToThisMachine"}},
      {"managed", kManageable, {{L"ChatToThisMachine", true}, {L"IsManagedDevice", true}}, kManageable | 0x8000000,
       {L"HideOnlineStateOfKS", L"ChatToThisMachine", L"IsManagedDevice"}},
      {"managed by the second key", kManageable, {{L"IsManagedDeviceV2", true}}, kManageable | 0x8000000,
       {L"HideOnlineStateOfKS", L"ChatToThisMachine", L"IsManagedDevice", L"IsManagedDeviceV2"}},
      {"not managed", kManageable, {}, kManageable,
       {L"HideOnlineStateOfKS", L"ChatToThisMachine", L"IsManagedDevice", L"IsManagedDeviceV2"}},
      // Management only counts for a device that announces the capability.
      {"managed without capability", 0x1, {{L"ChatToThisMachine", true}, {L"IsManagedDevice", true}}, 0x1,
       {L"HideOnlineStateOfKS", L"ChatToThisMachine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::wstring> asked;
    const std::uint32_t mask = AdjustOwnBuddyFeatureMask(c.first, [&](const std::wstring& key) {
      asked.push_back(key);
      const auto it = c.settings.find(key);
      return it != c.settings.end() && it->second;
    });
    EXPECT_EQ(mask, c.expected);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(BuddyFeatureMaskForTest, WithholdsBitsFromTheSecondMask) {
  // The agent's second mask 0x28443878 has bits 25 and 16 of the withheld five.
  ResetApplicationTypeForTesting();
  SetApplicationType(kApplicationTypeAgent);
  ASSERT_EQ(GetSupportedFeatureSet().GetSecondMask(), 0x28443878u);
  EXPECT_EQ(GetBuddyFeatureMaskFor(false), 0x28443878u & ~0x6014002u);
  EXPECT_EQ(GetBuddyFeatureMaskFor(true), GetBuddyFeatureMaskFor(false));
  ResetApplicationTypeForTesting();
}

}  // namespace
}  // namespace ksclientbase
