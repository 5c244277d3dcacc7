#include "base/build_version.h"

#include "base/string_conversion.h"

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
    SCOPED_TRACE(c.left.ToNumberString() + " vs " + c.right.ToNumberString());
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
      {VersionString(L"0.5.1"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.ToNumberString());
    EXPECT_EQ(c.version.HasMajor(), c.hasMajor);
    EXPECT_EQ(c.version.IsValid(), c.hasMajor);
    EXPECT_EQ(c.version.IsIncomplete(), c.incomplete);
  }
}

TEST(BuildVersionTest, SettersAndText) {
  VersionString version(15, 61, 3, L"wide", "narrow \xC3\xA9", L"second");
  EXPECT_EQ(version.ToNumberString(), "15.61.3");
  EXPECT_EQ(version.GetNarrowText(), "narrow \xC3\xA9");
  EXPECT_EQ(version.GetNarrowTextWide(), L"narrow \u00E9");

  version.SetMajor(4294967295u);
  version.SetMinor(0);
  version.SetBuild(7);
  EXPECT_EQ(version.GetMajor(), 4294967295u);
  EXPECT_EQ(version.GetMinor(), 0u);
  EXPECT_EQ(version.GetBuild(), 7u);
  EXPECT_EQ(version.ToNumberString(), "4294967295.0.7");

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
  EXPECT_FALSE(version.IsIncomplete()) << version.ToNumberString();
}

TEST(BuildVersionTest, TextForm) {
  const struct {
    BuildVersion version;
    const wchar_t* text;
  } cases[] = {
      {BuildVersion(15, 99, 999999, L"", "0123456789a", L"Vornick"), L"15.99.999999 Vornick"},
      // The tag sits right after the numbers; the blank stays without a name.
      {BuildVersion(1, 2, 3, L"-beta", "", L""), L"1.2.3-beta "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.version.ToString(), c.text);
  }
}

TEST(BuildVersionTest, CopiesKeepEveryField) {
  const VersionString original(15, 2, 7, L"tag", "abc", L"Vornick");
  VersionString copy;
  copy = original;
  EXPECT_EQ(copy.ToNumberString(), "15.2.7");
  EXPECT_EQ(copy.GetTag(), L"tag");
  EXPECT_EQ(copy.GetRevision(), "abc");
  EXPECT_EQ(copy.GetProductShortName(), L"Vornick");

  VersionString parsed(L"V3.4.5 beta");
  VersionString assigned;
  assigned = parsed;
  EXPECT_EQ(assigned.GetText(), L"V3.4.5 beta");
}

TEST(VersionStringTest, ParsesNumbersFromText) {
  const struct {
    const wchar_t* text;
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t build;
  } cases[] = {
      {L"V15.20.3 beta", 15, 20, 3},
      {L"15.2a.3", 15, 0, 3},
      {L"abc", 0, 0, 0},
      {L"", 0, 0, 0},
      {L"15", 15, 0, 0},
      {L"1..3", 1, 0, 3},
      {L"1.2.3.4.5", 1, 2, 3},
      // A sign in front of the whole text is trimmed like any non-digit; one
      // inside belongs to its piece.
      {L"-1", 1, 0, 0},
      {L"1.-1.0", 1, 4294967295u, 0},
      {L"1.+2.3", 1, 2, 3},
      {L"1.4294967295.1", 1, 4294967295u, 1},
      {L"1.4294967296.1", 1, 0, 1},
      {L"1.99999999999999999999999.1", 1, 0, 1},
      {L"1.-.2", 1, 0, 2},
      {L"1.+-2.3", 1, 0, 3},
      {L"1. 2.3", 1, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ksstd::WideToUtf8(c.text));
    VersionString version(c.text);
    EXPECT_EQ(version.GetMajor(), c.major);
    EXPECT_EQ(version.GetMinor(), c.minor);
    EXPECT_EQ(version.GetBuild(), c.build);
    EXPECT_EQ(version.GetText(), c.text[0] ? std::wstring(c.text) : L"0.0.0");
    EXPECT_EQ(version.GetTag(), L"");
    EXPECT_EQ(version.GetRevision(), "");
    EXPECT_EQ(version.GetProductShortName(), L"");
  }
}

TEST(VersionStringTest, EmptyTextTakesTheNumberFormOnce) {
  VersionString version;
  EXPECT_EQ(version.GetText(), L"0.0.0");
  version.SetMajor(2);
  // Once stored, the text no longer follows the numbers.
  EXPECT_EQ(version.GetText(), L"0.0.0");
}

TEST(VersionStringTest, ComparesByNumbersOnly) {
  const VersionString plain(L"15.20.3");
  const VersionString suffixed(L"15.20.3-x");
  EXPECT_FALSE(plain < suffixed);
  EXPECT_FALSE(suffixed < plain);

  const BuildVersion own(15, 99, 999999, L"", "", L"Vornick");
  EXPECT_TRUE(VersionString(L"15.20.3") < own);
  EXPECT_TRUE(VersionString(L"16.0.0") >= own);
  // A negative piece reads as a huge unsigned number.
  EXPECT_TRUE(VersionString(L"15.-1.0") >= own);
}

TEST(BuildVersionTest, ProgramVersionCarriesTheBuildNumbersAndShortName) {
  const ProgramVersionNumbers numbers = GetProgramVersionNumbers();
  const BuildVersion version = MakeProgramBuildVersion(L"Vornick");
  EXPECT_EQ(version.GetMajor(), numbers.major);
  EXPECT_EQ(version.GetMinor(), numbers.minor);
  EXPECT_EQ(version.GetBuild(), numbers.build);
  EXPECT_EQ(version.GetTag(), L"");
  EXPECT_EQ(version.GetRevision(), GetProgramRevision());
  EXPECT_EQ(version.ToString(), ksstd::Utf8ToWide(version.ToNumberString()) + L" Vornick");
}

}  // namespace
}  // namespace ksversion
