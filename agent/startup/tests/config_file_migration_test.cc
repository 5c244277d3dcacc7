#include "agent/startup/config_file_migration.h"

#include "base/testing/temp_dir.h"
#include "system/testing/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ksagentstartup_testing {

using ksvornick::ConfigFileMigration;
using ksvornick::RenameFinding;

namespace {

constexpr char kHeader[] = "Kestrune Global Settings\n# It is not recommended to edit this file manually\n\n\n";

struct Expected {
  std::string oldText;
  std::string newText;
  std::uint64_t line;
  std::uint64_t column;
};

std::vector<Expected> Simplified(const std::vector<RenameFinding>& findings) {
  std::vector<Expected> result;
  for (const RenameFinding& f : findings) {
    result.push_back({f.oldText, f.newText, f.line, f.column});
  }
  return result;
}

bool operator==(const Expected& a, const Expected& b) {
  return a.oldText == b.oldText && a.newText == b.newText && a.line == b.line && a.column == b.column;
}

void PrintTo(const Expected& e, std::ostream* out) {
  *out << "{" << e.oldText << " -> " << e.newText << " at " << e.line << ":" << e.column << "}";
}

std::set<std::string> FileNames(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

class ConfigFileMigrationTest : public ::testing::Test {
 protected:
  bool Migrate(std::int32_t& error) { return ConfigFileMigration::Migrate(path, Rules(), error); }
  bool Check(std::vector<RenameFinding>& findings, std::int32_t& error) {
    return ConfigFileMigration::Check(path, Rules(), findings, error);
  }
  static const std::vector<ksvornick::RenameRule>& Rules() { return ConfigFileMigration::GetRenameRules(); }

  ksstd::testing::TempDir dir{"ks-config-migration"};
  const std::string path = dir.PathOf("global.conf");
};

}  // namespace

TEST_F(ConfigFileMigrationTest, OldKeysAreFoundAndRenamedLineByLine) {
  const std::string kGatewayLines =
      "[int32] AccessGatewayConfigDataAllocated = 1\n[int32] AccessGatewayEndpointDataAllocated = 1\n";
  const struct {
    const char* name;
    std::string before;
    std::string after;
    std::vector<Expected> findings;
  } cases[] = {
      {"a key keeps its value and place",
       std::string(kHeader) + "[int32] Always_Online = 1\n[int32] WebControlPort = 5938\n",
       std::string(kHeader) + "[int32] Always_Online = 1\n[int32] AppControlPort = 5938\n",
       {{"WebControlPort", "AppControlPort", 6, 9}}},
      {"the first rule of the table wins, and only at its first occurrence",
       "[strng] EnableWebControl = \"WebControlPort WebControlPort\"\n",
       "[strng] EnableWebControl = \"AppControlPort WebControlPort\"\n",
       {{"WebControlPort", "AppControlPort", 1, 29}}},
      {"a key with its value maps to another key and value",
       "[int32] EnableFileTransfer = 1\n[int32] EnableFileTransfer = 0\n[int32] EnableFileTransfer = 3\n",
       "[int32] AccessControl\\AC_Server_Custom_FileTransferAccess = 0\n"
       "[int32] AccessControl\\AC_Server_Custom_FileTransferAccess = 2\n"
       "[int32] EnableFileTransfer = 3\n",
       {{"EnableFileTransfer = 1", "AccessControl\\AC_Server_Custom_FileTransferAccess = 0", 1, 9},
        {"EnableFileTransfer = 0", "AccessControl\\AC_Server_Custom_FileTransferAccess = 2", 2, 9}}},
      {"one flag becomes two lines, from either old name",
       "[int32] JumpGateDataAllocated = 1\n[int32] AccessGatewayDataAllocated = 1\n[int32] JumpGateDataAllocated = 0\n",
       kGatewayLines + kGatewayLines + "[int32] JumpGateDataAllocated = 0\n",
       {{"[int32] JumpGateDataAllocated = 1", kGatewayLines.substr(0, kGatewayLines.size() - 1), 1, 1},
        {"[int32] AccessGatewayDataAllocated = 1", kGatewayLines.substr(0, kGatewayLines.size() - 1), 2, 1}}},
      {"a last line without line feed counts, and gets one",
       "[bool ] EnableJumpGate = 1\r\n[bool ] JumpGateEnrolled = 1",
       "[bool ] EnableAgentlessAccess = 1\r\n[bool ] AccessGatewayEnrolled = 1\n",
       {{"EnableJumpGate", "EnableAgentlessAccess", 1, 9}, {"JumpGateEnrolled", "AccessGatewayEnrolled", 2, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteText("global.conf", c.before);
    std::vector<RenameFinding> findings;
    std::int32_t error = -1;
    ASSERT_TRUE(Check(findings, error));
    EXPECT_EQ(Simplified(findings), c.findings);
    EXPECT_EQ(dir.ReadText("global.conf"), c.before);

    ASSERT_TRUE(Migrate(error));
    EXPECT_EQ(dir.ReadText("global.conf"), c.after);
    EXPECT_EQ(error, -1);
  }
}

TEST_F(ConfigFileMigrationTest, NothingToDoLeavesTheFolderAsItWas) {
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "file without old keys" : "no file");
    if (exists) {
      dir.WriteText("global.conf", std::string(kHeader) + "[int32] AppControlPort = 5938\n[int32] WebControl = 1\n");
      const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    }
    const std::set<std::string> filesBefore = FileNames(dir.Path());
    struct stat before {};
    if (exists) {
      before = StatOf(path);
    }

    std::vector<RenameFinding> findings{{"stale", "stale", 1, 1}};
    std::int32_t error = -1;
    EXPECT_TRUE(Check(findings, error));
    EXPECT_TRUE(findings.empty());
    EXPECT_TRUE(Migrate(error));
    EXPECT_EQ(error, -1);

    EXPECT_EQ(FileNames(dir.Path()), filesBefore);
    if (exists) {
      const struct stat after = StatOf(path);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
  }
}

TEST_F(ConfigFileMigrationTest, RewriteKeepsModeAndOwnerAndLeavesNoTemporaryFile) {
  // As root the file also belongs to someone else, whom the new file must
  // go to as well.
  const bool root = ::geteuid() == 0;
  for (const mode_t mode : {0600, 0640}) {
    SCOPED_TRACE(mode);
    dir.WriteText("global.conf", "[int32] WebControlPort = 5938\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
    }
    const struct stat before = StatOf(path);
    const std::set<std::string> filesBefore = FileNames(dir.Path());

    std::int32_t error = -1;
    ASSERT_TRUE(Migrate(error));

    const struct stat after = StatOf(path);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(dir.ReadText("global.conf"), "[int32] AppControlPort = 5938\n");
    // Only the settings layer's lock file may have joined it.
    std::set<std::string> expected = filesBefore;
    expected.insert("global.conf.lock");
    EXPECT_EQ(FileNames(dir.Path()), expected);
  }
}

TEST_F(ConfigFileMigrationTest, WhatIsNotAPlainFileOfBoundedLinesIsAReadError) {
  const std::string oldLine = "[int32] WebControlPort = 5938\n";
  const std::string target = dir.PathOf("elsewhere.conf");
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool readable;
  } cases[] = {
      {"a symbolic link", [&] {
         dir.WriteText("elsewhere.conf", oldLine);
         std::filesystem::create_symlink(target, path);
       }, false},
      {"a folder", [&] { std::filesystem::create_directory(path); }, false},
      // Opening a FIFO for reading would wait for a writer.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
      {"a line one byte over the limit",
       [&] { dir.WriteText("global.conf", oldLine + std::string(ConfigFileMigration::kMaxLineBytes + 1, 'x') + "\n"); },
       false},
      {"an unterminated last line over the limit",
       [&] { dir.WriteText("global.conf", oldLine + std::string(ConfigFileMigration::kMaxLineBytes + 1, 'x')); },
       false},
      {"a line at the limit",
       [&] { dir.WriteText("global.conf", oldLine + std::string(ConfigFileMigration::kMaxLineBytes, 'x') + "\n"); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.prepare();

    std::vector<RenameFinding> findings;
    std::int32_t error = -1;
    EXPECT_EQ(Check(findings, error), c.readable);
    EXPECT_EQ(findings.size(), c.readable ? 1u : 0u);
    if (!c.readable) {
      EXPECT_EQ(error, ksvornick::kMigrationReadFailed);
      error = -1;
    }
    EXPECT_EQ(Migrate(error), c.readable);
    EXPECT_EQ(error, c.readable ? -1 : ksvornick::kMigrationReadFailed);
  }
  // The link was neither followed nor replaced.
  EXPECT_EQ(dir.ReadText("elsewhere.conf"), oldLine);
}

// The process must keep the file's owner and be able to write beside it;
// an unprivileged user that cannot must fail without touching the file.
TEST_F(ConfigFileMigrationTest, AWriterThatCannotKeepTheFileFailsAndLeavesIt) {
  KS_REQUIRE_ROOT_AND_TEST_USER();
  const passwd* account = ::getpwnam(kssystem::testing::kTestUserName);
  ASSERT_NE(account, nullptr);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0711), 0);
  const std::string folder = dir.PathOf("conf");
  const std::string file = folder + "/global.conf";
  const std::string content = "[int32] WebControlPort = 5938\n";

  const struct {
    const char* name;
    mode_t folderMode;
    uid_t fileOwner;
  } cases[] = {
      {"a folder the user may not write to", 0500, account->pw_uid},
      {"a file of another user in a shared folder", 01777, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    dir.WriteText("conf/global.conf", content);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::chown(file.c_str(), c.fileOwner, c.fileOwner == 0 ? 0 : account->pw_gid), 0);
    ASSERT_EQ(::chown(folder.c_str(), account->pw_uid, account->pw_gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);

    const kssystem::testing::ChildResult result = kssystem::testing::RunInChild([&](int) {
      if (!kssystem::testing::BecomeTestUser()) {
        return 100;
      }
      std::int32_t error = -1;
      return ConfigFileMigration::Migrate(file, ConfigFileMigration::GetRenameRules(), error) ? 101 : error;
    });
    EXPECT_EQ(result.exitCode, ksvornick::kMigrationWriteFailed);
    EXPECT_EQ(dir.ReadText("conf/global.conf"), content);
    EXPECT_EQ(StatOf(file).st_uid, c.fileOwner);
    for (const std::string& name : FileNames(folder)) {
      EXPECT_TRUE(name == "global.conf" || name == "global.conf.lock") << name;
    }
  }
}

}  // namespace ksagentstartup_testing
