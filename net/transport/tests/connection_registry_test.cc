#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/dispatcher.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/connection_container.h"
#include "net/transport/connection_manager.h"
#include "net/transport/connection_statistics.h"
#include "net/transport/testing/fake_connection.h"

namespace ksasiolib {
namespace {

using testing::FakeConnection;
using testing::ManualTickCount;

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeConnection> Make(ConnectionPortKind kind = Port5938) {
    return std::make_shared<FakeConnection>(kind, ConnectionProtocol::Tcp,
                                            std::make_unique<ReliableSocketSendQueue>(), timerFactory, statistics,
                                            registry, strand, std::make_unique<ManualTickCount>(now));
  }
  bool HasLine(int level, const std::wstring& text) {
    auto lines = log.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.level == level && l.message.find(text) != std::wstring::npos; });
  }

  ksstd::testing::CapturingLog log;
  std::shared_ptr<ksstd::testing::FakeTimerQueue> timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  ksstd::testing::FakeSteadyTimerFactory timerFactory{timers};
  std::shared_ptr<ksstd::IDispatcher> strand = std::make_shared<ksstd::SynchronousDispatcher>();
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(5000);
  CAsioStatistics statistics;
  ConnectionManager registry{statistics};
};

TEST_F(RegistryTest, IdsStartAtOneAndTheRegistryTracksMembership) {
  auto first = Make();
  auto second = Make();
  EXPECT_EQ(first->GetConnectionId(), 1u);
  EXPECT_EQ(second->GetConnectionId(), 2u);

  registry.AddConnection(second);
  registry.AddConnection(first);
  registry.AddConnection(first);  // already present
  EXPECT_TRUE(HasLine(300, L"ConnectionManager::AddConnection(): Inserting Connection 1 failed"));
  EXPECT_EQ(registry.GetRegisteredCount(), 2u);
  EXPECT_EQ(statistics.GetGauge(kGaugeConnectionListSize), 2u);
  EXPECT_EQ(registry.GetConnections(nullptr), (std::vector<std::shared_ptr<IConnection>>{first, second}));
  EXPECT_EQ(registry.GetConnections(first), (std::vector<std::shared_ptr<IConnection>>{second}));
  EXPECT_EQ(registry.GetConnection(2), second);
  EXPECT_EQ(registry.GetConnection(3), nullptr);

  registry.RemoveConnection(first);
  registry.RemoveConnection(first);  // no longer present
  EXPECT_TRUE(HasLine(300, L"ConnectionManager::RemoveConnection(): Erasing Connection 1 failed"));
  EXPECT_EQ(statistics.GetGauge(kGaugeConnectionListSize), 1u);
  EXPECT_EQ(registry.GetRegisteredCount(), 1u);
}

TEST_F(RegistryTest, ConnectionLifetimeDrivesTheCountAndPortKindGauges) {
  const struct {
    ConnectionPortKind kind;
    std::optional<uint64_t> gauge;
    std::optional<uint64_t> ipv6Gauge;
    uint16_t defaultPort;
  } cases[] = {
      {Port80, kGaugeConnectionPort80, kGaugeIPv6Port80, 80},
      {Port443, kGaugeConnectionPort443, kGaugeIPv6Port443, 443},
      {PortNone, std::nullopt, std::nullopt, 0},
      {Port5938, kGaugeConnectionPort5938, kGaugeIPv6Port5938, 5938},
      {Port5937, kGaugeConnectionPort5937, kGaugeIPv6Port5937, 5937},
      {Port5936, kGaugeConnectionPort5936, kGaugeIPv6Port5936, 5936},
      {PortUdp, kGaugeConnectionPortUdp, std::nullopt, 5938},
      {Port8080, kGaugeConnectionPort8080, kGaugeIPv6Port8080, 8080},
      {PortKind9, std::nullopt, std::nullopt, 0},
      {PortHealth, kGaugeConnectionPortHealth, std::nullopt, 0},
      {static_cast<ConnectionPortKind>(11), std::nullopt, std::nullopt, 0},
  };
  const SocketEndpoint local{IpAddress::V6({}), 4000, {}};
  const SocketEndpoint v6Peer{IpAddress::V6({0x20, 0x01, 0x0d, 0xb8, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 5938, {}};
  const SocketEndpoint v4Peer{IpAddress::V4({192, 0, 2, 1}), 5938, {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    for (const SocketEndpoint* peer : {&v4Peer, &v6Peer}) {
      const auto gaugesBefore = [&] {
        std::vector<uint64_t> all;
        for (uint64_t g = 0; g < kAsioGaugeCount; ++g) all.push_back(statistics.GetGauge(g));
        return all;
      }();
      {
        auto connection = Make(c.kind);
        EXPECT_EQ(connection->GetDefaultPort(), c.defaultPort);
        connection->SetIPsAndPorts(local, *peer);
        connection->SetIPsAndPorts(local, *peer);  // counted once
        EXPECT_EQ(statistics.GetGauge(kGaugeConnectionCount), gaugesBefore[kGaugeConnectionCount] + 1);
        if (c.gauge) EXPECT_EQ(statistics.GetGauge(*c.gauge), gaugesBefore[*c.gauge] + 1);
        if (c.ipv6Gauge) {
          EXPECT_EQ(statistics.GetGauge(*c.ipv6Gauge), gaugesBefore[*c.ipv6Gauge] + (peer->address.IsV6() ? 1 : 0));
        }
        // Nothing else moves.
        for (uint64_t g = 0; g < kAsioGaugeCount; ++g) {
          if (g != kGaugeConnectionCount && g != c.gauge && g != c.ipv6Gauge) {
            EXPECT_EQ(statistics.GetGauge(g), gaugesBefore[g]) << "gauge " << g;
          }
        }
      }
      for (uint64_t g = 0; g < kAsioGaugeCount; ++g) EXPECT_EQ(statistics.GetGauge(g), gaugesBefore[g]) << g;
    }
  }
}

TEST_F(RegistryTest, ClearAllConnectionsStopsEveryConnectionButTheSparedOne) {
  std::vector<std::shared_ptr<FakeConnection>> connections{Make(), Make(), Make()};
  for (auto& c : connections) registry.AddConnection(c);
  registry.ClearAllConnections(connections[1]);
  EXPECT_TRUE(HasLine(100, L"ConnectionManager::ClearAllConnections(): Connection Count: 2, exceptConnection: 2"));
  EXPECT_TRUE(connections[0]->IsStopping());
  EXPECT_FALSE(connections[1]->IsStopping());
  EXPECT_TRUE(connections[2]->IsStopping());
}

TEST_F(RegistryTest, StopConnectionStopsOrClosesHardAndIgnoresUnknownIds) {
  auto stopped = Make();
  auto closed = Make();
  registry.AddConnection(stopped);
  registry.AddConnection(closed);
  registry.StopConnection(stopped->GetConnectionId(), true);
  registry.StopConnection(closed->GetConnectionId(), false);
  registry.StopConnection(99, false);
  EXPECT_TRUE(stopped->IsStopping());
  EXPECT_FALSE(stopped->IsClosing());
  EXPECT_EQ(stopped->shutdowns, 1);
  EXPECT_TRUE(closed->IsClosing());
  EXPECT_EQ(closed->socketCloses, 1);
  // A closed connection leaves the registry.
  EXPECT_EQ(registry.GetConnection(closed->GetConnectionId()), nullptr);
}

TEST_F(RegistryTest, ConcurrentRegistrationKeepsCountsExact) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<FakeConnection>> kept;
      for (int i = 0; i < kPerThread; ++i) {
        auto connection = Make(i % 2 ? Port443 : Port80);
        ids[t].push_back(connection->GetConnectionId());
        registry.AddConnection(connection);
        registry.GetConnections(nullptr);
        if (i % 4 == 0) {
          kept.push_back(connection);  // stays registered
        } else {
          registry.RemoveConnection(connection);
        }
      }
      for (std::size_t i = 0; i < kept.size(); i += 2) registry.RemoveConnection(kept[i]);
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<uint64_t> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // 50 kept per thread, half of them removed again.
  EXPECT_EQ(registry.GetRegisteredCount(), static_cast<uint64_t>(kThreads * 25));
  EXPECT_EQ(statistics.GetGauge(kGaugeConnectionListSize), static_cast<uint64_t>(kThreads * 25));
  // Only the registered ones are alive.
  EXPECT_EQ(statistics.GetGauge(kGaugeConnectionCount), static_cast<uint64_t>(kThreads * 25));
  EXPECT_EQ(statistics.GetGauge(kGaugeConnectionPort80), static_cast<uint64_t>(kThreads * 25));

  for (auto& connection : registry.GetConnections(nullptr)) registry.RemoveConnection(connection);
  EXPECT_EQ(statistics.GetGauge(kGaugeConnectionCount), 0u);
  EXPECT_EQ(statistics.GetGauge(kGaugeConnectionListSize), 0u);
}

TEST_F(RegistryTest, RatesAreComputedOncePerSecondAndResetReturnsTheTotals) {
  ConnectionStatistics stats(std::make_unique<ManualTickCount>(now));
  stats.UpdateRates();  // first update: 5 s since the zero start
  stats.AddBytesReceived(3000);
  stats.AddBytesSent(500);
  *now += 999;
  stats.UpdateRates();
  EXPECT_EQ(stats.GetReceiveRate(), 0u);
  *now += 1001;  // 2000 ms since the last computation
  stats.UpdateRates();
  EXPECT_EQ(stats.GetReceiveRate(), 1500u);
  EXPECT_EQ(stats.GetSendRate(), 250u);
  stats.AddBytesReceived(10000);
  *now += 500;
  stats.UpdateRates();  // within a second: unchanged
  EXPECT_EQ(stats.GetReceiveRate(), 1500u);

  EXPECT_EQ(stats.Reset(), (std::pair<uint64_t, uint64_t>{13000, 500}));
  EXPECT_EQ(stats.GetBytesReceived(), 0u);
  EXPECT_EQ(stats.GetReceiveRate(), 0u);
  stats.AddBytesReceived(100);
  *now += 1000;
  stats.UpdateRates();
  EXPECT_LE(stats.GetReceiveRate(), 100u);
}

TEST_F(RegistryTest, ConcurrentRateUpdatesComputeOnce) {
  ConnectionStatistics stats(std::make_unique<ManualTickCount>(now));
  stats.UpdateRates();
  stats.AddBytesSent(4000);
  *now += 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { stats.UpdateRates(); });
  for (auto& t : threads) t.join();
  // A second computation within the same millisecond would have seen no new
  // bytes and stored 0 or divided by a zero interval.
  EXPECT_EQ(stats.GetSendRate(), 2000u);
}

TEST_F(RegistryTest, ContainerKeepsRemovedBytesInTotalsButNotInRates) {
  ConnectionContainer container(42, timerFactory);
  auto first = Make();
  auto second = Make();
  container.AddConnection(first, 8192);
  container.AddConnection(second, 8192);
  EXPECT_EQ(first->readBufferSize, 8192u);
  EXPECT_EQ(container.GetFirstConnection(), first);

  first->GetStatistics()->UpdateRates();
  second->GetStatistics()->UpdateRates();
  first->AddBytesReceived(1000);
  first->AddBytesSent(2000);
  second->AddBytesSent(10);
  *now += 1000;

  ConnectionStatisticsSum sum = container.GetStatistics();
  EXPECT_EQ(sum.bytesReceived, 1000u);
  EXPECT_EQ(sum.bytesSent, 2010u);
  EXPECT_EQ(sum.sendRate, 2010u);

  EXPECT_FALSE(container.RemoveConnection(first));
  EXPECT_EQ(first->GetStatistics()->GetBytesSent(), 0u);
  *now += 1000;
  sum = container.GetStatistics();
  EXPECT_EQ(sum.bytesReceived, 1000u);
  EXPECT_EQ(sum.bytesSent, 2010u);
  EXPECT_EQ(sum.receiveRate, 0u);
  EXPECT_EQ(sum.sendRate, 0u);
  EXPECT_EQ(container.GetFirstConnection(), second);

  EXPECT_TRUE(container.RemoveConnection(second));
  // Removing what the empty container does not hold logs and still says empty.
  EXPECT_TRUE(container.RemoveConnection(first));
  EXPECT_TRUE(HasLine(300, L"ConnectionContainer[42]::RemoveConnection(): Connection 1 not found"));
  EXPECT_FALSE(container.HasConnections());
}

TEST_F(RegistryTest, ContainerTimerIsCancelledByANewConnectionAndByStopAll) {
  ConnectionContainer container(7, timerFactory);
  std::vector<boost::system::error_code> results;
  auto record = [&](const boost::system::error_code& e) { results.push_back(e); };

  container.StartTimer(std::chrono::seconds(30), record);
  container.AddConnection(Make(), 1);
  timers->RunReady();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]);  // cancelled

  auto other = Make();
  container.AddConnection(other, 1);
  container.StartTimer(std::chrono::seconds(30), record);
  container.StopAllConnections();
  timers->RunReady();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[1]);
  for (auto& c : container.GetConnections()) EXPECT_TRUE(static_cast<FakeConnection&>(*c).IsStopping());

  container.StartTimer(std::chrono::seconds(30), record);
  timers->Advance(std::chrono::seconds(30));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[2]);  // the grace period ran out
  container.ClearConnections();
  EXPECT_EQ(container.GetConnectionCount(), 0u);
}

}  // namespace
}  // namespace ksasiolib
