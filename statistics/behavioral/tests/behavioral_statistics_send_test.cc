#include "statistics/behavioral/behavioral_statistics_helper.h"

#include "statistics/behavioral/tests/recording_sender.h"
#include "statistics/behavioral/tests/stand_in_message.h"
#include "statistics/core/statistics.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ksclientprotobufstatistics {
namespace {

using ksprotobufstatistics::Statistics;
using ksprotobufstatistics::StatisticsEventIdentifier;
using ksprotobufstatistics::StatisticsTime;
using testing::RecordingSender;
using testing::StandInMessage;

// The sender is process-wide: no test may leave one behind.
class BehavioralStatisticsSendTest : public ::testing::Test {
 protected:
  void TearDown() override { Statistics::SetSender(nullptr); }
};

TEST_F(BehavioralStatisticsSendTest, SendFunctionHandsEverythingUnchangedToTheInstalledSender) {
  struct SendCase {
    const char* eventCode;
    std::optional<StatisticsTime> time;
  };
  const std::vector<SendCase> cases{{"BA", 1234567890123}, {"TKG", std::nullopt}, {"BA", -1}};
  RecordingSender sender;
  // A copy of the send function must behave as the original.
  const BehavioralStatisticsSend send = BehavioralStatisticsSendFunction{};
  const BehavioralStatisticsSend copy = send;

  for (const SendCase& c : cases) {
    copy(StatisticsEventIdentifier{c.eventCode}, StandInMessage(), c.time);
  }

  const auto sent = sender.Sent();
  ASSERT_EQ(cases.size(), sent.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].eventCode, sent[i].identifier.eventCode);
    EXPECT_EQ(&StandInMessage(), sent[i].message) << "the message must be passed on, not copied";
    EXPECT_EQ(cases[i].time, sent[i].time);
  }
}

TEST_F(BehavioralStatisticsSendTest, NothingIsSentWithoutASenderOrAfterItWasCleared) {
  // No sender at all: the call must simply return.
  EXPECT_NO_THROW(BehavioralStatisticsSendFunction{}(StatisticsEventIdentifier{"BA"}, StandInMessage(), 1));

  RecordingSender sender;
  Statistics::SetSender(nullptr);
  BehavioralStatisticsSendFunction{}(StatisticsEventIdentifier{"BA"}, StandInMessage(), 1);
  EXPECT_TRUE(sender.Sent().empty());
}

TEST_F(BehavioralStatisticsSendTest, ASenderMayReplaceItselfWhileSending) {
  int calls = 0;
  Statistics::SetSender([&](const StatisticsEventIdentifier&, const google::protobuf::Message&,
                            std::optional<StatisticsTime>) {
    ++calls;
    Statistics::SetSender(nullptr);  // would deadlock if called under the sender's lock
  });

  Statistics::SendEvent(StatisticsEventIdentifier{"BA"}, StandInMessage());
  Statistics::SendEvent(StatisticsEventIdentifier{"BA"}, StandInMessage());

  EXPECT_EQ(1, calls);
}

}  // namespace
}  // namespace ksclientprotobufstatistics
