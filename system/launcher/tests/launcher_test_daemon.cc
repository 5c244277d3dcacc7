// A daemon stand-in for the launcher tests. It creates the launcher first
// thing, before any thread exists, and then takes commands from descriptor
// 3, one per line, fields separated by tabs (an empty field is an empty
// argument):
//   start <id> <program> <arguments...>    "request <id> <code>", later
//                                          "started <id> <code> <pid>" and
//                                          "exited <id> <pid> <value>"
//   detach <id> <program> <arguments...>   "request <id> <code>", later
//                                          "started <id> <code> <pid>"
//   stop <pid>                             "stop-sent <pid>"
//   raise <signal>                         "raised <signal>" once the
//                                          catcher has recorded it
//   take-signal                            "signal <n>": what the main loop
//                                          finds recorded (0 for nothing)
//   limit-launcher-processes               "limited <errno or 0>": the
//                                          launcher child may fork no more
//   quit (or end of input)                 "quit-done" after the launcher
//                                          was shut down and released
// It prints "ready <launcher pid>" once the launcher exists. Options before
// the commands:
//   --as-user=<name>         switch to that user first (when root)
//   --no-free-descriptors    leave a single free descriptor
//   --no-processes           forbid this user any further process
//   --stop-timeouts=<t>,<k>  the program stop waits in milliseconds
// Other arguments are ignored: they only fill the command line.

#include "system/launcher/process_launcher.h"
#include "system/process/signal_handler.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kCommandFd = 3;
std::mutex g_OutputMutex;

// One write per line, so lines of the callbacks' thread and of the started
// programs (which share our standard output) never interleave.
void Print(const std::string& line) {
  std::lock_guard lock(g_OutputMutex);
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 1) {
      return;
    }
    written += static_cast<std::size_t>(count);
  }
}

std::string Code(kssystem::KSProcessResultCode code) { return std::to_string(static_cast<int>(code)); }

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) {
      return fields;
    }
    start = tab + 1;
  }
}

bool SwitchUser(const char* name) {
  if (::geteuid() != 0) {
    return true;
  }
  const passwd* user = ::getpwnam(name);
  if (user == nullptr) {
    std::fprintf(stderr, "launcher_test_daemon: no user %s\n", name);
    return false;
  }
  return ::setgroups(0, nullptr) == 0 && ::setgid(user->pw_gid) == 0 && ::setuid(user->pw_uid) == 0;
}

void LeaveOneFreeDescriptor() {
  const int lowestFree = ::dup(STDIN_FILENO);
  ::close(lowestFree);
  const rlimit limit{static_cast<rlim_t>(lowestFree) + 1, static_cast<rlim_t>(lowestFree) + 1};
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void ForbidProcesses(pid_t processId) {
  const rlimit none{0, 0};
  const int result = ::prlimit(processId, RLIMIT_NPROC, &none, nullptr);
  Print("limited " + std::to_string(result == 0 ? 0 : errno));
}

// Returns false on "quit".
bool RunCommand(const std::vector<std::string>& fields, kssystem::ProcessLauncherUnix& launcherUnix) {
  const std::shared_ptr<kssystem::IProcessLauncher> launcher = kssystem::GetProcessLauncher();
  const std::string& command = fields.front();
  if ((command == "start" || command == "detach") && fields.size() >= 3) {
    const std::string id = fields[1];
    const std::vector<std::string> arguments(fields.begin() + 3, fields.end());
    auto started = [id](kssystem::KSProcessResultCode code, int processId) {
      Print("started " + id + " " + Code(code) + " " + std::to_string(processId));
    };
    auto exited = [id](kssystem::KSProcessResultCode processId, int value) {
      Print("exited " + id + " " + Code(processId) + " " + std::to_string(value));
    };
    kssystem::KSProcessResultCode code;
    if (command == "start") {
      code = launcher->StartProcess(fields[2], arguments, started, exited);
    } else {
      code = launcher->StartProcessDetached(fields[2], arguments, started);
    }
    Print("request " + id + " " + Code(code));
  } else if (command == "stop" && fields.size() == 2) {
    launcher->StopProcess(std::stoi(fields[1]));
    Print("stop-sent " + fields[1]);
  } else if (command == "raise" && fields.size() == 2) {
    ::raise(std::stoi(fields[1]));
    Print("raised " + fields[1]);
  } else if (command == "take-signal") {
    Print("signal " + std::to_string(kssystem::LogReceivedSignal()));
  } else if (command == "limit-launcher-processes") {
    ForbidProcesses(launcherUnix.GetLauncherProcessId());
  } else if (command == "quit") {
    return false;
  } else {
    Print("unknown " + command);
  }
  return true;
}

void CommandLoop(kssystem::ProcessLauncherUnix& launcher) {
  std::string input;
  char buffer[4096];
  for (;;) {
    pollfd commands{kCommandFd, POLLIN, 0};
    const int ready = ::poll(&commands, 1, -1);
    if (ready <= 0) {
      continue;
    }
    const ssize_t count = ::read(kCommandFd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return;
    }
    input.append(buffer, static_cast<std::size_t>(count));
    std::size_t newline;
    while ((newline = input.find('\n')) != std::string::npos) {
      const std::vector<std::string> fields = SplitFields(input.substr(0, newline));
      input.erase(0, newline + 1);
      if (!RunCommand(fields, launcher)) {
        return;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kssystem::SignalHandler::Initialize({});
  ::fcntl(kCommandFd, F_SETFD, FD_CLOEXEC);

  kssystem::ProcessLauncherTimeouts timeouts;
  bool noProcesses = false;
  for (int index = 1; index < argc; ++index) {
    const std::string option = argv[index];
    if (option.rfind("--as-user=", 0) == 0) {
      if (!SwitchUser(option.c_str() + std::strlen("--as-user="))) {
        return 2;
      }
    } else if (option == "--no-free-descriptors") {
      LeaveOneFreeDescriptor();
    } else if (option == "--no-processes") {
      noProcesses = true;
    } else if (option.rfind("--stop-timeouts=", 0) == 0) {
      int terminate = 0;
      int kill = 0;
      if (std::sscanf(option.c_str(), "--stop-timeouts=%d,%d", &terminate, &kill) == 2) {
        timeouts.programTerminate = std::chrono::milliseconds(terminate);
        timeouts.programKill = std::chrono::milliseconds(kill);
      }
    }
  }
  if (noProcesses) {
    ForbidProcesses(0);
  }

  std::shared_ptr<kssystem::ProcessLauncherUnix> launcher = kssystem::CreateProcessLauncher(argv, timeouts);
  if (!launcher) {
    return 0;  // the launcher child, after its loop
  }
  Print("ready " + std::to_string(launcher->GetLauncherProcessId()));
  CommandLoop(*launcher);
  launcher->Shutdown();
  launcher.reset();
  Print("quit-done");
  return 0;
}
