// File services seen by an unprivileged user, under a file-size limit, and
// the desktop's opener: each case runs in a forked child or starts programs.

#include "system/files/admin_file.h"
#include "system/files/file_manager.h"
#include "system/files/file_utils.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait_until.h"
#include "system/files/tests/files_test_helpers.h"
#include "system/process/signal_handler.h"
#include "system/testing/child_process.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>

namespace ksfiles_testing {

using kssystem::testing::BecomeTestUser;
using kssystem::testing::RunInChild;
using ksstd::testing::CapturingLog;
using ksstd::testing::TempDir;
using Path = ksclientbase::FileManager::Path;


// A tree that root owns except where a name says "own" (the test user's):
//   own/ (0700)  own/a  own/b  open/ (0755)  open/own-open/ (0755, the user's)
//   open/readonly (0644)  open/secret (0600)  private/ (0700)  private/inner/
class AsTestUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_ROOT_AND_TEST_USER();
    const passwd* account = ::getpwnam(kssystem::testing::kTestUserName);
    m_Uid = account->pw_uid;
    m_Gid = account->pw_gid;
    ASSERT_EQ(::chmod(m_Dir.Path().c_str(), 0755), 0);
    MakeFolder("own", 0700, true);
    m_Dir.WriteText("own/a", "a");
    m_Dir.WriteText("own/b", "b");
    Own("own/a");
    Own("own/b");
    MakeFolder("open", 0755, false);
    MakeFolder("open/own-open", 0755, true);
    m_Dir.WriteText("open/readonly", "read me");
    ASSERT_EQ(::chmod(m_Dir.PathOf("open/readonly").c_str(), 0644), 0);
    m_Dir.WriteText("open/secret", "hidden");
    ASSERT_EQ(::chmod(m_Dir.PathOf("open/secret").c_str(), 0600), 0);
    MakeFolder("private", 0700, false);
    MakeFolder("private/inner", 0755, false);
  }
  void MakeFolder(const std::string& name, mode_t mode, bool own) {
    ASSERT_EQ(::mkdir(m_Dir.PathOf(name).c_str(), mode), 0);
    ASSERT_EQ(::chmod(m_Dir.PathOf(name).c_str(), mode), 0);
    if (own) {
      Own(name);
    }
  }
  void Own(const std::string& name) { ASSERT_EQ(::chown(m_Dir.PathOf(name).c_str(), m_Uid, m_Gid), 0); }

  TempDir m_Dir{"ks-files-user"};
  uid_t m_Uid = 0;
  gid_t m_Gid = 0;
};

TEST_F(AsTestUserTest, AdminFileNeedsAFolderOnlyTheUserCanEnter) {
  const struct {
    const char* folder;
    bool written;
    const wchar_t* message;
  } cases[] = {
      {"own", true, nullptr},
      {"open/own-open", false, L"AdminFileVornick: Only the user with UID: "},
      {"open", false, L"AdminFileVornick: Only the user with UID: "},
      {"open/missing", false, L"AdminFileVornick: Can not read folder status ErrorCode: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string path = m_Dir.PathOf(std::string(c.folder) + "/secret.key");
    const auto result = RunInChild([&](int out) {
      CapturingLog log;
      if (!BecomeTestUser()) {
        return 2;
      }
      const bool written = ksfileutils::CreateAdminFileVornick()->WriteAdminFile(path, "key");
      if (c.message != nullptr && !log.Contains(c.message, 300)) {
        kssystem::testing::WriteText(out, "missing log line");
      }
      return written ? 0 : 1;
    });
    EXPECT_EQ(result.exitCode, c.written ? 0 : 1);
    EXPECT_EQ(result.output, "");
    struct stat info {};
    if (c.written) {
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(info.st_uid, m_Uid);
    } else {
      EXPECT_NE(::stat(path.c_str(), &info), 0);
    }
  }
  // The folder path is quoted in the log line, '&' escaping quotes.
  const std::string odd = "own/we\"ird&";
  MakeFolder(odd, 0750, true);
  const auto quoted = RunInChild([&](int) {
    CapturingLog log;
    if (!BecomeTestUser()) {
      return 2;
    }
    ksfileutils::CreateAdminFileVornick()->WriteAdminFile(m_Dir.PathOf(odd + "/k"), "key");
    return log.Contains(ksstd::Utf8ToWide("we&\"ird&&\"")) ? 0 : 1;
  });
  EXPECT_EQ(quoted.exitCode, 0);
}

TEST_F(AsTestUserTest, FileManagerAnswersForWhatTheUserMayDo) {
  const auto result = RunInChild([&](int out) {
    CapturingLog log;
    if (!BecomeTestUser()) {
      return 2;
    }
    const ksclientbase::FileManager files;
    auto at = [&](const std::string& name) { return Path(m_Dir.PathOf(name)); };
    std::ostringstream text;
    text << "FolderExists " << files.FolderExists(at("private/inner"))
         << (log.Contains(L"FileManager::FolderExists: caught exception exception: ", 300) ? " logged" : "") << "\n";
    text << "CheckFileReadable " << files.CheckFileReadable(at("open/secret")) << " "
         << files.CheckFileReadable(at("open/readonly")) << "\n";
    text << "IsReadWriteAccessible " << files.IsReadWriteAccessible(at("open/readonly")) << " "
         << files.IsReadWriteAccessible(at("own/a")) << "\n";
    text << "IsPathAccessible " << files.IsPathAccessible(at("private")) << " " << files.IsPathAccessible(at("own"))
         << "\n";
    text << "CanCreateFile " << files.CanCreateFile(at("open/new")) << " " << files.CanCreateFile(at("own/new"))
         << "\n";
    ksclientbase::FileManager::PathList items;
    text << "GetDirectoryItems " << files.GetDirectoryItems(at("private"), items) << " " << items.size()
         << (log.Contains(L"FileManager::GetDirectoryItems(): Error getting directory items exception: ", 300)
                 ? " logged"
                 : "")
         << "\n";
    ksclientbase::FileManager::PathList paths{at("own/a"), at("open/readonly"), at("own/b")};
    const bool all = files.DeleteFiles(paths);
    text << "DeleteFiles " << all << " " << paths.size() << " " << (paths.back() == at("own/b")) << "\n";
    Path tree = at(".");
    text << "GetTotalSize " << files.GetTotalSize(tree) << "\n";
    kssystem::testing::WriteText(out, text.str());
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output,
            "FolderExists 0 logged\n"
            "CheckFileReadable 0 1\n"
            "IsReadWriteAccessible 0 1\n"
            "IsPathAccessible 0 1\n"
            "CanCreateFile 0 1\n"
            "GetDirectoryItems 1 0 logged\n"
            "DeleteFiles 0 2 1\n"
            // readonly and secret; the private folder cannot be read.
            "GetTotalSize 13\n");
  EXPECT_EQ(m_Dir.ReadText("open/readonly"), "read me");
}

// A write that runs out of room (here a file-size limit) is a failure that
// leaves the old content and no temporary file behind.
TEST(AdminFileLimitTest, FailedWriteKeepsTheOldFile) {
  TempDir dir("ks-admin-limit");
  dir.WriteText("secret", "old");
  const std::string path = dir.PathOf("secret");
  const auto result = RunInChild([&](int) {
    CapturingLog log;
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return 2;
    }
    const bool written = ksfileutils::CreateAdminFileVornick()->WriteAdminFile(path, std::string(4096, 'n'));
    if (written || !log.Contains(L"AdminFileVornick: Could not write to file: ", 300)) {
      return 1;
    }
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(dir.ReadText("secret"), "old");
  EXPECT_EQ(CountEntries(dir.Path()), 1u);
}

// A stand-in opener on PATH records its arguments; the path carries what a
// shell would act on.
class OpenWithDefaultApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir.WriteText("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$KS_TEST_OPENED.part\"\n"
                                "mv \"$KS_TEST_OPENED.part\" \"$KS_TEST_OPENED\"\nexit 3\n");
    ASSERT_EQ(::chmod(m_Dir.PathOf("xdg-open").c_str(), 0755), 0);
    const char* path = ::getenv("PATH");
    m_Environment.Set("PATH", (m_Dir.Path() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    m_Environment.Set("KS_TEST_OPENED", m_Dir.PathOf("opened").c_str());
  }
  TempDir m_Dir{"ks-opener"};
  ScopedEnvironment m_Environment;
  const std::string m_Target = m_Dir.PathOf("a \"b\"; $(touch pwned) `id` $HOME & 'c'.txt");
};

TEST_F(OpenWithDefaultApplicationTest, WaitsForTheProgramAndPassesThePathAsIs) {
  EXPECT_EQ(ksfileutils::OpenWithDefaultApplication(m_Target, false), 3);
  EXPECT_EQ(m_Dir.ReadText("opened"), "1\n" + m_Target + "\n");
  EXPECT_EQ(CountEntries(m_Dir.Path()), 2u);
}

TEST_F(OpenWithDefaultApplicationTest, BackgroundStartReturnsAtOnce) {
  EXPECT_EQ(ksfileutils::OpenWithDefaultApplication(m_Target, true), 0);
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return ::access(m_Dir.PathOf("opened").c_str(), F_OK) == 0; }));
  EXPECT_EQ(m_Dir.ReadText("opened"), "1\n" + m_Target + "\n");
  // The file manager opens folders and files the same way.
  ::unlink(m_Dir.PathOf("opened").c_str());
  ksclientbase::FileManager().OpenFolder(Path(m_Dir.Path()));
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return ::access(m_Dir.PathOf("opened").c_str(), F_OK) == 0; }));
  EXPECT_EQ(m_Dir.ReadText("opened"), "1\n" + m_Dir.Path() + "\n");
  kssystem::SignalHandler::HandleSigChld();
}

}  // namespace ksfiles_testing
