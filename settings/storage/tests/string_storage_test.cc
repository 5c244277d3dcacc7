#include "settings/storage/string_storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/capturing_log.h"
#include "settings/storage/tests/memory_storage.h"

namespace kssettings {
namespace {

using testing::MemoryStorage;

TByteArrayPtrTuple Bytes(std::initializer_list<unsigned char> bytes) {
  return ksstd::ByteArrayTupleFromVector(std::vector<unsigned char>(bytes));
}

// Saves a value through the typed operation its kind calls for.
void SaveValue(IStorage& storage, const std::wstring& name, const PropertyValue& value) {
  switch (value.Index()) {
    case kValueInt: storage.SaveInt(name, value.Get<int32_t>()); break;
    case kValueInt64: storage.SaveInt64(name, value.Get<int64_t>()); break;
    case kValueDouble: storage.SaveDouble(name, value.Get<double>()); break;
    case kValueString: storage.SaveString(name, value.Get<std::wstring>()); break;
    case kValueByteArray: storage.SaveByteArray(name, value.Get<TByteArrayPtrTuple>()); break;
    case kValueStringVector: storage.SaveStringVector(name, value.Get<TStringVector>()); break;
    case kValueIntVector: storage.SaveIntVector(name, value.Get<TIntVector>()); break;
    case kValueInt64Vector: storage.SaveInt64Vector(name, value.Get<TInt64Vector>()); break;
    case kValueBoolVector: storage.SaveBoolVector(name, value.Get<TBoolVector>()); break;
    case kValueByteArrayVector: storage.SaveBinaryVector(name, value.Get<TByteArrayVector>()); break;
    default: FAIL() << "no save for kind " << value.Index();
  }
}

template <typename T>
std::optional<PropertyValue> Wrap(const std::optional<T>& value) {
  return value ? std::optional<PropertyValue>(PropertyValue(*value)) : std::nullopt;
}

std::optional<PropertyValue> LoadValue(IStorage& storage, const std::wstring& name, std::size_t kind) {
  switch (kind) {
    case kValueInt: return Wrap(storage.LoadInt(name));
    case kValueInt64: return Wrap(storage.LoadInt64(name));
    case kValueDouble: return Wrap(storage.LoadDouble(name));
    case kValueString: return Wrap(storage.LoadString(name));
    case kValueByteArray: return Wrap(storage.LoadByteArray(name));
    case kValueStringVector: return Wrap(storage.LoadStringVector(name));
    case kValueIntVector: return Wrap(storage.LoadIntVector(name));
    case kValueInt64Vector: return Wrap(storage.LoadInt64Vector(name));
    case kValueBoolVector: return Wrap(storage.LoadBoolVector(name));
    case kValueByteArrayVector: return Wrap(storage.LoadBinaryVector(name));
    default: return std::nullopt;
  }
}

// Doubles must come back exactly (infinities included), not within a
// tolerance.
bool SameValue(const PropertyValue& a, const PropertyValue& b) {
  if (a.Holds<double>() && b.Holds<double>()) {
    return a.Get<double>() == b.Get<double>();
  }
  return a == b;
}

TEST(StringStorageTest, ValuesAreStoredAsTheirTextsAndComeBack) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    PropertyValue value;
    std::string text;
    PropertyFlags kind;
    // Set where the text cannot hold the value exactly.
    std::optional<PropertyValue> loaded;
  };
  const Case cases[] = {
      {"negative int", int32_t{-42}, "-42", flags::kKindInt, {}},
      {"int limits", std::numeric_limits<int32_t>::min(), "-2147483648", flags::kKindInt, {}},
      {"int64", int64_t{-9007199254740993}, "-9007199254740993", flags::kKindInt64, {}},
      {"double 0.1", 0.1, "0.10000000000000001", flags::kKindDouble, {}},
      {"double 1", 1.0, "1", flags::kKindDouble, {}},
      {"double 1e300", 1e300, "1.0000000000000001e+300", flags::kKindDouble, {}},
      {"double small", 1e-5, "1.0000000000000001e-05", flags::kKindDouble, {}},
      {"infinity", inf, "inf", flags::kKindDouble, {}},
      {"negative infinity", -inf, "-inf", flags::kKindDouble, {}},
      {"escapes", std::wstring(L"a\nb\"c\\d"), R"("a\nb\"c\\d")", flags::kKindString, {}},
      {"lone CR dropped", std::wstring(L"a\rb\r\nc"), R"("ab\nc")", flags::kKindString,
       PropertyValue(std::wstring(L"ab\nc"))},
      {"empty string", std::wstring(), "\"\"", flags::kKindString, {}},
      {"non-ASCII", std::wstring(L"\u00e4\U0001F600"), "\"\xc3\xa4\xf0\x9f\x98\x80\"", flags::kKindString, {}},
      {"invalid code point", std::wstring(L"a") + wchar_t(0xD800), "\"\"", flags::kKindString,
       PropertyValue(std::wstring())},
      {"cut at zero", std::wstring(L"ab\0cd", 5), "\"ab\"", flags::kKindString, PropertyValue(std::wstring(L"ab"))},
      {"bytes", Bytes({0x00, 0xAB, 0x10}), "00ab10", flags::kKindByteArray, {}},
      {"no bytes", TByteArrayPtrTuple{0, nullptr}, "", flags::kKindByteArray, {}},
      {"string vector", TStringVector{L"a b", L"", L"x\\ny"}, R"("a b" "" "x\\ny")", flags::kKindString, {}},
      {"int vector", TIntVector{1, -1, 0}, "1 -1 0", flags::kKindInt, {}},
      {"empty int vector", TIntVector{}, "", flags::kKindInt, {}},
      {"int64 vector", TInt64Vector{std::numeric_limits<int64_t>::max(), 7}, "9223372036854775807 7",
       flags::kKindInt64, {}},
      {"bool vector", TBoolVector{true, false, true}, "1 0 1", flags::kKindBool, {}},
      {"binary vector", TByteArrayVector{Bytes({0x01, 0xFF}), TByteArrayPtrTuple{0, nullptr}, Bytes({0x7F})},
       "01ff  7f", flags::kKindByteArray, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStorage storage;
    SaveValue(storage, L"Key", c.value);
    const StoredText stored = storage.LoadRawValue(L"Key");
    EXPECT_EQ(stored.text, c.text);
    EXPECT_EQ(stored.flags, c.kind);
    const auto loaded = LoadValue(storage, L"Key", c.value.Index());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(SameValue(*loaded, c.loaded.value_or(c.value))) << PropertyValueToDumpText(*loaded);
  }
}

TEST(StringStorageTest, NotANumberKeepsItsSign) {
  MemoryStorage storage;
  storage.SaveDouble(L"N", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(storage.TextOf(L"N"), "nan");
  storage.SaveDouble(L"N", -std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(storage.TextOf(L"N"), "-nan");
  for (const char* text : {"-nan", "NaN", "+nAn", "nan(123)"}) {
    storage.Plant(L"N", text, flags::kKindDouble);
    const auto loaded = storage.LoadDouble(L"N");
    ASSERT_TRUE(loaded.has_value()) << text;
    EXPECT_TRUE(std::isnan(*loaded)) << text;
  }
}

TEST(StringStorageTest, StoredTextsLoadByTheConversionAsked) {
  struct Case {
    const char* what;
    std::string stored;
    std::size_t kind;
    std::optional<PropertyValue> expected;
    std::wstring logged;
  };
  const std::wstring kScalar = L"StorageStringBased: LoadScalar Key failed";
  const Case cases[] = {
      {"plus sign", "+42", kValueInt, int32_t{42}, {}},
      {"trailing blank", "42 ", kValueInt, std::nullopt, kScalar},
      {"int overflow", "2147483648", kValueInt, std::nullopt, kScalar},
      {"int64 beyond int", "2147483648", kValueInt64, int64_t{2147483648}, {}},
      {"string is no number", "\"1\"", kValueInt, std::nullopt, kScalar},
      {"Infinity word", "+Infinity", kValueDouble, std::numeric_limits<double>::infinity(), {}},
      {"INF", "-INF", kValueDouble, -std::numeric_limits<double>::infinity(), {}},
      {"exponent", "1.5e3", kValueDouble, 1500.0, {}},
      {"dangling exponent", "1e", kValueDouble, std::nullopt, kScalar},
      {"unquoted string loads empty", "abc", kValueString, std::wstring(), {}},
      {"unknown escape kept", R"("a\qb\")", kValueString, std::wstring(L"a\\qb\\"), {}},
      {"escaped CR", R"("a\rb")", kValueString, std::wstring(L"a\rb"), {}},
      {"invalid UTF-8", "\"\xff\"", kValueString, std::wstring(), {}},
      {"upper-case hex", "00AB10", kValueByteArray, Bytes({0x00, 0xAB, 0x10}), {}},
      {"odd hex digit ignored", "abc", kValueByteArray, Bytes({0xAB}), {}},
      {"int vector with double blank", "1  2", kValueIntVector, std::nullopt,
       L"StorageStringBased: LoadIntVector Key failed"},
      {"int vector with trailing blank", "1 2 ", kValueIntVector, std::nullopt,
       L"StorageStringBased: LoadIntVector Key failed"},
      {"bad escape keeps the numbers before it", "1 2 \\x 3", kValueIntVector, TIntVector{1, 2},
       L"StorageStringBased: cannot load all values of property 'Key' - unknown escape sequence"},
      {"escape at the end", "\"a\" \"b\\", kValueStringVector, TStringVector{L"a"},
       L"StorageStringBased: cannot load all values of property 'Key' - cannot end with escape"},
      {"empty text is an empty vector", "", kValueIntVector, TIntVector{}, {}},
      {"int64 vector element out of range", "1 9223372036854775808", kValueInt64Vector, std::nullopt,
       L"StorageStringBased: LoadInt64Vector Key failed"},
      {"bools with zeros and signs", "001 +1 -0 0", kValueBoolVector, TBoolVector{true, true, false, false}, {}},
      {"minus one is no bool", "1 -1", kValueBoolVector, std::nullopt, L"StorageStringBased: LoadBoolVector Key failed"},
      {"word true is no bool", "true", kValueBoolVector, std::nullopt, L"StorageStringBased: LoadBoolVector Key failed"},
      {"quoted blank and escapes", R"("a b" "c\"d" e\ f)", kValueStringVector, TStringVector{L"a b", L"c\"d", L"e f"},
       {}},
      {"kind tag is not checked", "1", kValueIntVector, TIntVector{1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ksstd::testing::CapturingLog log;
    MemoryStorage storage;
    storage.Plant(L"Key", c.stored, flags::kKindBool);
    const auto loaded = LoadValue(storage, L"Key", c.kind);
    ASSERT_EQ(loaded.has_value(), c.expected.has_value());
    if (loaded) {
      EXPECT_TRUE(SameValue(*loaded, *c.expected)) << PropertyValueToDumpText(*loaded);
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_TRUE(log.Contains(c.logged, kslogging::Error));
    }
  }
}

TEST(StringStorageTest, NothingStoredLoadsAsMissingWithoutMessage) {
  ksstd::testing::CapturingLog log;
  MemoryStorage storage;
  for (std::size_t kind : {kValueInt, kValueInt64, kValueDouble, kValueString, kValueByteArray, kValueStringVector,
                           kValueIntVector, kValueInt64Vector, kValueBoolVector, kValueByteArrayVector}) {
    EXPECT_FALSE(LoadValue(storage, L"Missing", kind).has_value()) << kind;
  }
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace kssettings
