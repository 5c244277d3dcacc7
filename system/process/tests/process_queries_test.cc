#include "system/process/process_queries.h"

#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait_until.h"
#include "system/process/testing/test_child.h"
#include "system/testing/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kssystem {
namespace {

using ksstd::testing::CapturingLog;
using ksstd::testing::TempDir;
using ksstd::testing::TestChild;

// A child that prints a line once it runs its final program, then waits.
TestChild StartSleeper() { return TestChild::Start({"/bin/sh", "-c", "echo; exec sleep 1000"}); }

// Runs `body` in a forked child under the unprivileged test account and
// returns its exit code (the body's result), or -1 when the switch failed.
int RunAsTestUser(const std::function<int()>& body) {
  if (!kssystem::testing::TestUserExists()) {
    ADD_FAILURE() << "the account kstest is missing: run scripts/setup";
    return -1;
  }
  const kssystem::testing::ChildResult result =
      kssystem::testing::RunInChild([&](int) { return kssystem::testing::BecomeTestUser() ? body() : 255; });
  return result.exitCode != 255 ? result.exitCode : -1;
}

TEST(ProcessQueriesTest, ListHoldsOwnProcessAndAChild) {
  TestChild child = StartSleeper();
  const std::vector<std::uint32_t> list = GetProcessList();
  EXPECT_NE(list.end(), std::find(list.begin(), list.end(), static_cast<std::uint32_t>(::getpid())));
  EXPECT_NE(list.end(), std::find(list.begin(), list.end(), static_cast<std::uint32_t>(child.Pid())));
}

TEST(ProcessQueriesTest, AliveZombieAndGoneChild) {
  TestChild child = TestChild::Start({"/bin/sh", "-c", "exit 3"});
  const int pid = child.Pid();
  child.WaitUntilEnded();
  // Ended but not reaped: a zombie, which does not count as alive.
  EXPECT_TRUE(IsZombieProcess(pid));
  EXPECT_FALSE(IsProcessAlive(pid));
  EXPECT_TRUE(IsChildKnown(pid));
  EXPECT_TRUE(GetProcessCommandLine(pid).empty());
  struct stat status {};
  EXPECT_FALSE(GetProcessDirectoryStatus(pid, status));

  const int waitStatus = child.Reap();
  EXPECT_EQ(3, WEXITSTATUS(waitStatus)) << "the queries must not reap";
  EXPECT_FALSE(IsZombieProcess(pid));
  EXPECT_FALSE(IsProcessAlive(pid));
  EXPECT_FALSE(IsChildKnown(pid));

  for (int invalid : {0, -1}) {
    EXPECT_FALSE(IsProcessAlive(invalid));
    EXPECT_FALSE(IsChildKnown(invalid));
    EXPECT_TRUE(GetProcessCommandLine(invalid).empty());
  }
}

TEST(ProcessQueriesTest, RunningChildAndOwnProcess) {
  TestChild child = StartSleeper();
  child.ReadLine();
  EXPECT_TRUE(IsProcessAlive(child.Pid()));
  EXPECT_FALSE(IsZombieProcess(child.Pid()));
  EXPECT_TRUE(IsChildKnown(child.Pid()));
  EXPECT_FALSE(IsChildKnown(::getppid()));

  struct stat status {};
  ASSERT_TRUE(GetProcessDirectoryStatus(::getpid(), status));
  EXPECT_EQ(::geteuid(), status.st_uid);
  EXPECT_FALSE(GetProcessDirectoryStatus(0, status));
}

TEST(ProcessQueriesTest, OtherUsersProcessIsAliveAndASignalToItIsRefusedWithALogLine) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to the account kstest";
  }
  // As kstest, the probe of a root process fails with EPERM.
  const int result = RunAsTestUser([] {
    CapturingLog log;
    int bits = 0;
    if (IsProcessAlive(1)) bits |= 1;
    Process::Signal(1, SIGCONT);
    if (log.Contains(L"Process::Signal: unable to send signal 18 to process 1, permission denied", kslogging::Error)) {
      bits |= 2;
    }
    return bits;
  });
  EXPECT_EQ(3, result);
}

TEST(ProcessQueriesTest, ExecutablePathOfOwnProcessAndOfADeletedProgram) {
  bool deleted = true;
  int error = 0;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/exe").string(),
            GetProcessExecutablePath(::getpid(), &error, &deleted));
  EXPECT_FALSE(deleted);

  TempDir dir("ks-proc");
  const std::string copy = dir.PathOf("sleeper");
  std::filesystem::copy_file("/bin/sleep", copy);
  TestChild child = TestChild::Start({copy, "1000"});
  // The program runs once its executable link names the copy.
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return GetProcessExecutablePath(child.Pid()) == copy; }));
  std::filesystem::remove(copy);
  EXPECT_EQ(copy, GetProcessExecutablePath(child.Pid(), nullptr, &deleted));
  EXPECT_TRUE(deleted);
}

TEST(ProcessQueriesTest, ExecutablePathOfAMissingProcessIsEmptyWithTheErrorNumber) {
  TestChild child = TestChild::Start({"/bin/true"});
  const int pid = child.Pid();
  child.Reap();
  int error = 0;
  EXPECT_EQ("", GetProcessExecutablePath(pid, &error));
  EXPECT_EQ(ENOENT, error);
}

TEST(ProcessQueriesTest, CommandLineEndsAtTheFirstEmptyArgument) {
  TestChild child = TestChild::Start({"/bin/sh", "-c", "echo; read x", "", "b"});
  child.ReadLine();
  EXPECT_EQ((std::vector<std::string>{"/bin/sh", "-c", "echo; read x"}), GetProcessCommandLine(child.Pid()));
}

TEST(ProcessQueriesTest, ProcessRunningByFileName) {
  const std::string ownName = std::filesystem::path(GetProcessCommandLine(::getpid()).at(0)).filename();
  EXPECT_TRUE(IsProcessRunning(ownName));
  EXPECT_FALSE(IsProcessRunning("no-such-program-ks"));
  EXPECT_FALSE(IsProcessRunning(""));
}

class HasFileOpenTest : public ::testing::Test {
 protected:
  TempDir m_Dir{"ks-open"};
};

TEST_F(HasFileOpenTest, FindsAnOpenFileButNotAClosedOneOrAFifo) {
  const std::string path = m_Dir.PathOf("file");
  std::ofstream(path) << "x";
  EXPECT_FALSE(HasFileOpen(::getpid(), path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(HasFileOpen(::getpid(), path));
  ::close(fd);
  EXPECT_FALSE(HasFileOpen(::getpid(), path));

  const std::string fifo = m_Dir.PathOf("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const int fifoFd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifoFd, 0);
  EXPECT_FALSE(HasFileOpen(::getpid(), fifo));
  ::close(fifoFd);

  EXPECT_FALSE(HasFileOpen(::getpid(), m_Dir.PathOf("missing")));
  EXPECT_FALSE(HasFileOpen(0, path));
}

TEST_F(HasFileOpenTest, FindsTheProcessThatHoldsAListeningUnixSocket) {
  const std::string path = m_Dir.PathOf("socket");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 1));

  EXPECT_TRUE(HasFileOpen(::getpid(), path));
  TestChild other = StartSleeper();
  other.ReadLine();
  EXPECT_FALSE(HasFileOpen(other.Pid(), path));
  ::close(listener);
}

TEST(ProcessQueriesTest, VirtualTerminalFromTheStatLine) {
  TempDir dir("ks-tty");
  const std::string drivers = dir.PathOf("drivers");
  std::ofstream(drivers) << "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
                            "/dev/console         /dev/console    5       1 system:console\n"
                            "/dev/ptmx            /dev/ptmx       5       2 system\n"
                            "serial               /dev/ttyS       4 64-95 serial\n"
                            "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
                            "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
                            "unknown              /dev/tty        4 1-63 console\n";
  const auto statWith = [](const std::string& name, unsigned int major, unsigned int minor) {
    return "1234 (" + name + ") S 1 1234 1234 " + std::to_string(::makedev(major, minor)) + " 1234 4194560 0 0";
  };
  const struct {
    std::string statLine;
    int expected;
  } cases[] = {
      {statWith("bash", 4, 2), 2},
      {statWith("odd ) name", 4, 7), 7},  // blanks and a parenthesis in the name
      {statWith("bash", 136, 0), -1},     // pseudo-terminal
      {statWith("bash", 4, 64), -1},      // serial line
      {statWith("bash", 0, 0), -1},       // no terminal
      {"garbage", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statLine);
    EXPECT_EQ(c.expected, detail::VirtualTerminalFromStat(c.statLine, drivers));
  }
  EXPECT_EQ(-1, detail::VirtualTerminalFromStat(statWith("bash", 4, 2), dir.PathOf("missing")));
  EXPECT_EQ(-1, GetProcessVirtualTerminal(0));
}

TEST(ProcessQueriesTest, MarkDescriptorsCloseOnExecLeavesStandardDescriptorsAlone) {
  const pid_t child = ::fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    const int fd = ::open("/dev/null", O_RDONLY);
    const int standardBefore = ::fcntl(1, F_GETFD);
    MarkDescriptorsCloseOnExec();
    const bool ok = fd > 2 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 && ::fcntl(1, F_GETFD) == standardBefore &&
                    ::fcntl(fd, F_GETFL) != -1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- stopping children -----------------------------------------------------

TEST(StopChildProcessTest, AChildThatEndsOnSigtermGetsNoSigkill) {
  TestChild child = StartSleeper();
  child.ReadLine();
  StopChildProcess(child.Pid(), 10000, 10000);
  const int status = child.Reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
}

TEST(StopChildProcessTest, AChildThatIgnoresSigtermIsKilledAfterTheFirstTimeout) {
  TestChild child = TestChild::Start({"/bin/sh", "-c", "trap '' TERM; echo; exec sleep 1000"});
  child.ReadLine();
  StopChildProcess(child.Pid(), 50, 10000);
  // Ended, and left to its owner to reap.
  EXPECT_TRUE(IsZombieProcess(child.Pid()));
  const int status = child.Reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
}

TEST(StopChildProcessTest, AProcessThatIsNotOurChildIsNotSignalled) {
  // The shell's own child is our grandchild.
  TestChild parent = TestChild::Start({"/bin/sh", "-c", "sleep 1000 & echo $!; wait"});
  const int grandchild = std::stoi(parent.ReadLine());
  const std::unique_ptr<void, std::function<void(void*)>> killGrandchild(
      &parent, [grandchild](void*) { ::kill(grandchild, SIGKILL); });
  ASSERT_TRUE(IsProcessAlive(grandchild));
  StopChildProcess(grandchild, 10, 10);
  TerminateChild(grandchild, 10);
  KillChild(grandchild, 10);
  EXPECT_TRUE(IsProcessAlive(grandchild));
}

}  // namespace
}  // namespace kssystem
