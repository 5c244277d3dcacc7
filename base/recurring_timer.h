#pragma once

// Periodic work. A recurring timer calls its callback every interval until
// it is stopped, or once when it does not repeat. Every recurring timer runs
// on the process-wide shared pool, whatever pool its owner uses.
//
// States: Created -> Start -> Armed (registered; a wait pending) -> expiry
// -> callback -> Armed again (repeat) or Idle and unregistered (one-shot).
// Stop or Dispose -> Stopped (unregistered once the cancelled wait is done);
// Start after Stop arms again. After StopAllRecurringTimers, Start disposes
// a timer instead of arming it.
//
// A started timer is kept alive by the process-wide registry and by its
// pending wait: dropping the owner's last reference does not end a started
// repeating timer; owners stop or dispose their timers.

#include "base/timers.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace ksasyncwrapper {

class IRecurringTimer {
 public:
  virtual ~IRecurringTimer() = default;
  // Arms the timer; a second Start re-arms it.
  virtual void Start() = 0;
  // Clears both callbacks, stops the timer, then calls the dispose
  // notification that was set.
  virtual void Dispose() = 0;
  virtual void Stop() = 0;
  // Takes effect at the next arming.
  virtual void SetInterval(const std::chrono::nanoseconds& interval) = 0;
  virtual std::chrono::nanoseconds GetInterval() const = 0;
  virtual void SetDisposeCallback(const std::function<void()>& callback) = 0;
};

class IRecurringTimerFactory {
 public:
  virtual ~IRecurringTimerFactory() = default;
  virtual std::unique_ptr<IRecurringTimerFactory> Clone() const = 0;
  // repeat: re-arm after every expiry (else fire once).
  // fixedRate: each expiry is the previous one plus the interval, the first
  // one interval after Start (else each is interval after the previous
  // callback returned).
  virtual std::shared_ptr<IRecurringTimer> Create(const std::function<void()>& callback,
                                                  const std::chrono::nanoseconds& interval,
                                                  bool startNow, bool repeat,
                                                  bool fixedRate) = 0;
};

class RecurringTimer final : public std::enable_shared_from_this<RecurringTimer>,
                             public IRecurringTimer {
  struct PrivateTag {};

 public:
  static std::shared_ptr<RecurringTimer> Create(const std::function<void()>& callback,
                                                const std::chrono::nanoseconds& interval,
                                                bool repeat, bool fixedRate);
  RecurringTimer(PrivateTag, const std::function<void()>& callback,
                 const std::chrono::nanoseconds& interval, bool repeat, bool fixedRate);
  ~RecurringTimer() override;

  void Start() override;
  void Dispose() override;
  void Stop() override;
  void SetInterval(const std::chrono::nanoseconds& interval) override;
  std::chrono::nanoseconds GetInterval() const override;
  void SetDisposeCallback(const std::function<void()>& callback) override;

  // Whether the process-wide registry holds this timer.
  bool IsRegistered() const;

 private:
  // fromStart: a fixed-rate schedule begins anew at an explicit Start.
  void StartTimerInternal(bool fromStart);
  void OnTimer(const boost::system::error_code& error);

  std::function<void()> m_DisposeCallback;
  std::unique_ptr<ISteadyTimer> m_Timer;
  mutable std::mutex m_Mutex;
  std::function<void()> m_Callback;
  bool m_Stopped = false;
  std::chrono::nanoseconds m_Interval;
  bool m_Repeat;
  bool m_FixedRate;
};

class RecurringTimerFactory final : public IRecurringTimerFactory {
 public:
  std::unique_ptr<IRecurringTimerFactory> Clone() const override;
  std::shared_ptr<IRecurringTimer> Create(const std::function<void()>& callback,
                                          const std::chrono::nanoseconds& interval, bool startNow,
                                          bool repeat, bool fixedRate) override;
};

// Disposes every started recurring timer (their dispose notifications run)
// and makes every later Start dispose its timer instead. For good.
void StopAllRecurringTimers();

}  // namespace ksasyncwrapper
