#include "system/identity_switch.h"
#include "system/sys_user.h"

#include "base/testing/temp_dir.h"
#include "system/testing/child_process.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kssystem {
namespace {

using testing::ChildResult;
using testing::kTestUserName;
using testing::RunInChild;

// A user ID that no database entry has.
constexpr int kUnknownUid = 54321;

// For a user ID the database does not know, the process's environment may
// speak for its own real user, but only while USER and USERNAME agree.
TEST(SysUserEnvironmentTest, UnknownRealUserComesFromTheEnvironment) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a child as a user ID without a database entry";
  }
  struct Case {
    const char* user;
    const char* userName;
    int lookedUp;  // the ID asked for
    const char* expected;
  };
  const Case cases[] = {
      {"alice", "alice", kUnknownUid, "alice|54321|/home/alice|/bin/zsh"},
      {nullptr, "bob", kUnknownUid, "bob|54321|/home/alice|/bin/zsh"},
      {"alice", nullptr, kUnknownUid, "alice|54321|/home/alice|/bin/zsh"},
      {"alice", "bob", kUnknownUid, "INVALID_USER|-1||"},
      {nullptr, nullptr, kUnknownUid, "INVALID_USER|-1||"},
      // Another unknown ID than the process's own: the environment is not its.
      {"alice", "alice", kUnknownUid + 1, "INVALID_USER|-1||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "-") + "/" + (c.userName ? c.userName : "-"));
    const ChildResult child = RunInChild([&c](int out) {
      if (SetResUid(kUnknownUid, kUnknownUid, kUnknownUid, true) != 0) {
        return 100;
      }
      ::clearenv();
      if (c.user != nullptr) {
        ::setenv("USER", c.user, 1);
      }
      if (c.userName != nullptr) {
        ::setenv("USERNAME", c.userName, 1);
      }
      ::setenv("HOME", "/home/alice", 1);
      ::setenv("SHELL", "/bin/zsh", 1);
      const SysUser user(c.lookedUp);
      testing::WriteText(out, user.GetName() + "|" + std::to_string(user.GetUid()) + "|" + user.GetHome() + "|" +
                                  user.GetShell());
      return user.GetGid() == -1 ? 0 : 101;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, c.expected);
  }
}

TEST(LoginEnvironmentTest, ReadsTheLinesACommandPrints) {
  const ProcessEnvironment environment = detail::ReadEnvironmentFromCommand(
      {"/bin/sh", "-c", "printf 'A=1=2\\n_=/usr/bin/env\\nnoise\\nEMPTY=\\nHOME=/home/x\\n'"});
  EXPECT_EQ(environment.GetVariables(),
            (ProcessEnvironment::Variables{{"A", "1=2"}, {"EMPTY", ""}, {"HOME", "/home/x"}}));
  EXPECT_EQ(detail::ReadEnvironmentFromCommand({"/nonexistent/ks-program"}).Size(), 0u);
  EXPECT_EQ(detail::ReadEnvironmentFromCommand({}).Size(), 0u);
}

TEST(LoginEnvironmentTest, OtherUserComesFromALoginShellAsRoot) {
  KS_REQUIRE_ROOT_AND_TEST_USER();
  ::setenv("KS_LOGIN_MARKER", "leaked", 1);
  const ProcessEnvironment environment = GetLoginEnvironment(SysUser(kTestUserName));
  ::unsetenv("KS_LOGIN_MARKER");
  // The account's shell may refuse logins (then nothing is printed); what a
  // login shell prints never holds the caller's own variables.
  EXPECT_FALSE(environment.Contains("KS_LOGIN_MARKER"));
  if (environment.Size() != 0) {
    EXPECT_EQ(environment.Get("USER"), kTestUserName);
  }
}

TEST(LoginEnvironmentTest, NameIsNeverInterpretedByAShell) {
  KS_REQUIRE_ROOT_AND_TEST_USER();
  ksstd::testing::TempDir dir("ks-login");
  const std::string marker = dir.PathOf("ran");
  for (const std::string& name : {"x; touch " + marker, "$(touch " + marker + ")", std::string("-c")}) {
    SCOPED_TRACE(name);
    // Unknown names keep the name and get no IDs.
    EXPECT_EQ(GetLoginEnvironment(SysUser(name)).Size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(LoginEnvironmentTest, UnprivilegedCallerGetsNothingForOthers) {
  KS_REQUIRE_ROOT_AND_TEST_USER();
  const SysUser user(kTestUserName);
  const ChildResult child = RunInChild([&user](int out) {
    if (ChangeIdentity(user, 127) != 0) {
      return 100;
    }
    testing::WriteText(out, std::to_string(GetLoginEnvironment(SysUser(0)).Size()) + " " +
                                std::to_string(GetLoginEnvironment(user) == ProcessEnvironment::FromCurrentProcess()));
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.output, "0 1");
}

}  // namespace
}  // namespace kssystem
