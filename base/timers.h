#pragma once

// Timer interfaces and factories. Components receive a factory and create
// their timers through it, so whoever wires a component decides the pool its
// timers run on (and tests can hand in their own).
//
// Semantics are those of Boost.Asio timers: changing the expiry or
// cancelling completes every pending wait at once with operation_aborted; a
// wait on an expired timer completes at once with success. Completion
// handlers run on a worker of the timer's io_context, never inside the call
// that started the wait. The asio-based classes are in base/timers_impl.h.

#include "base/io_service.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace ksasyncwrapper {

using TimerHandler = std::function<void(const boost::system::error_code& error)>;

// A timer on the monotonic clock. A new timer's expiry is the clock's epoch.
// Expiries that would overflow are clamped to the largest (or smallest)
// representable time point.
class ISteadyTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  using TimePoint = Clock::time_point;

  // Cancels pending waits.
  virtual ~ISteadyTimer() = default;
  virtual Duration ExpiresFromNow() const = 0;
  // These return the number of pending waits cancelled; failures throw
  // boost::system::system_error.
  virtual std::size_t ExpiresAfter(const Duration& duration) = 0;
  virtual TimePoint Expiry() const = 0;
  virtual std::size_t ExpiresAt(const TimePoint& expiry) = 0;
  virtual void AsyncWait(const TimerHandler& handler) = 0;
  virtual std::size_t Cancel() = 0;
};

// A timer on absolute UTC wall-clock time.
class IDeadlineTimer {
 public:
  virtual ~IDeadlineTimer() = default;
  virtual boost::posix_time::time_duration ExpiresFromNow() const = 0;
  virtual std::size_t ExpiresFromNow(const boost::posix_time::time_duration& duration) = 0;
  virtual boost::posix_time::ptime ExpiresAt() const = 0;
  virtual std::size_t ExpiresAt(const boost::posix_time::ptime& expiry) = 0;
  virtual void AsyncWait(const TimerHandler& handler) = 0;
  // Reports a failure through `error` instead of throwing.
  virtual std::size_t Cancel(boost::system::error_code& error) = 0;
  virtual std::size_t Cancel() = 0;
};

class ISteadyTimerFactory {
 public:
  virtual ~ISteadyTimerFactory() = default;
  virtual std::unique_ptr<ISteadyTimerFactory> Clone() const = 0;
  virtual std::unique_ptr<ISteadyTimer> Create() = 0;
};

// Timers on a pool's io_context. Never owns the pool.
class AsioSteadyTimerFactory final : public ISteadyTimerFactory {
 public:
  explicit AsioSteadyTimerFactory(IIOServiceImpl& pool) : m_Pool(&pool) {}
  std::unique_ptr<ISteadyTimerFactory> Clone() const override;
  std::unique_ptr<ISteadyTimer> Create() override;

 private:
  IIOServiceImpl* m_Pool;
};

class IDeadlineTimerFactory {
 public:
  virtual ~IDeadlineTimerFactory() = default;
  virtual std::unique_ptr<IDeadlineTimerFactory> Clone() const = 0;
  virtual std::shared_ptr<IDeadlineTimer> CreateShared() = 0;
  virtual std::unique_ptr<IDeadlineTimer> Create() = 0;
};

// Never owns the io_context.
class AsioDeadlineTimerFactory final : public IDeadlineTimerFactory {
 public:
  explicit AsioDeadlineTimerFactory(boost::asio::io_context& ioContext) : m_IOContext(&ioContext) {}
  explicit AsioDeadlineTimerFactory(IIOServiceImpl& pool);
  std::unique_ptr<IDeadlineTimerFactory> Clone() const override;
  std::shared_ptr<IDeadlineTimer> CreateShared() override;
  std::unique_ptr<IDeadlineTimer> Create() override;

 private:
  boost::asio::io_context* m_IOContext;
};

// Fire-and-forget one-shot timers that an owner can cancel all at once when
// it shuts down.
//
// States: Active (from construction) -> Shutdown (or destruction) ->
// Inactive, for good. A registered timer is owned only by its pending wait,
// so it lives exactly until its handler has run (or, when the io_context is
// destroyed first, until the handler is destroyed unrun).
class ISingleShotTimerRegistrar {
 public:
  virtual ~ISingleShotTimerRegistrar() = default;
  // Called on a worker when the delay has passed; never after a cancel.
  // Dropped without a call on an inactive registrar.
  virtual void RegisterTimer(const std::function<void()>& function,
                             const std::chrono::nanoseconds& delay) = 0;
  // Always called: with success when the delay has passed, with
  // operation_aborted when cancelled. On an inactive registrar it is called
  // at once, on the calling thread, with operation_aborted.
  virtual void RegisterTimer(const TimerHandler& handler,
                             const std::chrono::nanoseconds& delay) = 0;
  // Cancels every pending timer; the registrar stays active.
  virtual void CancelPendingTimers() = 0;
  // Cancels every pending timer and refuses new ones.
  virtual void Shutdown() = 0;
};

class SingleShotTimerRegistrar final : public ISingleShotTimerRegistrar {
 public:
  explicit SingleShotTimerRegistrar(std::unique_ptr<ISteadyTimerFactory> timerFactory);
  // Runs Shutdown.
  ~SingleShotTimerRegistrar() override;
  SingleShotTimerRegistrar(const SingleShotTimerRegistrar&) = delete;
  SingleShotTimerRegistrar& operator=(const SingleShotTimerRegistrar&) = delete;

  void RegisterTimer(const std::function<void()>& function,
                     const std::chrono::nanoseconds& delay) override;
  void RegisterTimer(const TimerHandler& handler, const std::chrono::nanoseconds& delay) override;
  void CancelPendingTimers() override;
  void Shutdown() override;

  // Registered timers that still exist (pending, or with a handler running).
  std::size_t LiveTimerCount() const;
  // Registry entries, including those of ended timers not yet pruned.
  std::size_t RegistrySize() const;

 private:
  // Returns false when the registrar is inactive. Caller holds m_Mutex.
  bool StartTimer(const TimerHandler& handler, const std::chrono::nanoseconds& delay);
  void CancelPendingTimersImpl();

  std::unique_ptr<ISteadyTimerFactory> m_TimerFactory;
  mutable std::mutex m_RegistryMutex;
  std::vector<std::weak_ptr<ISteadyTimer>> m_Registry;
  std::mutex m_Mutex;
  bool m_Active = true;
};

}  // namespace ksasyncwrapper
