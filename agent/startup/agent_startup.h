#pragma once

// The daemon run: what turns the executable into the agent daemon, from
// daemonising to the exit code, and the temporary daemon that the commands
// which need one start when none runs.
//
// A daemon process goes: daemonised -> run directory present -> launcher
// child forked -> central object created -> initialised -> main phase (until
// a shutdown request) -> shutdown watchdog armed -> central object shut down
// -> launcher stopped -> run directory removed -> exit.
//
// Only the shutdown phase has a time limit: a shutdown that takes longer
// than the modules asked for (plus a margin) is ended with SIGKILL, so that
// a stuck module cannot keep a service manager from restarting the daemon.

#include "agent/framework/main_loop_clock.h"
#include "agent/framework/vornick.h"
#include "base/build_version.h"
#include "base/nn.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace ksapplog {
class ILoggingImpl;
}
namespace ksconfiguration {
class IConfigurationHub;
}

namespace ksvornick {

class AgentStartup {
 public:
  static constexpr std::int32_t kForkIntoBackground = 0;
  static constexpr std::int32_t kStayInForeground = 1;

  struct AgentPolicy {
    std::int32_t forkMode = kForkIntoBackground;
    Vornick::StaticConfiguration staticConfiguration = Vornick::StaticConfiguration::FromMachineSettings;
    bool performanceMeasurement = false;
    // No console: neither the run's own messages nor status output.
    bool background = true;
  };

  enum class SpawnStatus : std::int32_t {
    DaemonRunning = 0,
    DaemonNotReached = 1,
    // This process is the temporary daemon and its run has ended; the value
    // is its exit code.
    TemporaryDaemonEnded = 2,
    // The value is the error number of the fork.
    ForkFailed = 3,
  };

  struct SpawnResult {
    SpawnStatus status = SpawnStatus::DaemonNotReached;
    std::int32_t value = 0;
  };

  // The owner of the run directory; the directory stays with the running
  // user (and a Warning is logged) when the system has no such user.
  static constexpr const char* kRunDirectoryOwner = "ks_service";
  // How often SpawnExecuteAgentAsNeeded asks whether the daemon came up,
  // one second apart.
  static constexpr int kSpawnChecks = 5;

  // Runs the daemon to its end and returns the process exit code. `argv` is
  // main's: the launcher child is forked from it.
  static std::int32_t ExecuteAgent(AgentPolicy policy, ksversion::BuildVersion buildVersion,
                                   const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                   ksstd::nn_shared_ptr<ksapplog::ILoggingImpl> logger, char** argv);

  // Makes sure a daemon runs on this storage layout: when none does, forks
  // a temporary foreground daemon that ends once this process has gone, and
  // waits up to kSpawnChecks seconds for it. The forked process returns
  // TemporaryDaemonEnded from here once its run is over.
  static SpawnResult SpawnExecuteAgentAsNeeded(Vornick::StaticConfiguration staticConfiguration,
                                               const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger,
                                               ksversion::BuildVersion buildVersion,
                                               const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                               char** argv);
  // The same with the clock of the one-second waits given.
  static SpawnResult SpawnExecuteAgentAsNeeded(Vornick::StaticConfiguration staticConfiguration,
                                               const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger,
                                               ksversion::BuildVersion buildVersion,
                                               const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                               char** argv, const std::shared_ptr<IMainLoopClock>& clock);
};

// Guards the daemon's shutdown: unless Complete() comes within the grace
// time, the expiry action runs (by default SIGKILL to the own process).
// States: armed (thread waiting) -> completed in time, or expired (action
// run). Complete() and the destructor join the thread; the thread shares
// only the completion signal with its owner.
class ShutdownWatchdog {
 public:
  using ExpiryAction = std::function<void()>;

  // Added to the modules' own grace times: the rest of the shutdown (pools,
  // IPC, network) needs time as well.
  static constexpr std::chrono::seconds kBaseGraceTime{10};
  // No shutdown may be granted more than a day: a module that asks for
  // absurd values must not disable the guard or overflow a deadline.
  static constexpr std::chrono::seconds kMaxGraceTime{24 * 3600};

  // The modules' grace sum plus kBaseGraceTime, at most kMaxGraceTime; a
  // negative sum counts as 0.
  static std::chrono::seconds GraceTime(std::int64_t moduleGraceSeconds);

  // Steady time; SIGKILL to the own process on expiry.
  explicit ShutdownWatchdog(std::chrono::seconds graceTime);
  ShutdownWatchdog(std::chrono::seconds graceTime, std::shared_ptr<IMainLoopClock> clock, ExpiryAction onExpiry);
  ~ShutdownWatchdog();
  ShutdownWatchdog(const ShutdownWatchdog&) = delete;
  ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;

  // The shutdown is done: ends the wait and joins the thread. Later calls do
  // nothing.
  void Complete();

 private:
  void Run();

  const std::chrono::seconds m_GraceTime;
  const std::shared_ptr<IMainLoopClock> m_Clock;
  const ExpiryAction m_OnExpiry;
  std::promise<void> m_Completion;
  std::future<void> m_Completed;
  bool m_CompleteCalled = false;
  std::thread m_Thread;
};

}  // namespace ksvornick
