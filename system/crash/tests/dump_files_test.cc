#include "system/crash/crash_dump_files.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <tuple>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kssystem {
namespace {

using ksstd::testing::CapturingLog;
using ksstd::testing::TempDir;

class DumpPathTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetDumpPaths(); }
  void TearDown() override { detail::ResetDumpPaths(); }
};

TEST_F(DumpPathTest, NamesCarryPrefixEditionVersionAndPlaceholder) {
  PrepareDumpPaths("/var/dumps", "agent", "15.2.7", "__");
  EXPECT_STREQ(detail::PreparedStackPath(), "/var/dumps/agent____15.2.7_0000-00-00-000000.amd64.stack");
  EXPECT_STREQ(detail::PreparedCorePath(), "/var/dumps/agent____15.2.7_0000-00-00-000000.amd64.core");

  // The real code is patched in later; a code of another length changes nothing.
  SetDumpEditionCode("Q");
  SetDumpEditionCode("QSX");
  EXPECT_STREQ(detail::PreparedCorePath(), "/var/dumps/agent____15.2.7_0000-00-00-000000.amd64.core");
  SetDumpEditionCode("QS");
  EXPECT_STREQ(detail::PreparedStackPath(), "/var/dumps/agent_QS_15.2.7_0000-00-00-000000.amd64.stack");
  EXPECT_STREQ(detail::PreparedCorePath(), "/var/dumps/agent_QS_15.2.7_0000-00-00-000000.amd64.core");
}

TEST_F(DumpPathTest, TimeOfTheCrashReplacesThePlaceholder) {
  PrepareDumpPaths("/var/dumps/", "agent", "1.0", "Q");
  // 2024-03-05 14:07:09, already shifted to local time.
  detail::StampDumpTime(1709647629);
  EXPECT_STREQ(detail::PreparedCorePath(), "/var/dumps/agent_Q__1.0_2024-03-05-140709.amd64.core");
  EXPECT_STREQ(detail::PreparedStackPath(), "/var/dumps/agent_Q__1.0_2024-03-05-140709.amd64.stack");

  char text[18];
  detail::FormatDumpTime(951782400, text);  // a leap day
  EXPECT_STREQ(text, "2000-02-29-000000");
  detail::FormatDumpTime(-1, text);
  EXPECT_STREQ(text, "1969-12-31-235959");
}

TEST_F(DumpPathTest, NothingIsPreparedFromMissingPiecesOrTooLongPaths) {
  for (const auto& [directory, prefix, code] : {std::tuple{"", "agent", "QS"}, std::tuple{"/d", "", "QS"},
                                                std::tuple{"/d", "agent", ""}}) {
    PrepareDumpPaths(directory, prefix, "1.0", code);
    EXPECT_STREQ(detail::PreparedCorePath(), "");
  }
  PrepareDumpPaths("/" + std::string(4100, 'd'), "agent", "1.0", "QS");
  EXPECT_STREQ(detail::PreparedStackPath(), "");
  EXPECT_STREQ(detail::PreparedCorePath(), "");
  // Without a path the writer fails and says so.
  EXPECT_FALSE(WriteStackDump());
}

TEST_F(DumpPathTest, StackDumpIsAPrivateNewFile) {
  TempDir directory("ks-dumps");
  PrepareDumpPaths(directory.Path(), "agent", "1.0", "QS");
  ASSERT_TRUE(WriteStackDump());
  const std::string path = detail::PreparedStackPath();
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_GT(status.st_size, 0);

  // A link planted under the name of the next dump is not followed.
  std::filesystem::remove(path);
  directory.WriteText("victim", "keep");
  const time_t now = ::time(nullptr);
  tm local{};
  ASSERT_NE(::localtime_r(&now, &local), nullptr);
  for (int ahead = 0; ahead < 3; ++ahead) {
    detail::StampDumpTime(static_cast<long long>(now) + local.tm_gmtoff + ahead);
    std::filesystem::create_symlink(directory.PathOf("victim"), detail::PreparedStackPath());
  }
  EXPECT_FALSE(WriteStackDump());
  EXPECT_EQ(directory.ReadText("victim"), "keep");
}

class DumpCleanupTest : public ::testing::Test {
 protected:
  void Touch(const std::string& name, int minutesAgo) {
    dir.WriteText(name, "x");
    std::filesystem::last_write_time(dir.PathOf(name),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(minutesAgo));
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir{"ks-dumps"};
  CapturingLog log;
};

TEST_F(DumpCleanupTest, KeepsTheFiveNewestOfEachKind) {
  // Seven cores, two of them compressed; the two oldest go.
  const char* cores[] = {"agent_a.amd64.core", "agent_b.amd64.core.gz", "agent_c.amd64.core",
                         "agent_d.amd64.core.bz2", "agent_e.amd64.core", "agent_f.amd64.core",
                         "agent_g.amd64.core.Z"};
  for (int i = 0; i < 7; ++i) {
    Touch(cores[i], 10 * (i + 1));  // a newest, g oldest
  }
  // Not ours or not dumps: a foreign compressor, another prefix, a directory.
  Touch("agent_old.amd64.core.xz", 500);
  Touch("other_x.amd64.core", 500);
  std::filesystem::create_directory(dir.PathOf("agent_dir.amd64.core"));
  for (int i = 0; i < 3; ++i) {
    Touch("agent_s" + std::to_string(i) + ".amd64.stack", 5 + i);
  }

  DeleteOldDumpFiles(dir.Path(), "agent");

  const std::set<std::string> expected = {"agent_a.amd64.core", "agent_b.amd64.core.gz", "agent_c.amd64.core",
                                          "agent_d.amd64.core.bz2", "agent_e.amd64.core", "agent_old.amd64.core.xz",
                                          "other_x.amd64.core", "agent_dir.amd64.core", "agent_s0.amd64.stack",
                                          "agent_s1.amd64.stack", "agent_s2.amd64.stack"};
  EXPECT_EQ(Names(), expected);
  EXPECT_EQ(log.Count(L"Delete old dumps (.core): removing"), 2u);
  EXPECT_TRUE(log.Contains(L"Found 7 core dump files ...", kslogging::Info));
  EXPECT_TRUE(log.Contains(L"Found 3 stack dump files ...", kslogging::Info));
}

TEST_F(DumpCleanupTest, MissingDirectoryIsLoggedAndSkipped) {
  DeleteOldDumpFiles(dir.PathOf("missing"), "agent");
  EXPECT_EQ(log.Count(L"core file path"), 2u);
  EXPECT_TRUE(log.Contains(L"Delete old dumps (.stack): core file path", kslogging::Error));
}

TEST(DumpDirectoryTest, OnlyAPrivateDirectoryOfOurOwnIsAccepted) {
  CapturingLog log;
  TempDir dir("ks-dumps");
  // Created when missing, closed to others.
  const std::string fresh = dir.PathOf("crash");
  ASSERT_TRUE(PrepareDumpDirectory(fresh));
  struct stat status {};
  ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 077, 0u);
  EXPECT_TRUE(PrepareDumpDirectory(fresh));

  // Open to others, or a link to a private directory: refused and left alone.
  const std::string open = dir.PathOf("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  EXPECT_FALSE(PrepareDumpDirectory(open));
  ASSERT_EQ(::stat(open.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u);
  std::filesystem::create_directory_symlink(fresh, dir.PathOf("link"));
  EXPECT_FALSE(PrepareDumpDirectory(dir.PathOf("link")));
  EXPECT_FALSE(PrepareDumpDirectory("/tmp"));
  EXPECT_FALSE(PrepareDumpDirectory(""));
  EXPECT_TRUE(log.Contains(L"refused", kslogging::Error));

  if (::geteuid() != 0) {
    GTEST_SKIP() << "not root: a directory of another user cannot be made";
  }
  const std::string foreign = dir.PathOf("foreign");
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(PrepareDumpDirectory(foreign));
}

}  // namespace
}  // namespace kssystem
