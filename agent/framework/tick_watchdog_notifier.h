#pragma once

// Readiness and watchdog notifications to the service manager, driven by the
// daemon's main loop instead of a timer of their own: a main loop that hangs
// stops feeding the watchdog, and the service manager restarts the daemon.
// "READY=1" is sent only when the caller says so (after a successful start),
// "STOPPING=1" when the notifier is destroyed.

#include <chrono>
#include <cstdint>
#include <memory>

namespace kssystemdclient {
class SystemdVTable;
}

namespace ksvornick {

class ITickWatchdogNotifier {
 public:
  virtual ~ITickWatchdogNotifier() = default;
  virtual void NotifyReady() = 0;
  // Once per main-loop tick.
  virtual void Feed() = 0;
};

class SystemdTickWatchdogNotifier final : public ITickWatchdogNotifier {
 public:
  // Empty when the daemon does not run under a service manager
  // ("NOTIFY_SOCKET" unset) or libsystemd cannot be bound. A watchdog
  // interval shorter than the main loop's tick is logged: the service
  // manager would restart a healthy daemon.
  static std::unique_ptr<SystemdTickWatchdogNotifier> Create(std::chrono::milliseconds tick);
  static std::unique_ptr<SystemdTickWatchdogNotifier> Create(std::chrono::milliseconds tick,
                                                             const kssystemdclient::SystemdVTable& table);
  ~SystemdTickWatchdogNotifier() override;
  SystemdTickWatchdogNotifier(const SystemdTickWatchdogNotifier&) = delete;
  SystemdTickWatchdogNotifier& operator=(const SystemdTickWatchdogNotifier&) = delete;

  void NotifyReady() override;
  void Feed() override;

 private:
  SystemdTickWatchdogNotifier(const kssystemdclient::SystemdVTable& table, bool watchdogEnabled);
  void Send(const char* state);

  const kssystemdclient::SystemdVTable* const m_Table;
  const bool m_WatchdogEnabled;
};

}  // namespace ksvornick
