// Forks and reaps children: an executable of its own.

#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace ksstd::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;

TEST(ChildProcessTest, AChattyChildNeverBlocksAndNothingItWroteIsLost) {
  // Far more than a pipe holds, on both streams, while the test only waits
  // for the end.
  ChildProcess child("/bin/sh", {"-c", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; echo tail"});
  ASSERT_EQ(child.WaitForExit(kLimit), std::optional<int>(0));
  const std::string out = child.Stdout();
  EXPECT_EQ(out.size(), 1000000u + 5u);
  EXPECT_EQ(out.substr(out.size() - 5), "tail\n");
  EXPECT_EQ(child.Stderr().size(), 700000u);
}

TEST(ChildProcessTest, TellsAnExitCodeFromAnEndBySignal) {
  struct Case {
    const char* script;
    std::optional<int> exitCode;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -SEGV $$", std::nullopt, SIGSEGV},
  };
  for (const Case& c : cases) {
    ChildProcess child("/bin/sh", {"-c", c.script});
    EXPECT_EQ(child.WaitForExit(kLimit), c.exitCode) << c.script;
    EXPECT_TRUE(child.HasExited()) << c.script;
    EXPECT_EQ(child.TerminatingSignal(), c.signal) << c.script;
  }
}

TEST(ChildProcessTest, ATimeOutLeavesTheChildRunningUntilItIsKilled) {
  ChildProcess child("sleep", {"100"});
  EXPECT_EQ(child.WaitForExit(20ms), std::nullopt);
  EXPECT_FALSE(child.HasExited());
  EXPECT_TRUE(child.Signal(0));
  child.Kill();
  EXPECT_TRUE(child.HasExited());
  EXPECT_EQ(child.TerminatingSignal(), std::optional<int>(SIGKILL));
  // Its PID may belong to somebody else now.
  EXPECT_FALSE(child.Signal(SIGTERM));
}

TEST(ChildProcessTest, StopsAChildEvenWhenTheTestBlocksTermination) {
  // A test thread that blocks SIGTERM (as a signal-handling thread does)
  // must not hand that mask on, or the polite stop would always time out.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  {
    ChildProcess child("sleep", {"100"});
    EXPECT_EQ(child.Stop(kLimit), std::nullopt);
    EXPECT_EQ(child.TerminatingSignal(), std::optional<int>(SIGTERM));
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(ChildProcessTest, EnvironmentAndWorkingDirectoryAreTheCallers) {
  TempDir dir("ks-child");
  ::setenv("KS_CHILD_REPLACED", "inherited", 1);
  ::setenv("KS_CHILD_DROPPED_1", "inherited", 1);
  ChildOptions options;
  options.environment = {{"KS_CHILD_REPLACED", "given"}, {"KS_CHILD_ADDED", "a b"}};
  options.withoutEnvironment = {"KS_CHILD_DROPPED_"};
  options.workingDirectory = dir.Path();
  ChildProcess child("/bin/sh",
                     {"-c", "env | grep -c '^KS_CHILD_REPLACED='; "
                            "echo \"$KS_CHILD_REPLACED|$KS_CHILD_ADDED|${KS_CHILD_DROPPED_1-unset}|$(pwd)\""},
                     options);
  ::unsetenv("KS_CHILD_REPLACED");
  ::unsetenv("KS_CHILD_DROPPED_1");
  ASSERT_EQ(child.WaitForExit(kLimit), std::optional<int>(0)) << child.Describe();
  EXPECT_EQ(child.Stdout(), "1\ngiven|a b|unset|" + dir.Path() + "\n");
}

TEST(ChildProcessTest, OutputGoesWhereItIsSent) {
  TempDir dir("ks-child");
  ChildOptions both;
  both.standardOutput = ChildOutput::File(dir.PathOf("log"));
  both.standardError = ChildOutput::SameAsStandardOutput();
  ChildProcess intoFile("/bin/sh", {"-c", "echo out; echo err >&2"}, both);
  ASSERT_EQ(intoFile.WaitForExit(kLimit), std::optional<int>(0));
  EXPECT_EQ(dir.ReadText("log"), "out\nerr\n");
  EXPECT_EQ(intoFile.Stdout(), "");

  ChildOptions discard;
  discard.standardError = ChildOutput::Discard();
  ChildProcess discarded("/bin/sh", {"-c", "echo out; echo err >&2"}, discard);
  ASSERT_EQ(discarded.WaitForExit(kLimit), std::optional<int>(0));
  EXPECT_EQ(discarded.Stdout(), "out\n");
  EXPECT_EQ(discarded.Stderr(), "");
}

TEST(ChildProcessTest, WaitsForOutputAndGivesUpWhenItEnds) {
  ChildProcess child("/bin/sh", {"-c", "echo first; read never"});
  EXPECT_TRUE(child.WaitForStdout([](const std::string& text) { return text == "first\n"; }, kLimit));
  // Standard input is /dev/null: `read` ends at once, and so does the output.
  EXPECT_FALSE(child.WaitForStdout([](const std::string& text) { return text.find("second") != std::string::npos; },
                                   kLimit));
  EXPECT_EQ(child.WaitForExit(kLimit), std::optional<int>(1));
}

TEST(ChildProcessTest, ADescendantHoldingThePipesDelaysNeitherTheWaitNorTheEnd) {
  std::string grandchild;
  {
    ChildProcess child("/bin/sh", {"-c", "sleep 100 & echo $!"});
    ASSERT_EQ(child.WaitForExit(kLimit), std::optional<int>(0));
    grandchild = child.Stdout();
    ASSERT_FALSE(grandchild.empty());
  }
  ::kill(std::stoi(grandchild), SIGKILL);
}

TEST(ChildProcessTest, AMissingProgramThrows) {
  EXPECT_THROW(ChildProcess("/nonexistent/program", {}), std::runtime_error);
  EXPECT_THROW(ChildProcess("ks-no-such-program", {}), std::runtime_error);
}

TEST(ChildProcessTest, RunProcessCollectsBothOutputs) {
  const ProcessResult result = RunProcess("/bin/sh", {"-c", "echo \"$KS_WORD\"; echo warn >&2; exit 4"},
                                          {{"KS_WORD", "hello"}});
  EXPECT_EQ(result.exitCode, std::optional<int>(4));
  EXPECT_EQ(result.standardOutput, "hello\n");
  EXPECT_EQ(result.standardError, "warn\n");

  const ProcessResult late = RunProcess("sleep", {"100"}, {}, 20ms);
  EXPECT_EQ(late.exitCode, std::nullopt);
}

}  // namespace
}  // namespace ksstd::testing
