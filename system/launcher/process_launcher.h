#pragma once

// Starting programs through the launcher child.
//
// The daemon forks a small helper process, the launcher child, at start-up
// while it still has a single thread (CreateProcessLauncher). Every later
// start, detached start and stop travels to the launcher child as a request
// over a pipe; the launcher child forks and runs the program, watches it and
// reports its process ID and later its exit value over a second pipe. So no
// program is ever forked from the multi-threaded daemon.
//
// A start goes: requested (pending, in request order) -> confirmed (start
// callback with Success and the process ID; now running) -> exited (exit
// callback with the process ID and the exit value). A failed fork goes from
// pending to the start callback with ForkFailed and process ID 0.
//
// Threads: the operations may be called from any thread. Answers are read
// and every callback runs on the launcher's own one-thread pool
// ("ProcessLauncherPool"), one at a time, after the launcher's lock has been
// released. The last reference to the launcher should not be dropped on that
// thread (inside a callback): the pool is then stopped from a helper thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ksasyncwrapper {
class IIOServiceImpl;
class IStrand;
}  // namespace ksasyncwrapper

namespace kssystem {

enum class KSProcessResultCode : std::int32_t {
  Success = 0,        // request written; in the start callback: the program was forked
  RequestFailed = 1,  // the request could not be written to the launcher child
  ForkFailed = -10,   // the launcher child could not fork the program
};

// As a start callback: (result code, process ID; 0 with ForkFailed).
// As an exit callback: (the program's process ID cast to the code type, exit
// value: the exit code, or -1 when a signal ended the program or it dumped
// core).
using ProcessResultCallback = std::function<void(KSProcessResultCode, int)>;

class IProcessLauncher {
 public:
  // `program` must not be empty; it is looked up in PATH when it holds no
  // slash and runs with the argument vector (program, arguments...).
  virtual KSProcessResultCode StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                                           ProcessResultCallback startCallback,
                                           ProcessResultCallback exitCallback) = 0;
  // As StartProcess, but the program runs detached from the launcher child
  // (own session, working directory "/", standard descriptors on /dev/null)
  // and outlives it; its exit is not reported.
  virtual KSProcessResultCode StartProcessDetached(const std::string& program,
                                                   const std::vector<std::string>& arguments,
                                                   ProcessResultCallback startCallback) = 0;
  // Asks the launcher child to end a running program it started (SIGTERM,
  // then SIGKILL); its end comes as its exit report. Nothing is sent for an
  // ID that is not running or no longer alive.
  virtual void StopProcess(int processId) = 0;
  // Stops reading answers and stops the pool: no callback runs afterwards.
  virtual void Shutdown() = 0;
  virtual ~IProcessLauncher() = default;
};

// How long stops wait. The defaults are the daemon's; tests shorten them.
struct ProcessLauncherTimeouts {
  // A program stopped by the launcher child: SIGTERM, then SIGKILL.
  std::chrono::milliseconds programTerminate{10000};
  std::chrono::milliseconds programKill{5000};
  // The launcher child itself, when the daemon releases the launcher.
  std::chrono::milliseconds launcherTerminate{10000};
  std::chrono::milliseconds launcherKill{5000};
  // Joining the pool's thread in Shutdown.
  std::chrono::milliseconds poolStop{5000};
};

class ProcessLauncherUnix final : public IProcessLauncher {
 public:
  class State;

  ProcessLauncherUnix(std::shared_ptr<State> state, const ProcessLauncherTimeouts& timeouts);
  ProcessLauncherUnix(const ProcessLauncherUnix&) = delete;
  ProcessLauncherUnix& operator=(const ProcessLauncherUnix&) = delete;

  KSProcessResultCode StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                                   ProcessResultCallback startCallback, ProcessResultCallback exitCallback) override;
  KSProcessResultCode StartProcessDetached(const std::string& program, const std::vector<std::string>& arguments,
                                           ProcessResultCallback startCallback) override;
  void StopProcess(int processId) override;
  void Shutdown() override;
  // Ends the launcher child (SIGTERM, then SIGKILL), which first ends the
  // programs it still runs.
  ~ProcessLauncherUnix() override;

  // The launcher child's process ID.
  int GetLauncherProcessId() const;

 private:
  friend std::shared_ptr<ProcessLauncherUnix> CreateProcessLauncher(char** argv,
                                                                    const ProcessLauncherTimeouts& timeouts);
  void StartReading();
  void StopPool();

  std::shared_ptr<State> m_State;
  ProcessLauncherTimeouts m_Timeouts;
  std::unique_ptr<ksasyncwrapper::IIOServiceImpl> m_Pool;
  std::unique_ptr<ksasyncwrapper::IStrand> m_Strand;
};

// Forks the launcher child. Call it once, before the process starts any
// thread, with main's argument vector (not null).
// - In the daemon: returns the launcher, also available through
//   GetProcessLauncher from then on.
// - In the launcher child: names the process "ksLaunch" (its thread name and
//   its argument strings, as process listings show them), runs the launcher
//   loop and returns an empty pointer once the loop has ended; the caller
//   then returns from main without doing any daemon work.
// The daemon cannot run without its launcher: when the pipes or the fork
// fail, a line goes to standard error and the process exits with status 1.
// Calling it while a launcher exists, or with no argument vector, throws.
std::shared_ptr<ProcessLauncherUnix> CreateProcessLauncher(char** argv,
                                                           const ProcessLauncherTimeouts& timeouts = {});

// The launcher made by CreateProcessLauncher. Throws when there is none.
std::shared_ptr<IProcessLauncher> GetProcessLauncher();

}  // namespace kssystem
