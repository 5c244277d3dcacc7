#include "system/file_handles.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace kssystem {
namespace {

TEST(RunShellCommandTest, CollectsBothStreamsAndTheExitStatus) {
  struct Case {
    const char* command;
    std::string output;
    int exitCode;
  };
  const Case cases[] = {
      // Every command of a list, not only the last one, sends its errors along.
      {"echo err1 >&2; echo out; echo err2 >&2", "err1\nout\nerr2\n", 0},
      {"echo note # a trailing comment", "note\n", 0},
      {"echo partial; exit 3", "partial\n", 3},
      {"printf 'a\\0b'", std::string("a\0b", 3), 0},
      // Longer than any read piece.
      {"head -c 5000 /dev/zero | tr '\\0' x", std::string(5000, 'x'), 0},
      // Killed commands do not pass for successful ones.
      {"kill -KILL $$", "", 128 + SIGKILL},
      {"/nonexistent/ks-program", "", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ShellCommandResult result = RunShellCommand(c.command);
    EXPECT_EQ(result.exitCode, c.exitCode);
    if (c.exitCode != 127) {
      EXPECT_EQ(result.output, c.output);
    } else {
      EXPECT_NE(result.output.find("ks-program"), std::string::npos) << "the shell's complaint comes back";
    }
  }
}

}  // namespace
}  // namespace kssystem
