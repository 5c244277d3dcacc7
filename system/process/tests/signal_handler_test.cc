#include "system/process/signal_handler.h"

#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kssystem {
namespace {

using ksstd::testing::CapturingLog;
using ksstd::testing::WaitUntil;
using SignalHandler::ChildExitSignal;

std::atomic<int> g_CrashActionCalls{0};

class SignalHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SignalHandler::Initialize([](int, siginfo_t*, void*) { ++g_CrashActionCalls; });
  }
  void SetUp() override {
    LogReceivedSignal();
    g_CrashActionCalls = 0;
  }
};

TEST_F(SignalHandlerTest, RecordsTerminationAndUserSignalsByNameFromSelf) {
  const struct {
    int signalNumber;
    const wchar_t* name;
  } cases[] = {{SIGHUP, L"SIGHUP"}, {SIGINT, L"SIGINT"}, {SIGQUIT, L"SIGQUIT"},
               {SIGUSR1, L"SIGUSR1"}, {SIGTERM, L"SIGTERM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signalNumber);
    CapturingLog log;
    ASSERT_EQ(0, ::raise(c.signalNumber));
    EXPECT_EQ(c.signalNumber, SignalHandler::PeekRecordedSignal());
    EXPECT_EQ(c.signalNumber, LogReceivedSignal());
    EXPECT_TRUE(log.Contains(std::wstring(L"Process received ") + c.name + L" from process: self",
                             kslogging::Info));
    EXPECT_EQ(0, LogReceivedSignal());
    EXPECT_EQ(1u, log.Count(L"Process received"));
  }
}

TEST_F(SignalHandlerTest, NamesAnotherSenderByItsProcessId) {
  CapturingLog log;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    ::kill(parent, SIGUSR1);
    ::_exit(0);
  }
  // An ordinary waitpid next to the catcher gets its child's status.
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  ASSERT_TRUE(WaitUntil([] { return SignalHandler::PeekRecordedSignal() != 0; }));
  EXPECT_EQ(SIGUSR1, LogReceivedSignal());
  EXPECT_TRUE(log.Contains(L"Process received SIGUSR1 from process: " + std::to_wstring(child)));
}

TEST_F(SignalHandlerTest, BrokenPipeIsAnErrorReturnNotACrash) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ::close(fds[0]);
  const char byte = 'x';
  EXPECT_EQ(-1, ::write(fds[1], &byte, 1));
  EXPECT_EQ(EPIPE, errno);
  ::close(fds[1]);
  EXPECT_EQ(0, SignalHandler::PeekRecordedSignal());
  EXPECT_EQ(0, g_CrashActionCalls.load());
}

// The crash action must run once; the second delivery then ends the process
// by the default action. Runs in a child, which dies of it.
TEST_F(SignalHandlerTest, CrashSignalRunsTheCrashActionOnceThenEndsTheProcess) {
  for (int signalNumber : {SIGABRT, SIGILL, SIGSEGV, SIGFPE}) {
    SCOPED_TRACE(signalNumber);
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      ::close(fds[0]);
      static int s_Report = -1;
      s_Report = fds[1];
      SignalHandler::Initialize([](int number, siginfo_t*, void*) {
        const char byte = static_cast<char>(number);
        (void)!::write(s_Report, &byte, 1);
      });
      ::raise(signalNumber);
      ::raise(signalNumber);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string reports;
    char buffer[16];
    ssize_t count;
    while ((count = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      reports.append(buffer, static_cast<size_t>(count));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_EQ(std::string(1, static_cast<char>(signalNumber)), reports);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(signalNumber, WTERMSIG(status));
  }
}

TEST_F(SignalHandlerTest, ForkedChildGetsDefaultDispositionsAndAnEmptyMask) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr));
  const pid_t child = ::fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    SignalHandler::PrepareForkedChild();
    struct sigaction pipeAction {};
    ::sigaction(SIGPIPE, nullptr, &pipeAction);
    struct sigaction termAction {};
    ::sigaction(SIGTERM, nullptr, &termAction);
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    const bool ok = pipeAction.sa_handler == SIG_DFL && termAction.sa_handler == SIG_DFL &&
                    sigismember(&mask, SIGTERM) == 0;
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_EQ(0, ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr));
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(SignalHandlerTest, ForkedChildEndsWithAPendingTerminationButNotAUserSignal) {
  for (int signalNumber : {SIGTERM, SIGUSR1}) {
    SCOPED_TRACE(signalNumber);
    ASSERT_EQ(0, ::raise(signalNumber));
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      SignalHandler::PrepareForkedChild();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    if (signalNumber == SIGTERM) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(SIGTERM, WTERMSIG(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
    }
    EXPECT_EQ(signalNumber, LogReceivedSignal());
  }
}

// --- children ---------------------------------------------------------------

// Child processes that wait on a pipe until the test lets them go, then end
// with their exit code.
class Children {
 public:
  Children() {
    if (::pipe2(m_Gate, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2");
    }
  }
  ~Children() { Release(); }

  pid_t Start(int exitCode) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(m_Gate[1]);
      char byte;
      (void)!::read(m_Gate[0], &byte, 1);
      ::_exit(exitCode);
    }
    return child;
  }
  void Release() {
    if (m_Gate[1] >= 0) {
      ::close(m_Gate[1]);
      m_Gate[1] = -1;
    }
    if (m_Gate[0] >= 0) {
      ::close(m_Gate[0]);
      m_Gate[0] = -1;
    }
  }

 private:
  int m_Gate[2] = {-1, -1};
};

// Blocks until the child has ended, without reaping it.
void WaitUntilEnded(pid_t child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

bool IsReaped(pid_t child) {
  errno = 0;
  return ::waitpid(child, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The exit values one observer received.
struct ExitRecord {
  std::shared_ptr<ChildExitSignal> observer = std::make_shared<ChildExitSignal>();
  std::shared_ptr<std::vector<int>> values = std::make_shared<std::vector<int>>();
  ksstd::SignalConnection connection =
      observer->Connect([values = values](int value) { values->push_back(value); });
};

class ChildReapingTest : public SignalHandlerTest {};

TEST_F(ChildReapingTest, EveryOneOfManyChildrenEndingAtOnceIsReported) {
  constexpr int kChildren = 14;
  Children children;
  std::vector<pid_t> pids;
  std::map<pid_t, ExitRecord> records;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = children.Start(i + 1);
    ASSERT_GT(child, 0);
    pids.push_back(child);
    // Half are registered only after they have ended.
    if (i % 2 == 0) {
      SignalHandler::RegisterChildExitSignal(child, records[child].observer);
    }
  }
  children.Release();
  for (pid_t child : pids) {
    WaitUntilEnded(child);
  }
  for (int i = 1; i < kChildren; i += 2) {
    SignalHandler::RegisterChildExitSignal(pids[i], records[pids[i]].observer);
  }

  SignalHandler::HandleSigChld();

  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::vector<int>{i + 1}, *records[pids[i]].values);
    EXPECT_TRUE(IsReaped(pids[i]));
  }
  // Nothing is reported twice.
  SignalHandler::HandleSigChld();
  EXPECT_EQ(1u, records[pids[0]].values->size());
}

TEST_F(ChildReapingTest, OtherCodeKeepsTheExitStatusOfItsOwnChildren) {
  Children registeredChildren;
  const pid_t registered = registeredChildren.Start(9);
  ASSERT_GT(registered, 0);
  ExitRecord record;
  SignalHandler::RegisterChildExitSignal(registered, record.observer);

  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop) {
      SignalHandler::HandleSigChld();
      std::this_thread::yield();
    }
  });

  for (int round = 0; round < 20; ++round) {
    FILE* pipe = ::popen("exit 7", "r");
    ASSERT_NE(nullptr, pipe);
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(7, WEXITSTATUS(status));

    Children own;
    const pid_t child = own.Start(3);
    own.Release();
    int childStatus = 0;
    ASSERT_EQ(child, ::waitpid(child, &childStatus, 0));
    EXPECT_EQ(3, WEXITSTATUS(childStatus));
  }

  registeredChildren.Release();
  EXPECT_TRUE(WaitUntil([&] { return !record.values->empty(); }));
  stop = true;
  pump.join();
  EXPECT_EQ(std::vector<int>{9}, *record.values);
}

TEST_F(ChildReapingTest, KilledChildReportsMinusOne) {
  Children children;
  const pid_t child = children.Start(0);
  ExitRecord record;
  SignalHandler::RegisterChildExitSignal(child, record.observer);
  ASSERT_EQ(0, ::kill(child, SIGKILL));
  WaitUntilEnded(child);
  SignalHandler::HandleSigChld();
  EXPECT_EQ(std::vector<int>{-1}, *record.values);
  EXPECT_TRUE(IsReaped(child));
}

TEST_F(ChildReapingTest, StopAndContinueAreLoggedAndKeepTheEntry) {
  CapturingLog log;
  Children children;
  const pid_t child = children.Start(5);
  ExitRecord record;
  SignalHandler::RegisterChildExitSignal(child, record.observer);

  ASSERT_EQ(0, ::kill(child, SIGSTOP));
  siginfo_t info{};
  ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WNOWAIT));
  SignalHandler::HandleSigChld();
  EXPECT_TRUE(log.Contains(L"HandleSigChld: Child was frozen: " + std::to_wstring(child) + L" signal 19"));

  ASSERT_EQ(0, ::kill(child, SIGCONT));
  ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(child), &info, WCONTINUED | WNOWAIT));
  SignalHandler::HandleSigChld();
  EXPECT_TRUE(log.Contains(L"HandleSigChld: Child was thawed: " + std::to_wstring(child)));
  EXPECT_TRUE(record.values->empty());

  children.Release();
  WaitUntilEnded(child);
  SignalHandler::HandleSigChld();
  EXPECT_EQ(std::vector<int>{5}, *record.values);
  EXPECT_TRUE(log.Contains(L"HandleSigChld: Child exited: " + std::to_wstring(child) + L" exit code 5"));
}

TEST_F(ChildReapingTest, ChildReapedElsewhereEndsItsObservationWithMinusOne) {
  CapturingLog log;
  Children children;
  const pid_t child = children.Start(2);
  ExitRecord record;
  SignalHandler::RegisterChildExitSignal(child, record.observer);
  children.Release();
  ASSERT_EQ(child, ::waitpid(child, nullptr, 0));

  SignalHandler::HandleSigChld();
  EXPECT_EQ(std::vector<int>{-1}, *record.values);
  EXPECT_TRUE(log.Contains(std::to_wstring(child), kslogging::Warning));
  SignalHandler::HandleSigChld();
  EXPECT_EQ(1u, record.values->size());
}

}  // namespace
}  // namespace kssystem
