#pragma once

// Deadline timers that expire only when the test moves the fake clock of a
// ksstd::testing::FakeTimerQueue (handlers run inside Advance/RunReady).
// Absolute expiries are taken relative to the wall clock at the call.

#include "base/testing/fake_timer_factory.h"
#include "base/timers.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <memory>

namespace ksvornick::XServer::testing {

class FakeDeadlineTimer final : public ksasyncwrapper::IDeadlineTimer {
 public:
  explicit FakeDeadlineTimer(std::shared_ptr<ksstd::testing::FakeTimerQueue> queue) : m_Timer(std::move(queue)) {}

  boost::posix_time::time_duration ExpiresFromNow() const override {
    return boost::posix_time::microseconds(
        std::chrono::duration_cast<std::chrono::microseconds>(m_Timer.ExpiresFromNow()).count());
  }
  std::size_t ExpiresFromNow(const boost::posix_time::time_duration& duration) override {
    m_LastDuration = duration;
    return m_Timer.ExpiresAfter(std::chrono::microseconds(duration.total_microseconds()));
  }
  boost::posix_time::ptime ExpiresAt() const override {
    return boost::posix_time::microsec_clock::universal_time() + ExpiresFromNow();
  }
  std::size_t ExpiresAt(const boost::posix_time::ptime& expiry) override {
    return ExpiresFromNow(expiry - boost::posix_time::microsec_clock::universal_time());
  }
  void AsyncWait(const ksasyncwrapper::TimerHandler& handler) override { m_Timer.AsyncWait(handler); }
  std::size_t Cancel(boost::system::error_code& error) override {
    error = {};
    return m_Timer.Cancel();
  }
  std::size_t Cancel() override { return m_Timer.Cancel(); }

  boost::posix_time::time_duration LastDuration() const { return m_LastDuration; }

 private:
  ksstd::testing::FakeSteadyTimer m_Timer;
  boost::posix_time::time_duration m_LastDuration;
};

class FakeDeadlineTimerFactory final : public ksasyncwrapper::IDeadlineTimerFactory {
 public:
  explicit FakeDeadlineTimerFactory(std::shared_ptr<ksstd::testing::FakeTimerQueue> queue)
      : m_Queue(std::move(queue)) {}
  std::unique_ptr<ksasyncwrapper::IDeadlineTimerFactory> Clone() const override {
    return std::make_unique<FakeDeadlineTimerFactory>(m_Queue);
  }
  std::shared_ptr<ksasyncwrapper::IDeadlineTimer> CreateShared() override { return Create(); }
  std::unique_ptr<ksasyncwrapper::IDeadlineTimer> Create() override {
    return std::make_unique<FakeDeadlineTimer>(m_Queue);
  }

 private:
  std::shared_ptr<ksstd::testing::FakeTimerQueue> m_Queue;
};

}  // namespace ksvornick::XServer::testing
