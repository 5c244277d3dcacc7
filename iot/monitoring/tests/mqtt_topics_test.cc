#include "iot/monitoring/mqtt_topics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ksiotmonitoring {
namespace {

TEST(MqttTopicsTest, TheLiveDataTopicEndsWithTwoWildcardsAroundSensor) {
  const std::string& topic = GetMqttTopics().at(MqttTopic::LiveData);
  const std::string levels = "/+/sensor/+/livedata";
  ASSERT_GT(topic.size(), levels.size());
  const std::string prefix = topic.substr(0, topic.size() - levels.size());
  EXPECT_EQ(topic.substr(prefix.size()), levels);
  EXPECT_EQ(prefix.find('+'), std::string::npos);
  EXPECT_EQ(FillTopicWildcards(topic, {"modbus", "pump-1"}), prefix + "/modbus/sensor/pump-1/livedata");
}

struct FillCase {
  const char* name;
  std::string topic;
  std::vector<std::string> values;
  std::string expected;
};

class FillTopicWildcardsTest : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillTopicWildcardsTest, FillsLevelsInOrderOrRefuses) {
  EXPECT_EQ(FillTopicWildcards(GetParam().topic, GetParam().values), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillTopicWildcardsTest,
    ::testing::Values(FillCase{"InOrder", "a/+/b/+", {"x", "y"}, "a/x/b/y"},
                      FillCase{"FirstLevel", "+/b", {"x"}, "x/b"},
                      FillCase{"PlusInsideALevelIsNoWildcard", "a+/+", {"x"}, "a+/x"},
                      FillCase{"NoWildcards", "a/b", {}, "a/b"},
                      FillCase{"TooFewValues", "a/+/b/+", {"x"}, ""},
                      FillCase{"TooManyValues", "a/+", {"x", "y"}, ""},
                      FillCase{"EmptyValue", "a/+", {""}, ""},
                      FillCase{"ValueWithLevels", "a/+/b", {"x/../y"}, ""},
                      FillCase{"ValueWithPlus", "a/+", {"x+"}, ""},
                      FillCase{"ValueWithHash", "a/+", {"#"}, ""},
                      FillCase{"ValueWithNul", "a/+", {std::string("x\0y", 3)}, ""},
                      FillCase{"Utf8Kept", "a/+", {"pumpe-\xc3\xa4"}, "a/pumpe-\xc3\xa4"}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ksiotmonitoring
