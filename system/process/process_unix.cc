#include "system/process/process_unix.h"

#include "base/log_format.h"
#include "base/recurring_timer.h"
#include "base/time_utils.h"
#include "system/identity_switch.h"
#include "system/process/process_queries.h"
#include "system/process/signal_handler.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/thread/thread_only.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace kssystem {

namespace {

std::string SystemErrorText(int errorNumber) { return std::generic_category().message(errorNumber); }

// The argument and environment vectors of an exec, built before the fork:
// between fork and exec the child of a multi-threaded process should only
// make async-signal-safe calls, and allocation is not one of them.
class ExecBlock {
 public:
  ExecBlock(const std::string& program, const std::vector<std::string>& arguments,
            const ProcessEnvironment& environment)
      : m_Program(program), m_Arguments(arguments.empty() ? std::vector<std::string>{program} : arguments) {
    environment.VisitAll([this](const std::string& name, const std::string& value) {
      m_Environment.push_back(name + "=" + value);
    });
    for (std::string& argument : m_Arguments) {
      m_ArgumentVector.push_back(argument.data());
    }
    m_ArgumentVector.push_back(nullptr);
    for (std::string& entry : m_Environment) {
      m_EnvironmentVector.push_back(entry.data());
    }
    m_EnvironmentVector.push_back(nullptr);
  }
  ExecBlock(const ExecBlock&) = delete;
  ExecBlock& operator=(const ExecBlock&) = delete;

  // Returns only on failure, with errno set.
  void Exec() const { ::execvpe(m_Program.c_str(), m_ArgumentVector.data(), m_EnvironmentVector.data()); }

 private:
  std::string m_Program;
  std::vector<std::string> m_Arguments;
  std::vector<std::string> m_Environment;
  std::vector<char*> m_ArgumentVector;
  std::vector<char*> m_EnvironmentVector;
};

// What went wrong in the new process, sent to the parent over a
// close-on-exec pipe: the parent logs it, since the logger's locks may have
// been held by another thread at the moment of the fork. A successful exec
// closes the pipe without a report.
struct ChildReport {
  enum Step : int { kIdentity = 1, kOpen, kDup2, kClose, kChangeDirectory, kExec };
  int step;
  int target;  // the descriptor; for kIdentity the previous effective user ID
  int value;   // the opened descriptor; for kIdentity the switch's result
  int error;
};

void SendReport(int pipe, ChildReport report) {
  while (::write(pipe, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

// Async-signal-safe: runs between fork and exec.
void RedirectDescriptor(int report, int target, const char* path, int flags) {
  const int fd = ::open(path, flags);
  if (fd < 0) {
    SendReport(report, {ChildReport::kOpen, target, -1, errno});
    return;
  }
  if (fd == target) {
    return;
  }
  if (::dup2(fd, target) < 0) {
    SendReport(report, {ChildReport::kDup2, target, fd, errno});
  }
  if (::close(fd) != 0) {
    SendReport(report, {ChildReport::kClose, target, fd, errno});
  }
}

void LogChildReport(const ChildReport& report, const std::string& program, const SysUser& user,
                    const IProcessUnix::Redirections& redirections, const std::string& workingDirectory) {
  const auto pathOf = [&](int target) {
    return target >= 0 && target < static_cast<int>(redirections.size()) ? redirections[target] : std::string();
  };
  switch (report.step) {
    case ChildReport::kIdentity:
      kslogging::Log(kslogging::Error,
                     L"Starting process: %1% - change from user (and group) %2% to %3% (%4%) failed - error=%5%",
                     program, report.target, user.GetUid(), user.GetGid(), report.value);
      break;
    case ChildReport::kOpen:
      kslogging::Log(kslogging::Error, L"Could not open '%1%' to redirect fd %2%: %3%", pathOf(report.target),
                     report.target, SystemErrorText(report.error));
      break;
    case ChildReport::kDup2:
      kslogging::Log(kslogging::Error, L"Error calling dup2(%1%, %2%): %3%", report.value, report.target,
                     SystemErrorText(report.error));
      break;
    case ChildReport::kClose:
      kslogging::Log(kslogging::Error, L"Error closing fd %1%: %2%", report.value, SystemErrorText(report.error));
      break;
    case ChildReport::kChangeDirectory:
      kslogging::Log(kslogging::Error, L"Error changing working directory to %1%: %2%", workingDirectory,
                     SystemErrorText(report.error));
      break;
    case ChildReport::kExec:
      kslogging::Log(kslogging::Error, L"Starting process \"%1%\": exec failed: errno %2% (%3%)", program,
                     report.error, SystemErrorText(report.error));
      break;
    default:
      break;
  }
}

// Calls the exit callback once, then lets go of its own subscription. The
// holder keeps the connection, and through it this adapter, alive until the
// exit: the process object may be gone by then.
struct ExitCallbackAdapter {
  std::shared_ptr<std::function<void(int)>> callback;
  std::shared_ptr<ksstd::SignalConnection> connection;

  void operator()(int exitValue) const {
    // Copies first: disconnecting releases the slot that holds this adapter.
    const std::shared_ptr<std::function<void(int)>> target = callback;
    const std::shared_ptr<ksstd::SignalConnection> own = connection;
    own->Disconnect();
    *own = ksstd::SignalConnection();
    if (target && *target) {
      (*target)(exitValue);
    }
  }
};

// Guards the process-wide observer and the factory for new ones.
std::mutex g_ObserverMutex;
std::weak_ptr<ProcessObserver> g_Observer;
std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> g_ObserverTimerFactory;

}  // namespace

// --- starting ---------------------------------------------------------------

int ProcessUnix::CreateProcess(const std::string& program, const std::vector<std::string>& arguments) {
  return CreateProcessAsUser(SysUser(static_cast<int>(::geteuid()), static_cast<int>(::getegid())), program,
                             arguments);
}

int ProcessUnix::CreateProcessAsUser(const SysUser& user, const std::string& program,
                                     const std::vector<std::string>& arguments) {
  kslogging::Log(kslogging::Info, L"CreateProcess '%s' as user %s (%i), marked with '%s'", program, user.GetName(),
                 user.GetUid(), kSpawnedMarker);
  // An identity switch skips IDs of -1: a user that was not found would
  // otherwise start the program with our own (root) identity.
  if (!user.IsValid()) {
    kslogging::Log(kslogging::Error, L"CreateProcess failed: user '%1%' is not valid", user.GetName());
    return -1;
  }

  // Everything that allocates happens before the fork.
  ProcessEnvironment environment = GetLoginEnvironment(user);
  environment.Merge(m_Environment);
  // Set last, so no override can disguise what was started.
  environment.Set(kSpawnedMarker) = program;
  const ExecBlock execBlock(program, arguments, environment);
  const std::vector<std::string> redirections = m_Redirections;
  const std::string workingDirectory = m_WorkingDirectory;
  auto exitSignal = std::make_shared<ExitSignal>();
  std::shared_ptr<ksstd::SignalConnection> callbackConnection;
  if (m_ExitCallback) {
    callbackConnection = std::make_shared<ksstd::SignalConnection>();
    *callbackConnection = exitSignal->Connect(ExitCallbackAdapter{m_ExitCallback, callbackConnection});
  }

  int reportPipe[2];
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
    const int error = errno;
    kslogging::Log(kslogging::Error, L"CreateProcess failed: %1% (pipe %2%)", error, error);
    if (callbackConnection) {
      *callbackConnection = ksstd::SignalConnection();
    }
    return -1;
  }

  const pid_t processId = ::fork();
  if (processId < 0) {
    const int error = errno;
    ::close(reportPipe[0]);
    ::close(reportPipe[1]);
    kslogging::Log(kslogging::Error, L"CreateProcess failed: %1% (pipe %2%)", error, 0);
    if (callbackConnection) {
      *callbackConnection = ksstd::SignalConnection();
    }
    return -1;
  }

  if (processId == 0) {
    // The new process: async-signal-safe calls only (the identity switch
    // reads the group database, as every login does).
    int report = reportPipe[1];
    ::close(reportPipe[0]);
    if (report <= STDERR_FILENO) {
      report = ::fcntl(report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    }
    SignalHandler::PrepareForkedChild();
    const uid_t previousEffectiveUser = ::geteuid();
    if (static_cast<int>(previousEffectiveUser) != user.GetUid()) {
      const IdentityResult result = ChangeIdentity(user, kPermanentSwitch | IncludeUser | IncludeGroup | InitGroups |
                                                             ProcessWide);
      if (result != 0) {
        SendReport(report, {ChildReport::kIdentity, static_cast<int>(previousEffectiveUser), result, 0});
        ::_exit(1);
      }
    }
    MarkDescriptorsCloseOnExec();
    // Opened as the user, so the program gets no file that only we may open.
    if (!redirections[0].empty()) {
      RedirectDescriptor(report, STDIN_FILENO, redirections[0].c_str(), O_RDONLY);
    }
    if (!redirections[1].empty()) {
      RedirectDescriptor(report, STDOUT_FILENO, redirections[1].c_str(), O_WRONLY);
    }
    if (!redirections[2].empty()) {
      RedirectDescriptor(report, STDERR_FILENO, redirections[2].c_str(), O_WRONLY);
    }
    if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) {
      SendReport(report, {ChildReport::kChangeDirectory, -1, 0, errno});
    }
    execBlock.Exec();
    SendReport(report, {ChildReport::kExec, -1, 0, errno});
    ::_exit(1);
  }

  ::close(reportPipe[1]);
  m_ProcessName = arguments.empty() ? program : arguments.front();
  m_ProcessId = processId;
  m_ProcessObserver.reset();
  m_ExitSignal = exitSignal;
  // Registered whether anybody listens or not: only registered children are
  // reaped. The callback is connected already, so an exit handled at once
  // still reaches it.
  SignalHandler::RegisterChildExitSignal(processId, exitSignal);

  // Until the exec succeeds (the pipe closes) or the new process gives up.
  ChildReport report{};
  std::size_t received = 0;
  for (;;) {
    const ssize_t count =
        ::read(reportPipe[0], reinterpret_cast<char*>(&report) + received, sizeof report - received);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    received += static_cast<std::size_t>(count);
    if (received == sizeof report) {
      LogChildReport(report, program, user, redirections, workingDirectory);
      received = 0;
    }
  }
  ::close(reportPipe[0]);

  kslogging::Log(kslogging::Verbose, L"CreateProcess succeeded");
  return processId;
}

void ExecuteWithEnvironment(const std::string& program, const std::vector<std::string>& arguments,
                            const ProcessEnvironment& environment) {
  const ExecBlock execBlock(program, arguments, environment);
  execBlock.Exec();
  kslogging::Log(kslogging::Error, L"%1%: Error in execvpe.", kslogging::PrettyFunctionName(__PRETTY_FUNCTION__));
}

// --- observing --------------------------------------------------------------

ProcessUnix::~ProcessUnix() = default;

void ProcessUnix::AttachProcessId(int processId) {
  ProcessBase::AttachProcessId(processId);
  // Subscriptions belong to the process they were made for.
  m_ExitSignal.reset();
  m_ProcessObserver.reset();
}

ksstd::SignalConnection ProcessUnix::SubscribeExit(std::function<void(int)> callback) {
  if (!m_ExitSignal) {
    m_ExitSignal = std::make_shared<ExitSignal>();
    if (m_ProcessId <= 0) {
      // Nothing attached: nothing will end.
    } else if (IsChildKnown(m_ProcessId)) {
      SignalHandler::RegisterChildExitSignal(m_ProcessId, m_ExitSignal);
    } else {
      m_ProcessObserver = ProcessObserver::Get();
      m_ProcessObserver->Add(m_ProcessId, m_ExitSignal);
    }
  }
  return m_ExitSignal->Connect(std::move(callback));
}

ProcessObserver::ProcessObserver(std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> timerFactory)
    : m_TimerFactory(std::move(timerFactory)) {}

ProcessObserver::~ProcessObserver() {
  std::shared_ptr<ksasyncwrapper::IRecurringTimer> timer;
  {
    std::lock_guard lock(m_Mutex);
    timer = std::move(m_Timer);
    m_WatchTable.clear();
  }
  if (timer) {
    timer->Dispose();
  }
}

std::shared_ptr<ProcessObserver> ProcessObserver::Get() {
  std::lock_guard lock(g_ObserverMutex);
  std::shared_ptr<ProcessObserver> observer = g_Observer.lock();
  if (!observer) {
    observer = std::make_shared<ProcessObserver>(
        g_ObserverTimerFactory ? g_ObserverTimerFactory->Clone()
                               : std::make_unique<ksasyncwrapper::RecurringTimerFactory>());
    g_Observer = observer;
  }
  return observer;
}

void ProcessObserver::SetTimerFactory(std::unique_ptr<ksasyncwrapper::IRecurringTimerFactory> timerFactory) {
  std::lock_guard lock(g_ObserverMutex);
  g_ObserverTimerFactory = std::move(timerFactory);
}

void ProcessObserver::Add(int processId, const std::shared_ptr<ExitSignal>& exitSignal) {
  std::shared_ptr<ksasyncwrapper::IRecurringTimer> timer;
  {
    std::lock_guard lock(m_Mutex);
    m_WatchTable[processId] = exitSignal;
    if (m_Timer) {
      return;
    }
    std::weak_ptr<ProcessObserver> weakSelf = weak_from_this();
    m_Timer = m_TimerFactory->Create(
        [weakSelf] {
          if (std::shared_ptr<ProcessObserver> self = weakSelf.lock()) {
            try {
              self->CheckProcesses();
            } catch (const std::exception& exception) {
              kslogging::WriteLogException(L"ProcessObserver::CheckProcesses", exception);
            }
          }
        },
        kPollPeriod, false, true, false);
    timer = m_Timer;
  }
  // Started outside the lock: a timer may run its first tick at once.
  timer->Start();
}

void ProcessObserver::CheckProcesses() {
  std::vector<std::shared_ptr<ExitSignal>> ended;
  std::shared_ptr<ksasyncwrapper::IRecurringTimer> finishedTimer;
  {
    std::lock_guard lock(m_Mutex);
    for (auto it = m_WatchTable.begin(); it != m_WatchTable.end();) {
      std::shared_ptr<ExitSignal> exitSignal = it->second.lock();
      if (!exitSignal) {
        it = m_WatchTable.erase(it);
      } else if (IsProcessAlive(it->first)) {
        ++it;
      } else {
        ended.push_back(std::move(exitSignal));
        it = m_WatchTable.erase(it);
      }
    }
    if (m_WatchTable.empty()) {
      finishedTimer = std::move(m_Timer);
    }
  }
  if (finishedTimer) {
    finishedTimer->Stop();
  }
  for (const std::shared_ptr<ExitSignal>& exitSignal : ended) {
    (*exitSignal)(-1);
  }
}

// --- queries ----------------------------------------------------------------

SysUser ProcessUnix::GetUser() const {
  struct stat status {};
  if (!GetProcessDirectoryStatus(m_ProcessId, status)) {
    return SysUser();
  }
  return SysUser(static_cast<int>(status.st_uid));
}

int ProcessUnix::GetVirtualTerminal() const { return GetProcessVirtualTerminal(m_ProcessId); }

ProcessEnvironment ProcessUnix::GetProcessEnvironment() const {
  return m_ProcessId > 0 ? ProcessEnvironment(static_cast<pid_t>(m_ProcessId)) : ProcessEnvironment();
}

std::string ProcessUnix::GetExecutablePath(int* errorNumber) const {
  return GetProcessExecutablePath(m_ProcessId, errorNumber);
}

std::vector<std::string> ProcessUnix::GetCommandLine() const { return GetProcessCommandLine(m_ProcessId); }

bool ProcessUnix::IsAlive() const { return IsProcessAlive(m_ProcessId); }

bool ProcessUnix::HasFileOpen(const std::string& path) const { return kssystem::HasFileOpen(m_ProcessId, path); }

bool ProcessUnix::IsZombie() const { return IsZombieProcess(m_ProcessId); }

std::string ProcessUnix::GetSpawnedMarker() const { return GetProcessEnvironment().Get(kSpawnedMarker); }

bool ProcessUnix::IsOwnProcess() const {
  if (m_ProcessId == static_cast<int>(::getpid())) {
    return true;
  }
  if (!GetSpawnedMarker().empty()) {
    return true;
  }
  if (m_ProcessName.empty()) {
    kslogging::Log(kslogging::Error, L"Process: name is empty for %1%", m_ProcessId);
    return false;
  }
  const std::string path = GetProcessExecutablePath(m_ProcessId);
  if (!path.empty() && path.find(m_ProcessName) != std::string::npos) {
    return true;
  }
  if (boost::algorithm::to_lower_copy(path).find("kestrune") != std::string::npos) {
    return true;
  }
  kslogging::Log(kslogging::Error, L"Process: %1% (%2%) mismatch: '%3%'", m_ProcessName, m_ProcessId, path);
  return false;
}

// --- stopping ---------------------------------------------------------------

void ProcessUnix::SendSignal(int signalNumber) {
  if (m_ProcessId > 0 && IsOwnProcess()) {
    Process::Signal(m_ProcessId, signalNumber);
  }
}

void ProcessUnix::Terminate() { SendSignal(SIGTERM); }

void ProcessUnix::Kill() { SendSignal(SIGKILL); }

void ProcessUnix::WaitWhileAlive(std::chrono::milliseconds limit) const {
  const kstimeutils::SteadyStopwatch stopwatch;
  // An interruption request ends the wait (checked rather than taken, so it
  // stays pending for the caller's own loop): a thread that is being shut
  // down escalates at once instead of waiting out the limits.
  while (IsAlive() && stopwatch.ElapsedMilliseconds() < limit.count() &&
         !boost::this_thread::interruption_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ProcessUnix::Stop(int graceMilliseconds, int terminateMilliseconds) {
  if (m_ProcessId == 0 || !IsAlive()) {
    return;
  }
  WaitWhileAlive(std::chrono::milliseconds(graceMilliseconds));
  if (!IsAlive()) {
    return;
  }
  Terminate();
  WaitWhileAlive(std::chrono::milliseconds(terminateMilliseconds));
  if (IsAlive()) {
    Kill();
  }
}

}  // namespace kssystem
