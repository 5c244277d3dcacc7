#pragma once

// Tells the service manager that the daemon is up and keeps its watchdog fed.
//
// When the daemon runs as a service with a watchdog, the manager passes the
// interval in "WATCHDOG_USEC" and restarts the service when keep-alive
// notifications stop. The notifier works by existing: Create sends "READY=1"
// and the first "WATCHDOG=1", a timer repeats "WATCHDOG=1" every half
// interval, and destruction sends "STOPPING=1".
//
// States:
//   not created: Create returned empty (no watchdog, no libsystemd, or an
//     interval that does not parse); nothing is ever sent, "READY=1" included.
//   running: "READY=1" once, then "WATCHDOG=1" at once and every period.
//   destroyed: "STOPPING=1" sent, the timer cancelled; the pending wait still
//     completes on the pool, with operation_aborted, and only logs.
//
// Threads: Create runs on the initialising thread, the notifications run as
// timer handlers on the pool (never more than one wait is pending), and the
// destructor may run on any thread while the pool still runs. Handlers hold
// the notifier weakly, so they never touch one that is being destroyed.

#include "base/io_service.h"
#include "base/timers.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace kssystemdclient {

class SystemdVTable;

// The watchdog interval in microseconds as the service manager passes it in
// "WATCHDOG_USEC", read as the C library reads a number (leading blanks and a
// sign accepted, the number ends at the first non-digit); nullopt for a text
// that gives 0 or overflows.
std::optional<std::uint64_t> ParseWatchdogInterval(const char* text);

class IWatchdogNotifier {
 public:
  virtual ~IWatchdogNotifier() = default;
};

class WatchdogNotifier final : public IWatchdogNotifier, public std::enable_shared_from_this<WatchdogNotifier> {
 public:
  // The shortest time between two notifications. Half of a tiny interval
  // (a "WATCHDOG_USEC" of 1 gives 0) would otherwise make the timer fire
  // back to back and hold a worker of the pool for good.
  static constexpr std::chrono::microseconds kMinimumPeriod{10000};

  // Timers on the pool; the process-wide libsystemd table.
  static std::shared_ptr<WatchdogNotifier> Create(ksasyncwrapper::IIOServiceImpl& pool);
  // The factory is used during the call only (its timer is kept). The table
  // must outlive the notifier.
  static std::shared_ptr<WatchdogNotifier> Create(ksasyncwrapper::ISteadyTimerFactory& timerFactory);
  static std::shared_ptr<WatchdogNotifier> Create(ksasyncwrapper::ISteadyTimerFactory& timerFactory,
                                                  const SystemdVTable& table);

  ~WatchdogNotifier() override;
  WatchdogNotifier(const WatchdogNotifier&) = delete;
  WatchdogNotifier& operator=(const WatchdogNotifier&) = delete;

  // Time between two notifications, in microseconds.
  std::uint64_t GetPeriod() const { return m_Period; }

 private:
  WatchdogNotifier(std::uint64_t period, std::unique_ptr<ksasyncwrapper::ISteadyTimer> timer,
                   const SystemdVTable& table);

  void NotifyReady();
  // Sends "WATCHDOG=1" and schedules the next call.
  void Notify();
  void NotifyStopping();
  static void OnTimer(const std::weak_ptr<WatchdogNotifier>& weakSelf, const boost::system::error_code& error);

  const std::uint64_t m_Period;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_Timer;
  const SystemdVTable* const m_Table;
};

}  // namespace kssystemdclient
