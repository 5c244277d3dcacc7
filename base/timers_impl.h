#pragma once

// The Boost.Asio timers behind ISteadyTimer and IDeadlineTimer, for code that
// creates timers on an io_context directly instead of through a factory.

#include "base/timers.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ksasyncwrapper {

class AsioSteadyTimer final : public ISteadyTimer {
 public:
  explicit AsioSteadyTimer(boost::asio::io_context& ioContext) : m_Timer(ioContext) {}

  Duration ExpiresFromNow() const override;
  std::size_t ExpiresAfter(const Duration& duration) override;
  TimePoint Expiry() const override;
  std::size_t ExpiresAt(const TimePoint& expiry) override;
  void AsyncWait(const TimerHandler& handler) override;
  std::size_t Cancel() override;

 private:
  boost::asio::steady_timer m_Timer;
};

class AsioDeadlineTimer final : public IDeadlineTimer {
 public:
  explicit AsioDeadlineTimer(boost::asio::io_context& ioContext) : m_Timer(ioContext) {}

  boost::posix_time::time_duration ExpiresFromNow() const override;
  std::size_t ExpiresFromNow(const boost::posix_time::time_duration& duration) override;
  boost::posix_time::ptime ExpiresAt() const override;
  std::size_t ExpiresAt(const boost::posix_time::ptime& expiry) override;
  void AsyncWait(const TimerHandler& handler) override;
  std::size_t Cancel(boost::system::error_code& error) override;
  std::size_t Cancel() override;

 private:
  boost::asio::deadline_timer m_Timer;
};

}  // namespace ksasyncwrapper
