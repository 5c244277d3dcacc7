#include "system/clientbase/command_callback_registry.h"

#include "base/basic_io_service.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ksclientbase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using Result = BCommandCallback::CallbackResult;

constexpr uint8_t kKind = 2;

struct Finished {
  uint32_t request;
  Result result;
  uint8_t answerType;

  friend bool operator==(const Finished&, const Finished&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Finished& f) {
    return os << "{request " << f.request << ", " << CallbackResultToString(f.result) << ", type "
              << static_cast<int>(f.answerType) << "}";
  }
};

TEST(BCommandCallbackTest, EachOperationCallsTheFunctionWithItsResult) {
  std::vector<Finished> finished;
  BCommandCallback callback(
      [&](const ksbcommand::BCommand& answer, Result result) {
        finished.push_back({0, result, answer.GetCommandType()});
      },
      0b101);
  callback.OnResult(ksbcommand::BCommand(42));
  callback.OnTimeout();
  callback.OnCanceled();
  callback.OnAccessDenied();
  EXPECT_THAT(finished, ElementsAre(Finished{0, BCommandCallback::OK, 42}, Finished{0, BCommandCallback::TimeOut, 0},
                                    Finished{0, BCommandCallback::Canceled, 0},
                                    Finished{0, BCommandCallback::AccessDenied, 0}));

  EXPECT_EQ(callback.GetDestinationMask(), 0b101u);
  callback.MaskDestinations(0b110);
  EXPECT_EQ(callback.GetDestinationMask(), 0b100u);
}

TEST(BCommandCallbackTest, EmptyFunctionMakesEveryOperationANoOp) {
  BCommandCallback callback(nullptr, 1);
  callback.OnResult(ksbcommand::BCommand(1));
  callback.OnTimeout();
  callback.OnCanceled();
  callback.OnAccessDenied();
  EXPECT_EQ(callback.GetDestinationMask(), 1u);
}

TEST(BCommandCallbackTest, ResultTexts) {
  const struct {
    int value;
    const char* text;
  } cases[] = {
      {0, "OK"}, {1, "time out"}, {2, "canceled"}, {3, "access denied"}, {4, "unknown result code: 4"},
      {255, "unknown result code: 255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallbackResultToString(static_cast<Result>(c.value)), c.text);
  }
}

class CommandCallbackRegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<BCommandCallback> Callback(uint32_t request, uint32_t mask = 1) {
    return std::make_shared<BCommandCallback>(
        [this, request](const ksbcommand::BCommand& answer, Result result) {
          finished.push_back({request, result, answer.GetCommandType()});
        },
        mask);
  }
  uint64_t Add(uint32_t request, uint32_t timeoutSeconds, uint32_t mask = 1, uint8_t kind = kKind) {
    return registry->Add(kind, request, Callback(request, mask), timeoutSeconds);
  }

  // Declared first: the registry's destructor still finishes callbacks into it.
  std::vector<Finished> finished;
  std::shared_ptr<ksstd::testing::FakeTimerQueue> timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  std::unique_ptr<CommandCallbackRegistry> registry = std::make_unique<CommandCallbackRegistry>(
      std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(timers));
};

TEST_F(CommandCallbackRegistryTest, AddReturnsThePackedKey) {
  EXPECT_EQ(Add(7, 0), 7u + (uint64_t{kKind} << 32));
  EXPECT_EQ(Add(0xFFFFFFFF, 0, 1, 0xFF), 0xFF'FFFFFFFFu);
  EXPECT_EQ(registry->Add(kKind, 8, nullptr, 0), 0u);
  EXPECT_EQ(registry->Find(kKind, 8), nullptr);
}

TEST_F(CommandCallbackRegistryTest, WithoutTimeOutTheEntryWaitsUntilAnswered) {
  Add(1, 0);
  EXPECT_EQ(timers->TimersCreated(), 0u);
  timers->Advance(24h);
  EXPECT_NE(registry->Find(kKind, 1), nullptr);
  EXPECT_THAT(finished, IsEmpty());

  EXPECT_FALSE(registry->Complete(kKind + 1, 1, ksbcommand::BCommand(9)));
  EXPECT_FALSE(registry->Complete(kKind, 2, ksbcommand::BCommand(9)));
  EXPECT_TRUE(registry->Complete(kKind, 1, ksbcommand::BCommand(9)));
  EXPECT_FALSE(registry->Complete(kKind, 1, ksbcommand::BCommand(9)));
  EXPECT_THAT(finished, ElementsAre(Finished{1, BCommandCallback::OK, 9}));
}

TEST_F(CommandCallbackRegistryTest, AnswerBeforeTheTimeOutIsTheOnlyResult) {
  Add(1, 2);
  timers->Advance(1s);
  EXPECT_TRUE(registry->Complete(kKind, 1, ksbcommand::BCommand(9)));
  EXPECT_EQ(timers->PendingWaits(), 0u);
  timers->Advance(1h);
  EXPECT_THAT(finished, ElementsAre(Finished{1, BCommandCallback::OK, 9}));
}

TEST_F(CommandCallbackRegistryTest, TimeOutFinishesWithAnEmptyCommand) {
  Add(1, 5);
  timers->Advance(4s);
  EXPECT_THAT(finished, IsEmpty());
  timers->Advance(1s);
  EXPECT_THAT(finished, ElementsAre(Finished{1, BCommandCallback::TimeOut, 0}));
  EXPECT_EQ(registry->Find(kKind, 1), nullptr);
  EXPECT_FALSE(registry->Complete(kKind, 1, ksbcommand::BCommand(9)));
}

TEST_F(CommandCallbackRegistryTest, TakeRemovesWithoutFinishing) {
  Add(1, 5);
  auto taken = registry->Take(kKind, 1);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(registry->Take(kKind, 1), nullptr);
  timers->Advance(1h);
  EXPECT_THAT(finished, IsEmpty());
  taken->OnAccessDenied();
  EXPECT_THAT(finished, ElementsAre(Finished{1, BCommandCallback::AccessDenied, 0}));
}

TEST_F(CommandCallbackRegistryTest, CancelForDestinationsCancelsOnlyMatchingEntriesOfTheKind) {
  Add(1, 30, 0b010);
  Add(2, 0, 0b001);
  Add(3, 0, 0b110);
  Add(4, 0, 0b010, kKind + 1);

  registry->CancelForDestinations(kKind, 0b010);
  EXPECT_THAT(finished,
              ElementsAre(Finished{1, BCommandCallback::Canceled, 0}, Finished{3, BCommandCallback::Canceled, 0}));
  EXPECT_EQ(timers->PendingWaits(), 0u);
  EXPECT_NE(registry->Find(kKind, 2), nullptr);
  EXPECT_NE(registry->Find(kKind + 1, 4), nullptr);
}

// A request that one destination has already answered for is narrowed to
// the others; that destination's departure must no longer cancel it, nor
// stop its time-out.
TEST_F(CommandCallbackRegistryTest, CancelForDestinationsUsesTheMaskAsItIsNow) {
  auto callback = Callback(1, 0b011);
  registry->Add(kKind, 1, callback, 5);
  callback->MaskDestinations(~0b010u);
  registry->CancelForDestinations(kKind, 0b010);
  EXPECT_THAT(finished, IsEmpty());
  EXPECT_NE(registry->Find(kKind, 1), nullptr);

  timers->Advance(5s);
  EXPECT_THAT(finished, ElementsAre(Finished{1, BCommandCallback::TimeOut, 0}));
}

TEST_F(CommandCallbackRegistryTest, CancelAllFinishesEverythingAndRefusesLaterAdds) {
  Add(5, 30, 1, kKind + 1);
  Add(9, 0);
  Add(2, 0);
  registry->CancelAll();
  EXPECT_THAT(finished, ElementsAre(Finished{2, BCommandCallback::Canceled, 0}, Finished{9, BCommandCallback::Canceled, 0},
                                    Finished{5, BCommandCallback::Canceled, 0}));
  EXPECT_EQ(timers->PendingWaits(), 0u);

  finished.clear();
  EXPECT_EQ(Add(6, 30), 0u);
  EXPECT_THAT(finished, ElementsAre(Finished{6, BCommandCallback::Canceled, 0}));
  EXPECT_EQ(registry->Find(kKind, 6), nullptr);
  EXPECT_EQ(timers->PendingWaits(), 0u);
}

TEST_F(CommandCallbackRegistryTest, DestructionCancelsWhatIsStillPending) {
  Add(1, 30);
  registry.reset();
  EXPECT_THAT(finished, ElementsAre(Finished{1, BCommandCallback::Canceled, 0}));
  timers->Advance(1h);
  EXPECT_EQ(finished.size(), 1u);
}

// Request numbers wrap around: the earlier request under a reused key must
// still hear back, and only once.
TEST_F(CommandCallbackRegistryTest, AddingUnderAnExistingKeyCancelsTheReplacedCallback) {
  ksstd::testing::CapturingLog log;
  Add(1, 5);
  Add(1, 10);
  EXPECT_THAT(finished, ElementsAre(Finished{1, BCommandCallback::Canceled, 0}));
  EXPECT_TRUE(log.Contains(L"request 1 of kind 2 was still waiting for its answer", kslogging::Warning));

  timers->Advance(5s);
  EXPECT_EQ(finished.size(), 1u) << "the replaced entry's timer is stopped";
  timers->Advance(5s);
  EXPECT_THAT(finished,
              ElementsAre(Finished{1, BCommandCallback::Canceled, 0}, Finished{1, BCommandCallback::TimeOut, 0}));
}

// A timer whose expiry is already on its way cannot be stopped any more; it
// must not time out a newer request that reuses the key.
TEST_F(CommandCallbackRegistryTest, LateExpiryOfAnAnsweredEntrySparesTheKeysNextRequest) {
  // Both expire in one step; request 1's handler runs first and, as an
  // answer arriving at that moment would, completes request 2 and reuses
  // its key.
  registry->Add(kKind, 1,
                std::make_shared<BCommandCallback>(
                    [this](const ksbcommand::BCommand&, Result) {
                      registry->Complete(kKind, 2, ksbcommand::BCommand(9));
                      Add(2, 60);
                    },
                    1),
                1);
  Add(2, 1);
  timers->Advance(1s);
  EXPECT_THAT(finished, ElementsAre(Finished{2, BCommandCallback::OK, 9}));
  EXPECT_NE(registry->Find(kKind, 2), nullptr);
  timers->Advance(60s);
  EXPECT_THAT(finished, ElementsAre(Finished{2, BCommandCallback::OK, 9}, Finished{2, BCommandCallback::TimeOut, 0}));
}

// Each way of finishing an entry runs the callback after the registry's lock
// is released: a callback that uses the registry again must not deadlock.
TEST_F(CommandCallbackRegistryTest, CallbacksMayUseTheRegistryAgain) {
  std::vector<std::string> seen;
  auto reentrant = [&](const char* name) {
    return std::make_shared<BCommandCallback>(
        [&, name](const ksbcommand::BCommand&, Result result) {
          seen.push_back(std::string(name) + ":" + CallbackResultToString(result));
          registry->Find(kKind, 99);
          registry->Add(kKind, 100, Callback(100), 0);
          registry->Take(kKind, 100);
        },
        1);
  };
  registry->Add(kKind, 1, reentrant("complete"), 0);
  registry->Complete(kKind, 1, ksbcommand::BCommand(9));
  registry->Add(kKind, 2, reentrant("expire"), 1);
  timers->Advance(1s);
  registry->Add(kKind, 3, reentrant("destinations"), 0);
  registry->CancelForDestinations(kKind, 1);
  registry->Add(kKind, 4, reentrant("replaced"), 0);
  registry->Add(kKind, 4, Callback(4), 0);
  registry->Add(kKind, 5, reentrant("all"), 0);
  registry->CancelAll();
  registry->Add(kKind, 6, reentrant("closed"), 0);

  EXPECT_THAT(seen, ElementsAre("complete:OK", "expire:time out", "destinations:canceled", "replaced:canceled",
                                "all:canceled", "closed:canceled"));
}

TEST_F(CommandCallbackRegistryTest, ThrowingCallbackDoesNotStopTheOthers) {
  ksstd::testing::CapturingLog log;
  registry->Add(kKind, 1,
                std::make_shared<BCommandCallback>(
                    [](const ksbcommand::BCommand&, Result) { throw std::runtime_error("requester failed"); }, 1),
                1);
  Add(2, 0);
  timers->Advance(1s);  // runs on the timer's worker: must not escape there
  registry->CancelAll();
  EXPECT_THAT(finished, ElementsAre(Finished{2, BCommandCallback::Canceled, 0}));
  EXPECT_TRUE(log.Contains(L"CommandCallbackRegistry::Expire: callback threw: requester failed", kslogging::Error));
}

// Answers, time-outs, a departing process, new requests and the shutdown all
// at once on different threads: each request still hears back exactly once.
TEST(CommandCallbackRegistryRaceTest, EveryRequestIsFinishedExactlyOnce) {
  constexpr uint32_t kPending = 2000;
  constexpr uint32_t kLate = 500;
  auto timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  CommandCallbackRegistry registry(std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(timers));
  auto finishes = std::make_unique<std::atomic<int>[]>(kPending + kLate + 1);
  auto callback = [&](uint32_t request) {
    return std::make_shared<BCommandCallback>(
        [&finishes, request](const ksbcommand::BCommand&, Result) { ++finishes[request]; }, 1u << (request % 3));
  };
  for (uint32_t request = 1; request <= kPending; ++request) {
    registry.Add(kKind, request, callback(request), request % 2);
  }

  std::barrier start(5);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (uint32_t request = 1; request <= kPending; ++request) {
      registry.Complete(kKind, request, ksbcommand::BCommand(9));
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    timers->Advance(1s);
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    registry.CancelForDestinations(kKind, 0b010);
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (uint32_t request = kPending + 1; request <= kPending + kLate; ++request) {
      registry.Add(kKind, request, callback(request), 1);
    }
  });
  start.arrive_and_wait();
  registry.CancelAll();
  for (auto& thread : threads) {
    thread.join();
  }
  timers->Advance(1s);

  for (uint32_t request = 1; request <= kPending + kLate; ++request) {
    ASSERT_EQ(finishes[request].load(), 1) << "request " << request;
  }
}

// Real timers finish their stopped waits later, on a worker, possibly after
// the registry is gone.
TEST(CommandCallbackRegistryOnPoolTest, StoppedTimersOutliveTheRegistry) {
  auto pool = ksasyncwrapper::BasicIOService::Create(2, [](uint64_t) {}, "");
  std::atomic<int> cancelled{0};
  for (int round = 0; round < 20; ++round) {
    CommandCallbackRegistry registry(std::make_unique<ksasyncwrapper::AsioSteadyTimerFactory>(*pool));
    for (uint32_t request = 1; request <= 4; ++request) {
      registry.Add(kKind, request,
                   std::make_shared<BCommandCallback>(
                       [&](const ksbcommand::BCommand&, Result result) {
                         if (result == BCommandCallback::Canceled) {
                           ++cancelled;
                         }
                       },
                       1),
                   30);
    }
    registry.Complete(kKind, 1, ksbcommand::BCommand());
  }
  pool->Stop(std::chrono::seconds(5));
  EXPECT_EQ(cancelled, 20 * 3);
}

TEST(CommandCallbackRegistryOnPoolTest, AnsweredEntryLeavesNoLiveTimerBehind) {
  std::vector<Result> results;
  {
    CommandCallbackRegistry registry;
    registry.Add(kKind, 1,
                 std::make_shared<BCommandCallback>(
                     [&](const ksbcommand::BCommand&, Result result) { results.push_back(result); }, 1),
                 3600);
    EXPECT_TRUE(registry.Complete(kKind, 1, ksbcommand::BCommand(9)));
  }
  EXPECT_THAT(results, ElementsAre(BCommandCallback::OK));
}

}  // namespace
}  // namespace ksclientbase
