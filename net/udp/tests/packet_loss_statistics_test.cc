#include "net/udp/packet_loss_statistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ksasiolib {
namespace {

class PacketLossStatisticsTest : public ::testing::Test {
 protected:
  // (packet ID, arrival time in microseconds)
  void Feed(const std::vector<std::pair<uint32_t, uint64_t>>& packets) {
    for (const auto& [id, time] : packets) {
      statistics_->AddPacket(PacketId(id), time);
    }
  }

  std::unique_ptr<PacketLossStatistics> statistics_ = PacketLossStatistics::CreateDefault();
};

TEST_F(PacketLossStatisticsTest, RunsAndGapsOfALossyStream) {
  Feed({{1, 0}, {2, 100}, {3, 200}, {6, 500}, {7, 650}});
  EXPECT_EQ(statistics_->GetPacketCount(), 5u);
  EXPECT_EQ(statistics_->GetLostCount(), 2u);
  EXPECT_EQ(statistics_->GapLengthPercentile(1.0), 2u);
  // The run of 2 (6, 7) is still open: only the run of 3 counts so far.
  EXPECT_DOUBLE_EQ(statistics_->GetLossRatio(), 2.0 / 5.0);

  statistics_->EndSequence();
  EXPECT_DOUBLE_EQ(statistics_->GetLossRatio(), 2.0 / 7.0);
  EXPECT_EQ(statistics_->GetShortRunCount(3), 1u);
  EXPECT_EQ(statistics_->GetShortRunCount(4), 2u);
  EXPECT_EQ(statistics_->InSequenceWeightedPercentile(0.5), 3u);  // target round(2.5) = 3
  EXPECT_NEAR(statistics_->InSequenceStandardDeviation(), 0.70711, 1e-5);
  // Intervals 100, 100 and 450: the one after the gap is measured from 3.
  EXPECT_EQ(statistics_->InterArrivalPercentile(0.5), 150u);
  EXPECT_EQ(statistics_->InterArrivalPercentile(1.0), 450u);

  std::vector<std::wstring> lines;
  statistics_->Log([&lines](const std::wstring& line) { lines.push_back(line); });
  EXPECT_EQ(lines, (std::vector<std::wstring>{
                       L"In-sequence histogram : [2]: 40.0% [3]: 100.0%",
                       L"Inter-arrival-time histogram : [150]: 66.7% [450]: 100.0%",
                       L"Gap-length histogram : [2]: 1",
                   }));
}

TEST_F(PacketLossStatisticsTest, PacketsAtOrBeforeTheLastOneOnlyCount) {
  Feed({{5, 0}, {5, 10}, {4, 20}, {1, 30}});
  EXPECT_EQ(statistics_->GetPacketCount(), 4u);
  EXPECT_EQ(statistics_->GetLostCount(), 0u);
  EXPECT_EQ(statistics_->InterArrivalPercentile(1.0), 0u);
  statistics_->EndSequence();
  EXPECT_EQ(statistics_->InSequenceWeightedPercentile(1.0), 1u);  // one run of length 1
}

TEST_F(PacketLossStatisticsTest, RunsAndGapsContinueAcrossTheWrap) {
  Feed({{0xFFFFFFFE, 0}, {0xFFFFFFFF, 100}, {0, 200}, {1, 300}, {4, 400}, {0xFFFFFFFF, 500}});
  statistics_->EndSequence();
  EXPECT_EQ(statistics_->GetLostCount(), 2u);
  EXPECT_EQ(statistics_->GapLengthPercentile(1.0), 2u);
  EXPECT_EQ(statistics_->InSequenceWeightedPercentile(1.0), 4u);
  EXPECT_EQ(statistics_->GetShortRunCount(4), 1u);  // the run of 1 (4); 0xFFFFFFFF was ignored

  statistics_->Reset();
  Feed({{0xFFFFFFF0, 0}, {0xFFFFFFF1, 100}, {2, 150}});
  EXPECT_EQ(statistics_->GetLostCount(), 16u);  // 0xFFFFFFF2 .. 1
}

TEST_F(PacketLossStatisticsTest, LostInLongGapsCountsOnlyGapsLongerThanTheLimit) {
  // Gaps of 1, 1, 3 and 5 packets.
  Feed({{1, 0}, {3, 0}, {5, 0}, {9, 0}, {15, 0}});
  EXPECT_EQ(statistics_->GetLostCount(), 10u);
  const struct {
    uint32_t maxGap;
    uint64_t lost;
  } cases[] = {{0, 10}, {1, 8}, {2, 8}, {3, 5}, {4, 5}, {5, 0}, {0xFFFFFFFF, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(statistics_->GetLostInLongGaps(c.maxGap), c.lost) << c.maxGap;
  }
}

TEST_F(PacketLossStatisticsTest, EmptyAndResetStatisticsGiveZeros) {
  EXPECT_EQ(statistics_->GetLossRatio(), 0.0);
  EXPECT_EQ(statistics_->GapLengthPercentile(0.5), 0u);
  EXPECT_EQ(statistics_->InSequenceStandardDeviation(), 0.0);

  Feed({{1, 0}, {2, 100}, {5, 200}});
  statistics_->EndSequence();
  statistics_->Reset();
  EXPECT_EQ(statistics_->GetPacketCount(), 0u);
  EXPECT_EQ(statistics_->GetLostCount(), 0u);
  EXPECT_EQ(statistics_->InterArrivalPercentile(1.0), 0u);

  // Nothing received since: closing the sequence records no run of length 0.
  statistics_->EndSequence();
  EXPECT_EQ(statistics_->GetShortRunCount(100), 0u);
  std::vector<std::wstring> lines;
  statistics_->Log([&lines](const std::wstring& line) { lines.push_back(line); });
  EXPECT_EQ(lines, (std::vector<std::wstring>{L"In-sequence histogram : ", L"Inter-arrival-time histogram : ",
                                              L"Gap-length histogram : "}));
}

TEST_F(PacketLossStatisticsTest, ClockSteppingBackGivesAZeroInterval) {
  Feed({{1, 1000}, {2, 400}});
  EXPECT_EQ(statistics_->InterArrivalPercentile(1.0), 50u);  // bucket 0
}

}  // namespace
}  // namespace ksasiolib
