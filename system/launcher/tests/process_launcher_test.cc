// Runs the daemon stand-in (launcher_test_daemon) with a real launcher child
// and checks what it reports about the programs it started.

#include "system/process/process_queries.h"

#include "base/testing/temp_dir.h"
#include "base/testing/test_paths.h"
#include "base/testing/wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kssystem {
namespace {

using ksstd::testing::TempDir;
using ksstd::testing::WaitUntil;

constexpr auto kLineWait = std::chrono::seconds(20);

const std::string kDaemonProgram = ksstd::testing::BuildPath(KS_LAUNCHER_TEST_DAEMON);

std::vector<std::string> Words(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) {
    words.push_back(word);
  }
  return words;
}

std::string ReadProcFile(int processId, const char* name) {
  std::ifstream in("/proc/" + std::to_string(processId) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The daemon stand-in with its pipes: commands go to its descriptor 3, its
// standard input is a pipe the test may write to (the started programs
// share it), and its standard output and error come back on one pipe.
class TestDaemon {
 public:
  struct Options {
    std::vector<std::string> arguments;
    std::string argv0 = kDaemonProgram;
    bool leakChecks = true;
  };

  explicit TestDaemon(const Options& options) {
    int input[2];
    int output[2];
    int commands[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(commands, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);

    std::vector<std::string> argumentCopies{options.argv0};
    argumentCopies.insert(argumentCopies.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentCopies) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentCopies;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::string(*variable).rfind("ASAN_OPTIONS=", 0) != 0) {
        environmentCopies.emplace_back(*variable);
      }
    }
    // Leak checks need a thread, which a process limit may forbid.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    std::string asan = asanOptions != nullptr ? asanOptions : "";
    if (!options.leakChecks) {
      asan += (asan.empty() ? "" : ":") + std::string("detect_leaks=0");
    }
    if (!asan.empty()) {
      environmentCopies.push_back("ASAN_OPTIONS=" + asan);
    }
    std::vector<char*> environment;
    for (std::string& variable : environmentCopies) {
      environment.push_back(variable.data());
    }
    environment.push_back(nullptr);

    const int error = ::posix_spawn(&m_ProcessId, kDaemonProgram.c_str(), &actions, nullptr, argv.data(),
                                    environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(commands[0]);
    m_Input = input[1];
    m_Output = output[0];
    m_Commands = commands[1];
    if (error != 0) {
      ADD_FAILURE() << "posix_spawn failed: " << error;
      m_ProcessId = -1;
    }
  }

  ~TestDaemon() {
    ::close(m_Commands);
    ::close(m_Input);
    if (m_ProcessId > 0 && !WaitForExit()) {
      ::kill(m_ProcessId, SIGKILL);
      WaitForExit();
    }
    ::close(m_Output);
  }

  pid_t ProcessId() const { return m_ProcessId; }
  int InputFd() const { return m_Input; }

  void Send(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields) {
      line += (line.empty() ? "" : "\t") + field;
    }
    line += "\n";
    ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(m_Commands, line.data(), line.size()));
  }

  // The index of the first line (read so far or arriving within the wait)
  // whose words begin with `prefix`; nothing on time-out.
  std::optional<std::size_t> WaitForLine(const std::vector<std::string>& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kLineWait;
    for (std::size_t index = 0;; ++index) {
      while (index == m_Lines.size()) {
        if (!ReadMore(deadline)) {
          ADD_FAILURE() << "no line starting with \"" << Join(prefix) << "\"; output so far:\n" << Output();
          return std::nullopt;
        }
      }
      const std::vector<std::string> words = Words(m_Lines[index]);
      if (words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin())) {
        return index;
      }
    }
  }

  // The words of the first line starting with `prefix`.
  std::vector<std::string> WaitForWords(const std::vector<std::string>& prefix) {
    const std::optional<std::size_t> index = WaitForLine(prefix);
    return index ? Words(m_Lines[*index]) : std::vector<std::string>();
  }

  // Reads until the output ends (every holder of the pipe is gone).
  std::string ReadToEnd() {
    const auto deadline = std::chrono::steady_clock::now() + kLineWait;
    while (ReadMore(deadline)) {
    }
    return Output();
  }

  // The exit status; nothing when the process did not end in time.
  std::optional<int> WaitForExit() {
    int status = 0;
    const bool ended = WaitUntil(
        [&] {
          const pid_t result = ::waitpid(m_ProcessId, &status, WNOHANG);
          return result == m_ProcessId || (result < 0 && errno != EINTR);
        },
        kLineWait);
    if (!ended) {
      return std::nullopt;
    }
    m_ProcessId = -1;
    return status;
  }

  std::string Output() const {
    std::string text;
    for (const std::string& line : m_Lines) {
      text += line + "\n";
    }
    return text + m_Partial;
  }

  int ReadyLauncherId() {
    const std::vector<std::string> words = WaitForWords({"ready"});
    return words.size() == 2 ? std::stoi(words[1]) : -1;
  }

 private:
  static std::string Join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
      text += (text.empty() ? "" : " ") + word;
    }
    return text;
  }

  // False at the end of the output or the deadline.
  bool ReadMore(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd output{m_Output, POLLIN, 0};
    const int ready = ::poll(&output, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      return true;
    }
    if (ready <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t count = ::read(m_Output, buffer, sizeof buffer);
    if (count <= 0) {
      return false;
    }
    m_Partial.append(buffer, static_cast<std::size_t>(count));
    std::size_t newline;
    while ((newline = m_Partial.find('\n')) != std::string::npos) {
      m_Lines.push_back(m_Partial.substr(0, newline));
      m_Partial.erase(0, newline + 1);
    }
    return true;
  }

  pid_t m_ProcessId = -1;
  int m_Input = -1;
  int m_Output = -1;
  int m_Commands = -1;
  std::vector<std::string> m_Lines;
  std::string m_Partial;
};

bool GoneOrZombie(int processId) { return !IsProcessAlive(processId); }

// Fork limits bind only accounts other than root, so as root the stand-in
// becomes the test account first.
std::vector<std::string> UnprivilegedArguments() {
  if (::geteuid() != 0) {
    return {};
  }
  return {"--as-user=kstest"};
}

bool TestAccountMissing() { return ::geteuid() == 0 && ::getpwnam("kstest") == nullptr; }

TEST(ProcessLauncherTest, ReportsStartsBeforeExitsInRequestOrder) {
  const struct {
    std::vector<std::string> program;
    int exitValue;
  } cases[] = {
      {{"/bin/sh", "-c", "echo program $$; exit 3"}, 3},
      {{"/bin/sh", "-c", "kill -KILL $$"}, -1},
      {{"true"}, 0},  // looked up in PATH
      {{"/nonexistent/program"}, 1},
  };
  TestDaemon daemon({});
  ASSERT_GT(daemon.ReadyLauncherId(), 0);
  for (std::size_t id = 0; id < std::size(cases); ++id) {
    std::vector<std::string> command{"start", std::to_string(id)};
    command.insert(command.end(), cases[id].program.begin(), cases[id].program.end());
    daemon.Send(command);
  }
  std::size_t previousStart = 0;
  for (std::size_t id = 0; id < std::size(cases); ++id) {
    SCOPED_TRACE(cases[id].program.back());
    const std::string idText = std::to_string(id);
    EXPECT_TRUE(daemon.WaitForLine({"request", idText, "0"}));
    const std::optional<std::size_t> started = daemon.WaitForLine({"started", idText, "0"});
    ASSERT_TRUE(started);
    if (id > 0) {
      EXPECT_GT(*started, previousStart);
    }
    previousStart = *started;
    const std::vector<std::string> startWords = daemon.WaitForWords({"started", idText, "0"});
    ASSERT_EQ(4u, startWords.size());
    const std::string processId = startWords[3];
    EXPECT_GT(std::stoi(processId), 0);
    const std::optional<std::size_t> exited =
        daemon.WaitForLine({"exited", idText, processId, std::to_string(cases[id].exitValue)});
    ASSERT_TRUE(exited);
    EXPECT_LT(*started, *exited);
    if (id == 0) {
      EXPECT_TRUE(daemon.WaitForLine({"program", processId}));
    }
  }
}

TEST(ProcessLauncherTest, EmptyArgumentsKeepTheirPlace) {
  TestDaemon daemon({});
  ASSERT_GT(daemon.ReadyLauncherId(), 0);
  const std::string script = "echo arguments $# \"[$1]\" \"[$2]\" \"[$3]\" ${#4}";
  // Long enough to reach the launcher child in several reads.
  daemon.Send({"start", "1", "/bin/sh", "-c", script, "sh", "", "x", "", std::string(500, 'y')});
  EXPECT_TRUE(daemon.WaitForLine({"arguments", "4", "[]", "[x]", "[]", "500"}));
  EXPECT_TRUE(daemon.WaitForLine({"exited", "1"}));
}

TEST(ProcessLauncherTest, LauncherChildShowsAsKsLaunch) {
  const struct {
    const char* label;
    std::string argv0;
  } cases[] = {{"long program path", kDaemonProgram}, {"one-letter program name", "d"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestDaemon daemon({.arguments = {"--some-daemon-option", "value"}, .argv0 = c.argv0});
    const int launcher = daemon.ReadyLauncherId();
    ASSERT_GT(launcher, 0);
    // The launcher child names itself once it runs, which may be after the
    // daemon reported it.
    const auto commandLine = [&] {
      std::string text = ReadProcFile(launcher, "cmdline");
      text.erase(text.find_last_not_of('\0') + 1);
      return text;
    };
    EXPECT_TRUE(WaitUntil([&] { return ReadProcFile(launcher, "comm") == "ksLaunch\n"; }, kLineWait))
        << ReadProcFile(launcher, "comm");
    EXPECT_TRUE(WaitUntil([&] { return commandLine() == "ksLaunch"; }, kLineWait)) << commandLine();
  }
}

TEST(ProcessLauncherTest, StopEndsAProgramAndReportsMinusOne) {
  TestDaemon daemon({.arguments = {"--stop-timeouts=20,5000"}});
  ASSERT_GT(daemon.ReadyLauncherId(), 0);

  // cat shares the daemon's standard input: it echoes what we write, then
  // waits for more until it is stopped.
  daemon.Send({"start", "cat", "cat"});
  const std::vector<std::string> cat = daemon.WaitForWords({"started", "cat", "0"});
  ASSERT_EQ(4u, cat.size());
  ASSERT_EQ(6, ::write(daemon.InputFd(), "hello\n", 6));
  EXPECT_TRUE(daemon.WaitForLine({"hello"}));
  daemon.Send({"stop", cat[3]});
  EXPECT_TRUE(daemon.WaitForLine({"exited", "cat", cat[3], "-1"}));

  // A program that ignores SIGTERM is killed once the terminate wait is over.
  daemon.Send({"start", "stubborn", "/bin/sh", "-c", "trap '' TERM; echo armed; exec sleep 60"});
  const std::vector<std::string> stubborn = daemon.WaitForWords({"started", "stubborn", "0"});
  ASSERT_EQ(4u, stubborn.size());
  EXPECT_TRUE(daemon.WaitForLine({"armed"}));
  daemon.Send({"stop", stubborn[3]});
  EXPECT_TRUE(daemon.WaitForLine({"exited", "stubborn", stubborn[3], "-1"}));
}

TEST(ProcessLauncherTest, DetachedProgramOutlivesTheLauncher) {
  TempDir directory("ks-launcher");
  const std::string pidFile = directory.PathOf("detached.pid");
  int detached = 0;
  {
    TestDaemon daemon({});
    const int launcher = daemon.ReadyLauncherId();
    ASSERT_GT(launcher, 0);
    daemon.Send({"detach", "1", "/bin/sh", "-c", "echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile +
                                                     "; exec sleep 60"});
    const std::vector<std::string> started = daemon.WaitForWords({"started", "1", "0"});
    ASSERT_EQ(4u, started.size());
    EXPECT_GT(std::stoi(started[3]), 0);
    ASSERT_TRUE(WaitUntil([&] { return std::ifstream(pidFile).good(); }, kLineWait));
    std::ifstream(pidFile) >> detached;
    ASSERT_GT(detached, 0);
    EXPECT_NE(std::stoi(started[3]), detached);

    daemon.Send({"quit"});
    EXPECT_TRUE(daemon.WaitForLine({"quit-done"}));
    EXPECT_TRUE(GoneOrZombie(launcher));
    EXPECT_EQ(0, daemon.WaitForExit());
  }
  EXPECT_TRUE(IsProcessAlive(detached));
  ::kill(detached, SIGKILL);
}

TEST(ProcessLauncherTest, ProgramsEndWithTheDaemon) {
  const struct {
    const char* label;
    bool killDaemon;
  } cases[] = {{"launcher released", false}, {"daemon killed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestDaemon daemon({});
    const int launcher = daemon.ReadyLauncherId();
    ASSERT_GT(launcher, 0);
    daemon.Send({"start", "1", "sleep", "60"});
    const std::vector<std::string> started = daemon.WaitForWords({"started", "1", "0"});
    ASSERT_EQ(4u, started.size());
    const int sleeper = std::stoi(started[3]);
    ASSERT_TRUE(IsProcessAlive(sleeper));
    if (c.killDaemon) {
      ::kill(daemon.ProcessId(), SIGKILL);
      EXPECT_TRUE(daemon.WaitForExit());
    } else {
      daemon.Send({"quit"});
      EXPECT_TRUE(daemon.WaitForLine({"quit-done"}));
    }
    // The launcher child ends its programs before it ends itself.
    EXPECT_TRUE(WaitUntil([&] { return GoneOrZombie(launcher); }, kLineWait));
    EXPECT_TRUE(GoneOrZombie(sleeper));
  }
}

// The main loop decides what a signal means: reading the answers must leave
// it recorded and go on.
TEST(ProcessLauncherTest, SignalsStayForTheMainLoop) {
  TestDaemon daemon({});
  ASSERT_GT(daemon.ReadyLauncherId(), 0);
  const std::string signalNumber = std::to_string(SIGUSR1);
  daemon.Send({"raise", signalNumber});
  ASSERT_TRUE(daemon.WaitForLine({"raised", signalNumber}));
  daemon.Send({"start", "1", "true"});
  EXPECT_TRUE(daemon.WaitForLine({"started", "1", "0"}));
  EXPECT_TRUE(daemon.WaitForLine({"exited", "1"}));
  daemon.Send({"take-signal"});
  EXPECT_TRUE(daemon.WaitForLine({"signal", signalNumber}));
}

TEST(ProcessLauncherTest, ForkFailureReachesTheStartCallback) {
  if (TestAccountMissing()) {
    FAIL() << "the test account kstest is missing: run scripts/setup";
  }
  TestDaemon::Options options{.arguments = UnprivilegedArguments(), .leakChecks = false};
  TestDaemon daemon(options);
  ASSERT_GT(daemon.ReadyLauncherId(), 0);
  daemon.Send({"limit-launcher-processes"});
  ASSERT_TRUE(daemon.WaitForLine({"limited", "0"}));
  daemon.Send({"start", "1", "/bin/true"});
  daemon.Send({"start", "2", "/bin/true"});
  EXPECT_TRUE(daemon.WaitForLine({"request", "1", "0"}));
  EXPECT_TRUE(daemon.WaitForLine({"started", "1", "-10", "0"}));
  EXPECT_TRUE(daemon.WaitForLine({"started", "2", "-10", "0"}));
}

TEST(ProcessLauncherTest, StartupFailsWithExitCodeOneWithoutALauncher) {
  if (TestAccountMissing()) {
    FAIL() << "the test account kstest is missing: run scripts/setup";
  }
  std::vector<std::string> noProcesses = UnprivilegedArguments();
  noProcesses.push_back("--no-processes");
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{"--no-free-descriptors"}, "Error: the launcher process could not be started (pipe failed"},
      {noProcesses, "Error: the launcher process could not be started (fork failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TestDaemon daemon({.arguments = c.arguments, .leakChecks = false});
    const std::string output = daemon.ReadToEnd();
    EXPECT_NE(std::string::npos, output.find(c.message)) << output;
    EXPECT_EQ(std::string::npos, output.find("ready")) << output;
    const std::optional<int> status = daemon.WaitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  }
}

}  // namespace
}  // namespace kssystem
