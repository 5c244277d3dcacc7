#include "agent/startup/agent_startup.h"

#include "base/testing/capturing_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <optional>

namespace {

using ksvornick::IMainLoopClock;
using ksvornick::ShutdownWatchdog;
using namespace std::chrono_literals;

// Time moves only when the test says so. A sleeper returns once the time
// reaches its end or it is woken.
class ManualClock final : public IMainLoopClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(m_Mutex);
    return m_Now;
  }

  void SleepUntil(TimePoint until) override {
    std::unique_lock lock(m_Mutex);
    m_SleepingUntil = until;
    m_Changed.notify_all();
    m_Changed.wait(lock, [&] { return m_Woken || m_Now >= until; });
    m_Woken = false;
    m_SleepingUntil.reset();
  }

  void Wake() override {
    std::lock_guard lock(m_Mutex);
    m_Woken = true;
    m_Changed.notify_all();
  }

  void Advance(std::chrono::seconds step) {
    std::lock_guard lock(m_Mutex);
    m_Now += step;
    m_Changed.notify_all();
  }

  // The end of the sleep that a thread has entered, once one has.
  std::optional<TimePoint> WaitForSleeper() {
    std::unique_lock lock(m_Mutex);
    m_Changed.wait_for(lock, 10s, [&] { return m_SleepingUntil.has_value(); });
    return m_SleepingUntil;
  }

  const TimePoint start{std::chrono::hours(1000)};

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  TimePoint m_Now{start};
  std::optional<TimePoint> m_SleepingUntil;
  bool m_Woken = false;
};

struct GraceCase {
  std::int64_t moduleSeconds;
  std::chrono::seconds expected;
};

class ShutdownGraceTimeTest : public ::testing::TestWithParam<GraceCase> {};

TEST_P(ShutdownGraceTimeTest, AddsTheBaseAndStaysBounded) {
  EXPECT_EQ(ShutdownWatchdog::GraceTime(GetParam().moduleSeconds), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sums, ShutdownGraceTimeTest,
    ::testing::Values(GraceCase{0, 10s}, GraceCase{25, 35s}, GraceCase{-7, 10s},
                      GraceCase{ShutdownWatchdog::kMaxGraceTime.count() - 10, ShutdownWatchdog::kMaxGraceTime},
                      GraceCase{ShutdownWatchdog::kMaxGraceTime.count(), ShutdownWatchdog::kMaxGraceTime},
                      GraceCase{std::numeric_limits<std::int64_t>::max(), ShutdownWatchdog::kMaxGraceTime}));

class ShutdownWatchdogTest : public ::testing::Test {
 protected:
  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<ManualClock> m_Clock = std::make_shared<ManualClock>();
  std::promise<void> m_Expired;
  int m_Expiries = 0;

  ShutdownWatchdog::ExpiryAction OnExpiry() {
    return [this] {
      ++m_Expiries;
      m_Expired.set_value();
    };
  }
};

TEST_F(ShutdownWatchdogTest, ShutdownWithinTheGraceTimeKillsNothing) {
  ShutdownWatchdog watchdog(15s, m_Clock, OnExpiry());
  ASSERT_EQ(m_Clock->WaitForSleeper(), m_Clock->start + 15s);
  m_Clock->Advance(14s);

  watchdog.Complete();

  EXPECT_EQ(m_Expiries, 0);
  EXPECT_TRUE(m_Log.Contains(L"ExecuteAgent: Shutdown watchdog started, grace time is 15 seconds"));
  EXPECT_TRUE(m_Log.Contains(L"ExecuteAgent: Shutdown complete"));
  EXPECT_FALSE(m_Log.Contains(L"expired"));
}

TEST_F(ShutdownWatchdogTest, ShutdownBeyondTheGraceTimeRunsTheExpiryOnce) {
  ShutdownWatchdog watchdog(15s, m_Clock, OnExpiry());
  ASSERT_TRUE(m_Clock->WaitForSleeper().has_value());
  m_Clock->Advance(15s);
  ASSERT_EQ(m_Expired.get_future().wait_for(10s), std::future_status::ready);

  // A shutdown that ends after all changes nothing any more.
  watchdog.Complete();
  EXPECT_EQ(m_Expiries, 1);
  EXPECT_TRUE(m_Log.Contains(L"ExecuteAgent: Shutdown watchdog expired!"));
  EXPECT_FALSE(m_Log.Contains(L"ExecuteAgent: Shutdown complete"));
}

TEST_F(ShutdownWatchdogTest, CompletionBeforeTheThreadWaitsIsNotLost) {
  {
    ShutdownWatchdog watchdog(15s, m_Clock, OnExpiry());
    watchdog.Complete();
  }
  EXPECT_EQ(m_Expiries, 0);
  EXPECT_TRUE(m_Log.Contains(L"ExecuteAgent: Shutdown complete"));
}

}  // namespace
