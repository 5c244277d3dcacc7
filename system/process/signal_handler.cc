#include "system/process/signal_handler.h"

#include "base/log_format.h"

#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kssystem {

namespace SignalHandler {

namespace {

constexpr int kRecordedSignals[] = {SIGCHLD, SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR1};
constexpr int kCrashSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE};

// The catcher only touches lock-free atomics.
static_assert(std::atomic<int>::is_always_lock_free);

// waitid() status codes (si_code) of a child event.
constexpr int kChildExited = CLD_EXITED;
constexpr int kChildKilled = CLD_KILLED;
constexpr int kChildDumped = CLD_DUMPED;
constexpr int kChildTrapped = CLD_TRAPPED;
constexpr int kChildStopped = CLD_STOPPED;
constexpr int kChildContinued = CLD_CONTINUED;
// Our own code for a registered child that is no longer ours to wait for.
constexpr int kChildLost = 0;

bool IsChildEnd(int statusCode) {
  return statusCode == kChildExited || statusCode == kChildKilled || statusCode == kChildDumped ||
         statusCode == kChildLost;
}

const char* CrashSignalName(int signalNumber) {
  switch (signalNumber) {
    case SIGABRT:
      return "SIGABRT";
    case SIGILL:
      return "SIGILL";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGFPE:
      return "SIGFPE";
    default:
      return "signal";
  }
}

bool IsTerminationSignal(int signalNumber) {
  return signalNumber == SIGINT || signalNumber == SIGHUP || signalNumber == SIGTERM ||
         signalNumber == SIGQUIT;
}

}  // namespace

// The process-wide record. Created before main runs; at exit the default
// dispositions come back.
class SignalHandlerData {
 public:
  SignalHandlerData() = default;
  ~SignalHandlerData() { ResetSignalHandlers(); }
  SignalHandlerData(const SignalHandlerData&) = delete;
  SignalHandlerData& operator=(const SignalHandlerData&) = delete;

  // Written by the catcher, taken by LogReceivedSignal().
  std::atomic<int> lastSignal{0};
  std::atomic<int> lastSender{0};
  // An eventfd woken after each recorded termination or user signal; -1 none.
  std::atomic<int> wakeDescriptor{-1};

  // Set once by Initialize() before any thread exists; read by the catcher.
  FatalAction fatalAction;

  // Serialises the waits of concurrent HandleSigChld() calls, so that an exit
  // one of them reaps is never seen by another as a lost child. Taken before
  // the table's mutex; neither is held while observers run.
  std::mutex reapMutex;
  std::mutex tableMutex;
  std::map<int, std::shared_ptr<ChildExitSignal>> childTable;
};

namespace {

SignalHandlerData g_SignalHandlerData;

void RecordSignal(int signalNumber, const siginfo_t* info) {
  RecordReceivedSignal(signalNumber, info != nullptr ? info->si_pid : 0);
}

struct ChildEvent {
  int processId;
  int statusCode;
  int statusValue;
  std::shared_ptr<ChildExitSignal> observer;
};

void ReportChildEvent(const ChildEvent& event) {
  if (event.statusCode == kChildLost) {
    kslogging::Log(kslogging::Warning,
                   L"HandleSigChld: Child %1% was waited for elsewhere; its exit code is unknown",
                   event.processId);
  } else if (kslogging::ShouldLog(kslogging::Info)) {
    const wchar_t* text = L"messed up";
    const wchar_t* label = L"signal";
    switch (event.statusCode) {
      case kChildExited:
        text = L"exited";
        label = L"exit code";
        break;
      case kChildKilled:
        text = L"was killed";
        break;
      case kChildDumped:
        text = L"was dumped";
        break;
      case kChildTrapped:
        text = L"was trapped";
        break;
      case kChildStopped:
        text = L"was frozen";
        break;
      case kChildContinued:
        text = L"was thawed";
        break;
      default:
        break;
    }
    kslogging::Log(kslogging::Info, L"HandleSigChld: Child %s: %d %s %d", text, event.processId, label,
                   event.statusValue);
  }
  if (IsChildEnd(event.statusCode) && !event.observer->IsEmpty()) {
    (*event.observer)(event.statusCode == kChildExited ? event.statusValue : -1);
  }
}

// Collects the pending events of one registered child, reaping it when it
// has ended.
void WaitForRegisteredChild(int processId, const std::shared_ptr<ChildExitSignal>& observer,
                            std::vector<ChildEvent>& events) {
  // A stop, a continue and the end may all be pending; each wait takes one.
  for (int round = 0; round < 4; ++round) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(processId), &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG) != 0) {
      if (errno == EINTR) {
        continue;
      }
      // ECHILD: somebody else reaped it, or it never was our child. Either
      // way no event will ever come, and the owner must not wait forever.
      events.push_back({processId, kChildLost, -1, observer});
      return;
    }
    if (info.si_pid == 0) {
      return;  // still running, nothing pending
    }
    events.push_back({processId, info.si_code, info.si_status, observer});
    if (IsChildEnd(info.si_code)) {
      return;
    }
  }
}

}  // namespace

void SignalCatcher(int signalNumber, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  switch (signalNumber) {
    case SIGABRT:
    case SIGILL:
    case SIGFPE:
    case SIGSEGV:
      if (g_SignalHandlerData.fatalAction) {
        g_SignalHandlerData.fatalAction(signalNumber, info, context);
      }
      {
        // The logger takes locks and allocates, which the crashed thread may
        // hold or have corrupted: one writev(2) of fixed texts is all that is
        // safe here.
        static constexpr char kPrefix[] = "Process received fatal ";
        const char* name = CrashSignalName(signalNumber);
        iovec parts[] = {{const_cast<char*>(kPrefix), sizeof(kPrefix) - 1},
                         {const_cast<char*>(name), std::strlen(name)},
                         {const_cast<char*>("\n"), 1}};
        [[maybe_unused]] const ssize_t written = ::writev(STDERR_FILENO, parts, 3);
      }
      RecordSignal(signalNumber, info);
      break;
    case SIGCHLD:
      // Reaping happens in HandleSigChld(); the signal only ends a blocking
      // call of the loop that calls it.
      break;
    default:
      RecordSignal(signalNumber, info);
      if (const int wake = g_SignalHandlerData.wakeDescriptor.load(); wake >= 0) {
        // write(2) on an eventfd is async-signal-safe; a full counter
        // (EAGAIN) means a wake-up is already pending.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
      }
      break;
  }
  errno = savedErrno;
}

void Initialize(FatalAction fatalAction) {
  g_SignalHandlerData.fatalAction = std::move(fatalAction);

  struct sigaction action {};
  action.sa_sigaction = &SignalCatcher;
  sigemptyset(&action.sa_mask);
  // SA_RESTART: a child ending or a SIGUSR1 must not make a read, write or
  // waitpid of unrelated code fail with EINTR. poll and select still return
  // EINTR, which is what wakes the launcher child's loop.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_NOCLDSTOP | SA_RESTART;
  for (int signalNumber : kRecordedSignals) {
    ::sigaction(signalNumber, &action, nullptr);
  }
  action.sa_flags |= SA_RESETHAND;
  for (int signalNumber : kCrashSignals) {
    ::sigaction(signalNumber, &action, nullptr);
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void RegisterChildExitSignal(int processId, std::shared_ptr<ChildExitSignal> observer) {
  if (processId <= 0 || !observer) {
    return;
  }
  std::lock_guard lock(g_SignalHandlerData.tableMutex);
  g_SignalHandlerData.childTable[processId] = std::move(observer);
}

void HandleSigChld() {
  std::vector<ChildEvent> events;
  {
    std::lock_guard reapLock(g_SignalHandlerData.reapMutex);
    std::vector<std::pair<int, std::shared_ptr<ChildExitSignal>>> registered;
    {
      std::lock_guard lock(g_SignalHandlerData.tableMutex);
      registered.assign(g_SignalHandlerData.childTable.begin(), g_SignalHandlerData.childTable.end());
    }
    for (const auto& [processId, observer] : registered) {
      WaitForRegisteredChild(processId, observer, events);
    }
    std::lock_guard lock(g_SignalHandlerData.tableMutex);
    for (const ChildEvent& event : events) {
      if (!IsChildEnd(event.statusCode)) {
        continue;
      }
      auto it = g_SignalHandlerData.childTable.find(event.processId);
      // A newer registration for the same ID (after the reap) stays.
      if (it != g_SignalHandlerData.childTable.end() && it->second == event.observer) {
        g_SignalHandlerData.childTable.erase(it);
      }
    }
  }
  for (const ChildEvent& event : events) {
    ReportChildEvent(event);
  }
}

int PeekRecordedSignal() { return g_SignalHandlerData.lastSignal.load(std::memory_order_seq_cst); }

void PrepareForkedChild() {
  ResetSignalHandlers();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Only termination signals: a SIGUSR1 the parent has not logged yet was
  // not meant for the new program.
  const int recorded = PeekRecordedSignal();
  if (IsTerminationSignal(recorded)) {
    ::raise(recorded);
  }
}

}  // namespace SignalHandler

void ResetSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : SignalHandler::kRecordedSignals) {
    ::sigaction(signalNumber, &action, nullptr);
  }
  ::sigaction(SIGPIPE, &action, nullptr);
  action.sa_flags = SA_RESETHAND;
  for (int signalNumber : SignalHandler::kCrashSignals) {
    ::sigaction(signalNumber, &action, nullptr);
  }
}

void SetSignalWakeDescriptor(int eventFd) { SignalHandler::g_SignalHandlerData.wakeDescriptor.store(eventFd); }

void RecordReceivedSignal(int signalNumber, int senderProcessId) {
  SignalHandler::SignalHandlerData& data = SignalHandler::g_SignalHandlerData;
  data.lastSignal.store(signalNumber, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  data.lastSender.store(senderProcessId, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

int LogReceivedSignal() {
  SignalHandler::SignalHandlerData& data = SignalHandler::g_SignalHandlerData;
  // Taken in one step, so a signal arriving meanwhile is kept for the next call.
  const int signalNumber = data.lastSignal.exchange(0, std::memory_order_seq_cst);
  if (signalNumber == 0) {
    return 0;
  }
  const int sender = data.lastSender.exchange(0, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (kslogging::ShouldLog(kslogging::Info)) {
    std::wstring name;
    switch (signalNumber) {
      case SIGHUP:
        name = L"SIGHUP";
        break;
      case SIGINT:
        name = L"SIGINT";
        break;
      case SIGQUIT:
        name = L"SIGQUIT";
        break;
      case SIGUSR1:
        name = L"SIGUSR1";
        break;
      case SIGTERM:
        name = L"SIGTERM";
        break;
      default:
        name = std::to_wstring(signalNumber);
        break;
    }
    const std::wstring senderText = sender == static_cast<int>(::getpid()) ? std::wstring(L"self")
                                                                           : std::to_wstring(sender);
    kslogging::Log(kslogging::Info, L"Process received %1% from process: %2%", name, senderText);
  }
  return signalNumber;
}

}  // namespace kssystem
