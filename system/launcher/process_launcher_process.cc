#include "system/launcher/process_launcher_process.h"

#include "system/daemonizer.h"
#include "system/process/process_queries.h"

#include "base/file_descriptor.h"
#include "base/log_format.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace kssystem {

namespace {

// The launcher child's request pipe wait. Requests and SIGCHLD both end it
// early, so its length only bounds how late a signal that arrives between
// two passes is noticed.
constexpr int kRequestPollMilliseconds = 1000;
// SIGCHLD and the signals the catcher records for the loop.
constexpr int kLoopSignals[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1};

int ToMilliseconds(std::chrono::milliseconds duration) { return static_cast<int>(duration.count()); }

}  // namespace

std::shared_ptr<ProcessLauncherProcess> ProcessLauncherProcess::Create(int answerWriteFd, int requestReadFd,
                                                                       const ProcessLauncherTimeouts& timeouts) {
  return std::shared_ptr<ProcessLauncherProcess>(new ProcessLauncherProcess(answerWriteFd, requestReadFd, timeouts));
}

ProcessLauncherProcess::ProcessLauncherProcess(int answerWriteFd, int requestReadFd,
                                               const ProcessLauncherTimeouts& timeouts)
    : m_AnswerWrite(answerWriteFd), m_RequestRead(requestReadFd), m_Timeouts(timeouts) {}

void ProcessLauncherProcess::Run() {
  // The signals that end the wait are let through only while we wait, so
  // one that comes just before cannot leave us waiting for the full time.
  // Programs start with an empty mask (PrepareForkedChild).
  sigset_t loopSignals;
  sigemptyset(&loopSignals);
  for (int signalNumber : kLoopSignals) {
    sigaddset(&loopSignals, signalNumber);
  }
  sigset_t previousMask;
  ::sigprocmask(SIG_BLOCK, &loopSignals, &previousMask);
  sigset_t waitMask = previousMask;
  for (int signalNumber : kLoopSignals) {
    sigdelset(&waitMask, signalNumber);
  }
  const timespec pollTime{kRequestPollMilliseconds / 1000, (kRequestPollMilliseconds % 1000) * 1000000L};
  for (;;) {
    pollfd request{m_RequestRead.Get(), POLLIN | POLLRDHUP, 0};
    const int ready = ::ppoll(&request, 1, &pollTime, &waitMask);
    if (ready < 0 && errno != EINTR) {
      kslogging::Log(kslogging::Error, L"ProcessLauncherProcess::Run: poll failed: %1%", std::strerror(errno));
      break;
    }
    if (ready > 0) {
      // A last request may come together with the hang-up.
      if ((request.revents & POLLIN) != 0 && ReadRequests() && !ParseRequests()) {
        break;
      }
      if ((request.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        break;
      }
    }
    SignalHandler::HandleSigChld();
    if (LogReceivedSignal() != 0) {
      break;
    }
  }

  // Our programs must not outlive us unnoticed: end them one by one.
  std::vector<int> running;
  for (const auto& [processId, program] : m_Processes) {
    running.push_back(processId);
  }
  for (int processId : running) {
    StopProgram(processId);
  }
  m_Processes.clear();
  SignalHandler::HandleSigChld();
  ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
}

bool ProcessLauncherProcess::ReadRequests() {
  const ssize_t count = ::read(m_RequestRead.Get(), m_ReadBuffer.data(), m_ReadBuffer.size());
  if (count <= 0) {
    return false;
  }
  m_Requests.Append(m_ReadBuffer.data(), static_cast<std::size_t>(count));
  return true;
}

bool ProcessLauncherProcess::ParseRequests() {
  while (std::optional<launcher::Request> request = m_Requests.Next()) {
    if (!Dispatch(*request)) {
      return false;
    }
  }
  return true;
}

bool ProcessLauncherProcess::Dispatch(const launcher::Request& request) {
  if (request.command == "start") {
    return Execute(request.arguments, false);
  }
  if (request.command == "start_detached") {
    return Execute(request.arguments, true);
  }
  if (request.command == "stop") {
    if (!request.arguments.empty()) {
      const std::optional<int> processId = launcher::ParseRequestNumber(request.arguments.front());
      if (processId && *processId > 0) {
        StopProgram(*processId);
      }
    }
    return true;
  }
  kslogging::Log(kslogging::Warning, L"ProcessLauncherProcess: unknown request \"%1%\" ignored", request.command);
  return true;
}

void ProcessLauncherProcess::StopProgram(int processId) {
  // Only children of ours are signalled; the exit is reaped and reported by
  // the next SIGCHLD pass.
  StopChildProcess(processId, ToMilliseconds(m_Timeouts.programTerminate), ToMilliseconds(m_Timeouts.programKill));
}

bool ProcessLauncherProcess::Execute(const std::vector<std::string>& arguments, bool detached) {
  if (arguments.empty() || arguments.front().empty()) {
    kslogging::Log(kslogging::Error, L"ProcessLauncherProcess::Execute: start request without a program");
    return false;
  }
  // Built before the fork: the new process only execs.
  std::vector<std::string> copies = arguments;
  std::vector<char*> argumentVector;
  argumentVector.reserve(copies.size() + 1);
  for (std::string& argument : copies) {
    argumentVector.push_back(argument.data());
  }
  argumentVector.push_back(nullptr);

  // Holds the new process until it has been registered here, so that its
  // start is always answered before its exit.
  int sync[2] = {-1, -1};
  if (::pipe2(sync, O_CLOEXEC) != 0) {
    kslogging::Log(kslogging::Warning, L"ProcessLauncherProcess::Execute: no synchronisation pipe: %1%",
                   std::strerror(errno));
    sync[0] = sync[1] = -1;
  }
  ksstd::FileDescriptor syncRead(sync[0]);
  ksstd::FileDescriptor syncWrite(sync[1]);

  const pid_t processId = ::fork();
  if (processId < 0) {
    kslogging::Log(kslogging::Error, L"ProcessLauncherProcess::Execute: fork of %1% failed: %2%", arguments.front(),
                   std::strerror(errno));
    SendAnswer(0, -1);
    return true;
  }
  if (processId == 0) {
    SignalHandler::PrepareForkedChild();
    ::close(m_AnswerWrite.Get());
    ::close(m_RequestRead.Get());
    if (syncRead.IsValid()) {
      // Our copy of the write end goes first, so a launcher that dies before
      // answering cannot leave us waiting for ever.
      ::close(syncWrite.Get());
      char byte = 0;
      while (::read(syncRead.Get(), &byte, 1) < 0 && errno == EINTR) {
      }
      ::close(syncRead.Get());
    }
    if (detached) {
      DetachProcess();
    }
    ::execvp(argumentVector.front(), argumentVector.data());
    ::_exit(1);
  }

  auto exitSignal = std::make_shared<SignalHandler::ChildExitSignal>();
  std::weak_ptr<ProcessLauncherProcess> self = weak_from_this();
  ksstd::SignalConnection connection = exitSignal->Connect([self, processId](int value) {
    if (std::shared_ptr<ProcessLauncherProcess> launcher = self.lock()) {
      launcher->OnProcessExit(processId, value);
    }
  });
  m_Processes.try_emplace(processId, Program{exitSignal, std::move(connection)});
  SignalHandler::RegisterChildExitSignal(processId, exitSignal);
  if (syncWrite.IsValid()) {
    const char byte = 1;
    while (::write(syncWrite.Get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  syncWrite.Close();
  syncRead.Close();
  SendAnswer(processId, -1);
  return true;
}

void ProcessLauncherProcess::OnProcessExit(int processId, int value) {
  // The emission that calls us holds the slot, so dropping our connection
  // here is safe.
  m_Processes.erase(processId);
  SendAnswer(processId, value);
}

void ProcessLauncherProcess::SendAnswer(int processId, int value) {
  const std::string answer = launcher::EncodeAnswer(processId, value);
  if (!ksstd::WriteAll(m_AnswerWrite.Get(), answer.data(), answer.size())) {
    kslogging::Log(kslogging::Error, L"ProcessLauncherProcess: answer %1%:%2% lost: %3%", processId, value,
                   std::strerror(errno));
  }
}

}  // namespace kssystem
