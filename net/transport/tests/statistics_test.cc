#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "net/transport/asio_statistics.h"
#include "net/transport/statistics_base.h"

namespace ksasiolib {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A store with a few links of its own, set up the way an owner does.
class LinkedStore : public CStatisticsBase {
 public:
  LinkedStore() : CStatisticsBase(30, 8, 0) {
    LinkGauge(0, 25, 26);
    LinkGauge(1, 29, kNoLink);
    LinkGauge(2, 30, 31);  // both beyond the 30 counters: count into nothing
    LinkGauge(3, kNoLink, 26);
  }
  using CStatisticsBase::SetCounterSample;
};

uint64_t SumOfCounters(const CStatisticsBase& store) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < store.GetCounterCount(); ++i) sum += store.GetCounter(i);
  return sum;
}

TEST(StatisticsBaseTest, GaugeChangesFlowIntoLinkedCounters) {
  enum Op { Add, Subtract, Increment, Decrement };
  const struct {
    const char* name;
    uint64_t gauge;
    std::vector<std::pair<Op, uint64_t>> ops;
    uint64_t gaugeValue;
    std::vector<std::pair<uint64_t, uint64_t>> counters;  // (index, value); all others stay 0
  } cases[] = {
      {"up and down", 0, {{Add, 3}, {Subtract, 1}}, 2, {{25, 3}, {26, 1}}},
      {"steps of one", 0, {{Increment, 0}, {Increment, 0}, {Decrement, 0}}, 1, {{25, 2}, {26, 1}}},
      {"zero amounts change nothing", 0, {{Add, 0}, {Subtract, 0}}, 0, {}},
      {"only an up link", 1, {{Add, 5}, {Subtract, 2}, {Decrement, 0}}, 2, {{29, 5}}},
      {"links beyond the counters", 2, {{Add, 4}, {Increment, 0}, {Decrement, 0}}, 4, {}},
      {"only a down link", 3, {{Increment, 0}, {Add, 6}, {Subtract, 7}}, 0, {{26, 7}}},
      {"unlinked gauge", 4, {{Add, 4}, {Increment, 0}}, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedStore store;
    for (const auto& [op, amount] : c.ops) {
      switch (op) {
        case Add: store.AddToGauge(c.gauge, amount); break;
        case Subtract: store.SubtractFromGauge(c.gauge, amount); break;
        case Increment: store.IncrementGauge(c.gauge); break;
        case Decrement: store.DecrementGauge(c.gauge); break;
      }
    }
    EXPECT_EQ(store.GetGauge(c.gauge), c.gaugeValue);
    uint64_t expectedSum = 0;
    for (const auto& [index, value] : c.counters) {
      EXPECT_EQ(store.GetCounter(index), value) << "counter " << index;
      expectedSum += value;
    }
    EXPECT_EQ(SumOfCounters(store), expectedSum);
  }
}

TEST(StatisticsBaseTest, IncrementAndDecrementReturnTheNewValue) {
  LinkedStore store;
  store.AddToGauge(4, 4);
  EXPECT_EQ(store.IncrementGauge(4), 5u);
  EXPECT_EQ(store.DecrementGauge(4), 4u);
  EXPECT_EQ(SumOfCounters(store), 0u);
}

TEST(StatisticsBaseTest, ArithmeticWrapsModuloTwoToTheSixtyFour) {
  LinkedStore store;
  store.AddToCounter(5, kMax);
  store.AddToCounter(5, 2);
  EXPECT_EQ(store.GetCounter(5), 1u);

  // A gauge lowered below zero comes back to zero when raised again, and its
  // linked totals stay balanced.
  EXPECT_EQ(store.DecrementGauge(0), kMax);
  EXPECT_EQ(store.IncrementGauge(0), 0u);
  EXPECT_EQ(store.GetCounter(25), 1u);
  EXPECT_EQ(store.GetCounter(26), 1u);
}

TEST(StatisticsBaseTest, ANewStoreReadsZeroAndItsPairsHoldTheStartingValues) {
  LinkedStore store;
  for (uint64_t i = 0; i < store.GetCounterCount(); ++i) {
    EXPECT_EQ(store.GetCounter(i), 0u);
    for (uint64_t s = 0; s < 4; ++s) EXPECT_EQ(store.GetCounterSample(i, s), 0u);
    EXPECT_EQ(store.GetCounterPair(i), std::make_pair(uint64_t{0}, kMax));
  }
  for (uint64_t i = 0; i < store.GetGaugeCount(); ++i) {
    EXPECT_EQ(store.GetGauge(i), 0u);
    EXPECT_EQ(store.GetGaugePair(i), std::make_pair(uint64_t{0}, kMax));
  }
}

TEST(StatisticsBaseTest, CountingDoesNotTouchSamplesOrPairs) {
  LinkedStore store;
  store.AddToCounter(7, 11);
  store.SetCounterPair(7, 1, 2);
  store.SetGaugePair(4, 3, 4);
  store.SetCounterSample(7, 3, 99);
  EXPECT_EQ(store.GetCounter(7), 11u);
  EXPECT_EQ(store.GetCounterSample(7, 0), 0u);
  EXPECT_EQ(store.GetCounterSample(7, 3), 99u);
  EXPECT_EQ(store.GetCounterPair(7), std::make_pair(uint64_t{1}, uint64_t{2}));
  EXPECT_EQ(store.GetGaugePair(4), std::make_pair(uint64_t{3}, uint64_t{4}));
  EXPECT_EQ(store.GetGauge(4), 0u);
}

// Indexes outside the tables must neither crash nor reach a neighbouring
// entry (run under AddressSanitizer).
TEST(StatisticsBaseTest, IndexesOutsideTheTablesAreInert) {
  LinkedStore store;
  const uint64_t badIndexes[] = {30, 31, 1000, kMax};
  for (uint64_t index : badIndexes) {
    SCOPED_TRACE(index);
    store.AddToCounter(index, 5);
    store.SetCounterPair(index, 1, 1);
    EXPECT_EQ(store.GetCounter(index), 0u);
    EXPECT_EQ(store.GetCounterSample(index, 0), 0u);
    EXPECT_EQ(store.GetCounterPair(index), std::make_pair(uint64_t{0}, kMax));
    EXPECT_EQ(store.GetCounterName(index), L"");
    EXPECT_EQ(store.GetCounterReportId(index), 0u);
    if (index >= store.GetGaugeCount()) {
      store.AddToGauge(index, 5);
      store.SubtractFromGauge(index, 5);
      EXPECT_EQ(store.IncrementGauge(index), 0u);
      EXPECT_EQ(store.DecrementGauge(index), 0u);
      EXPECT_EQ(store.GetGauge(index), 0u);
      EXPECT_EQ(store.GetGaugeName(index), L"");
    }
  }
  const uint64_t badSamples[] = {4, 5, kMax};
  for (uint64_t sample : badSamples) EXPECT_EQ(store.GetCounterSample(0, sample), 0u);
  EXPECT_EQ(SumOfCounters(store), 0u);
  for (uint64_t i = 0; i < store.GetGaugeCount(); ++i) EXPECT_EQ(store.GetGauge(i), 0u);
}

TEST(StatisticsBaseTest, ConcurrentUpdatesLoseNothing) {
  LinkedStore store;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store] {
      for (int i = 0; i < kRounds; ++i) {
        store.AddToCounter(1, 2);
        store.IncrementGauge(0);
        store.AddToGauge(0, 3);
        store.SubtractFromGauge(0, 2);
        store.DecrementGauge(0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const uint64_t total = uint64_t{kThreads} * kRounds;
  EXPECT_EQ(store.GetCounter(1), 2 * total);
  EXPECT_EQ(store.GetGauge(0), total);
  EXPECT_EQ(store.GetCounter(25), 4 * total);
  EXPECT_EQ(store.GetCounter(26), 3 * total);
}

TEST(AsioStatisticsTest, ANewObjectReadsZeroEverywhere) {
  CAsioStatistics statistics;
  EXPECT_EQ(statistics.GetCounterCount(), 42u);
  EXPECT_EQ(statistics.GetGaugeCount(), 42u);
  EXPECT_EQ(statistics.GetHistogramCount(), 0u);
  for (uint64_t i = 0; i < 42; ++i) {
    EXPECT_EQ(statistics.GetCounter(i), 0u);
    EXPECT_EQ(statistics.GetGauge(i), 0u);
    EXPECT_FALSE(statistics.GetCounterName(i).empty()) << i;
    EXPECT_FALSE(statistics.GetGaugeName(i).empty()) << i;
  }
  EXPECT_EQ(statistics.GetGaugeName(kGaugeActiveKeepAlives), L"Active KeepAlives");
  EXPECT_EQ(statistics.GetActiveKeepAlives(), 0u);
}

// The routing map only moves its gauges; the add/remove totals that the
// cloud reports come from the links.
TEST(AsioStatisticsTest, RoutingMapGaugesFeedTheirTotals) {
  const struct {
    uint64_t gauge;
    uint64_t up;
    uint64_t down;  // kNoLink: none
  } cases[] = {
      {kGaugeRoutingMapClients, kCounterRMAddClient, kCounterRMRemoveClient},
      {kGaugeRoutingMapGlobalClientRoutes, kCounterRMAddClientRoute, kCounterRMRemoveClientRoute},
      {kGaugeRoutingMapDuplicateClients, kCounterRMClientBecameDuplicate, kCounterRMClientBecameUnique},
      {kGaugeRoutingMapConcurrentReaders, kCounterRMReadClient, CStatisticsBase::kNoLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gauge);
    CAsioStatistics statistics;
    IAsioStatistics& sink = statistics;
    sink.AddToGauge(c.gauge, 3);
    sink.SubtractFromGauge(c.gauge, 1);
    EXPECT_EQ(sink.GetGauge(c.gauge), 2u);
    EXPECT_EQ(sink.GetCounter(c.up), 3u);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < 42; ++i) sum += sink.GetCounter(i);
    if (c.down != CStatisticsBase::kNoLink) {
      EXPECT_EQ(sink.GetCounter(c.down), 1u);
      EXPECT_EQ(sum, 4u);
    } else {
      EXPECT_EQ(sum, 3u);
    }
  }
  // The other gauges feed nothing.
  CAsioStatistics statistics;
  statistics.AddToGauge(kGaugeConnectionCount, 7);
  statistics.AddToGauge(kGaugeRemoteSessionCount, 7);
  for (uint64_t i = 0; i < 42; ++i) EXPECT_EQ(statistics.GetCounter(i), 0u);
}

TEST(AsioStatisticsTest, ReportIdsMarkOnlyTheReportedCounters) {
  CAsioStatistics statistics;
  EXPECT_EQ(statistics.GetCounterReportId(kCounterRecvRCmdNoRoute), 10000u);
  EXPECT_EQ(statistics.GetCounterReportId(kCounterSendSecureNetworkCommand), 10013u);
  EXPECT_EQ(statistics.GetCounterReportId(kCounterRecvRCmdAck), 0u);
  int reported = 0;
  for (uint64_t i = 0; i < 42; ++i) reported += statistics.GetCounterReportId(i) != 0;
  EXPECT_EQ(reported, 14);
}

TEST(AsioStatisticsTest, KeepAliveChangesRaiseTheSignalAfterTheChange) {
  CAsioStatistics statistics;
  std::vector<uint64_t> seen;
  ksstd::SignalConnection connection =
      statistics.ActiveKeepAlivesChanged().Connect([&] { seen.push_back(statistics.GetActiveKeepAlives()); });
  statistics.KeepAliveStarted();
  statistics.KeepAliveStarted();
  statistics.KeepAliveEnded();
  EXPECT_EQ(statistics.GetActiveKeepAlives(), 1u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 1}));
  // Direct gauge changes are not keep-alive events.
  statistics.IncrementGauge(kGaugeActiveKeepAlives);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(AsioStatisticsTest, KeepAliveCountIsExactAcrossThreads) {
  CAsioStatistics statistics;
  std::atomic<int> signals{0};
  ksstd::SignalConnection connection = statistics.ActiveKeepAlivesChanged().Connect([&] { ++signals; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        statistics.KeepAliveStarted();
        if (i % 2 == 0) statistics.KeepAliveEnded();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(statistics.GetActiveKeepAlives(), 4u * 2500);
  EXPECT_EQ(signals.load(), 4 * 7500);
}

}  // namespace
}  // namespace ksasiolib
