// The info file writer in a folder its process may not write to. Root may
// write anywhere, so the write runs in a child that drops to the
// unprivileged test account first (when the tests run as root).

#include "agent/framework/state/state_output.h"

#include "base/testing/capturing_log.h"
#include "base/testing/in_fresh_process.h"
#include "base/testing/temp_dir.h"
#include "system/sys_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace ksvornick::StateExporter {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(FileStateWriterPrivilegeTest, FolderThatCannotBeWrittenFailsAndKeepsTheOldFile) {
  const bool root = ::geteuid() == 0;
  const kssystem::SysUser user("kstest");
  if (root) {
    ASSERT_TRUE(user.IsValid()) << "the account kstest is missing: run scripts/setup";
  }
  ksstd::testing::TempDir dir("ks-state-ro");
  const std::string folder = dir.PathOf("ro");
  const std::string path = folder + "/info";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  dir.WriteText("ro/info", "old");
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0711), 0);
  // Private to the writing account, as a folder holding secrets is, but
  // read-only.
  if (root) {
    ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(user.GetUid()), static_cast<gid_t>(user.GetGid())), 0);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);

  ksstd::testing::InFreshProcess([&] {
    if (root) {
      ASSERT_EQ(::setgroups(0, nullptr), 0);
      ASSERT_EQ(::setresgid(user.GetGid(), user.GetGid(), user.GetGid()), 0);
      ASSERT_EQ(::setresuid(user.GetUid(), user.GetUid(), user.GetUid()), 0);
    }
    ksstd::testing::CapturingLog log;
    FileStateWriter writer(path);
    EXPECT_FALSE(writer.Write("{\"Status\":\"Online\"}"));
    EXPECT_TRUE(log.Contains(L"[StateWriter]: Unable to open the file " + std::wstring(path.begin(), path.end())));
    EXPECT_EQ(ReadAll(path), "old");
  });
  EXPECT_EQ(ReadAll(path), "old");
  ::chmod(folder.c_str(), 0700);
}

}  // namespace
}  // namespace ksvornick::StateExporter
