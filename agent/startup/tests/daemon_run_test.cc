// The agent executable run as a subprocess on a private storage root: start
// in the foreground, refusal of a second daemon, the stop on a termination
// signal and the service manager's notifications.

#include "agent/startup/testing/device_identity_seed.h"
#include "base/file_descriptor.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_paths.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifndef KS_AGENT_EXECUTABLE
#error "KS_AGENT_EXECUTABLE must name the agent executable"
#endif

const std::string kExecutable = ksstd::testing::BuildPath(KS_AGENT_EXECUTABLE);
constexpr const char* kApplicationName = "kestrune-iot-agent";
// Generous for a sanitizer build on a busy machine; a healthy start takes a
// fraction of it.
constexpr auto kStartLimit = 60s;
// The main loop notices a shutdown request within its one-second tick; the
// shutdown watchdog would kill a stuck shutdown only after ten seconds, so a
// stop that needs this long is already a fault.
constexpr auto kStopLimit = 5s;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// A storage prefix with the folders that packaging creates.
class AgentRoot {
 public:
  AgentRoot() : m_Dir("ks-daemon-run") {
    const std::string name = kApplicationName;
    for (const std::string& folder : std::vector<std::string>{"var/log/" + name, "var/lib/" + name, "var/crash", "run"}) {
      std::filesystem::create_directories(m_Dir.PathOf(folder));
    }
    ksstartup::testing::SeedDeviceSerialNumber(PathOf("var/lib/" + name + "/global.conf"));
  }

  const std::string& Prefix() const { return m_Dir.Path(); }
  std::string PathOf(const std::string& name) const { return m_Dir.PathOf(name); }
  std::string LogDirectory() const { return PathOf(std::string("var/log/") + kApplicationName); }
  std::string LogFile() const { return LogDirectory() + "/" + kApplicationName + "_logfile.log"; }
  std::string RunDirectory() const { return PathOf(std::string("run/") + kApplicationName); }
  std::string PidFile() const { return PathOf(std::string("run/") + kApplicationName + ".pid"); }
  std::string Log() const { return ReadText(LogFile()); }

 private:
  ksstd::testing::TempDir m_Dir;
};

// Something besides the child that a wait listens to.
struct Source {
  int fd;
  std::function<void()> onReadable;
};

// The agent executable started with the given arguments; standard output
// and error are collected. A child still running when the object goes is
// killed.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& arguments,
               const std::vector<std::pair<std::string, std::string>>& environment = {})
      : m_Child(kExecutable, arguments, Options(environment)) {
    if (m_Child.ExitDescriptor() < 0) {
      ADD_FAILURE() << "no process descriptor for the agent: waits cannot notice its end";
    }
  }

  bool Signal(int signalNumber) { return m_Child.Signal(signalNumber); }
  // Without waiting.
  bool IsRunning() { return !m_Child.HasExited(); }
  bool HasExited() { return m_Child.HasExited(); }
  std::string Stdout() const { return m_Child.Stdout(); }
  std::string Stderr() const { return m_Child.Stderr(); }

  // Serves the child's end and the extra sources until `done` holds or the
  // deadline passes. Once the child has ended, `done` is asked one last time
  // and the wait gives up: nothing will change any more.
  bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline,
                 const std::vector<Source>& extra = {}) {
    for (;;) {
      if (done()) {
        return true;
      }
      if (m_Child.HasExited()) {
        return done();
      }
      const int timeout = RemainingMs(deadline);
      if (timeout == 0) {
        return false;
      }
      std::vector<pollfd> fds{{m_Child.ExitDescriptor(), POLLIN, 0}};
      for (const Source& source : extra) {
        fds.push_back({source.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        ADD_FAILURE() << "poll: " << std::strerror(errno);
        return false;
      }
      for (std::size_t i = 0; i < extra.size(); ++i) {
        if ((fds[1 + i].revents & POLLIN) != 0) {
          extra[i].onReadable();
        }
      }
    }
  }

  // The exit code, or nothing when the child did not exit normally in time.
  std::optional<int> WaitForExit(Clock::duration limit) { return m_Child.WaitForExit(limit); }

  // A description for failure messages.
  std::string Describe() const { return m_Child.Describe(); }

 private:
  // The test's own service-manager variables (a test run under systemd)
  // must not reach the agent; only those of the case do.
  static ksstd::testing::ChildOptions Options(const std::vector<std::pair<std::string, std::string>>& environment) {
    ksstd::testing::ChildOptions options;
    options.environment = environment;
    options.withoutEnvironment = {"NOTIFY_SOCKET", "WATCHDOG_"};
    return options;
  }

  ksstd::testing::ChildProcess m_Child;
};

// Wakes a wait whenever an entry of a directory is created, written or
// removed.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& directory) : m_Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!m_Fd.IsValid() ||
        ::inotify_add_watch(m_Fd.Get(), directory.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE) < 0) {
      ADD_FAILURE() << "inotify on " << directory << ": " << std::strerror(errno);
    }
  }

  Source AsSource() const {
    const int fd = m_Fd.Get();
    return {fd, [fd] {
              char events[4096];
              while (::read(fd, events, sizeof events) > 0) {
              }
            }};
  }

  // For what no child of the test decides: waits on the directory alone.
  bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline) const {
    const Source source = AsSource();
    while (!done()) {
      const int timeout = RemainingMs(deadline);
      if (timeout == 0) {
        return false;
      }
      pollfd changed{m_Fd.Get(), POLLIN, 0};
      if (::poll(&changed, 1, timeout) > 0) {
        source.onReadable();
      }
    }
    return true;
  }

 private:
  ksstd::FileDescriptor m_Fd;
};

// A datagram socket in the role of the service manager's notification
// socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : m_Path(std::move(path)) {
    m_Fd.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_Path.size() >= sizeof address.sun_path) {
      ADD_FAILURE() << "socket path too long: " << m_Path;
      return;
    }
    std::memcpy(address.sun_path, m_Path.c_str(), m_Path.size() + 1);
    if (!m_Fd.IsValid() || ::bind(m_Fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "notify socket " << m_Path << ": " << std::strerror(errno);
    }
  }

  const std::string& Path() const { return m_Path; }

  Source AsSource() {
    return {m_Fd.Get(), [this] { Receive(); }};
  }

  // Every assignment received so far ("READY=1", ...), one per line of the
  // datagrams.
  const std::vector<std::string>& Messages() const { return m_Messages; }
  std::size_t Count(const std::string& message) const {
    return static_cast<std::size_t>(std::count(m_Messages.begin(), m_Messages.end(), message));
  }

 private:
  void Receive() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(m_Fd.Get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        return;
      }
      std::istringstream lines(std::string(buffer, static_cast<std::size_t>(n)));
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
          m_Messages.push_back(line);
        }
      }
    }
  }

  std::string m_Path;
  ksstd::FileDescriptor m_Fd;
  std::vector<std::string> m_Messages;
};

std::vector<std::string> ForegroundArguments(const AgentRoot& root) {
  return {"--foreground", "--storage-prefix", root.Prefix()};
}

// Logged once Initialize has returned success and the main phase begins.
constexpr const char* kRunningLine = "RegisterModuleFactories: module factories registered";

bool WaitForLog(AgentProcess& agent, const AgentRoot& root, const std::string& text, Clock::duration limit) {
  DirectoryWatch watch(root.LogDirectory());
  return agent.WaitUntil([&] { return root.Log().find(text) != std::string::npos; }, Clock::now() + limit,
                         {watch.AsSource()});
}

struct SignalCase {
  int signalNumber;
  const char* name;
};

class DaemonStopSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(DaemonStopSignalTest, StartsInTheForegroundAndStopsCleanly) {
  const SignalCase& signalCase = GetParam();
  AgentRoot root;
  AgentProcess agent(ForegroundArguments(root));

  ASSERT_TRUE(WaitForLog(agent, root, kRunningLine, kStartLimit)) << agent.Describe() << "\nlog:\n" << root.Log();
  const std::string log = root.Log();
  EXPECT_NE(log.find("Logger started."), std::string::npos);
  EXPECT_NE(log.find("[Vornick] Initializing Vornick device"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(root.RunDirectory()));
  EXPECT_TRUE(std::filesystem::exists(root.PidFile()));

  ASSERT_TRUE(agent.Signal(signalCase.signalNumber));
  const std::optional<int> exitCode = agent.WaitForExit(kStopLimit);
  ASSERT_TRUE(exitCode.has_value()) << "no timely exit after " << signalCase.name << "\n" << agent.Describe();
  EXPECT_EQ(*exitCode, 0) << agent.Describe();

  const std::string received =
      std::string("Process received ") + signalCase.name + " from process: " + std::to_string(::getpid());
  EXPECT_NE(root.Log().find(received), std::string::npos) << root.Log();
  EXPECT_NE(root.Log().find("ExecuteAgent: Shutdown complete"), std::string::npos);
  // Nothing of a stopped daemon may make the next one believe it still runs.
  EXPECT_FALSE(std::filesystem::exists(root.RunDirectory()));
  EXPECT_FALSE(std::filesystem::exists(root.PidFile()));
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopSignalTest,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonRunTest, SecondDaemonOnTheSameRootIsRefusedAndLeavesTheFirstAlone) {
  AgentRoot root;
  AgentProcess first(ForegroundArguments(root));
  ASSERT_TRUE(WaitForLog(first, root, kRunningLine, kStartLimit)) << first.Describe() << "\nlog:\n" << root.Log();

  NotifySocket notify(root.PathOf("notify"));
  AgentProcess second(ForegroundArguments(root), {{"NOTIFY_SOCKET", notify.Path()}});
  const std::optional<int> exitCode = second.WaitForExit(kStartLimit);
  ASSERT_TRUE(exitCode.has_value()) << second.Describe();
  EXPECT_NE(*exitCode, 0);
  EXPECT_NE(second.Stderr().find("[Vornick] Could not write pid file in " + root.PidFile()), std::string::npos)
      << second.Describe();
  EXPECT_NE(second.Stdout().find("!!! An error occurred. Daemon is going to shutdown. Please check the logfile !!!"),
            std::string::npos)
      << second.Describe();
  // A daemon that did not start must never tell the service manager that
  // it is ready.
  notify.AsSource().onReadable();
  EXPECT_EQ(notify.Count("READY=1"), 0u);

  // The first daemon keeps running with its files.
  EXPECT_TRUE(first.IsRunning());
  EXPECT_TRUE(std::filesystem::is_directory(root.RunDirectory()));
  EXPECT_TRUE(std::filesystem::exists(root.PidFile()));

  ASSERT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.WaitForExit(kStopLimit), std::optional<int>(0)) << first.Describe();
}

TEST(DaemonRunTest, TemporaryDaemonOfACommandEndsWithTheCommand) {
  AgentRoot root;
  DirectoryWatch logFolder(root.LogDirectory());
  {
    // No daemon runs: the command starts one for itself and waits for it.
    AgentProcess command({"unmanage", "--storage-prefix", root.Prefix()});
    ASSERT_TRUE(command.WaitForExit(kStartLimit).has_value()) << command.Describe();
    EXPECT_NE(root.Log().find(kRunningLine), std::string::npos) << root.Log();
  }
  // The temporary daemon notices that its command has gone and stops,
  // releasing its files for a real daemon.
  EXPECT_TRUE(logFolder.WaitUntil(
      [&] { return root.Log().find("ExecuteAgent: Shutdown complete") != std::string::npos; },
      Clock::now() + kStopLimit))
      << root.Log();
  EXPECT_FALSE(std::filesystem::exists(root.PidFile()));
  EXPECT_FALSE(std::filesystem::exists(root.RunDirectory()));
}

struct StaticConfigurationCase {
  const char* name;
  const char* text;
  // What the log must show about the file.
  const char* logText;
};

class DaemonStaticConfigurationTest : public ::testing::TestWithParam<StaticConfigurationCase> {};

// An administrator's file is read at start; whatever is wrong with it is
// reported and the daemon still starts with the settings it has.
TEST_P(DaemonStaticConfigurationTest, ReportsTheFileAndStartsAnyway) {
  const StaticConfigurationCase& configurationCase = GetParam();
  AgentRoot root;
  std::filesystem::create_directories(root.PathOf("etc/kestrune"));
  const std::string path = root.PathOf("etc/kestrune/agent.conf");
  {
    std::ofstream out(path, std::ios::binary);
    out << configurationCase.text;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  std::vector<std::string> arguments = ForegroundArguments(root);
  arguments.push_back("--enable-static-configuration");
  AgentProcess agent(arguments);

  ASSERT_TRUE(WaitForLog(agent, root, kRunningLine, kStartLimit)) << agent.Describe() << "\nlog:\n" << root.Log();
  const std::string log = root.Log();
  EXPECT_NE(log.find("[VORNICK] Parsing of the configuration file " + path), std::string::npos) << log;
  EXPECT_NE(log.find(configurationCase.logText), std::string::npos) << log;

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitForExit(kStopLimit), std::optional<int>(0)) << agent.Describe();
}

INSTANTIATE_TEST_SUITE_P(
    StaticConfiguration, DaemonStaticConfigurationTest,
    ::testing::Values(
        // The parser's message points at the line and shows it, key included.
        StaticConfigurationCase{"Malformed", "[RemoteTerminal]\nEnableRemoteShell = = true\n",
                                "2 | EnableRemoteShell = = true"},
        StaticConfigurationCase{"UnknownKey", "[Other]\nAccessControlType = 2\n",
                                "No property with this name Other\\AccessControlType found."},
        StaticConfigurationCase{"WrongType", "[RemoteTerminal]\nEnableRemoteShell = \"yes\"\n",
                                "Could not convert value from EnableRemoteShell"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NotifyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> environment;
  bool expectWatchdog;
};

class DaemonNotifyTest : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(DaemonNotifyTest, TellsTheServiceManagerOnceThatItIsReady) {
  const NotifyCase& notifyCase = GetParam();
  AgentRoot root;
  NotifySocket notify(root.PathOf("notify"));
  std::vector<std::pair<std::string, std::string>> environment = notifyCase.environment;
  environment.emplace_back("NOTIFY_SOCKET", notify.Path());
  AgentProcess agent(ForegroundArguments(root), environment);

  const auto seen = [&](const char* message) { return notify.Count(message) > 0; };
  ASSERT_TRUE(agent.WaitUntil([&] { return seen("READY=1"); }, Clock::now() + kStartLimit, {notify.AsSource()}))
      << agent.Describe();
  if (notifyCase.expectWatchdog) {
    EXPECT_TRUE(agent.WaitUntil([&] { return seen("WATCHDOG=1"); }, Clock::now() + kStartLimit,
                                {notify.AsSource()}))
        << agent.Describe();
  }

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_TRUE(agent.WaitUntil([&] { return agent.HasExited(); }, Clock::now() + kStopLimit, {notify.AsSource()}));
  notify.AsSource().onReadable();
  EXPECT_EQ(notify.Count("READY=1"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ServiceManager, DaemonNotifyTest,
    ::testing::Values(NotifyCase{"WithoutWatchdog", {}, false},
                      NotifyCase{"WithWatchdog", {{"WATCHDOG_USEC", "2000000"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct EarlyExitCase {
  const char* name;
  std::vector<std::string> arguments;
  // Nothing: the code belongs to the command, not to start-up.
  std::optional<int> exitCode;
  const char* stdoutText;
  const char* stderrText;
  // Whether the run ends before the storage is touched.
  bool leavesStorageAlone;
};

class EarlyExitTest : public ::testing::TestWithParam<EarlyExitCase> {};

TEST_P(EarlyExitTest, EndsWithTheRightCodeAndMessage) {
  const EarlyExitCase& exitCase = GetParam();
  ksstd::testing::TempDir prefix("ks-early-exit");
  std::vector<std::string> arguments = exitCase.arguments;
  arguments.insert(arguments.end(), {"--storage-prefix", prefix.Path()});
  AgentProcess agent(arguments);

  const std::optional<int> exitCode = agent.WaitForExit(kStartLimit);
  ASSERT_TRUE(exitCode.has_value()) << agent.Describe();
  if (exitCase.exitCode) {
    EXPECT_EQ(*exitCode, *exitCase.exitCode) << agent.Describe();
  }
  EXPECT_NE(agent.Stdout().find(exitCase.stdoutText), std::string::npos) << agent.Describe();
  EXPECT_NE(agent.Stderr().find(exitCase.stderrText), std::string::npos) << agent.Describe();
  if (exitCase.leavesStorageAlone) {
    EXPECT_TRUE(std::filesystem::is_empty(prefix.Path()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, EarlyExitTest,
    ::testing::Values(
        EarlyExitCase{"Help", {"-h"}, 0, "Usage:", "", true},
        EarlyExitCase{"HelpOfACommand", {"info", "--help"}, 0, "Usage:", "", true},
        EarlyExitCase{"UnknownCommand",
                      {"frobnicate"},
                      1,
                      "",
                      "ERROR: unrecognized command \"frobnicate\"\n"
                      "Provide -h or --help for a complete list of supported command line options.",
                      true},
        EarlyExitCase{"InfoWithoutInfoFile",
                      {"info"},
                      1,
                      "",
                      "No information is currently available. Please restart the agent and try running this command again.",
                      false},
        EarlyExitCase{"PasswordOnTheCommandLine",
                      {"passwd", "Not-a-secret-1"},
                      std::nullopt,
                      "",
                      "WARNING: a password given on the command line can be read by other users",
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
