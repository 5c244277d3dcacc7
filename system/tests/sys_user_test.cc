#include "system/sys_user.h"

#include "base/testing/capturing_log.h"
#include "base/string_conversion.h"
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace kssystem {
namespace {

using ksstd::testing::CapturingLog;
using ksstd::testing::TempDir;

// The database's own answer, to compare with.
struct Entry {
  std::string name;
  int uid;
  int gid;
  std::string home;
  std::string gecos;
  std::string shell;
};

std::optional<Entry> DatabaseEntry(const char* name) {
  const passwd* record = ::getpwnam(name);
  if (record == nullptr) {
    return std::nullopt;
  }
  return Entry{record->pw_name, static_cast<int>(record->pw_uid), static_cast<int>(record->pw_gid),
               record->pw_dir,  record->pw_gecos,                  record->pw_shell};
}

void ExpectUserIs(const SysUser& user, const Entry& entry) {
  EXPECT_EQ(user.GetName(), entry.name);
  EXPECT_EQ(user.GetUid(), entry.uid);
  EXPECT_EQ(user.GetGid(), entry.gid);
  EXPECT_EQ(user.GetHome(), entry.home);
  EXPECT_EQ(user.GetGecos(), entry.gecos);
  EXPECT_EQ(user.GetShell(), entry.shell);
  EXPECT_TRUE(user.IsValid());
}

TEST(SysUserTest, LooksUpByNameAndById) {
  for (const char* name : {"root", "kstest"}) {
    SCOPED_TRACE(name);
    const std::optional<Entry> entry = DatabaseEntry(name);
    if (!entry) {
      ADD_FAILURE() << "no database entry for " << name << ": run scripts/setup";
      continue;
    }
    const SysUser byName(name);
    const SysUser byId(entry->uid);
    ExpectUserIs(byName, *entry);
    ExpectUserIs(byId, *entry);
    EXPECT_EQ(byName, byId);
    EXPECT_EQ(byName.HasHome(), !entry->home.empty());
  }
}

TEST(SysUserTest, ExplicitGroupIdWinsOverTheDatabase) {
  SysUser user(0, 4242);
  EXPECT_EQ(user.GetName(), "root");
  EXPECT_EQ(user.GetGid(), 4242);
  EXPECT_NE(user, SysUser(0));
  user.SetGid(0);
  EXPECT_EQ(user, SysUser(0));
}

TEST(SysUserTest, UnknownNameKeepsTheNameWithoutIds) {
  CapturingLog log;
  const SysUser user("ks-no-such-user");
  EXPECT_EQ(user.GetName(), "ks-no-such-user");
  EXPECT_EQ(user.GetUid(), -1);
  EXPECT_EQ(user.GetGid(), -1);
  EXPECT_FALSE(user.IsValid());
  EXPECT_FALSE(user.HasHome());
  EXPECT_TRUE(log.Contains(L"SysUser::GetPasswdFromName: getpwnam_r failed for 'ks-no-such-user' (error=0)",
                           kslogging::Critical));
}

TEST(SysUserTest, UnknownIdOfAnotherUserBecomesInvalid) {
  CapturingLog log;
  // Not this process's real user, so the environment cannot speak for it.
  const int uid = 54321;
  ASSERT_NE(static_cast<int>(::getuid()), uid);
  const SysUser user(uid, 7);
  EXPECT_EQ(user.GetName(), "INVALID_USER");
  EXPECT_EQ(user.GetUid(), -1);
  EXPECT_EQ(user.GetGid(), 7) << "an explicit group ID is applied after the lookup";
  EXPECT_TRUE(log.Contains(L"getpwuid_r failed for '54321'", kslogging::Critical));
  EXPECT_TRUE(log.Contains(L"SysUser::AssignFromEnvironment failed '54321', '" + std::to_wstring(::getuid()) + L"')'",
                           kslogging::Critical));
}

TEST(SysUserTest, DefaultUserAndItsText) {
  const SysUser user;
  EXPECT_FALSE(user.HasUid());
  EXPECT_FALSE(user.HasGid());
  EXPECT_FALSE(user.IsValid());
  EXPECT_EQ(user.ToString(), L"SysUser:  [uid=-1, gid=-1 home= gecos= shell=]");
  EXPECT_EQ(user, SysUser(""));
  EXPECT_EQ(SysUser(0).ToString(), L"SysUser: root [uid=0, gid=0 home=" + ksstd::Utf8ToWide(SysUser(0).GetHome()) +
                                       L" gecos=" + ksstd::Utf8ToWide(SysUser(0).GetGecos()) + L" shell=" +
                                       ksstd::Utf8ToWide(SysUser(0).GetShell()) + L"]");
}

TEST(SysUserTest, LoginEnvironmentOfTheEffectiveUserIsTheOwnEnvironment) {
  EXPECT_EQ(GetLoginEnvironment(SysUser(static_cast<int>(::geteuid()))), ProcessEnvironment::FromCurrentProcess());
}

class ActiveVtTest : public ::testing::Test {
 protected:
  TempDir m_Dir{"ks-vt"};
  CapturingLog m_Log;
};

TEST_F(ActiveVtTest, ReadsTheTerminalFromSysfs) {
  struct Case {
    const char* text;
    int terminal;
  };
  for (const Case c : {Case{"tty1\n", 1}, Case{"tty12", 12}, Case{"tty7 tty8\n", 7}}) {
    SCOPED_TRACE(c.text);
    m_Dir.WriteText("active", c.text);
    // The console is never asked when sysfs answers.
    EXPECT_EQ(detail::GetActiveVT(m_Dir.PathOf("active"), m_Dir.PathOf("no-console"), true), c.terminal);
  }
  EXPECT_TRUE(m_Log.Lines().empty());
}

// Without a usable sysfs answer and console the result is 0 and one Error
// line says why.
TEST_F(ActiveVtTest, ReportsWhyNeitherSourceAnswered) {
  m_Dir.WriteText("garbage", "console\n");
  m_Dir.WriteText("plain-file", "");
  struct Case {
    std::string sysfs;
    std::string console;
    bool root;
    std::wstring line;
  };
  const Case cases[] = {
      {m_Dir.PathOf("missing"), "/dev/console", false,
       L"UnixVT::GetActiveVT: ioctl: error=0 consoleFD=-3, sys: error=" + std::to_wstring(ENOENT)},
      {m_Dir.PathOf("garbage"), "/dev/console", false, L"UnixVT::GetActiveVT: ioctl: error=0 consoleFD=-3, sys: error=0"},
      {m_Dir.PathOf("missing"), m_Dir.PathOf("no-console"), true,
       L"ioctl: error=" + std::to_wstring(ENOENT) + L" consoleFD=-1, sys: error=" + std::to_wstring(ENOENT)},
      // Not a terminal.
      {m_Dir.PathOf("missing"), m_Dir.PathOf("plain-file"), true,
       L"ioctl: error=" + std::to_wstring(ENOTTY) + L" consoleFD=-1,"},
      // A terminal, but no console: the keyboard query fails.
      {m_Dir.PathOf("missing"), "/dev/ptmx", true, L" consoleFD=-2,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ksstd::WideToUtf8(c.line));
    m_Log.Clear();
    EXPECT_EQ(detail::GetActiveVT(c.sysfs, c.console, c.root), 0);
    ASSERT_EQ(m_Log.Lines().size(), 1u);
    EXPECT_EQ(m_Log.Lines()[0].level, kslogging::Error);
    EXPECT_NE(m_Log.Lines()[0].message.find(c.line), std::wstring::npos) << ksstd::WideToUtf8(m_Log.Lines()[0].message);
  }
}

TEST_F(ActiveVtTest, MachineQueryNeverFails) {
  // Containers have neither the sysfs file nor a console: 0 is a valid answer.
  EXPECT_GE(UnixVT::GetActiveVT(), 0);
}

}  // namespace
}  // namespace kssystem
