#include "wire/access_control_params.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace ksbcommand {
namespace {

TEST(AccessControlParamsTest, LooksUpItems) {
  const struct {
    int32_t item;
    std::optional<uint8_t> param;
  } cases[] = {
      {0, 1}, {6, 7}, {7, std::nullopt}, {8, 8}, {10, std::nullopt}, {11, 11},
      {12, 10}, {13, 12}, {19, 18}, {-1, std::nullopt}, {20, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindAccessControlParam(c.item), c.param) << c.item;
  }
}

TEST(AccessControlParamsTest, MapAgreesWithLookupAndUsesEachParameterOnce) {
  const std::map<int32_t, uint8_t>& map = AccessControlParamMap();
  EXPECT_EQ(map.size(), 18u);
  std::set<uint8_t> params;
  for (const auto& [item, param] : map) {
    EXPECT_TRUE(params.insert(param).second) << "parameter " << int{param} << " used twice";
  }
  for (int32_t item = -1; item <= 20; ++item) {
    const auto it = map.find(item);
    EXPECT_EQ(FindAccessControlParam(item),
              it == map.end() ? std::nullopt : std::optional<uint8_t>(it->second))
        << item;
  }
}

}  // namespace
}  // namespace ksbcommand
