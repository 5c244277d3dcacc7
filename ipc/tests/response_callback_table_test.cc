#include "ipc/response_callback_table.h"

#include "base/basic_io_service.h"
#include "base/testing/fake_timer_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ksclientbase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr uint8_t kKind = 2;

struct Outcome {
  int32_t request;
  BCommandCallback::CallbackResult result;
  uint8_t answerType;

  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{request " << o.request << ", result " << o.result << ", type " << int(o.answerType) << "}";
  }
};

class ResponseCallbackTableTest : public ::testing::Test {
 protected:
  ResponseCallbackTableTest()
      : queue(std::make_shared<ksstd::testing::FakeTimerQueue>()),
        table(std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(queue)) {}

  std::shared_ptr<BCommandCallback> Callback(int32_t request, uint32_t mask = 1) {
    return std::make_shared<BCommandCallback>(
        [this, request](const ksbcommand::BCommand& answer, BCommandCallback::CallbackResult result) {
          outcomes.push_back({request, result, answer.GetCommandType()});
        },
        mask);
  }
  void Register(int32_t request, uint32_t timeoutSeconds, uint32_t mask = 1, uint8_t kind = kKind) {
    table.Register(kind, request, Callback(request, mask), timeoutSeconds);
  }

  std::shared_ptr<ksstd::testing::FakeTimerQueue> queue;
  std::vector<Outcome> outcomes;
  IPCResponseCallbackTable table;
};

TEST_F(ResponseCallbackTableTest, DeliversTheAnswerOnceAndStopsTheTimer) {
  Register(7, 30);
  EXPECT_FALSE(table.TakeOutAndDeliver(kKind + 1, 7, ksbcommand::BCommand(99)));
  EXPECT_FALSE(table.TakeOutAndDeliver(kKind, 8, ksbcommand::BCommand(99)));

  EXPECT_TRUE(table.TakeOutAndDeliver(kKind, 7, ksbcommand::BCommand(99)));
  EXPECT_FALSE(table.TakeOutAndDeliver(kKind, 7, ksbcommand::BCommand(99)));
  EXPECT_EQ(queue->PendingWaits(), 0u);
  queue->Advance(1h);
  EXPECT_THAT(outcomes, ElementsAre(Outcome{7, BCommandCallback::OK, 99}));
}

TEST_F(ResponseCallbackTableTest, TimeOutFinishesTheEntryWithAnEmptyCommand) {
  Register(1, 5);
  Register(2, 0);  // no time-out: waits for good
  queue->Advance(4s);
  EXPECT_THAT(outcomes, IsEmpty());
  queue->Advance(1s);
  EXPECT_THAT(outcomes, ElementsAre(Outcome{1, BCommandCallback::TimeOut, 0}));
  EXPECT_FALSE(table.TakeOutAndDeliver(kKind, 1, ksbcommand::BCommand(99)));

  queue->Advance(24h);
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_TRUE(table.TakeOutAndDeliver(kKind, 2, ksbcommand::BCommand(99)));
}

TEST_F(ResponseCallbackTableTest, TakeOutLeavesFinishingToTheCaller) {
  Register(3, 10);
  auto callback = table.TakeOut(kKind, 3);
  ASSERT_TRUE(callback);
  EXPECT_FALSE(table.TakeOut(kKind, 3));
  queue->Advance(1min);
  EXPECT_THAT(outcomes, IsEmpty());
  callback->OnAccessDenied();
  EXPECT_THAT(outcomes, ElementsAre(Outcome{3, BCommandCallback::AccessDenied, 0}));
}

TEST_F(ResponseCallbackTableTest, CancelForProcessFinishesEntriesSharingABit) {
  Register(1, 30, 0b001);
  Register(2, 30, 0b010);
  Register(3, 30, 0b110);
  Register(4, 30, 0b010, kKind + 1);
  table.CancelForProcess(kKind, 0b010);
  EXPECT_THAT(outcomes, ElementsAre(Outcome{2, BCommandCallback::Canceled, 0},
                                    Outcome{3, BCommandCallback::Canceled, 0}));
  EXPECT_EQ(table.Size(), 2u);
  EXPECT_EQ(queue->PendingWaits(), 2u);
}

TEST_F(ResponseCallbackTableTest, CancelForProcessUsesTheCurrentDestinationMask) {
  auto callback = Callback(1, 0b011);
  table.Register(kKind, 1, callback, 0);
  callback->ClearDestinationBits(0b010);
  EXPECT_EQ(callback->GetDestinationMask(), 0b001u);
  table.CancelForProcess(kKind, 0b010);
  EXPECT_THAT(outcomes, IsEmpty());
  table.CancelForProcess(kKind, 0b001);
  EXPECT_THAT(outcomes, ElementsAre(Outcome{1, BCommandCallback::Canceled, 0}));
}

TEST_F(ResponseCallbackTableTest, CloseCancelsEverythingAndLaterRegistrationsAtOnce) {
  Register(1, 30);
  Register(2, 0);
  table.Close();
  EXPECT_TRUE(table.IsClosed());
  EXPECT_EQ(queue->PendingWaits(), 0u);
  EXPECT_THAT(outcomes, ElementsAre(Outcome{1, BCommandCallback::Canceled, 0},
                                    Outcome{2, BCommandCallback::Canceled, 0}));

  outcomes.clear();
  Register(3, 30);
  EXPECT_THAT(outcomes, ElementsAre(Outcome{3, BCommandCallback::Canceled, 0}));
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(queue->PendingWaits(), 0u);
}

TEST_F(ResponseCallbackTableTest, DestructionCancelsPendingCallbacks) {
  std::vector<BCommandCallback::CallbackResult> results;
  auto queue2 = std::make_shared<ksstd::testing::FakeTimerQueue>();
  {
    IPCResponseCallbackTable local(std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(queue2));
    local.Register(kKind, 1,
                   std::make_shared<BCommandCallback>(
                       [&](const ksbcommand::BCommand&, BCommandCallback::CallbackResult r) { results.push_back(r); },
                       1),
                   5);
  }
  queue2->Advance(1min);  // the stopped timer must not reach the destroyed table
  EXPECT_THAT(results, ElementsAre(BCommandCallback::Canceled));
}

// Real timers complete their cancelled waits later, on a worker, possibly
// after the table is gone.
TEST(ResponseCallbackTableLifetimeTest, CancelledRealTimersOutliveTheTable) {
  auto pool = ksasyncwrapper::BasicIOService::Create(2, [](uint64_t) {}, "");
  std::atomic<int> cancelled{0};
  for (int round = 0; round < 20; ++round) {
    IPCResponseCallbackTable table(std::make_unique<ksasyncwrapper::AsioSteadyTimerFactory>(*pool));
    for (int32_t request = 0; request < 4; ++request) {
      table.Register(kKind, request,
                     std::make_shared<BCommandCallback>(
                         [&](const ksbcommand::BCommand&, BCommandCallback::CallbackResult result) {
                           if (result == BCommandCallback::Canceled) {
                             ++cancelled;
                           }
                         },
                         1),
                     30);
    }
    table.TakeOutAndDeliver(kKind, 0, ksbcommand::BCommand());
  }
  pool->Stop(std::chrono::seconds(5));
  EXPECT_EQ(cancelled, 20 * 3);
}

// A request number reused while its first request still waits must not
// leave the first caller waiting for ever, nor let the first timer finish
// the second request.
TEST_F(ResponseCallbackTableTest, ReusedRequestNumberCancelsTheWaitingEntry) {
  Register(5, 2);
  queue->Advance(1s);
  Register(5, 10);
  EXPECT_THAT(outcomes, ElementsAre(Outcome{5, BCommandCallback::Canceled, 0}));
  queue->Advance(5s);
  EXPECT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(table.TakeOutAndDeliver(kKind, 5, ksbcommand::BCommand(99)));
  EXPECT_THAT(outcomes, ElementsAre(Outcome{5, BCommandCallback::Canceled, 0}, Outcome{5, BCommandCallback::OK, 99}));
}

// Callbacks run outside the table's lock: each may use the table again.
TEST_F(ResponseCallbackTableTest, CallbacksMayUseTheTable) {
  auto reregister = [this](int32_t request) {
    return std::make_shared<BCommandCallback>(
        [this, request](const ksbcommand::BCommand&, BCommandCallback::CallbackResult result) {
          outcomes.push_back({request, result, 0});
          if (result != BCommandCallback::Canceled) {
            table.Register(kKind, request, Callback(request), 0);
          }
          table.CancelForProcess(kKind + 1, ~0u);
        },
        1);
  };
  table.Register(kKind, 1, reregister(1), 3);
  table.Register(kKind, 2, reregister(2), 0);
  queue->Advance(3s);
  EXPECT_TRUE(table.TakeOutAndDeliver(kKind, 2, ksbcommand::BCommand()));
  EXPECT_EQ(table.Size(), 2u);
  table.Close();
  EXPECT_EQ(table.Size(), 0u);
}

TEST_F(ResponseCallbackTableTest, ThrowingCallbackDoesNotStopTheOthers) {
  table.Register(kKind, 1,
                 std::make_shared<BCommandCallback>(
                     [](const ksbcommand::BCommand&, BCommandCallback::CallbackResult) {
                       throw std::runtime_error("boom");
                     },
                     1),
                 1);
  Register(2, 1);
  Register(3, 0);
  queue->Advance(1s);  // a time-out's throw must stay inside the timer handler
  table.Close();
  EXPECT_THAT(outcomes, ElementsAre(Outcome{2, BCommandCallback::TimeOut, 0},
                                    Outcome{3, BCommandCallback::Canceled, 0}));
}

TEST(BCommandCallbackTest, EmptyCallbackIsANoOp) {
  BCommandCallback callback(nullptr, 0b101);
  callback.OnTimeOut();
  callback.OnCancel();
  callback.OnAccessDenied();
  callback.OnDeliver(ksbcommand::BCommand(1));
  callback.ClearDestinationBits(0b100);
  EXPECT_EQ(callback.GetDestinationMask(), 0b001u);
}

TEST(BCommandCallbackTest, ResultTexts) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "OK"}, {1, "time out"}, {2, "canceled"}, {3, "access denied"},
      {4, "unknown result code: 4"}, {-1, "unknown result code: -1"},
  };
  for (const auto& [result, text] : cases) {
    EXPECT_EQ(CallbackResultToString(result), text);
  }
}

}  // namespace
}  // namespace ksclientbase
