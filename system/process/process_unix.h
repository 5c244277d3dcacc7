#pragma once

// One operating-system process: either started here (as a given user, with
// environment overrides, redirected standard descriptors and a working
// directory), or an existing one attached by its ID, which can be queried,
// observed until it ends and stopped.
//
// Every process started here carries KS_SPAWNED=<program> in its
// environment, so the system recognises its own children later (and the
// identity check below accepts them after a restart).
//
// Exit observation: a child started here is registered with the SIGCHLD
// handling (system/process/signal_handler.h) at once, whether anybody
// subscribes or not, so it is always reaped; its exit reaches the
// subscribers on the thread that calls SignalHandler::HandleSigChld() (the
// owning loop must call it). A process that is not our child is polled by
// the process-wide ProcessObserver every 5 s and reported with -1 once it
// is gone.
//
// Exit values: the exit code after a normal exit; -1 after a signal or a
// core dump, or when the end was noticed by polling.
//
// Not thread-safe: one owner uses an object at a time.

#include "base/signal.h"
#include "system/process_environment.h"
#include "system/sys_user.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ksasyncwrapper {
class IRecurringTimer;
class IRecurringTimerFactory;
}  // namespace ksasyncwrapper

namespace kssystem {

// The marker every started process carries; its value is the program.
inline constexpr const char* kSpawnedMarker = "KS_SPAWNED";

using ExitSignal = ksstd::DirectSignal<std::function<void(int)>>;

class ProcessBase {
 public:
  ProcessBase() = default;
  explicit ProcessBase(int processId) : m_ProcessId(processId) {}
  virtual ~ProcessBase() = default;
  ProcessBase(const ProcessBase&) = delete;
  ProcessBase& operator=(const ProcessBase&) = delete;

  virtual void AttachProcessId(int processId) { m_ProcessId = processId; }
  // Calls `callback` with the exit value once the process has ended; the
  // subscription lasts as long as the returned connection.
  [[nodiscard]] virtual ksstd::SignalConnection SubscribeExit(std::function<void(int)> callback) = 0;

 protected:
  // 0 when no process is attached.
  int m_ProcessId = 0;
};

class IProcessUnix {
 public:
  using Redirections = std::vector<std::string>;  // input, output, error; "" = inherited

  virtual ~IProcessUnix() = default;
  virtual int GetPid() const = 0;
  // As the calling process's effective user and group. The process ID, or
  // -1 when nothing was started.
  virtual int CreateProcess(const std::string& program, const std::vector<std::string>& arguments) = 0;
  // `arguments` is the complete argument vector, its first entry included.
  virtual int CreateProcessAsUser(const SysUser& user, const std::string& program,
                                  const std::vector<std::string>& arguments) = 0;
  virtual void SetEnvironment(const ProcessEnvironment& environment) = 0;
  virtual ProcessEnvironment GetEnvironment() const = 0;
  virtual void SetRedirections(const std::string& input, const std::string& output, const std::string& error) = 0;
  virtual Redirections GetRedirections() const = 0;
  virtual void SetWorkingDirectory(const std::string& directory) = 0;
  virtual std::string GetWorkingDirectory() const = 0;
  virtual void SetExitCallback(std::shared_ptr<std::function<void(int)>> callback) = 0;
  virtual std::string GetProcessName() const = 0;
  // The owner of the process; an invalid user when it cannot be examined.
  virtual SysUser GetUser() const = 0;
  virtual int GetVirtualTerminal() const = 0;
  // SIGTERM / SIGKILL, only when a process is attached and IsOwnProcess().
  virtual void Terminate() = 0;
  virtual void Kill() = 0;
  // Waits up to the grace time for the process to end by itself, then
  // sends SIGTERM and waits up to the terminate time, then SIGKILL.
  virtual void Stop(int graceMilliseconds, int terminateMilliseconds) = 0;
  virtual ProcessEnvironment GetProcessEnvironment() const = 0;
  virtual std::string GetExecutablePath(int* errorNumber = nullptr) const = 0;
  virtual std::vector<std::string> GetCommandLine() const = 0;
  // Whether the attached ID still names the process we mean (IDs are
  // reused): our own process, one carrying a KS_SPAWNED marker, or one whose
  // executable matches the recorded process name or is one of ours.
  virtual bool IsOwnProcess() const = 0;
  virtual bool IsAlive() const = 0;
  virtual bool HasFileOpen(const std::string& path) const = 0;
  virtual bool IsZombie() const = 0;
  // The KS_SPAWNED value in the process's environment; empty when absent.
  virtual std::string GetSpawnedMarker() const = 0;
};

class ProcessObserver;

class ProcessUnix : public ProcessBase, public IProcessUnix {
 public:
  ProcessUnix() = default;
  explicit ProcessUnix(int processId) : ProcessBase(processId) {}
  ~ProcessUnix() override;

  void AttachProcessId(int processId) override;
  [[nodiscard]] ksstd::SignalConnection SubscribeExit(std::function<void(int)> callback) override;

  int GetPid() const override { return m_ProcessId; }
  int CreateProcess(const std::string& program, const std::vector<std::string>& arguments) override;
  int CreateProcessAsUser(const SysUser& user, const std::string& program,
                          const std::vector<std::string>& arguments) override;
  void SetEnvironment(const ProcessEnvironment& environment) override { m_Environment = environment; }
  ProcessEnvironment GetEnvironment() const override { return m_Environment; }
  void SetRedirections(const std::string& input, const std::string& output, const std::string& error) override {
    m_Redirections = {input, output, error};
  }
  Redirections GetRedirections() const override { return m_Redirections; }
  void SetWorkingDirectory(const std::string& directory) override { m_WorkingDirectory = directory; }
  std::string GetWorkingDirectory() const override { return m_WorkingDirectory; }
  void SetExitCallback(std::shared_ptr<std::function<void(int)>> callback) override {
    m_ExitCallback = std::move(callback);
  }
  std::string GetProcessName() const override { return m_ProcessName; }
  SysUser GetUser() const override;
  int GetVirtualTerminal() const override;
  void Terminate() override;
  void Kill() override;
  void Stop(int graceMilliseconds, int terminateMilliseconds) override;
  ProcessEnvironment GetProcessEnvironment() const override;
  std::string GetExecutablePath(int* errorNumber = nullptr) const override;
  std::vector<std::string> GetCommandLine() const override;
  bool IsOwnProcess() const override;
  bool IsAlive() const override;
  bool HasFileOpen(const std::string& path) const override;
  bool IsZombie() const override;
  std::string GetSpawnedMarker() const override;

 private:
  void SendSignal(int signalNumber);
  // Waits while the process is alive, at most `limit`.
  void WaitWhileAlive(std::chrono::milliseconds limit) const;

  ProcessEnvironment m_Environment;
  Redirections m_Redirections{"", "", ""};
  std::string m_WorkingDirectory;
  std::string m_ProcessName;
  std::shared_ptr<ExitSignal> m_ExitSignal;
  std::shared_ptr<std::function<void(int)>> m_ExitCallback;
  std::shared_ptr<ProcessObserver> m_ProcessObserver;
};

// Polls processes that are not our children (their end raises no SIGCHLD
// here) and emits -1 on the exit signal of each one that is gone. The
// table's mutex is never held while a signal is emitted.
class ProcessObserver : public std::enable_shared_from_this<ProcessObserver> {
 public:
  static constexpr std::chrono::seconds kPollPeriod{5};

  explicit ProcessObserver(std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> timerFactory);
  ~ProcessObserver();
  ProcessObserver(const ProcessObserver&) = delete;
  ProcessObserver& operator=(const ProcessObserver&) = delete;

  // The process-wide observer: the living one, else a new one made with
  // the factory given to SetTimerFactory (the real timers by default).
  static std::shared_ptr<ProcessObserver> Get();
  // The timer factory of observers that Get() creates from now on.
  static void SetTimerFactory(std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> timerFactory);

  // Watches `processId` (replacing an earlier entry for it) until it is gone
  // or the signal no longer exists.
  void Add(int processId, const std::shared_ptr<ExitSignal>& exitSignal);
  // One poll.
  void CheckProcesses();

 private:
  std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> m_TimerFactory;
  std::mutex m_Mutex;
  std::map<int, std::weak_ptr<ExitSignal>> m_WatchTable;
  std::shared_ptr<ksasyncwrapper::IRecurringTimer> m_Timer;
};

// Replaces the calling process's image: `arguments` is the argument vector,
// `environment` the complete environment. The program is looked up in PATH
// when it has no slash. Returns only on failure (logged).
void ExecuteWithEnvironment(const std::string& program, const std::vector<std::string>& arguments,
                            const ProcessEnvironment& environment);

}  // namespace kssystem
