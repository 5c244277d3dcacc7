#include "system/files/admin_file.h"
#include "system/files/file_utils.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "system/files/tests/files_test_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace ksfiles_testing {

using ksstd::testing::CapturingLog;
using ksstd::testing::TempDir;

TEST(FileUtilsWriteTest, WriteToFileCreatesMissingFoldersAndAppends) {
  TempDir dir("ks-files");
  const std::wstring folder = ksstd::Utf8ToWide(dir.PathOf("a/b"));
  ksfileutils::FileUtils::WriteToFile(folder, L"log.txt", L"first \u00e9\n");
  std::mutex mutex;
  ksfileutils::FileUtils::WriteToFileLocked(mutex, folder, L"log.txt", L"second\n");
  EXPECT_EQ(ReadAll(dir.PathOf("a/b/log.txt")), "first \xc3\xa9\nsecond\n");
}

TEST(FileUtilsWriteTest, WriteToFileUnderAFileLogsAndWritesNothing) {
  TempDir dir("ks-files");
  dir.WriteText("plain", "x");
  CapturingLog log;
  ksfileutils::FileUtils::WriteToFile(ksstd::Utf8ToWide(dir.PathOf("plain/sub")), L"log.txt", L"text");
  EXPECT_TRUE(log.Contains(L"FileUtils::WriteToFile()", 300));
  EXPECT_EQ(dir.ReadText("plain"), "x");
}

TEST(FileUtilsWriteTest, TruncateWriteReplacesContentAndReportsFailedWrites) {
  TempDir dir("ks-files");
  const std::string path = dir.PathOf("data");
  ASSERT_TRUE(ksfileutils::FileUtils::TruncateWriteToFile(path, std::string("long content\0with nul", 21)));
  ASSERT_TRUE(ksfileutils::FileUtils::TruncateWriteToFile(path, "short"));
  EXPECT_EQ(ReadAll(path), "short");

  CapturingLog log;
  EXPECT_FALSE(ksfileutils::FileUtils::TruncateWriteToFile(dir.Path(), "x"));
  // Opens, but no byte fits: the failure must not pass for success.
  EXPECT_FALSE(ksfileutils::FileUtils::TruncateWriteToFile("/dev/full", "bytes"));
  EXPECT_EQ(log.Count(L"FileUtils::TruncateWriteToFile(): Error writing file"), 2u);
  EXPECT_TRUE(log.Contains(L"/dev/full, size is 5.", 300));
}

TEST(ReadWholeFileTest, ReadsNonEmptyFilesAndRejectsTheRest) {
  TempDir dir("ks-files");
  const std::string binary("\x00\xff\x01 binary \xfe", 12);
  dir.WriteText("data", binary);
  dir.WriteText("\xff\xfe-not-utf8", "name is not UTF-8");
  dir.WriteText("empty", "");

  std::string out;
  ASSERT_TRUE(ksfileutils::ReadFileToString(dir.PathOf("data"), out));
  EXPECT_EQ(out, binary);
  ASSERT_TRUE(ksfileutils::ReadFileToString(dir.PathOf("\xff\xfe-not-utf8"), out));
  EXPECT_EQ(out, "name is not UTF-8");

  const struct {
    const char* name;
    std::string path;
    const wchar_t* message;
    int level;
  } failures[] = {
      {"missing", dir.PathOf("missing"), L"ksfileutils::ReadFileToString(): File ", 100},
      {"empty", dir.PathOf("empty"), L"ksfileutils::ReadFileToString(): Could not read size of file ", 300},
      {"directory", dir.Path(), L"ksfileutils::ReadFileToString(): Could not read size of file ", 300},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    CapturingLog log;
    EXPECT_FALSE(ksfileutils::ReadFileToString(c.path, out));
    EXPECT_TRUE(log.Contains(c.message, c.level));
  }
}

// As root: the folder check is skipped, so these run in any folder.
class AdminFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "as a normal user the folder must be private: see the child tests";
    }
  }
  TempDir m_Dir{"ks-admin-file"};
  std::unique_ptr<ksfileutils::IAdminFile> m_Writer = ksfileutils::CreateAdminFileVornick();
};

TEST_F(AdminFileTest, ReplacesContentAndModeWithoutLeavingTemporaries) {
  const std::string path = m_Dir.PathOf("secret");
  m_Dir.WriteText("secret", "an old and rather longer secret");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  ASSERT_TRUE(m_Writer->WriteAdminFile(path, std::string("new\0key", 7)));
  EXPECT_EQ(ReadAll(path), std::string("new\0key", 7));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(CountEntries(m_Dir.Path()), 1u);

  ASSERT_TRUE(m_Writer->WriteAdminFile(m_Dir.PathOf("\xff-fresh"), "value"));
  ASSERT_EQ(::stat(m_Dir.PathOf("\xff-fresh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(AdminFileTest, RefusesLinksAndMissingFolders) {
  m_Dir.WriteText("target", "untouched");
  const std::string link = m_Dir.PathOf("link");
  ASSERT_EQ(::symlink(m_Dir.PathOf("target").c_str(), link.c_str()), 0);
  CapturingLog log;
  EXPECT_FALSE(m_Writer->WriteAdminFile(link, "overwrite"));
  EXPECT_FALSE(m_Writer->WriteAdminFile(m_Dir.PathOf("missing/secret"), "x"));
  EXPECT_EQ(log.Count(L"AdminFileVornick: Could not create file"), 2u);
  EXPECT_EQ(m_Dir.ReadText("target"), "untouched");
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(CountEntries(m_Dir.Path()), 2u);
}

}  // namespace ksfiles_testing
