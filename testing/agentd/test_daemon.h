#pragma once

// For end-to-end tests of the command-line commands: the test daemon
// (kestrune-iot-agent-testd) run in the foreground on a private storage
// root with a scripted network side, and the agent executable run as a
// command against it.
//
//   TestDaemonRoot root;
//   root.Script(R"({"1/176": {"params": {"1": {"u16": 0}}}})");
//   TestDaemon daemon(kTestDaemonExecutable, root);
//   ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.Describe();
//   const CommandResult result = RunCommand(kAgentExecutable, root, {"monitoring", "--enable"});
//   EXPECT_EQ(result.exitCode, 0);
//   EXPECT_EQ(root.Requests().size(), 1u);
//
// Everything lives in a mkdtemp folder; the daemon gets SIGTERM and is
// waited for when the object goes (SIGKILL if it does not stop in time).

#include "base/testing/temp_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kstestdaemon {

inline constexpr const char* kApplicationName = "kestrune-iot-agent";

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A storage prefix with the folders packaging creates, the answers file and
// the request log of the scripted network side.
class TestDaemonRoot {
 public:
  TestDaemonRoot() : m_Dir("ks-testd") {
    const std::string name = kApplicationName;
    for (const std::string& folder :
         std::vector<std::string>{"var/log/" + name, "var/lib/" + name, "var/crash", "run", "test"}) {
      std::filesystem::create_directories(m_Dir.PathOf(folder));
    }
    Script("{}");
  }

  const std::string& Prefix() const { return m_Dir.Path(); }
  std::string LibDirectory() const { return m_Dir.PathOf(std::string("var/lib/") + kApplicationName); }
  std::string InfoFile() const { return LibDirectory() + "/info"; }
  std::string MachineSettingsFile() const { return LibDirectory() + "/global.conf"; }
  std::string IpcFile() const { return m_Dir.PathOf(std::string("run/") + kApplicationName + ".ipc"); }
  std::string LogFile() const {
    return m_Dir.PathOf(std::string("var/log/") + kApplicationName + "/" + kApplicationName + "_logfile.log");
  }
  std::string ScriptFile() const { return m_Dir.PathOf("test/answers.json"); }
  std::string RequestLogFile() const { return m_Dir.PathOf("test/requests.jsonl"); }

  // Replaces the answers; the daemon reads them again for every request.
  // Written to a temporary file and renamed, so a request never sees half.
  void Script(const std::string& json) const {
    const std::string temporary = ScriptFile() + ".new";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << json;
    std::filesystem::rename(temporary, ScriptFile());
  }

  // The requests the network side received, one JSON text each.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadWholeFile(RequestLogFile()));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  std::string Log() const { return ReadWholeFile(LogFile()); }

 private:
  ksstd::testing::TempDir m_Dir;
};

// A child process with its standard output and error collected.
class ChildProcess {
 public:
  ChildProcess(const std::string& executable, const std::vector<std::string>& arguments,
               const std::vector<std::pair<std::string, std::string>>& environment) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argumentTexts{executable};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) {
      argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    // No service-manager variables of the test's own environment.
    std::vector<std::string> environmentTexts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      if (text.rfind("NOTIFY_SOCKET=", 0) != 0 && text.rfind("WATCHDOG_", 0) != 0) {
        environmentTexts.push_back(text);
      }
    }
    for (const auto& [name, value] : environment) {
      environmentTexts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) {
      envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&m_Pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    m_Out = out[0];
    m_Err = err[0];
    if (spawned != 0) {
      m_Pid = -1;
      m_Stderr = "posix_spawn " + executable + ": " + std::strerror(spawned);
    }
  }

  ~ChildProcess() {
    if (m_Pid > 0 && !m_Status) {
      ::kill(m_Pid, SIGKILL);
      int status = 0;
      ::waitpid(m_Pid, &status, 0);
    }
    for (int fd : {m_Out, m_Err}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_Pid > 0; }
  pid_t Pid() const { return m_Pid; }

  // Reads what the child wrote so far and reaps it when it ended.
  bool Poll(std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    for (int fd : {m_Out, m_Err}) {
      if (fd >= 0) {
        fds.push_back({fd, POLLIN, 0});
      }
    }
    if (!fds.empty()) {
      ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    } else {
      std::this_thread::sleep_for(wait);
    }
    Drain(m_Out, m_Stdout);
    Drain(m_Err, m_Stderr);
    if (m_Pid > 0 && !m_Status) {
      int status = 0;
      if (::waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
        m_Status = status;
      }
    }
    return m_Status.has_value();
  }

  // The exit code, or nothing when the child did not exit normally in time.
  std::optional<int> WaitForExit(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Poll(std::chrono::milliseconds(20)) && std::chrono::steady_clock::now() < deadline) {
    }
    // Whatever is still in the pipes after the end.
    while (m_Out >= 0 || m_Err >= 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      Poll(std::chrono::milliseconds(20));
    }
    if (!m_Status || !WIFEXITED(*m_Status)) {
      return std::nullopt;
    }
    return WEXITSTATUS(*m_Status);
  }

  void Signal(int signalNumber) const {
    if (m_Pid > 0 && !m_Status) {
      ::kill(m_Pid, signalNumber);
    }
  }

  const std::string& Stdout() const { return m_Stdout; }
  const std::string& Stderr() const { return m_Stderr; }

 private:
  static void Drain(int& fd, std::string& into) {
    while (fd >= 0) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) {
        return;
      }
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        return;
      }
      into.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t m_Pid = -1;
  int m_Out = -1;
  int m_Err = -1;
  std::optional<int> m_Status;
  std::string m_Stdout;
  std::string m_Stderr;
};

class TestDaemon {
 public:
  TestDaemon(const std::string& executable, const TestDaemonRoot& root)
      : m_Root(root),
        m_Process(executable, {"--foreground", "--storage-prefix", root.Prefix()},
                  {{"KS_TEST_NETWORK_SCRIPT", root.ScriptFile()}, {"KS_TEST_NETWORK_LOG", root.RequestLogFile()}}) {}

  ~TestDaemon() { Stop(); }
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  // Until the daemon published its IPC port (generous for a sanitizer build
  // on a busy machine).
  bool WaitUntilServing(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (m_Process.Poll(std::chrono::milliseconds(20))) {
        return false;
      }
      const std::string port = ReadWholeFile(m_Root.IpcFile());
      if (!port.empty() && std::atoi(port.c_str()) > 0) {
        return true;
      }
    }
    return false;
  }

  // SIGTERM, then the exit code; nothing when it had to be killed.
  std::optional<int> Stop(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (m_Stopped) {
      return m_ExitCode;
    }
    m_Stopped = true;
    m_Process.Signal(SIGTERM);
    m_ExitCode = m_Process.WaitForExit(limit);
    return m_ExitCode;
  }

  std::string Describe() const {
    return "daemon stdout:\n" + m_Process.Stdout() + "\ndaemon stderr:\n" + m_Process.Stderr() + "\nlog:\n" +
           m_Root.Log();
  }

 private:
  const TestDaemonRoot& m_Root;
  ChildProcess m_Process;
  bool m_Stopped = false;
  std::optional<int> m_ExitCode;
};

struct CommandResult {
  std::optional<int> exitCode;  // nothing: did not end in time
  std::string out;
  std::string err;
};

// Runs the agent executable with the command and its options on the root.
inline CommandResult RunCommand(const std::string& executable, const TestDaemonRoot& root,
                                std::vector<std::string> arguments,
                                std::chrono::seconds limit = std::chrono::seconds(90)) {
  arguments.push_back("--storage-prefix");
  arguments.push_back(root.Prefix());
  ChildProcess process(executable, arguments, {});
  CommandResult result;
  result.exitCode = process.WaitForExit(limit);
  result.out = process.Stdout();
  result.err = process.Stderr();
  return result;
}

}  // namespace kstestdaemon
