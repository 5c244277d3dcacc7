#pragma once

// Steady timers that expire only when the test moves their clock. Handlers
// run inside Advance() or RunReady(), never inside the call that started the
// wait, and never under the queue's lock, as with real timers.

#include "base/timers.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ksstd::testing {

class FakeTimerQueue {
 public:
  using Clock = ksasyncwrapper::ISteadyTimer::Clock;

  // Moves the clock and runs every wait that expired or was cancelled.
  void Advance(Clock::duration step) {
    {
      std::lock_guard lock(m_Mutex);
      m_Now += step;
    }
    RunReady();
  }
  void RunReady() {
    std::vector<Wait> ready;
    {
      std::lock_guard lock(m_Mutex);
      auto split = std::stable_partition(m_Waits.begin(), m_Waits.end(), [this](const Wait& w) {
        return !w.aborted && w.expiry > m_Now;
      });
      ready.assign(std::make_move_iterator(split), std::make_move_iterator(m_Waits.end()));
      m_Waits.erase(split, m_Waits.end());
    }
    for (Wait& wait : ready) {
      wait.handler(wait.aborted ? boost::system::error_code(boost::asio::error::operation_aborted)
                                : boost::system::error_code());
    }
  }
  // Waits neither expired nor cancelled.
  std::size_t PendingWaits() const {
    std::lock_guard lock(m_Mutex);
    return static_cast<std::size_t>(
        std::count_if(m_Waits.begin(), m_Waits.end(), [](const Wait& w) { return !w.aborted; }));
  }
  std::size_t TimersCreated() const {
    std::lock_guard lock(m_Mutex);
    return m_NextId;
  }

 private:
  friend class FakeSteadyTimer;
  struct Wait {
    ksasyncwrapper::TimerHandler handler;
    Clock::time_point expiry;
    std::uint64_t timer;
    bool aborted;
  };

  std::uint64_t NewTimer() {
    std::lock_guard lock(m_Mutex);
    return m_NextId++;
  }
  Clock::time_point Now() const {
    std::lock_guard lock(m_Mutex);
    return m_Now;
  }
  void Add(std::uint64_t timer, Clock::time_point expiry, ksasyncwrapper::TimerHandler handler) {
    std::lock_guard lock(m_Mutex);
    m_Waits.push_back({std::move(handler), expiry, timer, false});
  }
  std::size_t Abort(std::uint64_t timer) {
    std::lock_guard lock(m_Mutex);
    std::size_t count = 0;
    for (Wait& wait : m_Waits) {
      if (wait.timer == timer && !wait.aborted) {
        wait.aborted = true;
        ++count;
      }
    }
    return count;
  }

  mutable std::mutex m_Mutex;
  Clock::time_point m_Now{std::chrono::hours(1)};
  std::vector<Wait> m_Waits;
  std::uint64_t m_NextId = 0;
};

class FakeSteadyTimer final : public ksasyncwrapper::ISteadyTimer {
 public:
  explicit FakeSteadyTimer(std::shared_ptr<FakeTimerQueue> queue)
      : m_Queue(std::move(queue)), m_Id(m_Queue->NewTimer()) {}
  ~FakeSteadyTimer() override { m_Queue->Abort(m_Id); }

  Duration ExpiresFromNow() const override { return m_Expiry - m_Queue->Now(); }
  std::size_t ExpiresAfter(const Duration& duration) override {
    return ExpiresAt(m_Queue->Now() + duration);
  }
  TimePoint Expiry() const override { return m_Expiry; }
  std::size_t ExpiresAt(const TimePoint& expiry) override {
    const std::size_t cancelled = m_Queue->Abort(m_Id);
    m_Expiry = expiry;
    return cancelled;
  }
  void AsyncWait(const ksasyncwrapper::TimerHandler& handler) override {
    m_Queue->Add(m_Id, m_Expiry, handler);
  }
  std::size_t Cancel() override { return m_Queue->Abort(m_Id); }

 private:
  std::shared_ptr<FakeTimerQueue> m_Queue;
  std::uint64_t m_Id;
  TimePoint m_Expiry{};
};

class FakeSteadyTimerFactory final : public ksasyncwrapper::ISteadyTimerFactory {
 public:
  explicit FakeSteadyTimerFactory(std::shared_ptr<FakeTimerQueue> queue)
      : m_Queue(std::move(queue)) {}
  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> Clone() const override {
    return std::make_unique<FakeSteadyTimerFactory>(m_Queue);
  }
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> Create() override {
    return std::make_unique<FakeSteadyTimer>(m_Queue);
  }

 private:
  std::shared_ptr<FakeTimerQueue> m_Queue;
};

}  // namespace ksstd::testing
