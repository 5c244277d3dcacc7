#include "system/crash/process_facts.h"

#include "base/testing/temp_dir.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kssystem {
namespace {

using ksstd::testing::TempDir;

struct OsNameCase {
  const char* what;
  const char* osRelease;  // nullptr: no such file
  const char* issue;
  const char* debianVersion;
  const wchar_t* expected;
};

class OsNameTest : public ::testing::TestWithParam<OsNameCase> {};

TEST_P(OsNameTest, NameComesFromTheFirstSourceThatHasOne) {
  const OsNameCase& c = GetParam();
  TempDir root("ks-osname");
  std::filesystem::create_directory(root.PathOf("etc"));
  if (c.osRelease != nullptr) {
    root.WriteText("etc/os-release", c.osRelease);
  }
  if (c.issue != nullptr) {
    root.WriteText("etc/issue", c.issue);
  }
  if (c.debianVersion != nullptr) {
    root.WriteText("etc/debian_version", c.debianVersion);
  }
  EXPECT_EQ(detail::GetOsNameFrom(root.Path()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, OsNameTest,
    ::testing::Values(
        OsNameCase{"cut to 20", "NAME=x\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\n", "Ubuntu 22.04.4 LTS \\n \\l\n", nullptr,
                   L"Lx Ubuntu 22.04.4 LT"},
        OsNameCase{"replacement", "PRETTY_NAME=\"Red Hat Enterprise Linux 9.3 (Plow)\"\n", nullptr, nullptr,
                   L"Lx RHEL 9.3 Plow"},
        OsNameCase{"issue wins for Mint", "PRETTY_NAME=\"Ubuntu 22.04\"\n", "Linux Mint 21\n", nullptr,
                   L"Lx Linux Mint 21"},
        OsNameCase{"debian shortened", nullptr, nullptr, "12.5\n", L"Lx Debian 12.5"},
        OsNameCase{"debian short enough", nullptr, nullptr, "9\n", L"Lx Debian Version 9"},
        OsNameCase{"nothing", nullptr, nullptr, nullptr, L"Lx i:"}),
    [](const ::testing::TestParamInfo<OsNameCase>& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

TEST(ReadFirstLineTest, LongLinesArriveInPiecesAndMarksAreDropped) {
  TempDir dir("ks-osname");
  dir.WriteText("long", std::string(300, 'a') + "\nKEY=\"v(a)l\\ue\"\n");
  EXPECT_EQ(detail::ReadFirstLine(dir.PathOf("long"), ""), std::string(254, 'a'));
  EXPECT_EQ(detail::ReadFirstLine(dir.PathOf("long"), "KEY="), "value");
  EXPECT_EQ(detail::ReadFirstLine(dir.PathOf("long"), "OTHER="), "");
  EXPECT_EQ(detail::ReadFirstLine(dir.PathOf("missing"), ""), "");
}

TEST(ExecutablePathTest, InstallationDirectorySkipsKsBin) {
  TempDir dir("ks-exe");
  std::filesystem::create_symlink("/opt/x/ks_bin/agent", dir.PathOf("inside"));
  std::filesystem::create_symlink("/opt/x/bin/agent", dir.PathOf("outside"));
  EXPECT_EQ(detail::GetExecutableDirectoryWideFrom(dir.PathOf("inside")), L"/opt/x/");
  EXPECT_EQ(detail::GetExecutableDirectoryFrom(dir.PathOf("inside")), "/opt/x/ks_bin/");
  EXPECT_EQ(detail::GetExecutableDirectoryWideFrom(dir.PathOf("outside")), L"/opt/x/bin/");
  EXPECT_EQ(detail::GetExecutableDirectoryWideFrom(dir.PathOf("missing")), L"");

  EXPECT_EQ(GetExecutableFileName(), std::filesystem::path(GetExecutablePath()).filename().string());
  EXPECT_EQ(&GetExecutableFileName(), &GetExecutableFileName());
}

TEST(WindowHandleTest, ComparesByValue) {
  EXPECT_EQ(WindowHandle::Invalid().Value(), -1);
  EXPECT_EQ(WindowHandle::Empty(), WindowHandle());
  EXPECT_NE(WindowHandle(5), WindowHandle(6));
  EXPECT_LT(WindowHandle::Invalid(), WindowHandle::Empty());
}

}  // namespace
}  // namespace kssystem
