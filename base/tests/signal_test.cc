#include "base/dispatcher.h"
#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ksstd {
namespace {

using IntSignal = DirectSignal<std::function<void(int)>>;

TEST(SignalTest, CallsSlotsInConnectionOrderWithArguments) {
  DirectSignal<std::function<void(const std::string&, int)>> signal;
  std::vector<std::string> calls;
  SignalConnection a = signal.Connect([&](const std::string& s, int n) { calls.push_back("a" + s + std::to_string(n)); });
  SignalConnection b = signal.Connect([&](const std::string& s, int n) { calls.push_back("b" + s + std::to_string(n)); });
  signal("x", 1);
  signal("y", 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"ax1", "bx1", "ay2", "by2"}));
}

TEST(SignalTest, EmittingWithoutSlotsDoesNothing) {
  IntSignal direct;
  direct(1);
  InterruptibleSignal<bool(int)> interruptible;
  EXPECT_FALSE(interruptible(1));
  EXPECT_TRUE(direct.IsEmpty());
}

TEST(SignalTest, SlotConnectedDuringEmissionIsCalledFromTheNextOne) {
  IntSignal signal;
  std::vector<int> late;
  SignalConnection lateConnection;
  SignalConnection first = signal.Connect([&](int v) {
    if (!lateConnection.IsConnected()) {
      lateConnection = signal.Connect([&](int w) { late.push_back(w); });
    }
  });
  signal(1);
  EXPECT_TRUE(late.empty());
  signal(2);
  EXPECT_EQ(late, std::vector<int>{2});
}

TEST(SignalTest, DroppingTheLastCopyOfTheConnectionStopsCalls) {
  IntSignal signal;
  int calls = 0;
  std::optional<SignalConnection> connection = signal.Connect([&](int) { ++calls; });
  std::optional<SignalConnection> copy = *connection;
  signal(1);
  connection.reset();
  signal(2);  // the copy still owns the slot
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(signal.IsEmpty());

  copy->Disconnect();
  EXPECT_FALSE(copy->IsConnected());
  signal(3);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(signal.IsEmpty());
}

TEST(SignalTest, PrioritiesOrderSlotsAndKeepConnectionOrderWithinOnePriority) {
  PrioritizedSignal<std::function<void()>> signal;
  std::vector<std::string> calls;
  std::vector<SignalConnection> connections;
  connections.push_back(signal.Connect([&] { calls.push_back("5 first"); }, 5));
  connections.push_back(signal.Connect([&] { calls.push_back("1"); }, 1));
  connections.push_back(signal.Connect([&] { calls.push_back("none"); }));
  connections.push_back(signal.Connect([&] { calls.push_back("5 second"); }, 5));
  connections.push_back(signal.Connect([&] { calls.push_back("0xFFFE"); }, 0xFFFE));
  signal();
  EXPECT_EQ(calls, (std::vector<std::string>{"1", "5 first", "5 second", "0xFFFE", "none"}));
}

TEST(SignalTest, PriorityInsertionSkipsDroppedSlots) {
  PrioritizedSignal<std::function<void()>> signal;
  std::vector<int> calls;
  SignalConnection low = signal.Connect([&] { calls.push_back(9); }, 9);
  std::optional<SignalConnection> dropped = signal.Connect([&] { calls.push_back(3); }, 3);
  dropped.reset();
  SignalConnection mid = signal.Connect([&] { calls.push_back(4); }, 4);
  signal();
  EXPECT_EQ(calls, (std::vector<int>{4, 9}));
}

TEST(SignalTest, HandlerThatDisconnectsItselfIsNotCalledAgain) {
  IntSignal signal;
  int calls = 0;
  SignalConnection self;
  self = signal.Connect([&](int) {
    ++calls;
    self.Disconnect();  // the emission keeps the slot alive until the call returns
  });
  signal(1);
  signal(2);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(signal.IsEmpty());
}

TEST(SignalTest, SlotDroppedByAnEarlierHandlerIsSkippedInTheSameEmission) {
  IntSignal signal;
  std::vector<std::string> calls;
  std::optional<SignalConnection> second;
  SignalConnection first = signal.Connect([&](int) {
    calls.push_back("first");
    second.reset();
  });
  second = signal.Connect([&](int) { calls.push_back("second"); });
  signal(1);
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

TEST(SignalTest, HandlersMayEmitReentrantly) {
  IntSignal signal;
  std::vector<int> calls;
  SignalConnection c = signal.Connect([&](int v) {
    calls.push_back(v);
    if (v > 0) {
      signal(v - 1);
    }
  });
  signal(2);
  EXPECT_EQ(calls, (std::vector<int>{2, 1, 0}));
}

TEST(SignalTest, EmptyHandlerThrowsToTheEmitter) {
  IntSignal signal;
  SignalConnection c = signal.Connect(std::function<void(int)>());
  EXPECT_THROW(signal(1), std::bad_function_call);
}

struct InterruptibleCase {
  const char* name;
  std::vector<bool> results;
  std::vector<int> expectedCalls;
  bool expectedHandled;
};

class InterruptibleSignalTest : public ::testing::TestWithParam<InterruptibleCase> {};

TEST_P(InterruptibleSignalTest, StopsAfterTheFirstHandlerThatHandles) {
  const InterruptibleCase& c = GetParam();
  InterruptibleSignal<bool(int)> signal;
  std::vector<int> calls;
  std::vector<SignalConnection> connections;
  for (std::size_t i = 0; i < c.results.size(); ++i) {
    const bool result = c.results[i];
    connections.push_back(signal.Connect([&calls, i, result](int) {
      calls.push_back(static_cast<int>(i));
      return result;
    }));
  }
  EXPECT_EQ(signal(7), c.expectedHandled);
  EXPECT_EQ(calls, c.expectedCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptibleSignalTest,
    ::testing::Values(InterruptibleCase{"SecondHandles", {false, true, false}, {0, 1}, true},
                      InterruptibleCase{"FirstHandles", {true, true}, {0}, true},
                      InterruptibleCase{"NoneHandles", {false, false, false}, {0, 1, 2}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignalTest, TargetedEmissionReachesOnlyANewSlotNotYetCalled) {
  IntSignal signal;
  std::vector<std::string> calls;
  SignalConnection old = signal.Connect([&](int v) { calls.push_back("old" + std::to_string(v)); });
  SignalConnection fresh = signal.Connect([&](int v) { calls.push_back("new" + std::to_string(v)); });

  signal.EmitTo(fresh, 1);
  EXPECT_EQ(calls, std::vector<std::string>{"new1"});

  // Once called, a targeted emission would deliver an older value after a
  // newer one: it must do nothing.
  SignalConnection late = signal.Connect([&](int v) { calls.push_back("late" + std::to_string(v)); });
  calls.clear();
  signal(3);
  signal.EmitTo(late, 2);
  signal.EmitTo(fresh, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"old3", "new3", "late3"}));

  SignalConnection empty;
  signal.EmitTo(empty, 4);
  EXPECT_EQ(calls.size(), 3u);
}

TEST(SignalTest, BlockedSlotIsSkippedUntilEveryBlockerIsReleased) {
  IntSignal signal;
  int calls = 0;
  SignalConnection connection = signal.Connect([&](int) { ++calls; });

  SignalBlocker first = connection.Block();
  SignalBlocker second = connection.Block();
  signal(1);
  first.Release();
  first.Release();  // a second release of the same blocker changes nothing
  signal(2);
  EXPECT_EQ(calls, 0);

  SignalBlocker moved = std::move(second);
  second.Release();  // moved-from: nothing to release
  signal(3);
  EXPECT_EQ(calls, 0);
  moved.Release();
  signal(4);
  EXPECT_EQ(calls, 1);

  {
    SignalBlocker scoped(connection);
    signal(5);
  }
  signal(6);
  EXPECT_EQ(calls, 2);
}

TEST(SignalTest, DisconnectAllAndDestructionMarkConnectionsDisconnected) {
  SignalConnection survivor;
  int calls = 0;
  {
    IntSignal signal;
    SignalConnection a = signal.Connect([&](int) { ++calls; });
    survivor = signal.Connect([&](int) { ++calls; });
    signal.DisconnectAll();
    EXPECT_FALSE(a.IsConnected());
    EXPECT_TRUE(signal.IsEmpty());
    signal(1);
    EXPECT_EQ(calls, 0);

    survivor = signal.Connect([&](int) { ++calls; });
    EXPECT_TRUE(survivor.IsConnected());
  }
  EXPECT_FALSE(survivor.IsConnected());
}

TEST(SignalTest, EmitOnceCallsEverySlotOnceAndDisconnectsThem) {
  IntSignal signal;
  std::vector<std::string> calls;
  SignalConnection late;
  SignalConnection a = signal.Connect([&](int v) {
    calls.push_back("a");
    late = signal.Connect([&](int) { calls.push_back("late"); });
  });
  SignalConnection b = signal.Connect([&](int) { calls.push_back("b"); });
  SignalBlocker blocked = b.Block();

  signal.EmitOnce(1);
  EXPECT_EQ(calls, std::vector<std::string>{"a"});
  EXPECT_FALSE(a.IsConnected());
  EXPECT_FALSE(b.IsConnected());  // skipped while blocked, but disconnected all the same
  blocked.Release();

  calls.clear();
  signal(2);
  EXPECT_EQ(calls, std::vector<std::string>{"late"});
}

TEST(SignalTest, InterruptibleEmitOnceDisconnectsSlotsAfterTheHandlingOne) {
  InterruptibleSignal<bool()> signal;
  int calls = 0;
  SignalConnection a = signal.Connect([&] { ++calls; return true; });
  SignalConnection b = signal.Connect([&] { ++calls; return true; });
  EXPECT_TRUE(signal.EmitOnce());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(a.IsConnected());
  EXPECT_FALSE(b.IsConnected());
  EXPECT_TRUE(signal.IsEmpty());
}

TEST(SignalTest, SwapExchangesSlots) {
  IntSignal signal;
  std::vector<std::string> calls;
  SignalConnection a = signal.Connect([&](int) { calls.push_back("a"); });
  SignalConnection b;
  a.Swap(b);
  EXPECT_FALSE(a.IsConnected());
  EXPECT_TRUE(b.IsConnected());
  a.Swap(a);
  b.Disconnect();
  signal(1);
  EXPECT_TRUE(calls.empty());
}

TEST(SignalTest, MovedSignalKeepsItsSlots) {
  IntSignal original;
  int calls = 0;
  SignalConnection c = original.Connect([&](int) { ++calls; });
  IntSignal moved(std::move(original));
  moved(1);
  original(1);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(c.IsConnected());
}

// Connections made, dropped and emitted to from several threads at once;
// AddressSanitizer catches a slot used after it died.
TEST(SignalTest, ConcurrentConnectEmitDisconnect) {
  DirectSignal<std::function<void(int)>> signal;
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  SignalConnection shared = signal.Connect([&](int) { calls.fetch_add(1); });

  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto payload = std::make_shared<int>(i);
        SignalConnection c = signal.Connect([&calls, payload](int) {
          if (*payload >= 0) {
            calls.fetch_add(1);
          }
        });
        signal(1);
        if (i % 3 == 0) {
          SignalConnection copy = shared;  // the shared connection used from several threads
          SignalBlocker b = copy.Block();
          signal(2);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      signal(3);
      (void)signal.IsEmpty();
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads[static_cast<std::size_t>(t)].join();
  }
  stop.store(true);
  threads.back().join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_TRUE(shared.IsConnected());
  shared.Disconnect();
  EXPECT_TRUE(signal.IsEmpty());
}

TEST(SynchronousDispatcherTest, RunsEveryFunctionBeforeReturning) {
  SynchronousDispatcher dispatcher;
  IDispatcher& d = dispatcher;
  std::vector<int> calls;
  const DispatcherFunction kept = MakeDispatcherFunction([&] { calls.push_back(2); });
  d.Post(MakeDispatcherFunction([&] { calls.push_back(1); }));
  d.Post(kept);
  d.Dispatch(MakeDispatcherFunction([&] { calls.push_back(3); }));
  d.Dispatch(kept);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3, 2}));
  EXPECT_TRUE(d.RunningInThisThread());
  EXPECT_THROW(MakeDispatcherFunction(std::function<void()>()), std::logic_error);
}

}  // namespace
}  // namespace ksstd
