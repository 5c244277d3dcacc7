#include "settings/serverenv/json_helper.h"

#include "base/exception.h"
#include "base/testing/capturing_log.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace {

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::string error;
  EXPECT_TRUE(JsonHelper::ReadFromString(text, value, &error)) << text << ": " << error;
  return value;
}

const char kMembers[] = R"({
  "big": 2147483648, "max": 2147483647, "neg": -5, "t": true, "f": false,
  "real": 3.0, "frac": 3.5, "digit": "7", "null": null, "zero": 0, "minus1": -1,
  "huge": 18446744073709551615, "s": "text", "empty": "", "obj": {}, "arr": [1]
})";

TEST(JsonHelperTest, TryGetIntTakesOnlyValuesThatFitExactly) {
  const Json::Value doc = Parse(kMembers);
  struct Case {
    const char* member;
    std::optional<int32_t> expected;
  } const cases[] = {
      {"big", std::nullopt}, {"max", 2147483647}, {"neg", -5},           {"t", 1},
      {"f", 0},              {"real", 3},         {"frac", std::nullopt}, {"digit", std::nullopt},
      {"null", std::nullopt}, {"missing", std::nullopt}, {"huge", std::nullopt},
      {"obj", std::nullopt}, {"arr", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonHelper::TryGetInt(doc, c.member), c.expected) << c.member;
  }
}

TEST(JsonHelperTest, TryGetUInt64RefusesNegativeAndTakesFullRange) {
  const Json::Value doc = Parse(kMembers);
  struct Case {
    const char* member;
    std::optional<uint64_t> expected;
  } const cases[] = {
      {"minus1", std::nullopt},
      {"neg", std::nullopt},
      {"zero", 0},
      {"big", 2147483648ULL},
      {"huge", std::numeric_limits<uint64_t>::max()},
      {"t", 1},
      {"real", 3},
      {"frac", std::nullopt},
      {"digit", std::nullopt},
      {"null", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonHelper::TryGetUInt64(doc, c.member), c.expected) << c.member;
  }
}

TEST(JsonHelperTest, TryGetBoolAndStringDemandTheirOwnType) {
  const Json::Value doc = Parse(kMembers);
  struct BoolCase {
    const char* member;
    std::optional<bool> expected;
  } const bools[] = {
      {"t", true}, {"f", false}, {"zero", std::nullopt}, {"s", std::nullopt}, {"null", std::nullopt},
  };
  for (const BoolCase& c : bools) {
    EXPECT_EQ(JsonHelper::TryGetBool(doc, c.member), c.expected) << c.member;
  }
  struct StringCase {
    const char* member;
    std::optional<std::string> expected;
  } const strings[] = {
      {"s", "text"}, {"empty", ""}, {"digit", "7"}, {"neg", std::nullopt}, {"null", std::nullopt},
      {"obj", std::nullopt},
  };
  for (const StringCase& c : strings) {
    EXPECT_EQ(JsonHelper::TryGetString(doc, c.member), c.expected) << c.member;
  }
}

TEST(JsonHelperTest, ReadersOnNonObjectsFindNothing) {
  // An array indexed by a name must not be mistaken for an object.
  for (const char* text : {R"(["s", 1])", R"([{"s": "x"}])"}) {
    const Json::Value doc = Parse(text);
    EXPECT_FALSE(JsonHelper::TryGetBool(doc, "s")) << text;
    EXPECT_FALSE(JsonHelper::TryGetInt(doc, "s")) << text;
    EXPECT_FALSE(JsonHelper::TryGetUInt64(doc, "s")) << text;
    EXPECT_FALSE(JsonHelper::TryGetString(doc, "s")) << text;
  }
  const Json::Value scalar("s");
  EXPECT_FALSE(JsonHelper::TryGetString(scalar, "s"));
}

TEST(JsonHelperTest, ThrowingReadersNameTheMissingMember) {
  const Json::Value doc = Parse(R"({"n": 42, "s": "x", "null": null, "nested": [1]})");
  EXPECT_EQ(JsonHelper::GetInt(doc, "n"), 42);
  EXPECT_EQ(JsonHelper::GetString(doc, "s"), "x");

  struct Case {
    const char* member;
    bool asInt;
  } const failing[] = {
      {"s", true}, {"null", true}, {"absent", true}, {"n", false}, {"null", false}, {"nested", false},
  };
  for (const Case& c : failing) {
    try {
      if (c.asInt) {
        JsonHelper::GetInt(doc, c.member);
      } else {
        JsonHelper::GetString(doc, c.member);
      }
      ADD_FAILURE() << "no exception for " << c.member;
    } catch (const ksstd::CException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Could not read ") + c.member);
    }
  }
  const Json::Value array = Parse("[42]");
  EXPECT_THROW(JsonHelper::GetInt(array, "n"), ksstd::CException);
}

TEST(JsonHelperTest, ReadFromStringIsStrictButAcceptsComments) {
  struct Case {
    const char* text;
    bool ok;
  } const cases[] = {
      {"// leading comment\n{\"a\": 1 /* inline */}", true},
      {"[1, 2]", true},
      {"{}", true},
      {"42", false},
      {"\"text\"", false},
      {R"({"a": 1, "a": 2})", false},
      {R"({"a": 1} x)", false},
      {R"({"a": 1}{"b": 2})", false},
      {R"({"a": 1,})", false},
      {"{'a': 1}", false},
      {R"({"a": NaN})", false},
      {R"({"a": )", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Json::Value value;
    std::string error;
    EXPECT_EQ(JsonHelper::ReadFromString(c.text, value, &error), c.ok) << c.text;
    EXPECT_EQ(error.empty(), c.ok) << c.text << ": " << error;
  }
}

TEST(JsonHelperTest, DuplicateKeysOnlyWhenAllowed) {
  Json::Value value;
  EXPECT_FALSE(JsonHelper::ReadFromString(R"({"a": 1, "a": 2})", value, nullptr, false));
  ASSERT_TRUE(JsonHelper::ReadFromString(R"({"a": 1, "a": 2})", value, nullptr, true));
  EXPECT_EQ(value["a"].asInt(), 2);
}

TEST(JsonHelperTest, StreamOverloadParsesTheSame) {
  std::istringstream input(R"({"k": "v"})");
  Json::Value value;
  ASSERT_TRUE(JsonHelper::ReadFromString(input, value));
  EXPECT_EQ(JsonHelper::TryGetString(value, "k"), "v");
}

TEST(JsonHelperTest, DeepNestingFailsWithOneErrorLine) {
  ksstd::testing::CapturingLog log;
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };

  Json::Value value;
  EXPECT_TRUE(JsonHelper::ReadFromString(nested(50), value));
  EXPECT_TRUE(log.Lines().empty());

  std::string error;
  EXPECT_FALSE(JsonHelper::ReadFromString(nested(150), value, &error));
  EXPECT_FALSE(error.empty());
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 300);
  EXPECT_EQ(lines[0].message.rfind(L"JsonHelper::ReadFromString(): Could not parse given input exception: ", 0),
            0u)
      << lines[0].message;

  // Ordinary syntax errors are reported by the result alone.
  log.Clear();
  EXPECT_FALSE(JsonHelper::ReadFromString("{", value));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(JsonHelperTest, WriteToStringIsCompactAndRoundTrips) {
  Json::Value value(Json::objectValue);
  value["a"] = 1;
  value["b"] = "x\ny";
  const std::string text = JsonHelper::WriteToString(value);
  EXPECT_EQ(text, R"({"a":1,"b":"x\ny"})");

  Json::Value back;
  ASSERT_TRUE(JsonHelper::ReadFromString(text, back));
  EXPECT_EQ(back, value);
}

TEST(JsonHelperTest, EscapeString) {
  struct Case {
    std::string input;
    bool quotes;
    std::string expected;
  } const cases[] = {
      {"/usr/local/bin", false, R"(\/usr\/local\/bin)"},
      {"", true, R"("")"},
      {"", false, ""},
      {"\b\t\n\f\r\"\\", true, R"("\b\t\n\f\r\"\\")"},
      {"gr\xC3\xBC\xC3\x9F", false, "gr\xC3\xBC\xC3\x9F"},
      {std::string("a\x01z\x1f", 4), false, R"(a\u0001z\u001f)"},
      {std::string("nul\0end", 7), true, R"("nul\u0000end")"},
  };
  for (const Case& c : cases) {
    const std::string escaped = JsonHelper::EscapeString(c.input, c.quotes);
    EXPECT_EQ(escaped, c.expected);
    if (c.quotes) {
      // Hand-built JSON must read back as the original text.
      Json::Value back;
      ASSERT_TRUE(JsonHelper::ReadFromString("[" + escaped + "]", back)) << escaped;
      EXPECT_EQ(back[0].asString(), c.input);
    }
  }
}

}  // namespace
