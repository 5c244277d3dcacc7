#include "base/buffered_file.h"

#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ksfileutils {
namespace {

class BufferedFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return m_Dir + "/" + name; }

  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  ksstd::testing::TempDir m_Temp{"ks_buffered_file"};
  const std::string m_Dir = m_Temp.Path();
};

// The flags line of /proc/self/fdinfo for the descriptor that has `path`
// open, parsed as octal; -1 when no descriptor refers to it.
long OpenFlagsOf(const std::string& path) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  long flags = -1;
  while (dirent* entry = readdir(dir)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != path) {
      continue;
    }
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    std::string key;
    while (info >> key) {
      if (key == "flags:") {
        info >> std::oct >> flags;
        break;
      }
    }
  }
  closedir(dir);
  return flags;
}

TEST_F(BufferedFileTest, ModesTreatExistingContentLikeFopen) {
  struct Case {
    int mode;
    bool writes;
    const char* after;
  };
  const Case cases[] = {
      {BufferedFile::kRead, false, "abc"},        {BufferedFile::kReadUpdate, true, "XYc"},
      {BufferedFile::kWrite, true, "XY"},         {BufferedFile::kWriteUpdate, true, "XY"},
      {BufferedFile::kAppend, true, "abcXY"},     {BufferedFile::kAppendUpdate, true, "abcXY"},
  };
  for (const Case& c : cases) {
    const std::string path = PathOf("mode" + std::to_string(c.mode));
    Put(path, "abc");
    BufferedFile file;
    ASSERT_TRUE(file.Open(path, c.mode, 0)) << c.mode;
    EXPECT_EQ(c.writes, file.Write("XY", 2) && file.Flush()) << c.mode;
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(c.after, Get(path)) << c.mode;
  }
  BufferedFile file;
  EXPECT_FALSE(file.Open(PathOf("mode6"), 6, 0));
  EXPECT_FALSE(file.IsOpen());
}

TEST_F(BufferedFileTest, AppendPositionPathAndClose) {
  const std::string path = PathOf("log");
  Put(path, "12345");
  BufferedFile file;
  EXPECT_EQ(0, file.Position());
  ASSERT_TRUE(file.Open(path, BufferedFile::kAppend, 0));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(path, file.Path());
  ASSERT_TRUE(file.SeekToEnd());
  EXPECT_EQ(5, file.Position());
  EXPECT_TRUE(file.Write("line\n", 5));
  EXPECT_TRUE(file.Write("", 0));
  EXPECT_TRUE(file.Flush());
  EXPECT_EQ(10, file.Position());
  EXPECT_EQ("12345line\n", Get(path));

  // Opening again closes the previous stream and moves to the new path.
  const std::string other = PathOf("other");
  ASSERT_TRUE(file.Open(other, BufferedFile::kAppend, 0));
  EXPECT_EQ(other, file.Path());
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(file.Path().empty());
  EXPECT_EQ(0, file.Position());
  EXPECT_FALSE(file.Write("x", 1));
  EXPECT_FALSE(file.Flush());
  EXPECT_FALSE(file.SeekToEnd());
  EXPECT_TRUE(file.Close());
}

TEST_F(BufferedFileTest, DescriptorIsCloseOnExecUnlessInheritable) {
  constexpr long kCloseOnExec = 02000000;  // O_CLOEXEC as fdinfo shows it
  const std::string path = PathOf("exec");
  BufferedFile file;
  ASSERT_TRUE(file.Open(path, BufferedFile::kAppend, BufferedFile::kBinary));
  long flags = OpenFlagsOf(path);
  ASSERT_NE(-1, flags);
  EXPECT_NE(0, flags & kCloseOnExec);

  ASSERT_TRUE(file.Open(path, BufferedFile::kAppend, BufferedFile::kInheritable));
  flags = OpenFlagsOf(path);
  ASSERT_NE(-1, flags);
  EXPECT_EQ(0, flags & kCloseOnExec);
}

TEST_F(BufferedFileTest, FailuresAreReported) {
  BufferedFile file;
  EXPECT_FALSE(file.Open(PathOf("missing/dir/file"), BufferedFile::kAppend, 0));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(file.Path().empty());

  // A full disk: the block fits the stream's buffer, the flush fails.
  ASSERT_TRUE(file.Open("/dev/full", BufferedFile::kAppend, 0));
  EXPECT_TRUE(file.Write("x", 1));
  EXPECT_FALSE(file.Flush());
}

}  // namespace
}  // namespace ksfileutils
