#include "system/process/process_unix.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait_until.h"
#include "system/process/process_queries.h"
#include "system/process/signal_handler.h"
#include "system/process/testing/fake_recurring_timer.h"
#include "system/process/testing/test_child.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kssystem {
namespace {

using ksstd::testing::CapturingLog;
using ksstd::testing::FakeRecurringTimerFactory;
using ksstd::testing::TempDir;
using ksstd::testing::TestChild;
using ksstd::testing::WaitUntil;

std::string ReadWholeFile(const std::string& path) {
  std::ifstream stream(path);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void CreateFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path) << content;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// Exit values a process object reported through its exit callback.
struct ExitRecord {
  std::shared_ptr<std::vector<int>> values = std::make_shared<std::vector<int>>();
  std::shared_ptr<std::function<void(int)>> callback =
      std::make_shared<std::function<void(int)>>([values = values](int value) { values->push_back(value); });

  // Pumps the SIGCHLD handling, as the owning loop does, until the exit came.
  std::optional<int> Wait() const {
    if (!WaitUntil([&] {
          SignalHandler::HandleSigChld();
          return !values->empty();
        })) {
      return std::nullopt;
    }
    return values->front();
  }
};

// A failed assertion must not leave a long-running program behind.
struct KillOnExit {
  explicit KillOnExit(int pid) : pid(pid) {}
  ~KillOnExit() {
    if (IsProcessAlive(pid)) {
      ::kill(pid, SIGKILL);
    }
  }
  int pid;
};

class ProcessUnixTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SignalHandler::Initialize([](int, siginfo_t*, void*) {});
    ProcessObserver::SetTimerFactory(s_Timers.Clone());
  }

  static FakeRecurringTimerFactory s_Timers;
  TempDir m_Dir{"ks-spawn"};
};

FakeRecurringTimerFactory ProcessUnixTest::s_Timers;

TEST_F(ProcessUnixTest, StartsWithEnvironmentRedirectionsAndWorkingDirectoryAndReportsTheExit) {
  const std::string input = m_Dir.PathOf("in");
  const std::string output = m_Dir.PathOf("out");
  CreateFile(input, "from the input file\n");
  CreateFile(output, "");
  ProcessUnix process;
  ProcessEnvironment overrides;
  overrides.Set("KS_TEST_VALUE") = "override";
  overrides.Set(kSpawnedMarker) = "disguised";
  process.SetEnvironment(overrides);
  process.SetRedirections(input, output, "");
  process.SetWorkingDirectory(m_Dir.Path());
  ExitRecord exit;
  process.SetExitCallback(exit.callback);

  const int pid = process.CreateProcess(
      "/bin/sh", {"/bin/sh", "-c", "echo \"$KS_SPAWNED|$KS_TEST_VALUE|$(pwd)\"; cat; exit 7"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(pid, process.GetPid());
  EXPECT_EQ("/bin/sh", process.GetProcessName());

  EXPECT_EQ(7, exit.Wait());
  EXPECT_EQ("/bin/sh|override|" + m_Dir.Path() + "\nfrom the input file\n", ReadWholeFile(output));
  SignalHandler::HandleSigChld();
  EXPECT_EQ(1u, exit.values->size());
  EXPECT_TRUE(IsProcessAlive(pid) == false && !IsChildKnown(pid)) << "reaped";
}

TEST_F(ProcessUnixTest, RunningProcessCarriesTheMarkerAndAnswersQueries) {
  ProcessUnix process;
  ExitRecord exit;
  process.SetExitCallback(exit.callback);
  const int pid = process.CreateProcess("sleep", {"sleep", "1000"});
  ASSERT_GT(pid, 0);
  const KillOnExit guard(pid);
  // The program runs once CreateProcess returned.
  EXPECT_EQ("sleep", ProcessEnvironment(static_cast<pid_t>(pid)).Get("KS_SPAWNED"));
  EXPECT_EQ("sleep", process.GetSpawnedMarker());
  EXPECT_EQ((std::vector<std::string>{"sleep", "1000"}), process.GetCommandLine());
  EXPECT_EQ(std::filesystem::canonical("/proc/" + std::to_string(pid) + "/exe").string(), process.GetExecutablePath());
  EXPECT_EQ(static_cast<int>(::geteuid()), process.GetUser().GetUid());
  EXPECT_TRUE(process.IsAlive());
  EXPECT_FALSE(process.IsZombie());
  EXPECT_TRUE(process.IsOwnProcess());
  EXPECT_EQ(-1, process.GetVirtualTerminal());

  process.Stop(0, 10000);
  EXPECT_EQ(-1, exit.Wait());
  EXPECT_TRUE(process.GetCommandLine().empty());
  EXPECT_FALSE(process.GetUser().IsValid());
}

TEST_F(ProcessUnixTest, StopEscalatesToSigkillWhenSigtermIsIgnored) {
  CapturingLog log;
  const std::string output = m_Dir.PathOf("out");
  CreateFile(output, "");
  ProcessUnix process;
  process.SetRedirections("", output, "");
  ExitRecord exit;
  process.SetExitCallback(exit.callback);
  const int pid = process.CreateProcess("/bin/sh", {"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 1000"});
  ASSERT_GT(pid, 0);
  const KillOnExit guard(pid);
  // The trap is in place, and the exec that follows it is over.
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadWholeFile(output) == "ready\n" && process.GetExecutablePath().ends_with("/sleep"); }));

  process.Stop(0, 50);
  EXPECT_EQ(-1, exit.Wait());
  EXPECT_TRUE(log.Contains(L"HandleSigChld: Child was killed: " + std::to_wstring(pid) + L" signal 9"));
}

TEST_F(ProcessUnixTest, StopSendsNothingToAProcessThatEndsWithinTheGraceTime) {
  ProcessUnix process;
  ExitRecord exit;
  process.SetExitCallback(exit.callback);
  ASSERT_GT(process.CreateProcess("/bin/sh", {"/bin/sh", "-c", "sleep 0.2; exit 4"}), 0);
  process.Stop(10000, 10000);
  EXPECT_EQ(4, exit.Wait());
}

TEST_F(ProcessUnixTest, FailuresInTheNewProcessAreLoggedAndTheStartGoesOnWhereItCan) {
  CapturingLog log;
  const std::string output = m_Dir.PathOf("out");
  CreateFile(output, "");
  {
    ProcessUnix process;
    process.SetRedirections(m_Dir.PathOf("missing-input"), output, "");
    process.SetWorkingDirectory(m_Dir.PathOf("missing-directory"));
    ExitRecord exit;
    process.SetExitCallback(exit.callback);
    ASSERT_GT(process.CreateProcess("/bin/sh", {"/bin/sh", "-c", "echo ran in $(pwd); exit 0"}), 0);
    EXPECT_EQ(0, exit.Wait());
    EXPECT_EQ("ran in " + std::filesystem::current_path().string() + "\n", ReadWholeFile(output));
    EXPECT_TRUE(log.Contains(L"Could not open '" + ksstd::Utf8ToWide(m_Dir.PathOf("missing-input")) +
                                 L"' to redirect fd 0: No such file or directory",
                             kslogging::Error));
    EXPECT_TRUE(log.Contains(L"Error changing working directory to " +
                                 ksstd::Utf8ToWide(m_Dir.PathOf("missing-directory")) + L": No such file",
                             kslogging::Error));
  }
  {
    ProcessUnix process;
    ExitRecord exit;
    process.SetExitCallback(exit.callback);
    ASSERT_GT(process.CreateProcess("/nonexistent/program", {"program"}), 0);
    EXPECT_EQ(1, exit.Wait());
    EXPECT_TRUE(log.Contains(L"Starting process \"/nonexistent/program\": exec failed: errno 2", kslogging::Error));
  }
}

TEST_F(ProcessUnixTest, AnUnknownUserStartsNothing) {
  CapturingLog log;
  ProcessUnix process;
  EXPECT_EQ(-1, process.CreateProcessAsUser(SysUser("no-such-user-ks"), "/bin/true", {"/bin/true"}));
  EXPECT_EQ(0, process.GetPid());
}

TEST_F(ProcessUnixTest, StartsAsAnotherUserWithTheMarker) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to start a program as the account kstest";
  }
  const SysUser user("kstest");
  ASSERT_TRUE(user.IsValid()) << "the account kstest is missing: run scripts/setup";
  CapturingLog log;
  std::filesystem::permissions(m_Dir.Path(), std::filesystem::perms(0755));
  const std::string output = m_Dir.PathOf("out");
  CreateFile(output, "", 0666);
  const std::string rootOnly = m_Dir.PathOf("root-only");
  CreateFile(rootOnly, "secret\n", 0600);

  ProcessUnix process;
  // Opened as the user: the program must not get a file only root may read.
  process.SetRedirections(rootOnly, output, "");
  ExitRecord exit;
  process.SetExitCallback(exit.callback);
  const int pid =
      process.CreateProcessAsUser(user, "/bin/sh", {"/bin/sh", "-c", "id -u; echo $KS_SPAWNED; exec sleep 1000"});
  ASSERT_GT(pid, 0);
  const KillOnExit guard(pid);
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = ReadWholeFile(output);
    // The kernel points /proc/<pid>/exe at the new program before it has
    // laid out the new environment, so wait for both.
    return std::count(text.begin(), text.end(), '\n') >= 2 && process.GetExecutablePath().ends_with("/sleep") &&
           !process.GetSpawnedMarker().empty();
  }));
  const std::string text = ReadWholeFile(output);
  EXPECT_EQ(std::to_string(user.GetUid()) + "\n/bin/sh\n", text);
  EXPECT_TRUE(log.Contains(L"to redirect fd 0: Permission denied", kslogging::Error));
  EXPECT_EQ("kstest", process.GetUser().GetName());
  EXPECT_EQ("/bin/sh", process.GetSpawnedMarker());
  EXPECT_TRUE(process.IsOwnProcess());

  process.Stop(0, 10000);
  EXPECT_EQ(-1, exit.Wait());
}

TEST_F(ProcessUnixTest, TerminateSendsNothingToAReusedProcessIdOfAnotherProgram) {
  CapturingLog log;
  ProcessUnix process;
  ExitRecord exit;
  process.SetExitCallback(exit.callback);
  ASSERT_GT(process.CreateProcess("/bin/true", {"/bin/true"}), 0);
  ASSERT_EQ(0, exit.Wait());

  // Stands for an unrelated program that got the ID later: no marker, and
  // another executable.
  TestChild stranger = TestChild::Start({"/bin/sh", "-c", "echo; exec sleep 1000"});
  stranger.ReadLine();
  process.AttachProcessId(stranger.Pid());
  process.Terminate();
  process.Kill();
  EXPECT_TRUE(IsProcessAlive(stranger.Pid()));
  EXPECT_TRUE(log.Contains(L"Process: /bin/true (" + std::to_wstring(stranger.Pid()) + L") mismatch: '",
                           kslogging::Error));

  ProcessUnix unnamed(stranger.Pid());
  unnamed.Terminate();
  EXPECT_TRUE(IsProcessAlive(stranger.Pid()));
  EXPECT_TRUE(log.Contains(L"Process: name is empty for " + std::to_wstring(stranger.Pid())));
}

TEST_F(ProcessUnixTest, AProcessThatIsNotOurChildIsReportedByPollingOnceItIsGone) {
  TestChild parent = TestChild::Start({"/bin/sh", "-c", "sleep 1000 & echo $!; wait"});
  const int grandchild = std::stoi(parent.ReadLine());
  const KillOnExit guard(grandchild);
  ProcessUnix process(grandchild);
  auto values = std::make_shared<std::vector<int>>();
  ksstd::SignalConnection connection = process.SubscribeExit([values](int value) { values->push_back(value); });
  ASSERT_EQ(1u, s_Timers.StartedTimers());
  EXPECT_EQ(ProcessObserver::kPollPeriod, s_Timers.Timers().front()->GetInterval());

  s_Timers.FireAll();
  EXPECT_TRUE(values->empty());

  ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !IsProcessAlive(grandchild); }));
  s_Timers.FireAll();
  EXPECT_EQ(std::vector<int>{-1}, *values);
  EXPECT_EQ(0u, s_Timers.StartedTimers());
}

}  // namespace
}  // namespace kssystem
