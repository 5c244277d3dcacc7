#include "base/string_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ksstd {
namespace {

TEST(StringConversionErrorCategoryTest, NameAndMessages) {
  const auto& category = StringConversionErrorCategory();
  EXPECT_STREQ("string conversion error", category.name());
  EXPECT_EQ("success", category.message(0));
  EXPECT_EQ("boost::locale::conv::conversion_error", category.message(1));
  EXPECT_EQ("unknown error value in StringConversionErrorCategory::message", category.message(7));
  EXPECT_FALSE(MakeStringConversionError(0));
  EXPECT_TRUE(MakeStringConversionError(1));
  EXPECT_EQ(&category, &MakeStringConversionError(1).category());
}

TEST(Utf8ToWideTest, ValidTextRoundTrips) {
  const std::wstring wide = L"a\u00e9\u20ac\U0001F600z";
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  EXPECT_EQ(utf8, WideToUtf8(wide));
  EXPECT_EQ(wide, Utf8ToWide(utf8));
  EXPECT_EQ(wide, Utf8ToWide(utf8.c_str()));
  EXPECT_EQ(wide, Utf8ToWideChecked(utf8, false));
  EXPECT_EQ(utf8, WideToUtf8Checked(wide, false));
  EXPECT_EQ(L"", Utf8ToWide(static_cast<const char*>(nullptr)));
}

// Each invalid UTF-8 input with what the lenient conversion keeps of it.
struct InvalidUtf8Case {
  const char* name;
  std::string input;
  std::wstring lenient;
};

class InvalidUtf8Test : public ::testing::TestWithParam<InvalidUtf8Case> {};

TEST_P(InvalidUtf8Test, LenientDropsStrictRejects) {
  const InvalidUtf8Case& c = GetParam();
  EXPECT_EQ(c.lenient, Utf8ToWide(c.input));
  EXPECT_EQ(c.lenient, Utf8ToWideChecked(c.input, true));
  EXPECT_EQ(L"", Utf8ToWideChecked(c.input, false));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidUtf8Test,
    ::testing::Values(InvalidUtf8Case{"BadLeadByte", "a\xFF" "b", L"ab"},
                      InvalidUtf8Case{"Overlong2", "a\xC0\x80z", L"az"},
                      InvalidUtf8Case{"Overlong3", "\xE0\x80\xAF", L""},
                      InvalidUtf8Case{"LeadC1", "\xC1\xBF", L""},
                      InvalidUtf8Case{"LeadAboveF4", "\xF5\x80\x80\x80x", L"x"},
                      InvalidUtf8Case{"AboveMax", "\xF4\x90\x80\x80", L""},
                      InvalidUtf8Case{"EncodedSurrogate", "\xED\xA0\x80" "b", L"b"},
                      InvalidUtf8Case{"LoneContinuation", "\x80" "a", L"a"},
                      InvalidUtf8Case{"CutAtEnd", "ab\xE2\x82", L"ab"},
                      // A sequence broken by a plain character keeps that character.
                      InvalidUtf8Case{"BrokenByAscii", "\xE2\x82" "A\xC3\xA9", L"A\u00e9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WideToUtf8Test, InvalidCodePoints) {
  const std::vector<std::wstring> invalid = {
      std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b",
      std::wstring(L"a") + static_cast<wchar_t>(0xDFFF) + L"b",
      std::wstring(L"a") + static_cast<wchar_t>(0x110000) + L"b",
      std::wstring(L"a") + static_cast<wchar_t>(-1) + L"b",
  };
  for (const auto& text : invalid) {
    SCOPED_TRACE(static_cast<uint32_t>(text[1]));
    EXPECT_EQ("ab", WideToUtf8(text));
    EXPECT_EQ("ab", WideToUtf8Checked(text, true));
    EXPECT_EQ("", WideToUtf8Checked(text, false));
    EXPECT_EQ(u"ab", WStringToUtf16(text));
  }
}

TEST(Utf16Test, SurrogatePairsAndLoneSurrogates) {
  EXPECT_EQ(u"\xD83D\xDE00" "a", WStringToUtf16(L"\U0001F600a"));
  EXPECT_EQ(L"\U0001F600a", Utf16ToWString(u"\xD83D\xDE00" "a"));
  EXPECT_EQ(L"\U0010FFFF", Utf16ToWString(WStringToUtf16(L"\U0010FFFF")));

  const std::u16string loneHigh = {u'x', char16_t(0xD83D), u'A'};
  const std::u16string loneLow = {u'x', char16_t(0xDE00), u'A'};
  const std::u16string highAtEnd = {u'x', char16_t(0xD83D)};
  const std::u16string swapped = {char16_t(0xDE00), char16_t(0xD83D), u'A'};
  EXPECT_EQ(L"xA", Utf16ToWString(loneHigh));
  EXPECT_EQ(L"xA", Utf16ToWString(loneLow));
  EXPECT_EQ(L"x", Utf16ToWString(highAtEnd));
  EXPECT_EQ(L"A", Utf16ToWString(swapped));
}

TEST(Base64Test, EncodeLengthsAndPadding) {
  struct Case {
    std::string bytes;
    int alphabet;
    bool pad;
    std::string encoded;
  };
  const Case cases[] = {
      {"", kBase64Standard, true, ""},
      {"abc", kBase64Standard, true, "YWJj"},
      {"a", kBase64Standard, true, "YQ=="},
      {"a", kBase64Standard, false, "YQ"},
      {"ab", kBase64Standard, true, "YWI="},
      {"ab", kBase64UrlSafe, false, "YWI"},
      {"\xFB\xFF\xBF", kBase64Standard, true, "+/+/"},
      {"\xFB\xFF\xBF", kBase64UrlSafe, true, "-_-_"},
      {"\xFB\xFF", kBase64UrlSafe, false, "-_8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(c.encoded, Base64Encode(c.bytes.data(), c.bytes.size(), c.alphabet, c.pad));
    EXPECT_EQ(std::wstring(c.encoded.begin(), c.encoded.end()),
              Base64EncodeW(c.bytes.data(), c.bytes.size(), c.alphabet, c.pad));
    EXPECT_EQ(c.bytes, Base64Decode(c.encoded));
  }
}

TEST(Base64Test, DecodeIsLenient) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"YQ==", "a"},
      {"YQ", "a"},
      {"Y", ""},
      {"YWJjY", "abc"},
      {"YW Jj\r\n\tYQ", "abca"},
      {"YWJj*YQ==", "abc"},
      {"YWI*", "ab"},
      {"YQ==YWJj", "a"},
      {"+/-_", "\xFB\xFF\xBF"},  // both alphabets at once
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.bytes, Base64Decode(c.text));
    EXPECT_EQ(c.bytes, Base64DecodeW(std::wstring(c.text.begin(), c.text.end())));
  }
  // A wide character whose low byte is a Base64 symbol must not pass as one.
  EXPECT_EQ("a", Base64DecodeW(std::wstring(L"YQ") + static_cast<wchar_t>(0x141) + L"YWJj"));
}

TEST(Base64Test, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (int alphabet : {kBase64Standard, kBase64UrlSafe}) {
    for (bool pad : {true, false}) {
      for (std::size_t length : {253u, 254u, 255u, 256u}) {
        EXPECT_EQ(bytes.substr(0, length), Base64Decode(Base64Encode(bytes.data(), length, alphabet, pad)));
      }
    }
  }
}

TEST(ToHexStringTest, OrderAndEmpty) {
  const unsigned char bytes[] = {0x01, 0xAB};
  EXPECT_EQ(L"0x01ab", ToHexString(bytes, 2, false));
  EXPECT_EQ(L"0xab01", ToHexString(bytes, 2, true));
  EXPECT_EQ(L"", ToHexString(bytes, 0, false));
}

TEST(IntegerParsingTest, SignedTable) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  constexpr int32_t kDefault = -77;
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", kDefault},
      {"-2147483649", kDefault},
      {"99999999999999999999999", kDefault},
      {"", kDefault},
      {" 5", kDefault},
      {"5 ", kDefault},
      {"12a", kDefault},
      {"0x10", kDefault},
      {"+-1", kDefault},
      {"-", 0},
      {"+", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    EXPECT_EQ(c.expected, StringToInt(text, kDefault));
    EXPECT_EQ(c.expected, WStringToInt(std::wstring(text.begin(), text.end()), kDefault));
  }
}

TEST(IntegerParsingTest, UnsignedTable) {
  struct Case {
    const wchar_t* text;
    uint32_t expected;
  };
  constexpr uint32_t kDefault = 1234;
  const Case cases[] = {
      {L"4294967295", 4294967295u},
      {L"+17", 17},
      {L"4294967296", kDefault},
      {L"-0", kDefault},
      {L"-1", kDefault},
      {L"", kDefault},
      {L"1.5", kDefault},
      {L"+", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, WStringToUInt(c.text, kDefault));
  }
}

TEST(IntegerFormattingTest, ToWString) {
  EXPECT_EQ(L"0", ToWString(0));
  EXPECT_EQ(L"-9223372036854775808", ToWString(INT64_MIN));
  EXPECT_EQ(L"9223372036854775807", ToWString(INT64_MAX));
}

}  // namespace
}  // namespace ksstd
