#include "system/machineid/mid_settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ksmid {
namespace {

// The settings layer reads the value type from bits 32 to 37 of the word and
// a list mark from bit 38; a word that disagrees with the registered kind
// would make it store the value under the wrong type tag.
class TypeCheckingRegistration : public kssystem::ISettingsKeyRegistration {
 public:
  std::set<std::wstring> keys;

  void RegisterBoolSetting(const std::wstring& key, bool, std::uint64_t attributes) override {
    Check(key, attributes, 0x10);
  }
  void RegisterIntSetting(const std::wstring& key, std::int32_t defaultValue, std::uint64_t attributes) override {
    Check(key, attributes, 0x2);
    EXPECT_EQ(defaultValue, 0) << ::testing::PrintToString(key);
  }
  void RegisterTextSetting(const std::wstring& key, const std::wstring& defaultValue,
                           std::uint64_t attributes) override {
    Check(key, attributes, 0x8);
    EXPECT_EQ(defaultValue, L"") << ::testing::PrintToString(key);
  }

 private:
  void Check(const std::wstring& key, std::uint64_t attributes, std::uint64_t type) {
    EXPECT_TRUE(keys.insert(key).second) << "registered twice: " << ::testing::PrintToString(key);
    EXPECT_EQ((attributes >> 32) & 0x3F, type) << ::testing::PrintToString(key);
    EXPECT_EQ((attributes >> 38) & 1, 0u) << ::testing::PrintToString(key);
  }
};

TEST(MIDSettings, RegistersEveryKeyOnceWithAMatchingValueType) {
  TypeCheckingRegistration registration;
  RegisterMIDSettings(registration);
  EXPECT_EQ(registration.keys,
            (std::set<std::wstring>{kMIDVersionKey, kMIDBetaVersionKey, kMIDAttractionGUIDKey,
                                    kMIDAttractionGUIDBackupKey, kMIDInitiativeGUIDKey, kMIDForceUpdateKey,
                                    kCompanyDeploymentIDKey}));
}

}  // namespace
}  // namespace ksmid
