#include "base/testing/tuple_bytes.h"
#include "settings/core/property_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kssettings {
namespace {

using ksstd::testing::ToTuple;

TEST(PropertyValueTest, AlternativesKeepTheirIndices) {
  const struct {
    PropertyValue value;
    std::size_t index;
  } cases[] = {
      {PropertyValue(), 0},
      {PropertyValue(int32_t{7}), 1},
      {PropertyValue(L"text"), 2},
      {PropertyValue(true), 3},
      {PropertyValue(ToTuple({1, 2})), 4},
      {PropertyValue(TIntVector{1}), 5},
      {PropertyValue(TStringVector{L"a"}), 6},
      {PropertyValue(TBoolVector{true}), 7},
      {PropertyValue(int64_t{7}), 8},
      {PropertyValue(TByteArrayVector{ToTuple({1})}), 9},
      {PropertyValue(TInt64Vector{1}), 10},
      {PropertyValue(0.5), 11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.Index(), c.index);
    EXPECT_EQ(c.value.IsDefined(), c.index != 0);
  }
}

TEST(PropertyValueTest, Equality) {
  auto shared = ToTuple({1, 2, 3});
  auto shorter = TByteArrayPtrTuple(2, boost::get<1>(shared));
  const struct {
    const char* name;
    PropertyValue a;
    PropertyValue b;
    bool equal;
  } cases[] = {
      {"two undefined", PropertyValue(), PropertyValue(), true},
      {"int and bool", PropertyValue(int32_t{1}), PropertyValue(true), false},
      {"int and int64", PropertyValue(int32_t{5}), PropertyValue(int64_t{5}), false},
      {"same string", PropertyValue(L"abc"), PropertyValue(std::wstring(L"abc")), true},
      {"string prefix", PropertyValue(L"abc"), PropertyValue(L"ab"), false},
      {"bytes in different buffers", PropertyValue(ToTuple({1, 2, 3})), PropertyValue(shared), true},
      {"same buffer, other length", PropertyValue(shared), PropertyValue(shorter), false},
      {"bytes differ", PropertyValue(ToTuple({1, 2, 4})), PropertyValue(shared), false},
      {"empty byte arrays", PropertyValue(TByteArrayPtrTuple(0, nullptr)),
       PropertyValue(ToTuple({})), true},
      {"0.1+0.2 and 0.3", PropertyValue(0.1 + 0.2), PropertyValue(0.3), true},
      {"tiny doubles (absolute tolerance)", PropertyValue(1e-17), PropertyValue(2e-17), true},
      {"small doubles apart", PropertyValue(1e-10), PropertyValue(2e-10), false},
      {"1 and 1.0000001", PropertyValue(1.0), PropertyValue(1.0000001), false},
      {"int vectors", PropertyValue(TIntVector{1, 2}), PropertyValue(TIntVector{1, 2}), true},
      {"int vector sizes", PropertyValue(TIntVector{1, 2}), PropertyValue(TIntVector{1}), false},
      {"bool vectors", PropertyValue(TBoolVector{true, false}),
       PropertyValue(TBoolVector{true, true}), false},
      {"string vectors", PropertyValue(TStringVector{L"a", L"b"}),
       PropertyValue(TStringVector{L"a", L"b"}), true},
      {"byte-array vectors by content", PropertyValue(TByteArrayVector{ToTuple({9}), shared}),
       PropertyValue(TByteArrayVector{ToTuple({9}), ToTuple({1, 2, 3})}), true},
      {"byte-array vectors differ", PropertyValue(TByteArrayVector{ToTuple({9})}),
       PropertyValue(TByteArrayVector{ToTuple({8})}), false},
      {"int64 vectors", PropertyValue(TInt64Vector{1LL << 40}),
       PropertyValue(TInt64Vector{1LL << 40}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
  }
}

TEST(PropertyValueTest, CopiesShareTheByteBuffer) {
  PropertyValue original(ToTuple({1, 2}));
  PropertyValue copy = original;
  EXPECT_EQ(ksstd::ByteArrayTupleData(copy.Get<TByteArrayPtrTuple>()),
            ksstd::ByteArrayTupleData(original.Get<TByteArrayPtrTuple>()));
}

TEST(PropertyValueTest, WrongAlternativeAccess) {
  PropertyValue value(int32_t{3});
  EXPECT_THROW(value.Get<bool>(), std::bad_variant_access);
  EXPECT_EQ(value.GetIf<int64_t>(), nullptr);
  ASSERT_NE(value.GetIf<int32_t>(), nullptr);
  EXPECT_EQ(*value.GetIf<int32_t>(), 3);
}

TEST(PropertyValueTest, DumpText) {
  const struct {
    PropertyValue value;
    std::wstring text;
  } cases[] = {
      {PropertyValue(), L""},
      {PropertyValue(int32_t{-12}), L"-12"},
      {PropertyValue(int64_t{-(1LL << 40)}), L"-1099511627776"},
      {PropertyValue(L"plain"), L"plain"},
      {PropertyValue(true), L"1"},
      {PropertyValue(false), L"0"},
      {PropertyValue(3.14159265), L"3.14159"},
      {PropertyValue(ToTuple({1, 2, 3})), L"Length=3"},
      {PropertyValue(TIntVector{1, -2}), L"\n\t\t\t\t 1\n\t\t\t\t -2"},
      {PropertyValue(TStringVector{L"x"}), L"\n\t\t\t\t x"},
      {PropertyValue(TBoolVector{true, false}), L"\n\t\t\t\t 1\n\t\t\t\t 0"},
      {PropertyValue(TByteArrayVector{ToTuple({1}), ToTuple({})}),
       L"\n\t\t\t\t Length=1\n\t\t\t\t Length=0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PropertyValueToDumpText(c.value), c.text);
  }
}

TEST(PropertyFlagsTest, StorageFormsAndExpectedKinds) {
  const struct {
    PropertyFlags flags;
    StorageForm form;
    std::optional<std::size_t> expected;
  } cases[] = {
      // bool in the user settings with an unrelated bit 30: persisted as an integer.
      {0x1040000002, StorageForm::Bool, kValueBool},
      {0x1080000000, StorageForm::Bool, kValueBool},
      {0x100000000, StorageForm::Double, kValueDouble},
      {0x4200000001, StorageForm::IntVector, kValueIntVector},
      {0x10800000000, StorageForm::CryptedString, kValueString},
      {0x20800000000, StorageForm::ProtectedString, kValueString},
      {0x22000000000, StorageForm::CryptedByteArray, kValueByteArray},
      {0x26000000000, StorageForm::ProtectedByteArrayVector, kValueByteArrayVector},
      {0x40400000000, StorageForm::Int64WithTwin, kValueInt64},
      // An encrypted bool has no storage form but still a value kind.
      {0x9000000000, StorageForm::None, kValueBool},
      // A vector of doubles names no alternative.
      {0x4100000000, StorageForm::None, std::nullopt},
      {0x3, StorageForm::None, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetStorageForm(c.flags), c.form) << std::hex << c.flags;
    EXPECT_EQ(ExpectedValueIndex(c.flags), c.expected) << std::hex << c.flags;
  }
}

TEST(PropertyFlagsTest, Names) {
  EXPECT_EQ(SettingsKindName(1), L"MachineSettings");
  EXPECT_EQ(SettingsKindName(2), L"UserSettings");
  EXPECT_EQ(SettingsKindName(3), L"UnknownSettings");
  EXPECT_EQ(PropertyChangedByName(PropertyChangedBy::User), L"PropertyChangedBy::User");
  EXPECT_EQ(PropertyChangedByName(PropertyChangedBy::Logic), L"PropertyChangedBy::Logic");
  EXPECT_EQ(PropertyChangedByName(static_cast<PropertyChangedBy>(5)), L"");
}

}  // namespace
}  // namespace kssettings
