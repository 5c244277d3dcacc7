#pragma once

// Time for the daemon's main loop and for its bounded waits during start-up:
// a steady "now", a sleep that ends at a point in time, and a wake-up that
// ends the current or next sleep at once (for a shutdown request).

#include <chrono>

namespace ksvornick {

class IMainLoopClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~IMainLoopClock() = default;
  virtual TimePoint Now() = 0;
  // Returns at `until` at the latest; earlier after Wake. A Wake that comes
  // while nobody sleeps ends the next sleep at once, so a wake-up between a
  // caller's check and its sleep is never lost.
  virtual void SleepUntil(TimePoint until) = 0;
  // Any thread.
  virtual void Wake() = 0;
};

// Sleeps in poll(2) on an eventfd, which both Wake and (after
// WakeOnSignals) the process's signal catcher write to: a SIGTERM ends the
// current sleep at once, not at the next tick.
class SteadyMainLoopClock final : public IMainLoopClock {
 public:
  SteadyMainLoopClock();
  ~SteadyMainLoopClock() override;
  SteadyMainLoopClock(const SteadyMainLoopClock&) = delete;
  SteadyMainLoopClock& operator=(const SteadyMainLoopClock&) = delete;

  // Termination and user signals end the sleep too. For the one clock of
  // the daemon's main loop.
  void WakeOnSignals();

  TimePoint Now() override;
  void SleepUntil(TimePoint until) override;
  void Wake() override;

 private:
  const int m_WakeFd;
  bool m_WakesOnSignals = false;
};

}  // namespace ksvornick
