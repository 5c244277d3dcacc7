#include "net/udp/histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace ksasiolib {
namespace {

Histogram Make(uint32_t width, std::initializer_list<uint64_t> values) {
  Histogram histogram(width);
  for (uint64_t value : values) {
    histogram.Add(value);
  }
  return histogram;
}

TEST(HistogramTest, SamplesStandForTheCentreOfTheirBucket) {
  const struct {
    uint32_t width;
    uint64_t value;
    uint64_t centre;
  } cases[] = {
      {100, 250, 250}, {100, 200, 250}, {100, 299, 250}, {100, 300, 350}, {100, 0, 50},
      {1, 7, 7},       {1, 0, 0},       {0, 7, 7},  // width 0 is taken as 1
      {3, 5, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width << " value " << c.value);
    const Histogram histogram = Make(c.width, {c.value});
    EXPECT_EQ(histogram.Percentile(1.0), c.centre);
    EXPECT_EQ(histogram.GetTotal(), c.value);  // the total keeps the exact values
    EXPECT_EQ(histogram.GetCount(), 1u);
  }
}

TEST(HistogramTest, EmptyHistogramAnswersZeroEverywhere) {
  Histogram histogram(100);
  EXPECT_EQ(histogram.Mean(), 0.0);
  EXPECT_EQ(histogram.Percentile(0.5), 0u);
  EXPECT_EQ(histogram.WeightedPercentile(0.5), 0u);
  EXPECT_EQ(histogram.CountBelow(1000, true), 0u);
  EXPECT_EQ(histogram.StandardDeviation(), 0.0);
  EXPECT_EQ(histogram.ToString(HistogramTextMode::kCount), L"");
  EXPECT_EQ(histogram.ToString(HistogramTextMode::kCumulativeCountShare), L"");
  EXPECT_EQ(histogram.ToString(HistogramTextMode::kCumulativeWeightShare), L"");

  histogram.Add(120);
  EXPECT_EQ(histogram.StandardDeviation(), 0.0);  // one sample has no spread
  histogram.Add(480);
  histogram.Clear();
  EXPECT_EQ(histogram.GetCount(), 0u);
  EXPECT_EQ(histogram.GetTotal(), 0u);
  EXPECT_EQ(histogram.Percentile(1.0), 0u);
  EXPECT_EQ(histogram.ToString(HistogramTextMode::kCount), L"");
}

TEST(HistogramTest, PercentilesWalkTheBucketsUpwards) {
  // Counts 2, 1, 1, 1 in buckets 1, 2, 3, 10: count 5, total 17.
  const Histogram histogram = Make(1, {1, 2, 1, 10, 3});
  EXPECT_DOUBLE_EQ(histogram.Mean(), 17.0 / 5.0);
  const struct {
    double fraction;
    uint64_t percentile;
    uint64_t weighted;
  } cases[] = {
      {0.0, 1, 1},    // a target of 0 is met by the first bucket
      {0.2, 1, 2},    // targets 1 and round(3.4) = 3
      {0.5, 2, 10},   // targets round(2.5) = 3 and round(8.5) = 9
      {0.3, 1, 3},    // targets round(1.5) = 2 and round(5.1) = 5
      {1.0, 10, 10},  // targets 5 and 17
      {1.5, 0, 0},    // beyond every bucket
      {-1.0, 1, 1},   // below the first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(histogram.Percentile(c.fraction), c.percentile);
    EXPECT_EQ(histogram.WeightedPercentile(c.fraction), c.weighted);
  }
}

TEST(HistogramTest, CountBelowComparesCentresWithTheLimit) {
  const Histogram narrow = Make(1, {1, 1, 2, 3, 10});
  const Histogram wide = Make(100, {10, 120, 199, 250});  // centres 50, 150, 150, 250
  const struct {
    const Histogram* histogram;
    uint64_t limit;
    uint64_t count;
    uint64_t weighted;
  } cases[] = {
      {&narrow, 0, 0, 0},   {&narrow, 1, 0, 0},    {&narrow, 2, 2, 2},      {&narrow, 3, 3, 4},
      {&narrow, 11, 5, 17}, {&wide, 50, 0, 0},     {&wide, 51, 1, 50},      {&wide, 151, 3, 350},
      {&wide, 1000, 4, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(c.histogram->CountBelow(c.limit, false), c.count);
    EXPECT_EQ(c.histogram->CountBelow(c.limit, true), c.weighted);
  }
}

TEST(HistogramTest, StandardDeviationUsesTheBucketCentres) {
  EXPECT_NEAR(Make(1, {2, 4, 4, 4, 5, 5, 7, 9}).StandardDeviation(), 2.13809, 1e-5);
  // Values 0 and 199 stand for 50 and 150; the mean comes from the values.
  EXPECT_NEAR(Make(100, {0, 199}).StandardDeviation(), 70.7142, 1e-4);
  EXPECT_EQ(Make(1, {6, 6, 6}).StandardDeviation(), 0.0);
}

TEST(HistogramTest, TextListsBucketsInAscendingOrder) {
  const struct {
    uint32_t width;
    std::initializer_list<uint64_t> values;
    HistogramTextMode mode;
    const wchar_t* text;
  } cases[] = {
      {1, {3, 1, 1}, HistogramTextMode::kCount, L"[1]: 2 [3]: 1"},
      {1, {3, 1, 1}, HistogramTextMode::kCumulativeCountShare, L"[1]: 66.7% [3]: 100.0%"},
      {1, {3, 1, 1}, HistogramTextMode::kCumulativeWeightShare, L"[1]: 40.0% [3]: 100.0%"},
      {100, {250, 40}, HistogramTextMode::kCount, L"[50]: 1 [250]: 1"},
      // The weight share sums bucket numbers (0 and 2) against the total 290.
      {100, {250, 40}, HistogramTextMode::kCumulativeWeightShare, L"[50]: 0.0% [250]: 0.7%"},
      // Only zeros: a total of 0 gives shares of 0 rather than a division by 0.
      {1, {0, 0}, HistogramTextMode::kCumulativeWeightShare, L"[0]: 0.0%"},
  };
  for (const auto& c : cases) {
    Histogram histogram(c.width);
    for (uint64_t value : c.values) {
      histogram.Add(value);
    }
    EXPECT_EQ(histogram.ToString(c.mode), c.text);
  }
}

TEST(HistogramTest, ValuesBeyondTheLastBucketCountInIt) {
  Histogram histogram(1);
  histogram.Add(uint64_t{1} << 40);
  histogram.Add(std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(histogram.GetCount(), 2u);
  EXPECT_EQ(histogram.GetTotal(), (uint64_t{1} << 40) + std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(histogram.Percentile(0.5), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(histogram.ToString(HistogramTextMode::kCount), L"[4294967295]: 2");
}

}  // namespace
}  // namespace ksasiolib
