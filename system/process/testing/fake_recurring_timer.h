#pragma once

// Recurring timers that fire only when the test says so: Fire() runs the
// callback of every started timer on the test's thread, as if their period
// had passed.

#include "base/recurring_timer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ksstd::testing {

class FakeRecurringTimer final : public ksasyncwrapper::IRecurringTimer {
 public:
  FakeRecurringTimer(std::function<void()> callback, std::chrono::nanoseconds interval)
      : m_Callback(std::move(callback)), m_Interval(interval) {}

  void Start() override { m_Started = true; }
  void Dispose() override {
    m_Started = false;
    m_Callback = nullptr;
    if (m_DisposeCallback) {
      m_DisposeCallback();
    }
  }
  void Stop() override { m_Started = false; }
  void SetInterval(const std::chrono::nanoseconds& interval) override { m_Interval = interval; }
  std::chrono::nanoseconds GetInterval() const override { return m_Interval; }
  void SetDisposeCallback(const std::function<void()>& callback) override { m_DisposeCallback = callback; }

  bool IsStarted() const { return m_Started; }
  void Fire() {
    if (m_Started && m_Callback) {
      std::function<void()> callback = m_Callback;
      callback();
    }
  }

 private:
  std::function<void()> m_Callback;
  std::function<void()> m_DisposeCallback;
  std::chrono::nanoseconds m_Interval;
  bool m_Started = false;
};

// Clones share the list of timers, so a factory handed to the code under
// test still lets the test reach the timers it made.
class FakeRecurringTimerFactory final : public ksasyncwrapper::IRecurringTimerFactory {
 public:
  FakeRecurringTimerFactory() : m_State(std::make_shared<State>()) {}

  std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> Clone() const override {
    return std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory>(new FakeRecurringTimerFactory(m_State));
  }
  std::shared_ptr<ksasyncwrapper::IRecurringTimer> Create(const std::function<void()>& callback,
                                                          const std::chrono::nanoseconds& interval, bool startNow,
                                                          bool, bool) override {
    auto timer = std::make_shared<FakeRecurringTimer>(callback, interval);
    if (startNow) {
      timer->Start();
    }
    std::lock_guard lock(m_State->mutex);
    m_State->timers.push_back(timer);
    return timer;
  }

  // Fires every started timer that still exists, once.
  void FireAll() {
    for (const auto& timer : Timers()) {
      timer->Fire();
    }
  }
  // Started timers that still exist.
  std::size_t StartedTimers() {
    std::size_t count = 0;
    for (const auto& timer : Timers()) {
      count += timer->IsStarted() ? 1 : 0;
    }
    return count;
  }
  std::vector<std::shared_ptr<FakeRecurringTimer>> Timers() {
    std::vector<std::shared_ptr<FakeRecurringTimer>> result;
    std::lock_guard lock(m_State->mutex);
    for (const auto& weak : m_State->timers) {
      if (auto timer = weak.lock()) {
        result.push_back(timer);
      }
    }
    return result;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::weak_ptr<FakeRecurringTimer>> timers;
  };
  explicit FakeRecurringTimerFactory(std::shared_ptr<State> state) : m_State(std::move(state)) {}

  std::shared_ptr<State> m_State;
};

}  // namespace ksstd::testing
