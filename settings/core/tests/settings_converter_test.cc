#include "settings/core/settings_converter.h"

#include <gtest/gtest.h>

namespace kssettings {
namespace {

class TableConverter : public SettingsConverterBase {
 public:
  TableConverter() {
    AddConversion("AllowRemote", L"Security\\AllowRemote");
    AddConversion("Quality", L"Old\\Quality");
    AddConversion("Quality", L"Display\\Quality");
    AddConversion("Gr\xc3\xbc\xc3\x9f" "e", L"Greeting");
  }
};

TEST(SettingsConverterBaseTest, TranslatesKnownNamesOnly) {
  TableConverter converter;
  const struct {
    std::wstring remote;
    PropertyValue value;
    bool enforced;
    std::optional<std::wstring> key;  // nullopt: not converted
  } cases[] = {
      {L"AllowRemote", PropertyValue(true), true, L"Security\\AllowRemote"},
      // The second registration of a name wins.
      {L"Quality", PropertyValue(int32_t{3}), false, L"Display\\Quality"},
      {L"Gr\u00fc\u00dfe", PropertyValue(L"hi"), false, L"Greeting"},
      // The kind is not checked by the base.
      {L"AllowRemote", PropertyValue(L"yes"), false, L"Security\\AllowRemote"},
      {L"allowremote", PropertyValue(true), true, std::nullopt},
      {L"AllowRemote ", PropertyValue(true), true, std::nullopt},
      {L"", PropertyValue(true), true, std::nullopt},
  };
  for (const auto& c : cases) {
    for (bool withContext : {false, true}) {
      ConversionResult result = withContext ? converter.Convert(c.remote, c.value, c.enforced, 42)
                                            : converter.Convert(c.remote, c.value, c.enforced);
      if (!c.key) {
        EXPECT_TRUE(result.empty());
        continue;
      }
      ASSERT_EQ(result.size(), 1u);
      EXPECT_EQ(std::get<0>(result[0]), *c.key);
      EXPECT_EQ(std::get<1>(result[0]), c.value);
      EXPECT_EQ(std::get<2>(result[0]), c.enforced);
    }
  }
}

// A converter that reshapes one name and leaves the rest to the base; the
// context form must reach the override too.
class ReshapingConverter : public SettingsConverterBase {
 public:
  ReshapingConverter() { AddConversion("Plain", L"Local\\Plain"); }
  using SettingsConverterBase::Convert;
  ConversionResult Convert(const std::wstring& remote, const PropertyValue& value,
                           bool enforced) override {
    if (remote == L"Split") {
      return {{L"A", value, enforced}, {L"B", value, !enforced}};
    }
    return SettingsConverterBase::Convert(remote, value, enforced);
  }
};

TEST(SettingsConverterBaseTest, ContextFormReachesOverride) {
  ReshapingConverter converter;
  EXPECT_EQ(converter.Convert(L"Split", PropertyValue(int32_t{1}), true, 7).size(), 2u);
  EXPECT_EQ(converter.Convert(L"Plain", PropertyValue(int32_t{1}), true, 7).size(), 1u);
}

TEST(SettingsConverterBaseTest, InvalidUtf8NameBecomesEmpty) {
  class Converter : public SettingsConverterBase {
   public:
    Converter() { AddConversion("bad\xff", L"Key"); }
  } converter;
  EXPECT_TRUE(converter.Convert(L"bad", PropertyValue(true), true).empty());
  EXPECT_EQ(converter.Convert(L"", PropertyValue(true), true).size(), 1u);
}

}  // namespace
}  // namespace kssettings
