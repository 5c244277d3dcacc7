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

#include "agent/startup/testing/device_identity_seed.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
    ksstartup::testing::SeedDeviceSerialNumber(MachineSettingsFile());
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

// A program run by these tests: the daemon, the agent executable, a driver.
// The test's own service-manager variables stay behind, so that a daemon
// started here never reports to the manager the tests may run under.
class ChildProcess : public ksstd::testing::ChildProcess {
 public:
  ChildProcess(const std::string& executable, const std::vector<std::string>& arguments,
               const std::vector<std::pair<std::string, std::string>>& environment)
      : ksstd::testing::ChildProcess(executable, arguments, Options(environment)) {}

 private:
  static ksstd::testing::ChildOptions Options(const std::vector<std::pair<std::string, std::string>>& environment) {
    ksstd::testing::ChildOptions options;
    options.environment = environment;
    options.withoutEnvironment = {"NOTIFY_SOCKET", "WATCHDOG_"};
    return options;
  }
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
      // Wakes at once when the daemon ends.
      m_Process.WaitForExit(std::chrono::milliseconds(20));
      if (m_Process.HasExited()) {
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
    m_ExitCode = m_Process.Stop(limit);
    return m_ExitCode;
  }

  std::string Describe() const { return m_Process.Describe() + "\nlog:\n" + m_Root.Log(); }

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
