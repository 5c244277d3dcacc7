#include "base/timed_wait_event.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace ksstd {
namespace {

using namespace std::chrono_literals;
namespace pt = boost::posix_time;

constexpr auto kLongWait = std::chrono::seconds(20);  // only reached when a wake-up is lost

TEST(TimedWaitEventTest, SetBeforeWaitReturnsAtOnceAndAutoResetRearms) {
  for (std::int32_t autoReset : {0, 1}) {
    SCOPED_TRACE(autoReset);
    TimedWaitEvent event(autoReset);
    event.Set(false);
    EXPECT_EQ(event.WaitFor(kLongWait), TimedWaitEvent::kSet);
    if (autoReset != 0) {
      EXPECT_EQ(event.GetState(), TimedWaitEvent::kPending);
      EXPECT_EQ(event.WaitFor(10ms), TimedWaitEvent::kTimedOut);
    } else {
      EXPECT_EQ(event.GetState(), TimedWaitEvent::kSet);
      EXPECT_EQ(event.WaitFor(kLongWait), TimedWaitEvent::kSet);
    }
  }
}

TEST(TimedWaitEventTest, WaitWithoutOutcomeTimesOutNoEarlierThanTheLimit) {
  for (std::int32_t autoReset : {0, 1}) {
    SCOPED_TRACE(autoReset);
    TimedWaitEvent event(autoReset);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event.WaitFor(pt::milliseconds(50)), TimedWaitEvent::kTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(event.GetState(), autoReset != 0 ? TimedWaitEvent::kPending : TimedWaitEvent::kTimedOut);
  }
}

TEST(TimedWaitEventTest, NonPositiveTimeoutsEndAtOnce) {
  const pt::time_duration timeouts[] = {pt::milliseconds(0), pt::milliseconds(-5),
                                        pt::time_duration(pt::neg_infin)};
  for (const auto& timeout : timeouts) {
    SCOPED_TRACE(pt::to_simple_string(timeout));
    TimedWaitEvent pending(0);
    EXPECT_EQ(pending.WaitFor(timeout), TimedWaitEvent::kTimedOut);
    TimedWaitEvent cancelled(0);
    cancelled.Cancel(false);
    EXPECT_EQ(cancelled.WaitFor(timeout), TimedWaitEvent::kCancelled);
  }
  TimedWaitEvent event(0);
  EXPECT_EQ(event.WaitFor(std::chrono::nanoseconds(999)), TimedWaitEvent::kTimedOut);
}

struct WakeCase {
  const char* name;
  pt::time_duration timeout;
  bool cancel;
  std::int32_t expected;
};

TEST(TimedWaitEventTest, OutcomeFromAnotherThreadEndsTheWait) {
  const WakeCase cases[] = {
      {"set, no limit", pt::time_duration(pt::not_a_date_time), false, TimedWaitEvent::kSet},
      {"cancel, no limit", pt::time_duration(pt::pos_infin), true, TimedWaitEvent::kCancelled},
      {"cancel, limited", pt::seconds(20), true, TimedWaitEvent::kCancelled},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TimedWaitEvent event(0);
    std::thread reporter([&] {
      std::this_thread::sleep_for(20ms);
      c.cancel ? event.Cancel(false) : event.Set(false);
    });
    EXPECT_EQ(event.WaitFor(c.timeout), c.expected);
    reporter.join();
  }
}

TEST(TimedWaitEventTest, BroadcastWakesEveryWaiter) {
  TimedWaitEvent event(0);
  std::vector<std::int32_t> outcomes(3, -1);
  std::vector<std::thread> waiters;
  for (auto& outcome : outcomes) {
    waiters.emplace_back([&event, &outcome] { outcome = event.WaitFor(kLongWait); });
  }
  std::this_thread::sleep_for(20ms);
  event.Set(true);
  for (auto& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(outcomes, std::vector<std::int32_t>(3, TimedWaitEvent::kSet));
}

TEST(TimedWaitEventTest, ResetIfClearsOnlyMatchingStates) {
  struct Case {
    std::int32_t state;
    std::int32_t mask;
    std::int32_t expected;
  };
  const Case cases[] = {
      {TimedWaitEvent::kCancelled, TimedWaitEvent::kSet, TimedWaitEvent::kCancelled},
      {TimedWaitEvent::kCancelled, TimedWaitEvent::kCancelled, TimedWaitEvent::kPending},
      {TimedWaitEvent::kTimedOut, TimedWaitEvent::kSet | TimedWaitEvent::kTimedOut, TimedWaitEvent::kPending},
      {TimedWaitEvent::kSet, 0, TimedWaitEvent::kSet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.state << " & " << c.mask);
    TimedWaitEvent event(0);
    event.SetState(c.state, false);
    event.ResetIf(c.mask);
    EXPECT_EQ(event.GetState(), c.expected);
  }
  TimedWaitEvent event(0);
  event.Set(false);
  event.Reset();
  EXPECT_EQ(event.GetState(), TimedWaitEvent::kPending);
}

}  // namespace
}  // namespace ksstd
