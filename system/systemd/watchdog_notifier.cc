#include "system/systemd/watchdog_notifier.h"

#include "base/log_format.h"
#include "system/process_environment.h"
#include "system/systemd/systemd_vtable.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace kssystemdclient {

namespace {

using ksasyncwrapper::ISteadyTimer;

// strtoull wraps a negative text ("-5") into a period of centuries, which
// in nanoseconds would overflow the clock; far enough in the future is
// far enough.
ISteadyTimer::Duration WatchdogPeriodToDuration(std::uint64_t period) {
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::microseconds>(ISteadyTimer::Duration::max() / 2);
  return std::chrono::microseconds(std::min<std::uint64_t>(period, static_cast<std::uint64_t>(kLongest.count())));
}

}  // namespace

std::shared_ptr<WatchdogNotifier> WatchdogNotifier::Create(ksasyncwrapper::IIOServiceImpl& pool) {
  ksasyncwrapper::AsioSteadyTimerFactory timerFactory(pool);
  return Create(timerFactory);
}

std::shared_ptr<WatchdogNotifier> WatchdogNotifier::Create(ksasyncwrapper::ISteadyTimerFactory& timerFactory) {
  return Create(timerFactory, SystemdVTable::Instance());
}

std::optional<std::uint64_t> ParseWatchdogInterval(const char* text) {
  // An overflow gives the largest value.
  const std::uint64_t interval = std::strtoull(text, nullptr, 10);
  if (interval == 0 || interval == std::numeric_limits<std::uint64_t>::max()) {
    return std::nullopt;
  }
  return interval;
}

std::shared_ptr<WatchdogNotifier> WatchdogNotifier::Create(ksasyncwrapper::ISteadyTimerFactory& timerFactory,
                                                           const SystemdVTable& table) {
  const char* text = kssystem::GetEnv("WATCHDOG_USEC");
  if (text == nullptr) {
    kslogging::Log(kslogging::Verbose, L"[Systemd Watchdog] Not enabled, nothing to do");
    return nullptr;
  }
  if (!table.IsAvailable()) {
    kslogging::Log(kslogging::Critical,
                   L"[Systemd Watchdog] WATCHDOG_USEC is set, but libsystemd.so[.0] is not present! This may cause "
                   L"an endless restart loop");
    return nullptr;
  }
  const std::optional<std::uint64_t> parsed = ParseWatchdogInterval(text);
  if (!parsed) {
    kslogging::Log(kslogging::Warning, L"[Systemd Watchdog] WATCHDOG_USEC environment variable is malformed");
    return nullptr;
  }
  const std::uint64_t interval = *parsed;
  kslogging::Log(kslogging::Verbose, L"[Systemd Watchdog] Period is %1% usec", interval);

  std::uint64_t period = interval / 2;
  const auto minimum = static_cast<std::uint64_t>(kMinimumPeriod.count());
  if (period < minimum) {
    kslogging::Log(kslogging::Warning, L"[Systemd Watchdog] A period of %1% usec is too short, using %2% usec",
                   period, minimum);
    period = minimum;
  }

  std::shared_ptr<WatchdogNotifier> notifier(new WatchdogNotifier(period, timerFactory.Create(), table));
  notifier->NotifyReady();
  notifier->Notify();
  return notifier;
}

WatchdogNotifier::WatchdogNotifier(std::uint64_t period, std::unique_ptr<ISteadyTimer> timer,
                                   const SystemdVTable& table)
    : m_Period(period), m_Timer(std::move(timer)), m_Table(&table) {}

WatchdogNotifier::~WatchdogNotifier() {
  kslogging::Log(kslogging::Verbose, L"[Systemd Watchdog] Stopping notifications");
  NotifyStopping();
  try {
    m_Timer->Cancel();
  } catch (const std::exception& exception) {
    // Destroying the timer below cancels the wait all the same.
    kslogging::WriteLogException(L"[Systemd Watchdog] Cancelling the timer failed;", exception);
  }
  m_Timer.reset();
}

void WatchdogNotifier::NotifyReady() {
  kslogging::Log(kslogging::Verbose, L"[Systemd Watchdog] Calling sd_notify(0, \"READY=1\")");
  // The manager's answer is not ours to act on: a lost notification is made
  // good by the next one, and a lost READY=1 is the manager's to time out.
  m_Table->sd_notify(0, "READY=1");
}

void WatchdogNotifier::Notify() {
  kslogging::Log(kslogging::Verbose, L"[Systemd Watchdog] Calling sd_notify(0, \"WATCHDOG=1\") and sleeping %1% usec",
                 m_Period);
  m_Table->sd_notify(0, "WATCHDOG=1");
  m_Timer->ExpiresAfter(WatchdogPeriodToDuration(m_Period));
  m_Timer->AsyncWait([weakSelf = weak_from_this()](const boost::system::error_code& error) {
    OnTimer(weakSelf, error);
  });
}

void WatchdogNotifier::NotifyStopping() {
  kslogging::Log(kslogging::Verbose, L"[Systemd Watchdog] Calling sd_notify(0, \"STOPPING=1\")");
  m_Table->sd_notify(0, "STOPPING=1");
}

void WatchdogNotifier::OnTimer(const std::weak_ptr<WatchdogNotifier>& weakSelf,
                               const boost::system::error_code& error) {
  try {
    if (error == boost::asio::error::operation_aborted) {
      kslogging::Log(kslogging::Verbose, L"[Systemd Watchdog] Canceled");
      return;
    }
    // Any other error still feeds the watchdog: stopping here would have the
    // service restarted for a timer hiccup.
    if (std::shared_ptr<WatchdogNotifier> self = weakSelf.lock()) {
      self->Notify();
    }
  } catch (const std::exception& exception) {
    kslogging::WriteLogException(L"[Systemd Watchdog] Scheduling the next notification failed, the service "
                                 L"manager will restart the daemon;",
                                 exception);
  }
}

}  // namespace kssystemdclient
