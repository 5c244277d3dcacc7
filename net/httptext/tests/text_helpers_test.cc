#include "net/httptext/text_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kshttp {
namespace {

TEST(SessionCodeTest, FormatsThreeZeroFilledGroups) {
  struct Case {
    std::uint32_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "s00-000-000"},
      {5, "s00-000-005"},
      {1002003, "s01-002-003"},
      {12345678, "s12-345-678"},
      {99999999, "s99-999-999"},
      // The first group grows past two digits.
      {100000000, "s100-000-000"},
      {std::numeric_limits<std::uint32_t>::max(), "s4294-967-295"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatSessionCodeUtf8(c.code), c.text);
    EXPECT_EQ(FormatSessionCode(c.code), std::wstring(c.text.begin(), c.text.end()));
  }
}

TEST(SessionCodeTest, ParsesTheTextFormsAndRejectsTheRest) {
  struct Case {
    std::wstring text;
    bool prefixOptional;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {L"s12-345-678", false, 12345678},
      {L"S12-345-678", false, 12345678},
      {L"s12 345 678", false, 12345678},
      {L"s 1-2 3", false, 123},
      {L"s+12", false, 12},
      {L"s4294-967-295", false, 4294967295u},
      {L"s00000000000000000000001", false, 1},
      {L"12345678", true, 12345678},
      {L"12345678", false, 0},
      // Without the prefix the dashes stay and spoil the number.
      {L"12-345-678", true, 0},
      {L"", true, 0},
      {L"s", false, 0},
      {L"s--", false, 0},
      {L"s+", false, 0},
      {L"sabc", false, 0},
      {L"s12-34x", false, 0},
      {L"s4294967296", false, 0},
      {L"s99999999999999999999999", false, 0},
      {L"s-12", false, 12},
      {L"s+-12", false, 12},
      {L"s++12", false, 0},
      {L"s12\t345", false, 0},
      // Digits of other scripts (full-width, Arabic-Indic) are not numbers here.
      {L"s\xFF11\xFF12", false, 0},
      {L"\x0661\x0662", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()) + (c.prefixOptional ? " (prefix optional)" : ""));
    EXPECT_EQ(ParseSessionCode(c.text, c.prefixOptional), c.code);
  }
}

TEST(SessionCodeTest, ParsesUtf8AndRejectsInvalidUtf8) {
  EXPECT_EQ(ParseSessionCodeUtf8("S12-345-678", false), 12345678u);
  EXPECT_EQ(ParseSessionCodeUtf8("7", true), 7u);
  EXPECT_EQ(ParseSessionCodeUtf8("s12-345-678\xff", false), 0u);
  EXPECT_EQ(ParseSessionCodeUtf8("s12\xc3", false), 0u);
}

TEST(SessionCodeTest, EveryFormattedCodeParsesBack) {
  std::vector<std::uint32_t> codes = {0, 1, 999, 1000, 999999, 1000000, 12345678, 100000000, 999999999,
                                      1000000000, std::numeric_limits<std::uint32_t>::max()};
  std::mt19937 random(7);
  for (int i = 0; i < 1000; ++i) {
    codes.push_back(static_cast<std::uint32_t>(random()));
  }
  for (const std::uint32_t code : codes) {
    EXPECT_EQ(ParseSessionCode(FormatSessionCode(code), false), code);
    EXPECT_EQ(ParseSessionCodeUtf8(FormatSessionCodeUtf8(code), true), code);
  }
}

TEST(PercentEncodingTest, EncodesAllButUnreservedBytes) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"a b/c~", "a%20b%2Fc~"},
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"100%", "100%25"},
      {"?#[]@!$'()*,;:", "%3F%23%5B%5D%40%21%24%27%28%29%2A%2C%3B%3A"},
      {std::string("\0\x7f\x80\xff", 4), "%00%7F%80%FF"},
      {"\xc3\xa4", "%C3%A4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(PercentEncode(c.plain), c.encoded);
  }
}

TEST(PercentEncodingTest, DecodesValidTextAndLeavesInvalidTextAlone) {
  struct Case {
    std::string encoded;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},
      {"a+b", "a+b"},
      {"plain", "plain"},
      {"", ""},
      {"%00", std::string("\0", 1)},
      {"%C3%A4", "\xc3\xa4"},
      // Decoded once only.
      {"%2541", "%41"},
      // Not percent-encoding: unchanged as a whole, even the valid parts.
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"a%2Fb%", "a%2Fb%"},
      {"%%41", "%%41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(PercentDecode(c.encoded), c.decoded);
  }
}

TEST(PercentEncodingTest, DecodingUndoesEncodingForEveryByte) {
  std::string every;
  for (int byte = 0; byte < 256; ++byte) {
    every += static_cast<char>(byte);
  }
  EXPECT_EQ(PercentDecode(PercentEncode(every)), every);
  std::mt19937 random(11);
  for (int i = 0; i < 200; ++i) {
    std::string text(random() % 40, '\0');
    for (char& c : text) {
      c = static_cast<char>(random());
    }
    EXPECT_EQ(PercentDecode(PercentEncode(text)), text);
  }
}

}  // namespace
}  // namespace kshttp
