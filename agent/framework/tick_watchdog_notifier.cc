#include "agent/framework/tick_watchdog_notifier.h"

#include "base/log_format.h"
#include "system/process_environment.h"
#include "system/systemd/systemd_vtable.h"
#include "system/systemd/watchdog_notifier.h"

#include <optional>

namespace ksvornick {

std::unique_ptr<SystemdTickWatchdogNotifier> SystemdTickWatchdogNotifier::Create(std::chrono::milliseconds tick) {
  return Create(tick, kssystemdclient::SystemdVTable::Instance());
}

std::unique_ptr<SystemdTickWatchdogNotifier> SystemdTickWatchdogNotifier::Create(
    std::chrono::milliseconds tick, const kssystemdclient::SystemdVTable& table) {
  if (kssystem::GetEnv("NOTIFY_SOCKET") == nullptr) {
    kslogging::Log(kslogging::Verbose, L"[Vornick] Not started by a service manager, no readiness notifications");
    return nullptr;
  }
  if (!table.IsAvailable()) {
    kslogging::Log(kslogging::Warning,
                   L"[Vornick] NOTIFY_SOCKET is set, but libsystemd.so[.0] is not present: no readiness "
                   L"notifications");
    return nullptr;
  }
  bool watchdogEnabled = false;
  if (const char* text = kssystem::GetEnv("WATCHDOG_USEC"); text != nullptr) {
    const std::optional<std::uint64_t> interval = kssystemdclient::ParseWatchdogInterval(text);
    if (!interval) {
      kslogging::Log(kslogging::Warning, L"[Vornick] WATCHDOG_USEC environment variable is malformed");
    } else {
      watchdogEnabled = true;
      const auto tickUsec = static_cast<std::uint64_t>(std::chrono::microseconds(tick).count());
      if (*interval <= tickUsec) {
        kslogging::Log(kslogging::Warning,
                       L"[Vornick] The watchdog interval of %1% usec is not longer than the main loop's tick of "
                       L"%2% usec",
                       *interval, tickUsec);
      }
    }
  }
  return std::unique_ptr<SystemdTickWatchdogNotifier>(new SystemdTickWatchdogNotifier(table, watchdogEnabled));
}

SystemdTickWatchdogNotifier::SystemdTickWatchdogNotifier(const kssystemdclient::SystemdVTable& table,
                                                         bool watchdogEnabled)
    : m_Table(&table), m_WatchdogEnabled(watchdogEnabled) {}

SystemdTickWatchdogNotifier::~SystemdTickWatchdogNotifier() { Send("STOPPING=1"); }

void SystemdTickWatchdogNotifier::NotifyReady() { Send("READY=1"); }

void SystemdTickWatchdogNotifier::Feed() {
  if (m_WatchdogEnabled) {
    Send("WATCHDOG=1");
  }
}

void SystemdTickWatchdogNotifier::Send(const char* state) {
  const int result = m_Table->sd_notify(0, state);
  if (result < 0) {
    kslogging::Log(kslogging::Warning, L"[Vornick] sd_notify(%1%) failed: %2%", state, -result);
  }
}

}  // namespace ksvornick
