#include "system/file_handles.h"

#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>

#include <string>

namespace kssystem {
namespace {

using ksstd::testing::TempDir;

std::string ReadAll(StdioFile& file) {
  std::string text;
  char buffer[64];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file.GetStream())) > 0) {
    text.append(buffer, count);
  }
  return text;
}

TEST(StdioFileTest, WritesReadsAndRemembersThePath) {
  TempDir dir("ks-stdio");
  const std::string path = dir.PathOf("data");
  {
    StdioFile file(path, StdioFile::kWrite);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_FALSE(file.IsClosed());
    EXPECT_EQ(file.GetPath(), path);
    EXPECT_EQ(file.GetLastError(), 0);
    EXPECT_TRUE(file.WriteText("hello "));
    EXPECT_EQ(file.Write("world", 1, 5), 5u);
    EXPECT_TRUE(file.WriteText(""));
    EXPECT_EQ(file.Tell(), 11);
    EXPECT_TRUE(file.Flush());
    EXPECT_FALSE(file.HasError());
  }  // the destructor closes
  EXPECT_EQ(dir.ReadText("data"), "hello world");

  StdioFile reader(std::wstring(path.begin(), path.end()), StdioFile::kRead, StdioFile::kBinary);
  ASSERT_TRUE(reader.IsOpen());
  EXPECT_EQ(ReadAll(reader), "hello world");
  EXPECT_TRUE(reader.IsEof());
  EXPECT_TRUE(reader.SeekToEnd());
  EXPECT_EQ(reader.Tell(), 11);
  EXPECT_TRUE(reader.Close());
  EXPECT_TRUE(reader.IsClosed());
  EXPECT_EQ(reader.GetPath(), "");
}

// Each mode on an existing file holding "abc": what the file holds after
// writing "X" (where the mode allows it) and what a read at the start sees.
TEST(StdioFileTest, ModesFollowTheCModeTable) {
  struct Case {
    int mode;
    bool writes;
    const char* contentAfter;
  };
  const Case cases[] = {
      {StdioFile::kRead, false, "abc"},         {StdioFile::kReadUpdate, true, "Xbc"},
      {StdioFile::kWrite, true, "X"},           {StdioFile::kWriteUpdate, true, "X"},
      {StdioFile::kAppend, true, "abcX"},       {StdioFile::kAppendUpdate, true, "abcX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir("ks-stdio-mode");
    dir.WriteText("f", "abc");
    StdioFile file(dir.PathOf("f"), c.mode);
    ASSERT_TRUE(file.IsOpen());
    if (c.writes) {
      EXPECT_TRUE(file.WriteText("X"));
    } else {
      EXPECT_EQ(file.Write("X", 1, 1), 0u);
    }
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(dir.ReadText("f"), c.contentAfter);
  }
}

TEST(StdioFileTest, SecondOpenFailsAndKeepsTheFirstStream) {
  TempDir dir("ks-stdio");
  dir.WriteText("first", "1");
  dir.WriteText("second", "2");
  StdioFile file(dir.PathOf("first"));
  std::FILE* stream = file.GetStream();
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(file.Open(dir.PathOf("second")));
  EXPECT_EQ(file.GetStream(), stream);
  EXPECT_EQ(file.GetPath(), dir.PathOf("first"));
  EXPECT_EQ(ReadAll(file), "1");
}

TEST(StdioFileTest, FailedOpenKeepsTheErrorAndNoPath) {
  struct Case {
    std::string path;
    int mode;
    int error;
  };
  TempDir dir("ks-stdio");
  const Case cases[] = {
      {dir.PathOf("missing"), StdioFile::kRead, ENOENT},
      {dir.PathOf("no/such/folder"), StdioFile::kWrite, ENOENT},
      {dir.Path(), StdioFile::kWrite, EISDIR},
      {dir.PathOf("x"), 6, EINVAL},
      {dir.PathOf("x"), -1, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
    StdioFile file;
    EXPECT_FALSE(file.Open(c.path, c.mode));
    EXPECT_TRUE(file.IsClosed());
    EXPECT_EQ(file.GetLastError(), c.error);
    EXPECT_EQ(file.GetPath(), "");
  }
}

TEST(StdioFileTest, ClosedFileAnswersWithoutAStream) {
  StdioFile file;
  EXPECT_EQ(file.Write("x", 1, 1), 0u);
  EXPECT_FALSE(file.WriteText("x"));
  EXPECT_FALSE(file.Flush());
  EXPECT_FALSE(file.SeekToEnd());
  EXPECT_EQ(file.Tell(), 0);
  EXPECT_FALSE(file.IsEof());
  EXPECT_FALSE(file.HasError());
  EXPECT_TRUE(file.Close());
}

TEST(StdioFileTest, DescriptorIsCloseOnExecUnlessInheritable) {
  StdioFile closing("/dev/null");
  StdioFile inherited("/dev/null", StdioFile::kRead, StdioFile::kInheritable);
  ASSERT_TRUE(closing.IsOpen());
  ASSERT_TRUE(inherited.IsOpen());
  EXPECT_NE(::fcntl(::fileno(closing.GetStream()), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(::fileno(inherited.GetStream()), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(StdioFileTest, MoveHandsTheStreamOn) {
  TempDir dir("ks-stdio");
  dir.WriteText("a", "A");
  dir.WriteText("b", "B");
  StdioFile a(dir.PathOf("a"));
  StdioFile b(dir.PathOf("b"));
  b = std::move(a);
  EXPECT_TRUE(a.IsClosed());
  EXPECT_EQ(a.GetPath(), "");
  EXPECT_EQ(b.GetPath(), dir.PathOf("a"));
  EXPECT_EQ(ReadAll(b), "A");
  StdioFile c(std::move(b));
  EXPECT_TRUE(b.IsClosed());
  EXPECT_EQ(c.GetPath(), dir.PathOf("a"));
}

}  // namespace
}  // namespace kssystem
