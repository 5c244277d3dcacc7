#include "system/clientbase/oem_id.h"

#include "system/settings_access.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ksclientbase {
namespace {

class OemSettings : public kssystem::ISettingsTextReader {
 public:
  std::map<std::wstring, std::wstring> values;
  std::wstring GetTextSetting(const std::wstring& key) const override {
    const auto it = values.find(key);
    return it == values.end() ? std::wstring() : it->second;
  }
};

TEST(OemIdTest, ValidOnlyAsUuidTextOrShortCode) {
  const struct {
    std::wstring value;
    bool valid;
  } cases[] = {
      {L"", false},
      {L"ABC12", false},
      {L"ABC123", true},
      {L"ABC1234", false},
      {L"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {L"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {L"0f8fad5b-d9cb-469f-a165-70867728950ea", false},
      // Characters, not bytes: six non-ASCII letters are a short code.
      {L"\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc", true},
  };
  for (const auto& c : cases) {
    OemSettings settings;
    settings.values[L"OEMID"] = c.value;
    EXPECT_EQ(GetOEMID(&settings), c.value);
    EXPECT_EQ(HasValidOEMID(&settings), c.valid) << c.value.size();
  }
}

TEST(OemIdTest, NoSettingsObjectMeansNoIdentifier) {
  EXPECT_EQ(GetOEMID(nullptr), L"");
  EXPECT_FALSE(HasValidOEMID(nullptr));
}

}  // namespace
}  // namespace ksclientbase
