#include "statistics/behavioral/behavioral_statistics_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace ksclientprotobufstatistics {
namespace {

std::int64_t SteadyNowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

BehavioralStatisticsEvent MakeViewEvent() {
  return BehavioralStatisticsEvent(kBehavioralEventTypeView, true, "c", "a", "v", 1, false, "", 0, {1, 1},
                                   BehavioralStatisticsCampaign("", "", "", "", ""), {1, 1});
}

// A wall-clock stamp, or one in another unit, falls outside the bracket of
// monotonic readings; only a monotonic stamp survives the wall clock being set
// back between two events.
TEST(BehavioralStatisticsEventTest, StampsComeFromTheMonotonicClockInNanosecondsAndNeverDecrease) {
  const std::int64_t before = SteadyNowNanoseconds();
  const BehavioralStatisticsEvent first = MakeViewEvent();
  const BehavioralStatisticsEvent second = MakeViewEvent();
  const std::int64_t after = SteadyNowNanoseconds();

  EXPECT_LE(before, first.timeStamp);
  EXPECT_LE(first.timeStamp, second.timeStamp);
  EXPECT_LE(second.timeStamp, after);
}

TEST(BehavioralStatisticsEventTest, CampaignTextsLandInTheirFieldsInOrder) {
  const BehavioralStatisticsCampaign campaign("a", "b", "c", "d", "e");

  EXPECT_EQ("a", campaign.source);
  EXPECT_EQ("b", campaign.id);
  EXPECT_EQ("c", campaign.keyword);
  EXPECT_EQ("d", campaign.medium);
  EXPECT_EQ("e", campaign.content);
}

// Neighbouring arguments share a type (the Skyvane pair, duration and
// variant, session and device), so every field gets a value of its own.
TEST(BehavioralStatisticsEventTest, EachArgumentLandsInItsOwnField) {
  const BehavioralStatisticsEvent event(kBehavioralEventTypeTiming, true, "category", "action", "value", 11, true,
                                        "experiment", 12, {2, 4}, BehavioralStatisticsCampaign("a", "b", "c", "d", "e"),
                                        {13, -14});

  EXPECT_EQ(kBehavioralEventTypeTiming, event.eventType);
  EXPECT_TRUE(event.interaction);
  EXPECT_EQ("category", event.category);
  EXPECT_EQ("action", event.action);
  EXPECT_EQ("value", event.value);
  EXPECT_EQ(11u, event.duration);
  EXPECT_TRUE(event.tkgEvent);
  EXPECT_EQ("experiment", event.experimentId);
  EXPECT_EQ(12u, event.experimentVariant);
  EXPECT_EQ(2, event.skyvaneSessionType);
  EXPECT_EQ(4, event.skyvaneRole);
  EXPECT_EQ("a", event.campaign.source);
  EXPECT_EQ("e", event.campaign.content);
  EXPECT_EQ(13u, event.sessionId);
  EXPECT_EQ(-14, event.passiveDeviceId);
}

TEST(BehavioralStatisticsEventTest, ChangingTheCallersStringsAfterwardsLeavesTheEventAlone) {
  std::string category = "category";
  std::string action = "action";
  std::string value = "value";
  std::string experiment = "experiment";
  BehavioralStatisticsCampaign campaign("a", "b", "c", "d", "e");

  const BehavioralStatisticsEvent event(kBehavioralEventTypeEvent, false, category, action, value, 0, false,
                                        experiment, 1, {1, 1}, campaign, {1, 1});
  for (std::string* text : {&category, &action, &value, &experiment, &campaign.source, &campaign.content}) {
    text->assign(64, 'x');  // long enough to leave any small-string buffer
  }

  EXPECT_EQ("category", event.category);
  EXPECT_EQ("action", event.action);
  EXPECT_EQ("value", event.value);
  EXPECT_EQ("experiment", event.experimentId);
  EXPECT_EQ("a", event.campaign.source);
  EXPECT_EQ("e", event.campaign.content);
}

}  // namespace
}  // namespace ksclientprotobufstatistics
