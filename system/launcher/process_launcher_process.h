#pragma once

// The launcher child's side: one thread, one loop (Run) that takes requests
// off the request pipe strictly in arrival order, forks and runs programs,
// and answers on the answer pipe. Answers to starts therefore come back in
// the order of the requests.
//
// Run ends when the daemon's ends of the pipes close, a signal is recorded
// (SIGTERM arrives when the daemon dies), or a start without a program
// arrives; the programs still running are then ended one after the other
// (SIGTERM, then SIGKILL).
//
// Requires the process-wide signal catcher (SignalHandler::Initialize): its
// SIGCHLD ends the loop's poll early and its child table reaps the programs.

#include "system/launcher/launcher_protocol.h"
#include "system/launcher/process_launcher.h"
#include "system/process/signal_handler.h"

#include "base/file_descriptor.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kssystem {

class ProcessLauncherProcess : public std::enable_shared_from_this<ProcessLauncherProcess> {
 public:
  // Takes ownership of both descriptors.
  static std::shared_ptr<ProcessLauncherProcess> Create(int answerWriteFd, int requestReadFd,
                                                        const ProcessLauncherTimeouts& timeouts);
  ProcessLauncherProcess(const ProcessLauncherProcess&) = delete;
  ProcessLauncherProcess& operator=(const ProcessLauncherProcess&) = delete;

  void Run();
  // Forks and runs arguments[0] with the arguments as its argument vector.
  // False (the loop ends) when there is no program; a failed fork is
  // answered with process ID 0 and returns true.
  bool Execute(const std::vector<std::string>& arguments, bool detached);

 private:
  ProcessLauncherProcess(int answerWriteFd, int requestReadFd, const ProcessLauncherTimeouts& timeouts);

  // Whether bytes were read.
  bool ReadRequests();
  // Carries out the whole requests read so far; false when one ends the loop.
  bool ParseRequests();
  bool Dispatch(const launcher::Request& request);
  void StopProgram(int processId);
  void OnProcessExit(int processId, int value);
  void SendAnswer(int processId, int value);

  struct Program {
    std::shared_ptr<SignalHandler::ChildExitSignal> exitSignal;
    ksstd::SignalConnection connection;
  };

  ksstd::FileDescriptor m_AnswerWrite;
  ksstd::FileDescriptor m_RequestRead;
  std::array<char, 200> m_ReadBuffer{};
  launcher::RequestReader m_Requests;
  std::map<int, Program> m_Processes;
  ProcessLauncherTimeouts m_Timeouts;
};

}  // namespace kssystem
