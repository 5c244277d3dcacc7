#include "base/applog/logfile_posix.h"

#include "base/string_conversion.h"
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ksapplog {
namespace {

class LogfilePosixTest : public ::testing::Test {
 protected:
  std::wstring PathOf(const char* name) const { return ksstd::Utf8ToWide(m_Dir + "/" + name); }
  std::string Read(const char* name) const {
    std::ifstream in(m_Dir + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  ksstd::testing::TempDir m_Temp{"ks_logfile"};
  const std::string m_Dir = m_Temp.Path();
};

TEST_F(LogfilePosixTest, AppendsAndReportsSize) {
  std::ofstream(m_Dir + "/a.log") << "old\n";
  LogfilePosix file;
  EXPECT_EQ(0, file.GetSize());
  EXPECT_FALSE(file.WriteLine("nowhere\n"));
  ASSERT_TRUE(file.Open(PathOf("a.log"), 0));
  EXPECT_EQ(PathOf("a.log"), file.GetPath());
  // Already open: a second Open keeps the first file.
  EXPECT_TRUE(file.Open(PathOf("b.log"), 0));
  EXPECT_EQ(PathOf("a.log"), file.GetPath());
  EXPECT_TRUE(file.WriteLine("one\n"));
  // Lines appended by someone else meanwhile are kept, and counted.
  std::ofstream(m_Dir + "/a.log", std::ios::app) << "other\n";
  EXPECT_TRUE(file.WriteLine("two\n"));
  EXPECT_EQ(18, file.GetSize());
  EXPECT_EQ("old\none\nother\ntwo\n", Read("a.log"));
  file.Close();
  EXPECT_EQ(L"", file.GetPath());
  EXPECT_EQ(0, file.GetSize());
  EXPECT_FALSE(std::filesystem::exists(m_Dir + "/b.log"));
}

TEST_F(LogfilePosixTest, FailuresAreReported) {
  LogfilePosix file;
  EXPECT_FALSE(file.Open(PathOf("missing/a.log"), 0));
  EXPECT_EQ(L"", file.GetPath());
  ASSERT_TRUE(file.Open(L"/dev/full", 0));
  EXPECT_FALSE(file.WriteLine("no space\n"));
}

}  // namespace
}  // namespace ksapplog
