#include "net/udp/network_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace ksasiolib {
namespace {

class NetworkStatisticsTest : public ::testing::Test {
 protected:
  // One full acknowledgement answered after sample microseconds.
  void RoundTrip(int64_t sample) {
    statistics_.RecordAckSent(PacketId(next_));
    now_ += sample;
    statistics_.OnAck2(PacketId(next_));
    ++next_;
    now_ += 1000;
  }

  const AckInfo& Info() const { return *statistics_.GetAckInfo(); }

  int64_t now_ = 1700000000000000;
  uint32_t next_ = 0;
  NetworkStatistics statistics_{[this] { return now_; }};
};

TEST_F(NetworkStatisticsTest, NothingIsMeasuredBeforeTheFirstSamples) {
  EXPECT_EQ(statistics_.GetRtt(), 0u);
  EXPECT_EQ(statistics_.GetRttDeviation(), 0u);
  EXPECT_EQ(statistics_.GetPairBandwidth(), 0u);
  EXPECT_EQ(statistics_.UpdateArrivalRate(), 0);
  statistics_.OnArrival(1000);  // one arrival has no gap
  EXPECT_EQ(statistics_.UpdateArrivalRate(), 0);
  EXPECT_FALSE(Info().outlier);
}

TEST_F(NetworkStatisticsTest, FirstRoundTripSampleIsAcceptedWhateverItsSize) {
  RoundTrip(3000000);
  EXPECT_EQ(statistics_.GetRtt(), 3000000u);
  EXPECT_EQ(Info().rtt, 3000000);
  EXPECT_FALSE(Info().outlier);
  EXPECT_EQ(statistics_.GetRttDeviation(), 0u);
}

TEST_F(NetworkStatisticsTest, SamplesAboveTheMarginAreRejectedAsOutliers) {
  const struct {
    int64_t rtt;
    int64_t sample;
    bool outlier;
  } cases[] = {
      {20000, 24000, false},  {20000, 24001, true},      // margin bounded below to 4000
      {160000, 170000, false}, {160000, 170001, true},   // margin rtt / 16
      {2000000, 2064000, false}, {2000000, 2064001, true},  // margin bounded above to 64000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rtt << " " << c.sample);
    NetworkStatistics statistics([this] { return now_; });
    statistics.RecordAckSent(PacketId(1));
    now_ += c.rtt;
    statistics.OnAck2(PacketId(1));
    statistics.RecordAckSent(PacketId(2));
    now_ += c.sample;
    statistics.OnAck2(PacketId(2));
    const AckInfo& info = *statistics.GetAckInfo();
    EXPECT_EQ(info.outlier, c.outlier);
    if (c.outlier) {
      EXPECT_EQ(info.rtt, c.rtt);
      EXPECT_EQ(info.rttDeviation, 0);
    } else {
      EXPECT_EQ(info.rtt, (c.rtt + c.sample) / 2);
      EXPECT_EQ(info.rttDeviation, (c.sample - c.rtt) / 2);
    }
  }
}

TEST_F(NetworkStatisticsTest, RoundTripTimeIsTheMeanOfTheSixtyFourSmallestSamples) {
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending);
    NetworkStatistics statistics([this] { return now_; });
    for (int i = 0; i < 100; ++i) {
      const int64_t sample = 10000 + 10 * (ascending ? i : 99 - i);
      statistics.RecordAckSent(PacketId(i));
      now_ += sample;
      statistics.OnAck2(PacketId(i));
    }
    EXPECT_EQ(statistics.GetRtt(), 10315u);  // 10000 .. 10630
    // Population deviation of 10000 .. 10990 in steps of 10.
    EXPECT_NEAR(statistics.GetRttDeviation(), 288, 1);
  }
}

TEST_F(NetworkStatisticsTest, Ack2WithoutAMatchingSendTimeChangesNothing) {
  RoundTrip(20000);
  statistics_.RecordAckSent(PacketId(100));
  for (uint32_t n = 101; n < 101 + NetworkStatistics::kRingSize; ++n) {
    statistics_.RecordAckSent(PacketId(n));
  }
  now_ += 21000;
  statistics_.OnAck2(PacketId(100));  // overwritten by 64 newer ones
  statistics_.OnAck2(PacketId(5000));  // never sent
  EXPECT_EQ(statistics_.GetRtt(), 20000u);
  EXPECT_EQ(statistics_.GetRttDeviation(), 0u);

  statistics_.OnAck2(PacketId(101));  // the oldest one still held
  EXPECT_EQ(statistics_.GetRtt(), 20500u);
}

TEST_F(NetworkStatisticsTest, ZeroOrNegativeRoundTripsAreNoSamples) {
  RoundTrip(0);
  EXPECT_EQ(statistics_.GetRtt(), 0u);
  statistics_.RecordAckSent(PacketId(7));
  now_ -= 5000;  // the time of day was set back
  statistics_.OnAck2(PacketId(7));
  EXPECT_EQ(statistics_.GetRtt(), 0u);
  RoundTrip(15000);
  EXPECT_EQ(statistics_.GetRtt(), 15000u);
}

TEST_F(NetworkStatisticsTest, ArrivalRateFollowsTheLastSixtyFourGaps) {
  uint64_t time = 5000000;
  for (int i = 0; i < 65; ++i) {
    statistics_.OnArrival(time += 1000);
  }
  EXPECT_EQ(statistics_.UpdateArrivalRate(), 1000);
  for (size_t i = 0; i < NetworkStatistics::kRingSize; ++i) {
    statistics_.OnArrival(time += 500);
  }
  EXPECT_EQ(statistics_.UpdateArrivalRate(), 2000);
  EXPECT_EQ(Info().arrivalRate, 2000);

  // Simultaneous arrivals are counted once the median is not 0.
  statistics_.OnArrival(time);
  EXPECT_EQ(statistics_.GetArrivalGapMedian().GetCount(), 64u + 64u + 1u);
  // A clock stepping back yields no gap.
  statistics_.OnArrival(time - 100000);
  EXPECT_EQ(statistics_.GetArrivalGapMedian().GetCount(), 64u + 64u + 1u);
}

TEST_F(NetworkStatisticsTest, SimultaneousArrivalsFromTheStartGiveNoRate) {
  for (int i = 0; i < 10; ++i) {
    statistics_.OnArrival(4000000);
  }
  EXPECT_EQ(statistics_.GetArrivalGapMedian().GetCount(), 0u);
  EXPECT_EQ(statistics_.UpdateArrivalRate(), 0);
}

TEST_F(NetworkStatisticsTest, PairBandwidthFromTheMeanPairGap) {
  statistics_.OnPairFirst(7000000);
  EXPECT_EQ(Info().pairStart, 7000000u);
  statistics_.OnPairSecond(7001000);
  EXPECT_EQ(statistics_.GetPairBandwidth(), 1376u * 1000u);
  // A second packet whose first was lost does not pair with an old first.
  statistics_.OnPairSecond(7900000);
  EXPECT_EQ(statistics_.GetPairBandwidth(), 1376u * 1000u);

  statistics_.OnPairFirst(8000000);
  statistics_.OnPairSecond(8000250);  // mean gap (1000 + 250) / 2
  EXPECT_EQ(statistics_.GetPairBandwidth(), 1376u * 1600u);
}

TEST_F(NetworkStatisticsTest, PairWithoutAGapGivesNoBandwidth) {
  statistics_.OnPairSecond(100);  // no first yet
  statistics_.OnPairFirst(9000000);
  statistics_.OnPairSecond(9000000);
  EXPECT_EQ(statistics_.GetPairBandwidth(), 0u);
}

TEST_F(NetworkStatisticsTest, PeerValuesComeFromTheFullAcknowledgement) {
  RoundTrip(30000);
  statistics_.StorePeerValues(PeerStatistics{90000, 4000, 2500, 1376000});
  EXPECT_EQ(Info().peerArrivalRate, 2500);
  EXPECT_EQ(Info().peerPairBandwidth, 1376000);
  EXPECT_EQ(Info().rtt, 30000);  // the own measurement stays
}

TEST(MedianEstimatorTest, EstimatesTheMedianOfAStream) {
  MedianEstimator estimator;
  EXPECT_EQ(estimator.Median(), 0.0);
  EXPECT_EQ(estimator.Mean(), 0.0);
  // Before five samples: the middle of those seen.
  for (uint64_t value : {40u, 10u, 30u}) {
    EXPECT_TRUE(estimator.AddSample(value));
  }
  EXPECT_EQ(estimator.Median(), 30.0);

  MedianEstimator stream;
  // 1 .. 2000 in a scrambled order (multiplication by a unit modulo 2003).
  for (uint64_t i = 1; i <= 2000; ++i) {
    stream.AddSample((i * 1009) % 2003);
  }
  EXPECT_EQ(stream.GetCount(), 2000u);
  EXPECT_NEAR(stream.Median(), 1001.0, 40.0);
  EXPECT_NEAR(stream.Mean(), 1001.0, 1.0);
}

TEST(MedianEstimatorTest, RefusesZeroOnlyWhileTheMedianIsZero) {
  MedianEstimator estimator;
  EXPECT_FALSE(estimator.AddSample(0));
  EXPECT_TRUE(estimator.AddSample(5));
  EXPECT_TRUE(estimator.AddSample(0));
  EXPECT_EQ(estimator.GetCount(), 2u);
  EXPECT_FALSE(estimator.AddSample(0));  // median of {0, 5} is 0
}

}  // namespace
}  // namespace ksasiolib
