#include "base/text_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>

namespace {

using ksstd::Format;
using ksstd::FormatUtf8;

struct Streamed {
  int value;
};
std::wostream& operator<<(std::wostream& os, const Streamed& s) { return os << L"S(" << s.value << L")"; }

enum Plain { kPlainTwo = 2 };
enum class Scoped : std::uint8_t { kSeven = 7 };
enum class Named { kRed };
std::wostream& operator<<(std::wostream& os, Named) { return os << L"red"; }

TEST(TextFormatTest, PositionalDirectivesTakeTheirArgument) {
  EXPECT_EQ(Format(L"%2% before %1%", L"one", 2), L"2 before one");
  EXPECT_EQ(Format(L"%1%%1%", 7), L"77");
  EXPECT_EQ(Format(L"%10%", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), L"10");
  EXPECT_EQ(Format(L"100%% of %1%", 3), L"100% of 3");
  EXPECT_EQ(Format(L"no directives"), L"no directives");
}

TEST(TextFormatTest, ArgumentKinds) {
  const wchar_t* nullWide = nullptr;
  const char* nullNarrow = nullptr;
  const std::string utf8 = "caf\xC3\xA9";
  const wchar_t wideArray[] = L"arr";
  struct Case {
    std::wstring got;
    std::wstring expected;
  } cases[] = {
      {Format(L"%1%", -42), L"-42"},
      {Format(L"%1%", LLONG_MIN), L"-9223372036854775808"},
      {Format(L"%1%", ULLONG_MAX), L"18446744073709551615"},
      {Format(L"%1%", std::uint8_t{200}), L"200"},  // a number, as a wide stream shows it
      {Format(L"%1% %2%", true, false), L"1 0"},
      {Format(L"%1%", 'x'), L"x"},
      {Format(L"%1%", L'\u00e9'), L"\u00e9"},
      {Format(L"%1%", 0.5), L"0.5"},
      {Format(L"%1%", 1.0 / 3), L"0.333333"},
      {Format(L"%1%", 1e20), L"1e+20"},
      {Format(L"%1%", std::wstring(L"wide")), L"wide"},
      {Format(L"%1%", std::wstring_view(L"view")), L"view"},
      {Format(L"%1%", wideArray), L"arr"},
      {Format(L"%1%", utf8), L"caf\u00e9"},
      {Format(L"%1%", "narrow"), L"narrow"},
      {Format(L"[%1%][%2%]", nullWide, nullNarrow), L"[][]"},
      {Format(L"%1%", kPlainTwo), L"2"},
      {Format(L"%1%", Scoped::kSeven), L"7"},
      {Format(L"%1%", Named::kRed), L"red"},
      {Format(L"%1%", Streamed{5}), L"S(5)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(TextFormatTest, PrintfDirectives) {
  struct Case {
    std::wstring got;
    std::wstring expected;
  } cases[] = {
      {Format(L"%d (%d, %d)", 1, 2, 3), L"1 (2, 3)"},
      {Format(L"%s=%d", L"k", 5), L"k=5"},
      {Format(L"%5d|%-5d|%05d", 42, 42, 42), L"   42|42   |00042"},
      {Format(L"%x %X %#x %o", 255, 255, 255, 8), L"ff FF 0xff 10"},
      {Format(L"%08x", 0xbeefu), L"0000beef"},
      {Format(L"%+d", 3), L"+3"},
      {Format(L"%.2f %e", 3.14159, 1.5), L"3.14 1.500000e+00"},
      {Format(L"%6s|%-6s|", L"ab", "cd"), L"    ab|cd    |"},
      {Format(L"%.3s", L"abcdef"), L"abc"},
      {Format(L"%2$s %1$s", L"world", L"hello"), L"hello world"},
      {Format(L"%|-4|%|1$04x|", 7), L"7   0007"},
      {Format(L"%c%c", 65, 'b'), L"Ab"},
      {Format(L"%lu %lld %zu", 1ul, 2ll, std::size_t{3}), L"1 2 3"},
      {Format(L"%d", 2.5), L"2.5"},  // the argument's type decides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected);
  }
}

// A log format that does not match its arguments must not throw or read past
// the arguments: what cannot be filled stays as written.
TEST(TextFormatTest, MismatchedFormatsKeepTheirText) {
  EXPECT_EQ(Format(L"%1% %2%", 1), L"1 %2%");
  EXPECT_EQ(Format(L"%0%", 1), L"%0%");
  EXPECT_EQ(Format(L"%d %d", 1), L"1 %d");
  EXPECT_EQ(Format(L"%1%", 1, 2, 3), L"1");
  EXPECT_EQ(Format(L"100% ready", 1), L"100% ready");
  EXPECT_EQ(Format(L"trailing %"), L"trailing %");
  EXPECT_EQ(Format(L"%|unterminated", 1), L"%|unterminated");
  EXPECT_EQ(Format(L"%99999999999999999999d", 1).size(), 4096u);  // width is bounded
}

TEST(TextFormatTest, Utf8FormatKeepsNarrowBytesAndEncodesWideText) {
  EXPECT_EQ(FormatUtf8("%1%: \"%2%\"", "plain", std::string("bytes \xFF")), "plain: \"bytes \xFF\"");
  EXPECT_EQ(FormatUtf8("%1%", L"\u00e9"), "\xC3\xA9");
  EXPECT_EQ(FormatUtf8("nonce of %1% bytes, %2% needed", std::size_t{8}, 12), "nonce of 8 bytes, 12 needed");
  EXPECT_EQ(FormatUtf8("%1%", Streamed{1}), "S(1)");
}

}  // namespace
