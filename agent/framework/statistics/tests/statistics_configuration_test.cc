#include "agent/framework/statistics_configuration.h"

#include <gtest/gtest.h>

#include <vector>

namespace ksclientstatistics {
namespace configurationTest {

const ksprotobufstatistics::StatisticsEventIdentifier kStart{"STRT", "IOT", "STAT"};
const ksprotobufstatistics::StatisticsEventIdentifier kManage{"MNG", "IOT", "STAT"};

TEST(StatisticsConfigurationAdapterTest, SubscribersHearOfEachChangeOfTheirEventOnly) {
  StatisticsConfigurationAdapter configuration;
  std::vector<bool> start;
  std::vector<bool> manage;
  auto a = configuration.SubscribeEventEnabled(kStart, [&](bool e) { start.push_back(e); }, true);
  auto b = configuration.SubscribeEventEnabled(kManage, [&](bool e) { manage.push_back(e); }, true);
  EXPECT_TRUE(start.empty());

  configuration.SetEventEnabled(kStart, true);
  configuration.SetEventEnabled(kStart, true);  // no change, no call
  configuration.SetOptOut(true);
  configuration.SetOptOut(false);
  configuration.SetEventEnabled(kManage, true);
  EXPECT_EQ(start, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(manage, (std::vector<bool>{true}));
}

TEST(StatisticsConfigurationAdapterTest, AnImmediateSubscriptionHearsOfAnEnabledEventAlone) {
  StatisticsConfigurationAdapter configuration;
  configuration.SetEventEnabled(kStart, true);
  int earlier = 0;
  auto a = configuration.SubscribeEventEnabled(kStart, [&](bool) { ++earlier; }, false);
  std::vector<bool> later;
  auto b = configuration.SubscribeEventEnabled(kStart, [&](bool e) { later.push_back(e); }, true);
  EXPECT_EQ(earlier, 0);
  EXPECT_EQ(later, std::vector<bool>{true});

  configuration.SetOptOut(true);
  std::vector<bool> whileOptedOut;
  auto c = configuration.SubscribeEventEnabled(kStart, [&](bool e) { whileOptedOut.push_back(e); }, true);
  EXPECT_TRUE(whileOptedOut.empty());
  EXPECT_FALSE(configuration.IsEventEnabled(kStart));
}

}  // namespace configurationTest
}  // namespace ksclientstatistics
