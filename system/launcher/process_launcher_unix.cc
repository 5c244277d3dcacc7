#include "system/launcher/process_launcher.h"

#include "system/launcher/launcher_protocol.h"
#include "system/launcher/process_launcher_process.h"
#include "system/named_thread.h"
#include "system/process/process_queries.h"

#include "base/basic_io_service.h"
#include "base/exception.h"
#include "base/file_descriptor.h"
#include "base/log_format.h"
#include "base/strand.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kssystem {

// What the answer passes on the pool share with the launcher's owner. The
// passes hold it only weakly between two runs, so the owner's release ends
// them; the pool itself stays with the owner, which stops it.
class ProcessLauncherUnix::State {
 public:
  State(int requestWriteFd, int answerReadFd, int launcherProcessId)
      : requestWrite(requestWriteFd), answerRead(answerReadFd), launcherProcessId(launcherProcessId) {}

  // Guards the pending queue, the running table and the request pipe's
  // writes. Never held while a callback runs.
  std::mutex mutex;
  ksstd::FileDescriptor requestWrite;
  ksstd::FileDescriptor answerRead;
  const int launcherProcessId;
  // Confirmed, not yet ended programs; detached ones with an empty callback.
  std::map<int, ProcessResultCallback> running;
  // (start callback, exit callback), in the order the requests were written.
  std::deque<std::pair<ProcessResultCallback, ProcessResultCallback>> pending;
  std::atomic<bool> stopped{false};
  // Set while the pool runs; only used by passes, which run on that pool.
  ksasyncwrapper::IStrand* strand = nullptr;
};

namespace {

// Set once the daemon side exists; GetProcessLauncher hands it out.
std::mutex g_LauncherMutex;
std::weak_ptr<ProcessLauncherUnix> g_Launcher;

constexpr char kLauncherName[] = "ksLaunch";
// How often a pass that waits for answers looks at the stopped flag.
constexpr int kAnswerWaitMilliseconds = 200;
constexpr std::size_t kAnswerReadSize = 100;

using State = ProcessLauncherUnix::State;

[[noreturn]] void FailLauncherStart(const char* step, int errorNumber) {
  const std::string reason = std::strerror(errorNumber);
  kslogging::Log(kslogging::Error, L"CreateProcessLauncher: %1% failed: %2%; cannot run without the launcher", step,
                 reason);
  std::fprintf(stderr, "Error: the launcher process could not be started (%s failed: %s)\n", step, reason.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// Process listings show the argument strings. The kernel lays them out back
// to back, so every string that directly follows argv[0] adds room for the
// name; whatever is left of the daemon's command line is cleared.
void ShowAsLauncher(char** argv) {
  if (argv[0] == nullptr) {
    return;
  }
  char* const begin = argv[0];
  char* end = begin + std::strlen(begin);
  for (int index = 1; argv[index] != nullptr && argv[index] == end + 1; ++index) {
    end = argv[index] + std::strlen(argv[index]);
  }
  for (int index = 1; argv[index] != nullptr; ++index) {
    std::memset(argv[index], 0, std::strlen(argv[index]));
  }
  const std::size_t room = static_cast<std::size_t>(end - begin);
  std::memset(begin, 0, room);
  std::memcpy(begin, kLauncherName, std::min(room, sizeof kLauncherName - 1));
}

void RunLauncherChild(char** argv, int answerWriteFd, int requestReadFd, pid_t daemonProcessId,
                      const ProcessLauncherTimeouts& timeouts) {
  // The command line first: whoever sees the new name then sees both.
  ShowAsLauncher(argv);
  ::prctl(PR_SET_NAME, kLauncherName, 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  // A daemon that died before the line above sends nothing any more.
  if (::getppid() != daemonProcessId) {
    ::raise(SIGTERM);
  }
  std::shared_ptr<ProcessLauncherProcess> process =
      ProcessLauncherProcess::Create(answerWriteFd, requestReadFd, timeouts);
  process->Run();
}

bool WriteRequest(State& state, const std::vector<std::string>& fields) {
  const std::string request = launcher::EncodeRequest(fields);
  if (!ksstd::WriteAll(state.requestWrite.Get(), request.data(), request.size())) {
    kslogging::Log(kslogging::Error, L"ProcessLauncher: request \"%1%\" not written: %2%", fields.front(),
                   std::strerror(errno));
    return false;
  }
  return true;
}

KSProcessResultCode RequestStart(State& state, const char* command, const std::string& program,
                                 const std::vector<std::string>& arguments, ProcessResultCallback startCallback,
                                 ProcessResultCallback exitCallback) {
  if (program.empty()) {
    throw ksstd::CException("ProcessLauncher: a start needs a program");
  }
  std::vector<std::string> fields;
  fields.reserve(arguments.size() + 3);
  fields.emplace_back(command);
  fields.push_back(std::to_string(arguments.size() + 1));
  fields.push_back(program);
  fields.insert(fields.end(), arguments.begin(), arguments.end());
  // One lock over the write and the queueing keeps the queue in the order of
  // the requests in the pipe, which is the order of their answers.
  std::lock_guard lock(state.mutex);
  if (!WriteRequest(state, fields)) {
    return KSProcessResultCode::RequestFailed;
  }
  state.pending.emplace_back(std::move(startCallback), std::move(exitCallback));
  return KSProcessResultCode::Success;
}

void CallCallback(const ProcessResultCallback& callback, KSProcessResultCode code, int value, const wchar_t* role) {
  if (!callback) {
    return;
  }
  try {
    callback(code, value);
  } catch (const std::exception& exception) {
    kslogging::Log(kslogging::Error, L"ProcessLauncher: %1% callback threw: %2%", role, exception.what());
  } catch (...) {
    kslogging::Log(kslogging::Error, L"ProcessLauncher: %1% callback threw", role);
  }
}

void CompleteStart(State& state, KSProcessResultCode code, int processId) {
  ProcessResultCallback startCallback;
  {
    std::lock_guard lock(state.mutex);
    if (state.pending.empty()) {
      kslogging::Log(kslogging::Warning, L"ProcessLauncher: start answer for %1% without a pending start", processId);
      return;
    }
    auto& [start, exit] = state.pending.front();
    startCallback = std::move(start);
    if (processId > 0) {
      state.running[processId] = std::move(exit);
    }
    state.pending.pop_front();
  }
  CallCallback(startCallback, code, processId, L"start");
}

void HandleAnswer(State& state, std::string_view piece) {
  const std::optional<launcher::Answer> answer = launcher::ParseAnswer(piece);
  if (!answer) {
    kslogging::Log(kslogging::Warning, L"ProcessLauncher: malformed answer \"%1%\" ignored", std::string(piece));
    return;
  }
  if (answer->processId == 0) {
    CompleteStart(state, KSProcessResultCode::ForkFailed, 0);
    return;
  }
  ProcessResultCallback exitCallback;
  {
    std::unique_lock lock(state.mutex);
    auto entry = state.running.find(answer->processId);
    if (entry == state.running.end()) {
      lock.unlock();
      CompleteStart(state, KSProcessResultCode::Success, answer->processId);
      return;
    }
    exitCallback = std::move(entry->second);
    state.running.erase(entry);
  }
  CallCallback(exitCallback, static_cast<KSProcessResultCode>(answer->processId), answer->value, L"exit");
}

enum class ReadEnd { kData, kStopped, kLauncherGone, kError };

// Reads until the bytes end with a whole answer, the launcher is stopped, or
// the pipe fails. Signals are the main loop's business: they are neither
// looked at nor taken here.
ReadEnd ReadAnswers(State& state, std::string& data) {
  char buffer[kAnswerReadSize];
  for (;;) {
    if (state.stopped.load()) {
      return ReadEnd::kStopped;
    }
    const int fd = state.answerRead.Get();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval wait{0, kAnswerWaitMilliseconds * 1000};
    const int ready = ::select(fd + 1, &readable, nullptr, nullptr, &wait);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      continue;
    }
    if (ready < 0) {
      kslogging::Log(kslogging::Error, L"ProcessLauncher: waiting for answers failed: %1%", std::strerror(errno));
      return ReadEnd::kError;
    }
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      data.append(buffer, static_cast<std::size_t>(count));
      if (data.size() >= 2 && data.back() == '\0') {
        return ReadEnd::kData;
      }
      continue;
    }
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count == 0) {
      // Every write end is gone: the launcher child has ended and no answer
      // can ever come again.
      return ReadEnd::kLauncherGone;
    }
    kslogging::Log(kslogging::Error, L"ProcessLauncher: reading answers failed: %1%", std::strerror(errno));
    return ReadEnd::kError;
  }
}

void ProcessPipe(const std::weak_ptr<State>& weakState) {
  const std::shared_ptr<State> state = weakState.lock();
  if (!state) {
    return;
  }
  try {
    std::string data;
    const ReadEnd end = ReadAnswers(*state, data);
    // Only answers whose NUL has arrived: a pass cut short by a stop may end
    // inside one, and a cut number is a wrong number.
    std::size_t start = 0;
    for (std::size_t nul; (nul = data.find('\0', start)) != std::string::npos; start = nul + 1) {
      if (nul > start) {
        HandleAnswer(*state, std::string_view(data).substr(start, nul - start));
      }
    }
    if (end == ReadEnd::kLauncherGone) {
      kslogging::Log(kslogging::Error,
                     L"ProcessLauncher: the launcher process %1% has ended; program starts and exits are no longer "
                     L"reported",
                     state->launcherProcessId);
      return;
    }
  } catch (const std::exception& exception) {
    kslogging::Log(kslogging::Error, L"ProcessLauncher: answer pass failed: %1%", exception.what());
  }
  if (!state->stopped.load() && state->strand != nullptr) {
    state->strand->Post(ksstd::MakeDispatcherFunction([weakState] { ProcessPipe(weakState); }));
  }
}

}  // namespace

ProcessLauncherUnix::ProcessLauncherUnix(std::shared_ptr<State> state, const ProcessLauncherTimeouts& timeouts)
    : m_State(std::move(state)), m_Timeouts(timeouts) {}

void ProcessLauncherUnix::StartReading() {
  m_Pool = ksasyncwrapper::BasicIOService::Create(
      1, [](uint64_t) { RunNamedThread(L"ProcessLauncherPool"); }, std::string());
  m_Strand = std::make_unique<ksasyncwrapper::AsioStrand>(*m_Pool);
  m_State->strand = m_Strand.get();
  std::weak_ptr<State> weakState = m_State;
  m_Strand->Post(ksstd::MakeDispatcherFunction([weakState] { ProcessPipe(weakState); }));
}

KSProcessResultCode ProcessLauncherUnix::StartProcess(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      ProcessResultCallback startCallback,
                                                      ProcessResultCallback exitCallback) {
  return RequestStart(*m_State, "start", program, arguments, std::move(startCallback), std::move(exitCallback));
}

KSProcessResultCode ProcessLauncherUnix::StartProcessDetached(const std::string& program,
                                                              const std::vector<std::string>& arguments,
                                                              ProcessResultCallback startCallback) {
  return RequestStart(*m_State, "start_detached", program, arguments, std::move(startCallback),
                      ProcessResultCallback());
}

void ProcessLauncherUnix::StopProcess(int processId) {
  if (processId < 1) {
    return;
  }
  std::lock_guard lock(m_State->mutex);
  if (m_State->running.count(processId) == 0 || !IsProcessAlive(processId)) {
    return;
  }
  WriteRequest(*m_State, {"stop", "1", std::to_string(processId)});
}

void ProcessLauncherUnix::StopPool() {
  m_State->stopped.store(true);
  if (!m_Pool) {
    return;
  }
  if (m_Pool->RunningInWorkerThread()) {
    // A pool cannot join its own thread: a helper does it once this handler
    // has returned. The passes have seen the stopped flag by then.
    std::thread([pool = std::move(m_Pool), strand = std::move(m_Strand), timeout = m_Timeouts.poolStop]() mutable {
      pool->Stop(timeout);
      strand.reset();
      pool.reset();
    }).detach();
    return;
  }
  m_Pool->Stop(m_Timeouts.poolStop);
  m_Strand.reset();
  m_Pool.reset();
}

void ProcessLauncherUnix::Shutdown() { StopPool(); }

ProcessLauncherUnix::~ProcessLauncherUnix() {
  try {
    StopPool();
  } catch (const std::exception& exception) {
    kslogging::Log(kslogging::Error, L"ProcessLauncher: stopping the pool failed: %1%", exception.what());
  }
  const int launcherProcessId = m_State->launcherProcessId;
  if (launcherProcessId > 0) {
    if (IsProcessAlive(launcherProcessId)) {
      StopChildProcess(launcherProcessId, static_cast<int>(m_Timeouts.launcherTerminate.count()),
                       static_cast<int>(m_Timeouts.launcherKill.count()));
    }
    // Our own child: nobody else reaps it.
    while (::waitpid(launcherProcessId, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
  std::map<int, ProcessResultCallback> running;
  std::deque<std::pair<ProcessResultCallback, ProcessResultCallback>> pending;
  {
    std::lock_guard lock(m_State->mutex);
    m_State->requestWrite.Close();
    m_State->answerRead.Close();
    running.swap(m_State->running);
    pending.swap(m_State->pending);
  }
}

int ProcessLauncherUnix::GetLauncherProcessId() const { return m_State->launcherProcessId; }

std::shared_ptr<ProcessLauncherUnix> CreateProcessLauncher(char** argv, const ProcessLauncherTimeouts& timeouts) {
  if (argv == nullptr) {
    throw ksstd::CException("CreateProcessLauncher: no argument vector");
  }
  {
    std::lock_guard lock(g_LauncherMutex);
    if (!g_Launcher.expired()) {
      throw ksstd::CException("CreateProcessLauncher: the launcher exists already");
    }
  }

  int request[2];
  int answer[2];
  // Close-on-exec: no program started anywhere may hold the launcher's pipes.
  if (::pipe2(request, O_CLOEXEC) != 0) {
    FailLauncherStart("pipe", errno);
  }
  if (::pipe2(answer, O_CLOEXEC) != 0) {
    const int errorNumber = errno;
    ::close(request[0]);
    ::close(request[1]);
    FailLauncherStart("pipe", errorNumber);
  }
  const pid_t daemonProcessId = ::getpid();
  const pid_t launcherProcessId = ::fork();
  if (launcherProcessId < 0) {
    const int errorNumber = errno;
    for (int fd : {request[0], request[1], answer[0], answer[1]}) {
      ::close(fd);
    }
    FailLauncherStart("fork", errorNumber);
  }
  if (launcherProcessId == 0) {
    ::close(answer[0]);
    ::close(request[1]);
    RunLauncherChild(argv, answer[1], request[0], daemonProcessId, timeouts);
    return nullptr;
  }

  ::close(request[0]);
  ::close(answer[1]);
  auto launcher = std::make_shared<ProcessLauncherUnix>(
      std::make_shared<State>(request[1], answer[0], launcherProcessId), timeouts);
  try {
    launcher->StartReading();
  } catch (const std::exception& exception) {
    kslogging::Log(kslogging::Error, L"CreateProcessLauncher: no pool: %1%", exception.what());
    launcher.reset();
    FailLauncherStart("creating the answer thread", EAGAIN);
  }
  std::lock_guard lock(g_LauncherMutex);
  g_Launcher = launcher;
  return launcher;
}

std::shared_ptr<IProcessLauncher> GetProcessLauncher() {
  std::lock_guard lock(g_LauncherMutex);
  std::shared_ptr<ProcessLauncherUnix> launcher = g_Launcher.lock();
  if (!launcher) {
    throw ksstd::CException("GetProcessLauncher: there is no launcher");
  }
  return launcher;
}

}  // namespace kssystem
