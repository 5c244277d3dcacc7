#include "system/daemonizer.h"

#include "base/testing/temp_dir.h"
#include "system/process_environment.h"
#include "system/testing/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace kssystem {
namespace {

using ksstd::testing::TempDir;
using testing::ChildResult;
using testing::RunInChild;

// What a process can tell about itself, one fact a line.
std::string DescribeSelf() {
  std::ostringstream text;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  text << "pid " << ::getpid() << "\n"
       << "ppid " << ::getppid() << "\n"
       << "sid " << ::getsid(0) << "\n"
       << "cwd " << std::filesystem::current_path().string() << "\n"
       << "umask " << std::oct << mask << std::dec << "\n";
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code error;
    text << "fd" << fd << " " << std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string()
         << "\n";
  }
  return text.str();
}

std::string Fact(const std::string& description, const std::string& name) {
  std::istringstream lines(description);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + " ", 0) == 0) {
      return line.substr(name.size() + 1);
    }
  }
  return "<" + name + " missing>";
}

class DaemonizerTest : public ::testing::Test {
 protected:
  // Canonical, since the daemon reports its working directory resolved.
  std::string Directory() const { return std::filesystem::canonical(m_Dir.Path()).string(); }

  TempDir m_Dir{"ks-daemon"};
};

TEST_F(DaemonizerTest, ForegroundKeepsTheProcessAndChangesOnlyDirectoryAndMask) {
  const std::string directory = Directory();
  const ChildResult child = RunInChild([&directory](int out) {
    ::umask(077);
    const std::string before = DescribeSelf();
    Daemonizer(directory, false).Daemonize();
    testing::WriteText(out, before + "--\n" + DescribeSelf());
    return 0;
  });
  ASSERT_EQ(child.exitCode, 0);
  const std::size_t split = child.output.find("--\n");
  ASSERT_NE(split, std::string::npos);
  const std::string before = child.output.substr(0, split);
  const std::string after = child.output.substr(split + 3);
  for (const char* same : {"pid", "ppid", "sid", "fd0", "fd1", "fd2"}) {
    EXPECT_EQ(Fact(after, same), Fact(before, same)) << same;
  }
  EXPECT_EQ(Fact(after, "ppid"), std::to_string(::getpid()));
  EXPECT_EQ(Fact(after, "cwd"), directory);
  EXPECT_EQ(Fact(after, "umask"), "22");
}

TEST_F(DaemonizerTest, DetachLeavesTheParentAndTheTerminal) {
  const std::string directory = Directory();
  // The first child detaches and its parent side exits 0 at once; the daemon
  // that goes on reports through the inherited pipe, which the test reads
  // until the daemon has closed it.
  const ChildResult child = RunInChild([&directory](int out) {
    testing::WriteText(out, "starter " + std::to_string(::getpid()) + " " + std::to_string(::getsid(0)) + "\n");
    Daemonizer(directory, true).Daemonize();
    testing::WriteText(out, DescribeSelf());
    return 0;
  });
  ASSERT_EQ(child.exitCode, 0) << "the process that called Daemonize ends with 0 in its parent side";
  std::istringstream first(child.output);
  std::string word;
  pid_t starter = 0;
  pid_t starterSession = 0;
  first >> word >> starter >> starterSession;
  ASSERT_EQ(word, "starter");

  const std::string daemon = child.output.substr(child.output.find('\n') + 1);
  const pid_t pid = std::stoi(Fact(daemon, "pid"));
  const pid_t session = std::stoi(Fact(daemon, "sid"));
  const pid_t parent = std::stoi(Fact(daemon, "ppid"));
  EXPECT_NE(pid, starter);
  EXPECT_NE(parent, starter);
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(session, starterSession) << "a session of its own";
  EXPECT_NE(session, pid) << "not the session leader, so no terminal can become its controlling one";
  for (const char* fd : {"fd0", "fd1", "fd2"}) {
    EXPECT_EQ(Fact(daemon, fd), "/dev/null") << fd;
  }
  EXPECT_EQ(Fact(daemon, "cwd"), directory);
  EXPECT_EQ(Fact(daemon, "umask"), "22");
}

TEST_F(DaemonizerTest, MissingDirectoryEndsTheProcessWithAMessage) {
  struct Case {
    std::string directory;
    bool detach;
    const char* message;
  };
  const Case cases[] = {
      {"", false, "Error: Executable directory could not be found\n"},
      {m_Dir.PathOf("missing"), false, "Error: chdir failed\n"},
      // After a detach the message goes to /dev/null; the status stays 1.
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory + (c.detach ? " detached" : ""));
    const ChildResult child = RunInChild([&c](int out) {
      ::dup2(out, STDERR_FILENO);
      Daemonizer(c.directory, c.detach).Daemonize();
      return 0;
    });
    // A detached start's own status is that of the parent side, which has
    // left with 0 before the daemon fails.
    EXPECT_EQ(child.exitCode, c.detach ? 0 : 1);
    EXPECT_EQ(child.output, c.message);
  }
}

// A freshly forked child has one thread; setenv is then safe and not
// reported.
TEST(IsMultiThreadedTest, ForkedChildHasOneThread) {
  const ChildResult child = RunInChild([](int) { return IsMultiThreaded() ? 1 : 0; });
  EXPECT_EQ(child.exitCode, 0);
}

}  // namespace
}  // namespace kssystem
