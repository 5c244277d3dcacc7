#include "net/transport/remote_session_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "base/testing/capturing_log.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/testing/fake_connection.h"
#include "net/transport/testing/fake_remote_session.h"

namespace ksasiolib {
namespace {

using testing::FakeRemoteSession;

std::shared_ptr<FakeRemoteSession> Session(uint64_t id, int64_t clientId, SessionDirection direction,
                                           SessionType type, uint32_t sessionNumber = 0) {
  auto session = std::make_shared<FakeRemoteSession>();
  session->sessionId = id;
  session->clientId = clientId;
  session->direction = direction;
  session->sessionType = type;
  session->reconnectInfo.sessionNumber = sessionNumber;
  return session;
}

class RemoteSessionManagerTest : public ::testing::Test {
 protected:
  RemoteSessionManager::Options FakeTime() {
    RemoteSessionManager::Options options;
    options.clock = std::make_unique<testing::ManualTickCount>(now);
    options.wait = [this](std::condition_variable&, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds) {
      ++waits;
      lock.unlock();
      if (onWait) onWait();
      lock.lock();
    };
    return options;
  }

  // What a session's destructor tells the manager.
  void SessionGone(RemoteSessionManager& manager, const IRemoteSession& session) {
    manager.RemoveRemoteSession(session);
    manager.NotifyRemoteSessionCount(manager.DecrementRemoteSessionCount());
  }

  ksstd::testing::CapturingLog log;
  CAsioStatistics statistics;
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(50'000);
  std::function<void()> onWait;
  int waits = 0;
};

TEST_F(RemoteSessionManagerTest, SessionIdsAreUniqueAcrossThreads) {
  RemoteSessionManager manager(statistics);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(manager.GetNextRemoteSessionID());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint64_t> all;
  for (const auto& ids : drawn) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> expected(kThreads * kEach);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected);
}

TEST_F(RemoteSessionManagerTest, SessionsAreFoundByIdClientIdAndSessionNumber) {
  RemoteSessionManager manager(statistics);
  auto a = Session(1, 5, SessionDirection::Incoming, SessionType::KeepAliveConnection, 100);
  auto b = Session(2, 5, SessionDirection::Incoming, SessionType::KeepAliveConnection);
  auto c = Session(3, 5, SessionDirection::Outgoing, SessionType::KeepAliveConnection);
  auto d = Session(4, 5, SessionDirection::Incoming, SessionType::RoutingSession);
  for (const auto& s : {d, b, c, a}) manager.AddRemoteSession(s);
  manager.AddRemoteSession(a);
  EXPECT_EQ(manager.GetRemoteSessionCount(), 4u);
  EXPECT_EQ(statistics.GetGauge(kGaugeRemoteSessionListSize), 4u);

  struct Lookup {
    int64_t clientId;
    SessionType type;
    const IRemoteSession* asking;
    std::shared_ptr<IRemoteSession> expected;
  };
  const Lookup lookups[] = {
      {5, SessionType::KeepAliveConnection, a.get(), b},
      {5, SessionType::KeepAliveConnection, b.get(), a},
      {5, SessionType::RoutingSession, d.get(), nullptr},
      {5, SessionType::RoutingSession, a.get(), d},
      {6, SessionType::KeepAliveConnection, a.get(), nullptr},
  };
  for (const Lookup& l : lookups) {
    EXPECT_EQ(manager.FindOtherIncomingSession(l.clientId, l.type, l.asking), l.expected)
        << l.clientId << " " << SessionTypeToString(l.type);
  }
  EXPECT_EQ(manager.FindBySessionNumber(100), a);
  EXPECT_EQ(manager.FindBySessionNumber(0), nullptr);
  EXPECT_EQ(manager.FindRemoteSession(3), c);
  EXPECT_EQ(manager.FindRemoteSession(9), nullptr);
  std::vector<std::shared_ptr<IRemoteSession>> all = manager.GetAllRemoteSessions();
  EXPECT_EQ(all, (std::vector<std::shared_ptr<IRemoteSession>>{a, b, c, d}));

  // Re-indexing moves a session to its new keys.
  manager.UpdateRemoteSessionMap(*b, int64_t{7});
  manager.UpdateRemoteSessionMap(*c, uint32_t{200});
  manager.UpdateRemoteSessionMap(*a, uint32_t{300});
  EXPECT_EQ(manager.FindOtherIncomingSession(7, SessionType::KeepAliveConnection, a.get()), b);
  EXPECT_EQ(manager.FindOtherIncomingSession(5, SessionType::KeepAliveConnection, a.get()), nullptr);
  EXPECT_EQ(manager.FindBySessionNumber(200), c);
  EXPECT_EQ(manager.FindBySessionNumber(300), a);
  EXPECT_EQ(manager.FindBySessionNumber(100), nullptr);

  auto stranger = Session(42, 1, SessionDirection::Incoming, SessionType::Ping);
  manager.UpdateRemoteSessionMap(*stranger, int64_t{9});
  EXPECT_TRUE(log.Contains(L"RemoteSessionManager::UpdateRemoteSessionMap(): RemoteSession 42 not found"));
  manager.RemoveRemoteSession(*stranger);

  manager.RemoveRemoteSession(*a);
  EXPECT_EQ(manager.FindBySessionNumber(300), nullptr);
  EXPECT_EQ(manager.FindRemoteSession(1), nullptr);
  EXPECT_EQ(manager.GetRemoteSessionCount(), 3u);
  EXPECT_EQ(statistics.GetGauge(kGaugeRemoteSessionListSize), 3u);
}

TEST_F(RemoteSessionManagerTest, CountGaugesIgnoreValuesOutsideTheirRow) {
  RemoteSessionManager manager(statistics);
  manager.IncrementSessionTypeCount(SessionType::DirectConnection);
  manager.IncrementSessionTypeCount(SessionType::ForwardingSession);
  manager.IncrementDirectionCount(SessionDirection::Incoming);
  manager.IncrementDirectionCount(static_cast<SessionDirection>(3));
  manager.IncrementConnectionKindCount(3);
  manager.IncrementConnectionKindCount(4);
  EXPECT_EQ(manager.GetSessionTypeCount(SessionType::DirectConnection), 1u);
  EXPECT_EQ(manager.GetSessionTypeCount(SessionType::ForwardingSession), 0u);
  EXPECT_EQ(manager.GetDirectionCount(SessionDirection::Incoming), 1u);
  EXPECT_EQ(manager.GetDirectionCount(static_cast<SessionDirection>(3)), 0u);
  EXPECT_EQ(manager.GetConnectionKindCount(3), 1u);
  EXPECT_EQ(manager.GetConnectionKindCount(4), 0u);
  EXPECT_EQ(statistics.GetGauge(kGaugeConnectionTypeFirst + 3), 1u);
  manager.DecrementConnectionKindCount(3);
  EXPECT_EQ(manager.GetConnectionKindCount(3), 0u);

  EXPECT_EQ(manager.IncrementRemoteSessionCount(), 1u);
  EXPECT_EQ(manager.IncrementRemoteSessionCount(), 2u);
  EXPECT_EQ(manager.DecrementRemoteSessionCount(), 1u);
  EXPECT_EQ(manager.GetLiveRemoteSessionCount(), 1u);
}

TEST_F(RemoteSessionManagerTest, SessionsAreCountedByRouterAddressAndTransport) {
  RemoteSessionManager manager(statistics);
  const IpAddress v4 = IpAddress::V4({192, 0, 2, 1});
  const IpAddress v4Other = IpAddress::V4({192, 0, 2, 2});
  std::array<uint8_t, 16> v6Bytes{0x20, 0x01, 0x0d, 0xb8};
  const IpAddress v6 = IpAddress::V6(v6Bytes, 3);
  struct Entry {
    IpAddress address;
    uint32_t transport;
  };
  const Entry entries[] = {{v4, 1}, {v4, 1}, {v4, 2}, {v4Other, 1}, {v6, 1}, {IpAddress::V6(v6Bytes, 4), 1}};
  uint64_t id = 0;
  for (const Entry& e : entries) {
    auto session = Session(++id, 0, SessionDirection::Outgoing, SessionType::RoutingSession);
    session->routerAddress = e.address;
    session->routerTransportType = e.transport;
    manager.AddRemoteSession(session);
  }
  EXPECT_EQ(manager.CountSessionsWithAddress(v4, 1), 2u);
  EXPECT_EQ(manager.CountSessionsWithAddress(v4, 2), 1u);
  EXPECT_EQ(manager.CountSessionsWithAddress(v4Other, 2), 0u);
  EXPECT_EQ(manager.CountSessionsWithAddress(v6, 1), 1u);
  EXPECT_EQ(manager.CountSessionsWithAddress(IpAddress::V6(v6Bytes, 0), 1), 0u);
}

TEST_F(RemoteSessionManagerTest, ClearingLeavesOutgoingMainKeepAliveAloneWithoutWaiting) {
  RemoteSessionManager manager(statistics, FakeTime());
  auto main = Session(1, 0, SessionDirection::Outgoing, SessionType::MainKeepAliveConnection);
  manager.AddRemoteSession(main);
  manager.IncrementRemoteSessionCount();

  manager.ClearAllRemoteSessions();
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(main->endReasons.empty());
  EXPECT_EQ(manager.FindRemoteSession(1), main);
  EXPECT_TRUE(log.Contains(L"ignoring 1 outgoing keep-alive sessions"));
  EXPECT_TRUE(log.Contains(L"no sessions to wait for"));
  EXPECT_TRUE(manager.IsClearingAllRemoteSessions());
  manager.ResetClearingAllRemoteSessions();
  EXPECT_FALSE(manager.IsClearingAllRemoteSessions());
}

TEST_F(RemoteSessionManagerTest, ClearingWaitsUntilTheEndedSessionsAreGone) {
  RemoteSessionManager manager(statistics, FakeTime());
  auto main = Session(1, 0, SessionDirection::Outgoing, SessionType::MainKeepAliveConnection);
  auto incoming = Session(2, 0, SessionDirection::Incoming, SessionType::MainKeepAliveConnection);
  auto partner = Session(3, 0, SessionDirection::Outgoing, SessionType::RoutingSession);
  for (const auto& s : {main, incoming, partner}) {
    manager.AddRemoteSession(s);
    manager.IncrementRemoteSessionCount();
  }
  onWait = [&] {
    *now += 300;
    SessionGone(manager, *incoming);
    SessionGone(manager, *partner);
  };

  manager.ClearAllRemoteSessions();
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(incoming->endReasons, std::vector<EndSessionReason>{kEndSessionShutdown});
  EXPECT_EQ(partner->endReasons, std::vector<EndSessionReason>{kEndSessionShutdown});
  EXPECT_TRUE(main->endReasons.empty());
  EXPECT_TRUE(log.Contains(L"ClearAllRemoteSessions(): Waited 300ms"));
  EXPECT_EQ(manager.GetAllRemoteSessions(), std::vector<std::shared_ptr<IRemoteSession>>{main});
}

TEST_F(RemoteSessionManagerTest, ClearingEndsTheRestForciblyAfterTwoSeconds) {
  RemoteSessionManager manager(statistics, FakeTime());
  auto main = Session(1, 0, SessionDirection::Outgoing, SessionType::MainKeepAliveConnection);
  auto stuck = Session(2, 8, SessionDirection::Incoming, SessionType::KeepAliveConnection, 77);
  auto partner = Session(3, 9, SessionDirection::Outgoing, SessionType::RoutingSession);
  for (const auto& s : {main, stuck, partner}) {
    manager.AddRemoteSession(s);
    manager.IncrementRemoteSessionCount();
  }
  onWait = [&] { *now += 700; };

  manager.ClearAllRemoteSessions();
  EXPECT_EQ(waits, 3);
  EXPECT_TRUE(log.Contains(L"ClearAllRemoteSessions(): Timeout, 2 RemoteSessions left after 2 seconds"));
  EXPECT_TRUE(log.Contains(L"timeout after 2100ms, RemoteSessionCount=3, RemoteSessionSignalCount=1"));
  EXPECT_EQ(stuck->endRemoteSessionFlags, std::vector<bool>{true});
  EXPECT_EQ(partner->endRemoteSessionFlags, std::vector<bool>{true});
  EXPECT_TRUE(main->endRemoteSessionFlags.empty());
  EXPECT_EQ(manager.GetRemoteSessionCount(), 0u);
  EXPECT_EQ(manager.FindBySessionNumber(77), nullptr);
  EXPECT_EQ(manager.FindOtherIncomingSession(8, SessionType::KeepAliveConnection, nullptr), nullptr);
  EXPECT_EQ(statistics.GetGauge(kGaugeRemoteSessionListSize), 0u);
}

TEST_F(RemoteSessionManagerTest, EndingByIdChoosesGracefulOrForced) {
  RemoteSessionManager manager(statistics);
  auto session = Session(4, 0, SessionDirection::Incoming, SessionType::RoutingSession);
  manager.AddRemoteSession(session);
  manager.EndRemoteSessionByID(4, true);
  manager.EndRemoteSessionByID(4, false);
  manager.EndRemoteSessionByID(5, true);
  EXPECT_EQ(session->endReasons, std::vector<EndSessionReason>{EndSessionReason::PlannedDisconnect});
  EXPECT_EQ(session->endRemoteSessionFlags, std::vector<bool>{true});
}

TEST_F(RemoteSessionManagerTest, SetLoggerReplacesAndDeletesTheOldOne) {
  struct Logger final : ILogger {
    explicit Logger(bool& gone) : m_Gone(gone) {}
    ~Logger() override { m_Gone = true; }
    void Log(const std::wstring&) override {}
    bool& m_Gone;
  };
  RemoteSessionManager manager(statistics);
  EXPECT_NE(dynamic_cast<DummyLogger*>(&manager.GetLogger()), nullptr);
  bool firstGone = false;
  bool secondGone = false;
  auto first = std::make_unique<Logger>(firstGone);
  ILogger* firstPointer = first.get();
  manager.SetLogger(std::move(first));
  EXPECT_EQ(&manager.GetLogger(), firstPointer);
  manager.SetLogger(std::make_unique<Logger>(secondGone));
  EXPECT_TRUE(firstGone);
  EXPECT_FALSE(secondGone);
}

}  // namespace
}  // namespace ksasiolib
