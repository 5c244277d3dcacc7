#include "net/udp/router_cmd_ack_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/byte_array.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"

namespace ksasiolib::router_cmd_ack_map_test {
namespace {

using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kTimeout = seconds(12);
const ksstd::ByteArrayTuple kNoPayload(0, nullptr);

struct Call {
  uint32_t result = 0;
  int64_t sender = 0;
  Bytes payload;
};

// Records what every completion it hands out receives; one per registration.
class Completions {
 public:
  RouterCmdCompletion Make(int id) {
    return [this, id](uint32_t result, int64_t sender, const ksstd::ByteArrayTuple& payload) {
      std::lock_guard lock(m_Mutex);
      m_Calls[id].push_back(Call{result, sender, ksstd::ByteArrayTupleToVector(payload)});
      m_Order.push_back(id);
    };
  }
  std::vector<Call> Of(int id) const {
    std::lock_guard lock(m_Mutex);
    auto it = m_Calls.find(id);
    return it == m_Calls.end() ? std::vector<Call>{} : it->second;
  }
  std::vector<int> Order() const {
    std::lock_guard lock(m_Mutex);
    return m_Order;
  }

 private:
  mutable std::mutex m_Mutex;
  std::map<int, std::vector<Call>> m_Calls;
  std::vector<int> m_Order;
};

class RCmdAckMapTest : public ::testing::Test {
 protected:
  std::unique_ptr<RCmdAckMap> MakeMap(std::size_t maxEntries = RCmdAckMap::kDefaultMaxEntries) {
    return std::make_unique<RCmdAckMap>(std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(m_Timers),
                                        maxEntries);
  }
  // Checks that `id` completed exactly once, with `result`.
  void ExpectOnce(int id, uint32_t result, int64_t sender = 0) {
    const std::vector<Call> calls = m_Completions.Of(id);
    ASSERT_EQ(calls.size(), 1u) << "completion " << id;
    EXPECT_EQ(calls[0].result, result) << "completion " << id;
    EXPECT_EQ(calls[0].sender, sender) << "completion " << id;
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<ksstd::testing::FakeTimerQueue> m_Timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  Completions m_Completions;
};

TEST_F(RCmdAckMapTest, AcknowledgementHandsSenderAndPayloadToCompletionOnce) {
  auto map = MakeMap();
  map->AddAckHandler(100, 5000, 1, kTimeout, m_Completions.Make(1));
  map->AddAckHandler(100, 5001, 1, kTimeout, m_Completions.Make(2));
  EXPECT_EQ(map->WaitingCount(), 2u);
  EXPECT_EQ(m_Timers->PendingWaits(), 2u);

  const Bytes reply{1, 2, 3, 4};
  map->RemoveAckHandler(100, 5000, 4999, kRouterCmdSuccess, ksstd::ByteArrayTupleFromVector(reply));
  ExpectOnce(1, kRouterCmdSuccess, 4999);
  EXPECT_EQ(m_Completions.Of(1)[0].payload, reply);
  EXPECT_TRUE(m_Completions.Of(2).empty());  // same command ID, other target

  // The acknowledged entry's timer is gone; the other one still runs out.
  EXPECT_EQ(m_Timers->PendingWaits(), 1u);
  m_Timers->Advance(kTimeout);
  ExpectOnce(1, kRouterCmdSuccess, 4999);
  ExpectOnce(2, kRouterCmdTimeout);
  EXPECT_TRUE(m_Completions.Of(2)[0].payload.empty());
  EXPECT_EQ(map->WaitingCount(), 0u);
}

// Results arriving with the countdown, as acknowledgements, no-route replies
// and send handlers report them.
TEST_F(RCmdAckMapTest, CountdownAbsorbsFailuresUntilItRunsOutOrASuccessArrives) {
  struct Case {
    const char* name;
    uint32_t countdown;
    std::vector<uint32_t> results;
    std::size_t completesAt;  // index into results
  };
  const Case cases[] = {
      {"countdown 0 ends at the first failure", 0, {kRouterCmdNoRoute}, 0},
      {"countdown 1 ends at the first failure", 1, {kRouterCmdUnknownError}, 0},
      {"two routes both delivered unwrapped", 2, {kRouterCmdDeliveredUnwrapped, kRouterCmdDeliveredUnwrapped}, 1},
      {"success after a failure", 2, {kRouterCmdNotHandled, kRouterCmdSuccess}, 1},
      {"success first", 3, {kRouterCmdSuccess}, 0},
      {"three failures", 3, {kRouterCmdNoRoute, kRouterCmdNotHandled, kRouterCmdNoKeepAlive}, 2},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto map = MakeMap();
    map->AddAckHandler(7, 42, c.countdown, kTimeout, m_Completions.Make(id));
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      EXPECT_TRUE(m_Completions.Of(id).empty()) << "before result " << i;
      map->RemoveAckHandler(7, 42, 42, c.results[i], kNoPayload);
    }
    ExpectOnce(id, c.results[c.completesAt], 42);
    EXPECT_EQ(map->WaitingCount(), 0u);
    // A further result finds nothing.
    map->RemoveAckHandler(7, 42, 42, kRouterCmdSuccess, kNoPayload);
    ExpectOnce(id, c.results[c.completesAt], 42);
  }
}

TEST_F(RCmdAckMapTest, ResultWithoutCountdownEndsTheEntryAtOnce) {
  auto map = MakeMap();
  map->AddAckHandler(9, 42, 3, kTimeout, m_Completions.Make(1));
  map->RemoveAckHandler(9, 42, 0, kRouterCmdNoKeepAlive, false, kNoPayload);
  ExpectOnce(1, kRouterCmdNoKeepAlive);
  EXPECT_EQ(m_Timers->PendingWaits(), 0u);
}

TEST_F(RCmdAckMapTest, TimeoutCompletesOnFakeTimeAndLateResultIsOnlyLogged) {
  auto map = MakeMap();
  map->AddAckHandler(11, 42, 2, kTimeout, m_Completions.Make(1));
  // A failure absorbed by the countdown does not stop the timer.
  map->RemoveAckHandler(11, 42, 42, kRouterCmdNotHandled, kNoPayload);
  m_Timers->Advance(kTimeout - milliseconds(1));
  EXPECT_TRUE(m_Completions.Of(1).empty());
  m_Timers->Advance(milliseconds(1));
  ExpectOnce(1, kRouterCmdTimeout);
  EXPECT_EQ(map->WaitingCount(), 0u);

  m_Log.Clear();
  map->RemoveAckHandler(11, 42, 43, kRouterCmdSuccess, ksstd::ByteArrayTupleFromVector(Bytes(5, 0)));
  ExpectOnce(1, kRouterCmdTimeout);
  EXPECT_TRUE(m_Log.Contains(L"RCmdAckMap::RemoveAckHandler(): AckMapEntry not found, CmdID 11, TargetID 42, "
                             L"SenderID: 43, AckResult: 1, Payload: 5 Bytes",
                             kslogging::Info));
}

TEST_F(RCmdAckMapTest, ReusedKeyGetsItsOwnTimer) {
  auto map = MakeMap();
  map->AddAckHandler(11, 42, 1, seconds(10), m_Completions.Make(1));
  map->RemoveAckHandler(11, 42, 42, kRouterCmdSuccess, kNoPayload);
  map->AddAckHandler(11, 42, 1, seconds(60), m_Completions.Make(2));
  m_Timers->Advance(seconds(10));
  EXPECT_TRUE(m_Completions.Of(2).empty());
  m_Timers->Advance(seconds(50));
  ExpectOnce(2, kRouterCmdTimeout);
  ExpectOnce(1, kRouterCmdSuccess, 42);
}

TEST_F(RCmdAckMapTest, DuplicateKeyFailsTheNewCompletionAtOnceAndKeepsTheWaitingOne) {
  auto map = MakeMap();
  map->AddAckHandler(20, 42, 1, kTimeout, m_Completions.Make(1));
  map->AddAckHandler(20, 42, 1, kTimeout, m_Completions.Make(2));
  ExpectOnce(2, kRouterCmdUnknownError);
  EXPECT_TRUE(m_Completions.Of(1).empty());
  EXPECT_TRUE(m_Log.Contains(L"RCmdAckMap::AddAckHandler(): Insert failed, CommandID: 20, TargetID: 42",
                             kslogging::Error));
  EXPECT_EQ(map->WaitingCount(), 1u);
  EXPECT_EQ(m_Timers->PendingWaits(), 1u);

  map->RemoveAckHandler(20, 42, 42, kRouterCmdSuccess, kNoPayload);
  ExpectOnce(1, kRouterCmdSuccess, 42);
  ExpectOnce(2, kRouterCmdUnknownError);
}

TEST_F(RCmdAckMapTest, RegistrationsBeyondTheCapFailAtOnceUntilRoomIsFree) {
  auto map = MakeMap(2);
  map->AddAckHandler(1, 42, 1, kTimeout, m_Completions.Make(1));
  map->AddAckHandler(2, 42, 1, kTimeout, m_Completions.Make(2));
  map->AddAckHandler(3, 42, 1, kTimeout, m_Completions.Make(3));
  ExpectOnce(3, kRouterCmdUnknownError);
  EXPECT_EQ(map->WaitingCount(), 2u);
  EXPECT_EQ(m_Timers->TimersCreated(), 2u);

  map->RemoveAckHandler(1, 42, 42, kRouterCmdSuccess, kNoPayload);
  map->AddAckHandler(4, 42, 1, kTimeout, m_Completions.Make(4));
  EXPECT_TRUE(m_Completions.Of(4).empty());
  map->RemoveAckHandler(4, 42, 42, kRouterCmdSuccess, kNoPayload);
  ExpectOnce(4, kRouterCmdSuccess, 42);
}

TEST_F(RCmdAckMapTest, UnknownAcknowledgementIsLoggedAndIgnored) {
  auto map = MakeMap();
  map->AddAckHandler(30, 42, 1, kTimeout, m_Completions.Make(1));
  map->RemoveAckHandler(31, 42, 42, kRouterCmdSuccess, kNoPayload);
  map->RemoveAckHandler(30, 43, 43, kRouterCmdNoRoute, kNoPayload);
  EXPECT_TRUE(m_Completions.Of(1).empty());
  EXPECT_EQ(map->WaitingCount(), 1u);
  EXPECT_EQ(m_Log.Count(L"AckMapEntry not found"), 2u);
}

TEST_F(RCmdAckMapTest, ShutdownCancelsEveryWaitingEntryOnceInKeyOrder) {
  auto map = MakeMap();
  map->AddAckHandler(50, 42, 1, kTimeout, m_Completions.Make(3));
  map->AddAckHandler(40, 43, 1, kTimeout, m_Completions.Make(2));
  map->AddAckHandler(40, 42, 1, kTimeout, m_Completions.Make(1));
  map->SetShutdown(true);
  for (int id : {1, 2, 3}) ExpectOnce(id, kRouterCmdCancelled);
  EXPECT_EQ(m_Completions.Order(), (std::vector<int>{1, 2, 3}));

  // While shut down: refused at once, no timer made.
  const std::size_t timers = m_Timers->TimersCreated();
  map->AddAckHandler(60, 42, 1, kTimeout, m_Completions.Make(4));
  ExpectOnce(4, kRouterCmdCancelled);
  EXPECT_EQ(m_Timers->TimersCreated(), timers);
  m_Timers->Advance(kTimeout);
  for (int id : {1, 2, 3, 4}) ExpectOnce(id, kRouterCmdCancelled);

  // Clearing the flag accepts again, and cancels what waits at that moment.
  map->SetShutdown(false);
  map->AddAckHandler(70, 42, 1, kTimeout, m_Completions.Make(5));
  EXPECT_TRUE(m_Completions.Of(5).empty());
  map->SetShutdown(false);
  ExpectOnce(5, kRouterCmdCancelled);
  map->AddAckHandler(80, 42, 1, kTimeout, m_Completions.Make(6));
  map->RemoveAckHandler(80, 42, 42, kRouterCmdSuccess, kNoPayload);
  ExpectOnce(6, kRouterCmdSuccess, 42);
}

TEST_F(RCmdAckMapTest, DestroyingTheMapCancelsWaitingEntriesAndLeavesTimersHarmless) {
  auto map = MakeMap();
  map->AddAckHandler(1, 42, 1, kTimeout, m_Completions.Make(1));
  map.reset();
  ExpectOnce(1, kRouterCmdCancelled);
  m_Timers->Advance(kTimeout * 2);
  ExpectOnce(1, kRouterCmdCancelled);
}

// Completions run outside the map's lock: they may use the map, and one that
// throws does not keep the others from running.
TEST_F(RCmdAckMapTest, CompletionsMayReenterTheMapAndMayThrow) {
  auto map = MakeMap();
  RCmdAckMap* raw = map.get();
  std::size_t waitingSeen = 99;
  map->AddAckHandler(1, 42, 1, kTimeout, [&](uint32_t, int64_t, const ksstd::ByteArrayTuple&) {
    waitingSeen = raw->WaitingCount();
    raw->AddAckHandler(2, 42, 1, kTimeout, m_Completions.Make(2));
  });
  map->RemoveAckHandler(1, 42, 42, kRouterCmdSuccess, kNoPayload);
  EXPECT_EQ(waitingSeen, 0u);
  EXPECT_EQ(map->WaitingCount(), 1u);

  map->AddAckHandler(3, 42, 1, kTimeout,
                     [](uint32_t, int64_t, const ksstd::ByteArrayTuple&) { throw std::runtime_error("boom"); });
  map->SetShutdown(true);
  ExpectOnce(2, kRouterCmdCancelled);
  EXPECT_TRUE(m_Log.Contains(L"boom", kslogging::Error));
}

// Registration on one thread, acknowledgements on another and timeouts on a
// third: every completion runs exactly once, with success or timeout.
TEST_F(RCmdAckMapTest, ConcurrentRegistrationAcknowledgementAndTimeoutCompleteEachOnce) {
  constexpr int kCount = 2000;
  auto map = MakeMap();
  std::vector<std::atomic<int>> calls(kCount);
  std::vector<std::atomic<uint32_t>> results(kCount);
  std::atomic<int> registeredCount{0};
  std::atomic<bool> registered{false};

  std::thread registrar([&] {
    for (int i = 0; i < kCount; ++i) {
      map->AddAckHandler(static_cast<uint32_t>(i), 42, 1, milliseconds(5),
                         [&, i](uint32_t result, int64_t, const ksstd::ByteArrayTuple&) {
                           results[i] = result;
                           ++calls[i];
                         });
      registeredCount = i + 1;
    }
    registered = true;
  });
  // Acknowledges each key once it is registered; it may have timed out by
  // then, and the late acknowledgement must find nothing.
  std::thread acknowledger([&] {
    for (int i = 0; i < kCount; ++i) {
      while (registeredCount <= i) std::this_thread::yield();
      map->RemoveAckHandler(static_cast<uint32_t>(i), 42, 42, kRouterCmdSuccess, kNoPayload);
    }
  });
  std::thread clock([&] {
    while (!registered) {
      m_Timers->Advance(milliseconds(1));
      std::this_thread::yield();
    }
  });
  registrar.join();
  acknowledger.join();
  clock.join();
  m_Timers->Advance(seconds(1));

  EXPECT_EQ(map->WaitingCount(), 0u);
  int successes = 0;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(calls[i], 1) << "key " << i;
    ASSERT_TRUE(results[i] == kRouterCmdSuccess || results[i] == kRouterCmdTimeout) << "key " << i;
    successes += results[i] == kRouterCmdSuccess ? 1 : 0;
  }
  EXPECT_GT(successes, 0);
}

TEST(OutstandingAckTrackerTest, WhenIdleRunsAtOnceOrAfterTheLastDecrement) {
  OutstandingAckTracker tracker;
  int idle = 0;
  tracker.WhenIdle([&] { ++idle; });
  EXPECT_EQ(idle, 1);

  tracker.Increment();
  tracker.Increment();
  int replaced = 0;
  tracker.WhenIdle([&] { ++replaced; });
  tracker.WhenIdle([&] { ++idle; });
  tracker.Decrement();
  EXPECT_EQ(idle, 1);
  tracker.Decrement();
  EXPECT_EQ(idle, 2);
  EXPECT_EQ(replaced, 0);

  // Runs once only; a later idle moment does not repeat it.
  tracker.Increment();
  tracker.Decrement();
  EXPECT_EQ(idle, 2);
}

TEST(OutstandingAckTrackerTest, UnmatchedDecrementIsLoggedAndKeepsCountAtZero) {
  ksstd::testing::CapturingLog log;
  OutstandingAckTracker tracker;
  tracker.Decrement();
  EXPECT_EQ(tracker.Outstanding(), 0);
  EXPECT_TRUE(log.Contains(L"OutstandingAckTracker::Decrement(): Nothing outstanding", kslogging::Error));
  int idle = 0;
  tracker.Increment();
  tracker.WhenIdle([&] { ++idle; });
  tracker.Decrement();
  EXPECT_EQ(idle, 1);
}

}  // namespace
}  // namespace ksasiolib::router_cmd_ack_map_test
