// Starts real shells, so it runs in an executable of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/devices/device_host.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"

namespace ksvornick {
namespace {

TEST(RunBoundedShellCommandTest, CollectsStandardOutput) {
  const struct {
    const char* name;
    std::string commandLine;
    std::string output;
  } cases[] = {
      {"Output", "printf 'true\\n'", "true\n"},
      {"ErrorsOnlyWhenRedirected", "echo hidden >&2; { echo shown >&2; } 2>&1", "shown\n"},
      {"MissingTool", "a-tool-that-is-not-installed 2>/dev/null", ""},
      {"MultipleReads", "head -c 10000 /dev/zero | tr '\\0' a", std::string(10000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShellOutput result = RunBoundedShellCommand(c.commandLine);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST(RunBoundedShellCommandTest, RunawayOutputIsDroppedAndTheCommandEnds) {
  ksstd::testing::CapturingLog log;
  // Never stops writing by itself: returning at all shows that the command
  // was made to end.
  const ShellOutput result = RunBoundedShellCommand("yes", 1000);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(log.Contains(L"exceeded 1000 bytes", kslogging::Error));
}

TEST(RunBoundedShellCommandTest, AHangingToolIsStoppedWithWhatItStarted) {
  ksstd::testing::CapturingLog log;
  // The background sleeper keeps the pipe open after the shell is killed:
  // only killing the whole group lets the call return.
  const ShellOutput result = RunBoundedShellCommand("echo partial; sleep 60 & sleep 60", 1000,
                                                    std::chrono::milliseconds(200));
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(log.Contains(L"did not end within 200 ms", kslogging::Error));
}

TEST(RunBoundedShellCommandTest, OutputAtTheBoundIsKept) {
  const ShellOutput result = RunBoundedShellCommand("head -c 1000 /dev/zero | tr '\\0' b", 1000);
  EXPECT_EQ(result.output, std::string(1000, 'b'));
}

}  // namespace
}  // namespace ksvornick
