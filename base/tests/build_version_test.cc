#include "base/build_version.h"

#include <gtest/gtest.h>

#include <cwctype>

namespace ksversion {
namespace {

BuildVersion Make(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  return BuildVersion(major, minor, build, L"", "", L"");
}

TEST(BuildVersionTest, ComparesComponentsAsNumbers) {
  const struct {
    BuildVersion left;
    BuildVersion right;
    bool less;
  } cases[] = {
      {Make(1, 2, 3), Make(1, 10, 0), true},
      {Make(1, 10, 0), Make(1, 2, 3), false},
      {Make(2, 0, 0), Make(1, 99, 99), false},
      {Make(1, 99, 99), Make(2, 0, 0), true},
      {Make(1, 2, 3), Make(1, 2, 3), false},
      {Make(1, 2, 3), Make(1, 2, 4), true},
      {Make(1, 2, 0xFFFFFFFF), Make(1, 3, 0), true},
      {Make(0x80000000u, 0, 0), Make(1, 0, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.ToString() + " vs " + c.right.ToString());
    EXPECT_EQ(c.left.IsLessThan(c.right), c.less);
    EXPECT_EQ(c.left.IsNotLessThan(c.right), !c.less);
  }
}

TEST(BuildVersionTest, MajorAndCompleteness) {
  const struct {
    BuildVersion version;
    bool hasMajor;
    bool incomplete;
  } cases[] = {
      {Make(0, 5, 7), false, true},
      {Make(3, 1, 0), true, true},
      {Make(3, 1, 2), true, false},
      {Make(3, 0, 2), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.ToString());
    EXPECT_EQ(c.version.HasMajor(), c.hasMajor);
    EXPECT_EQ(c.version.IsIncomplete(), c.incomplete);
  }
}

TEST(BuildVersionTest, SettersAndText) {
  VersionString version(15, 61, 3, L"wide", "narrow \xC3\xA9", L"second");
  EXPECT_EQ(version.ToString(), "15.61.3");
  EXPECT_EQ(version.GetNarrowText(), "narrow \xC3\xA9");
  EXPECT_EQ(version.GetNarrowTextWide(), L"narrow \u00E9");

  version.SetMajor(4294967295u);
  version.SetMinor(0);
  version.SetBuild(7);
  EXPECT_EQ(version.GetMajor(), 4294967295u);
  EXPECT_EQ(version.GetMinor(), 0u);
  EXPECT_EQ(version.GetBuild(), 7u);
  EXPECT_EQ(version.ToString(), "4294967295.0.7");

  const BuildVersion copy = version;
  EXPECT_FALSE(copy.IsLessThan(version));
  EXPECT_FALSE(version.IsLessThan(copy));
}

TEST(BuildVersionTest, InvalidUtf8GivesEmptyWideText) {
  for (const char* invalid : {"abc\xFF", "\xC3", "\xED\xA0\x80"}) {
    BuildVersion version(1, 0, 0, L"", invalid, L"");
    EXPECT_EQ(version.GetNarrowTextWide(), L"") << invalid;
  }
}

TEST(BuildVersionTest, BuildDateHasTheCompilerForm) {
  // "Mar  5 2024 07:08:09": month, day padded with a blank, year, time.
  const std::wstring date = GetBuildDate();
  ASSERT_EQ(date.size(), 20u) << date;
  const std::wstring months = L"JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t month = months.find(date.substr(0, 3));
  EXPECT_TRUE(month != std::wstring::npos && month % 3 == 0) << date;
  const std::wstring pattern = L"___ _d dddd dd:dd:dd";
  for (std::size_t i = 3; i < pattern.size(); ++i) {
    if (pattern[i] == L'd') {
      EXPECT_TRUE(std::iswdigit(date[i])) << date << " at " << i;
    } else if (pattern[i] == L'_') {
      EXPECT_TRUE(date[i] == L' ' || (date[i] >= L'1' && date[i] <= L'3')) << date;
    } else {
      EXPECT_EQ(date[i], pattern[i]) << date << " at " << i;
    }
  }
}

TEST(BuildVersionTest, ProgramVersionIsACompleteRelease) {
  // The numbers come from the build; a release must never report itself as
  // incomplete, or version comparisons with peers would treat it as unknown.
  const ProgramVersionNumbers numbers = GetProgramVersionNumbers();
  const BuildVersion version(numbers.major, numbers.minor, numbers.build, L"", "", L"");
  EXPECT_FALSE(version.IsIncomplete()) << version.ToString();
}

}  // namespace
}  // namespace ksversion
