#include "base/recurring_timer.h"

#include "base/tests/async_test_helpers.h"
#include "base/testing/capturing_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ksasyncwrapper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EventCounter;
using testing::WaitUntil;

// Records when each tick happened; Stop()s the timer after `stopAfter` ticks
// when asked to, from inside the callback.
class TickRecorder {
 public:
  std::function<void()> Callback() {
    return [this] {
      std::shared_ptr<IRecurringTimer> stopTimer;
      {
        std::lock_guard lock(m_Mutex);
        m_Ticks.push_back(Clock::now());
        if (m_StopAfter > 0 && static_cast<int>(m_Ticks.size()) == m_StopAfter) {
          stopTimer = m_Timer.lock();
        }
      }
      if (stopTimer) {
        stopTimer->Stop();
      }
      m_Count.Add();
    };
  }
  void StopFromCallbackAfter(const std::shared_ptr<IRecurringTimer>& timer, int ticks) {
    std::lock_guard lock(m_Mutex);
    m_Timer = timer;
    m_StopAfter = ticks;
  }
  bool WaitFor(int ticks) { return m_Count.WaitFor(ticks); }
  int Count() const { return m_Count.Count(); }
  std::vector<Clock::time_point> Ticks() const {
    std::lock_guard lock(m_Mutex);
    return m_Ticks;
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<Clock::time_point> m_Ticks;
  std::weak_ptr<IRecurringTimer> m_Timer;
  int m_StopAfter = 0;
  EventCounter m_Count;
};

// Milliseconds, so that failures print readable numbers.
double Ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

bool IsRegistered(const std::shared_ptr<IRecurringTimer>& timer) {
  return std::dynamic_pointer_cast<RecurringTimer>(timer)->IsRegistered();
}

bool BecomesUnregistered(const std::shared_ptr<IRecurringTimer>& timer) {
  return WaitUntil([&] { return !IsRegistered(timer); });
}

class RecurringTimerTest : public ::testing::Test {
 protected:
  RecurringTimerFactory m_Factory;
  TickRecorder m_Recorder;
};

TEST_F(RecurringTimerTest, OneShotFiresOnceThenLeavesTheRegistry) {
  const auto start = Clock::now();
  auto timer = m_Factory.Clone()->Create(m_Recorder.Callback(), 10ms, true, false, false);
  ASSERT_TRUE(m_Recorder.WaitFor(1));
  EXPECT_GE(Ms(m_Recorder.Ticks()[0] - start), 10);
  EXPECT_TRUE(BecomesUnregistered(timer));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(m_Recorder.Count(), 1);
}

TEST_F(RecurringTimerTest, RepeatsUntilStoppedFromItsOwnCallback) {
  auto timer = m_Factory.Create(m_Recorder.Callback(), 2ms, false, true, false);
  m_Recorder.StopFromCallbackAfter(timer, 5);
  timer->Start();
  ASSERT_TRUE(m_Recorder.WaitFor(5));
  ASSERT_TRUE(BecomesUnregistered(timer));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(m_Recorder.Count(), 5);
  // Each interval counts from the end of the previous callback.
  const auto ticks = m_Recorder.Ticks();
  for (size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GE(Ms(ticks[i] - ticks[i - 1]), 2);
  }
}

TEST_F(RecurringTimerTest, NothingHappensUntilStart) {
  auto timer = m_Factory.Create(m_Recorder.Callback(), 1ms, false, true, false);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(m_Recorder.Count(), 0);
  EXPECT_FALSE(IsRegistered(timer));
  timer->Start();
  timer->Start();  // re-arms; still one registration
  EXPECT_TRUE(IsRegistered(timer));
  ASSERT_TRUE(m_Recorder.WaitFor(3));
  timer->Stop();
  EXPECT_TRUE(BecomesUnregistered(timer));
}

TEST_F(RecurringTimerTest, NewIntervalAppliesFromTheNextArming) {
  const auto start = Clock::now();
  auto timer = m_Factory.Create(m_Recorder.Callback(), 150ms, true, true, false);
  timer->SetInterval(1ms);
  EXPECT_EQ(timer->GetInterval(), 1ms);
  ASSERT_TRUE(m_Recorder.WaitFor(4));
  timer->Stop();
  EXPECT_GE(Ms(m_Recorder.Ticks()[0] - start), 150);
  EXPECT_TRUE(BecomesUnregistered(timer));
}

TEST_F(RecurringTimerTest, FixedRateSchedulesFromStartWithoutABurst) {
  constexpr auto kInterval = 20ms;
  auto timer = m_Factory.Create(m_Recorder.Callback(), kInterval, false, true, true);
  const auto start = Clock::now();
  timer->Start();
  ASSERT_TRUE(m_Recorder.WaitFor(3));
  timer->Stop();
  // Expiry n lies n intervals after Start; counting from the clock's epoch
  // instead would fire the first ticks at once.
  const auto ticks = m_Recorder.Ticks();
  for (size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_GE(Ms(ticks[i] - start), Ms(kInterval * static_cast<int>(i + 1))) << "tick " << i;
  }
  EXPECT_TRUE(BecomesUnregistered(timer));
}

TEST_F(RecurringTimerTest, FixedRateRestartAfterStopBeginsANewSchedule) {
  constexpr auto kInterval = 20ms;
  auto timer = m_Factory.Create(m_Recorder.Callback(), kInterval, true, true, true);
  ASSERT_TRUE(m_Recorder.WaitFor(1));
  timer->Stop();
  ASSERT_TRUE(BecomesUnregistered(timer));
  // Paused for several intervals: the restarted timer must not catch up.
  std::this_thread::sleep_for(5 * kInterval);
  const int before = m_Recorder.Count();
  const auto restart = Clock::now();
  timer->Start();
  ASSERT_TRUE(m_Recorder.WaitFor(before + 2));
  timer->Stop();
  const auto ticks = m_Recorder.Ticks();
  EXPECT_GE(Ms(ticks[before] - restart), Ms(kInterval));
  EXPECT_GE(Ms(ticks[before + 1] - restart), Ms(2 * kInterval));
  EXPECT_TRUE(BecomesUnregistered(timer));
}

TEST_F(RecurringTimerTest, DisposeNotifiesOnceAndSilencesTheCallback) {
  auto timer = m_Factory.Create(m_Recorder.Callback(), 1ms, true, true, false);
  EventCounter disposed;
  timer->SetDisposeCallback([&] { disposed.Add(); });
  ASSERT_TRUE(m_Recorder.WaitFor(1));
  timer->Dispose();
  EXPECT_EQ(disposed.Count(), 1);
  ASSERT_TRUE(BecomesUnregistered(timer));
  const int ticks = m_Recorder.Count();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(m_Recorder.Count(), ticks);
  timer->Dispose();
  EXPECT_EQ(disposed.Count(), 1);
  // Start after Dispose arms again, but the callback is gone.
  timer->Start();
  EXPECT_TRUE(IsRegistered(timer));
  timer->Stop();
  EXPECT_TRUE(BecomesUnregistered(timer));
  EXPECT_EQ(m_Recorder.Count(), ticks);
}

TEST_F(RecurringTimerTest, ThrowingCallbackIsLoggedAndTheTimerGoesOn) {
  ksstd::testing::CapturingLog log;
  EventCounter calls;
  auto timer = m_Factory.Create(
      [&] {
        calls.Add();
        throw std::runtime_error("tick failed");
      },
      1ms, true, true, false);
  ASSERT_TRUE(calls.WaitFor(3));
  timer->Stop();
  EXPECT_TRUE(BecomesUnregistered(timer));
  EXPECT_TRUE(log.Contains(L"tick failed"));
}

TEST_F(RecurringTimerTest, RearmedOneShotStaysRegisteredUntilItFires) {
  auto timer = m_Factory.Create(m_Recorder.Callback(), 300ms, true, false, false);
  timer->Start();  // cancels the first wait
  // Long enough for the cancelled wait to complete; the timer must still be
  // reachable by StopAllRecurringTimers while its second wait is pending.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(IsRegistered(timer));
  ASSERT_TRUE(m_Recorder.WaitFor(1));
  EXPECT_TRUE(BecomesUnregistered(timer));
  EXPECT_EQ(m_Recorder.Count(), 1);
}

}  // namespace
}  // namespace ksasyncwrapper
