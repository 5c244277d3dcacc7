#pragma once

// Runs a piece of a test in a forked child, for what must not happen to the
// test process itself (dropping root for good, daemonizing, changing the
// working directory). Use it only from test executables of their own.
//
//   ChildResult r = RunInChild([](int out) {
//     WriteText(out, std::to_string(::geteuid()));
//     return 0;
//   });
//   EXPECT_EQ(r.exitCode, 0);
//
// The body gets the write end of a pipe whose text the parent collects until
// every holder of that end has closed it (descendants that inherit it too),
// and its return value becomes the child's exit status. The child ends with
// _exit, so nothing of the test framework runs twice; an exception leaving
// the body gives status 125.

#include "base/file_descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kssystem::testing {

struct ChildResult {
  // -1 when the child could not be started or did not exit normally.
  int exitCode = -1;
  std::string output;
};

inline bool WriteText(int fd, const std::string& text) { return ksstd::WriteAll(fd, text.data(), text.size()); }

template <typename Body>
ChildResult RunInChild(Body body) {
  ChildResult result;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return result;
  }
  if (pid == 0) {
    ::close(ends[0]);
    int code = 125;
    try {
      code = body(ends[1]);
    } catch (...) {
    }
    ::_exit(code);
  }
  ::close(ends[1]);
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return result;
    }
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The unprivileged account that the setup script creates for these tests.
inline constexpr const char* kTestUserName = "kstest";

inline bool TestUserExists() { return ::getpwnam(kTestUserName) != nullptr; }

// Drops root for good to the test account: groups, then group, then user.
// Only in a child (see RunInChild); false when a step failed.
inline bool BecomeTestUser() {
  const passwd* account = ::getpwnam(kTestUserName);
  return account != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(account->pw_gid) == 0 &&
         ::setuid(account->pw_uid) == 0;
}

}  // namespace kssystem::testing

// Skips a test that needs root, and fails one that has root but no test
// account (the setup script was not run).
#define KS_REQUIRE_ROOT_AND_TEST_USER()                                                        \
  do {                                                                                         \
    if (::geteuid() != 0) {                                                                    \
      GTEST_SKIP() << "needs root to switch to the account kstest; run the tests as root";     \
    }                                                                                          \
    ASSERT_TRUE(::kssystem::testing::TestUserExists()) << "account kstest missing: run scripts/setup"; \
  } while (false)
