#include "settings/agent/user_settings_accessors.h"

#include "base/logging.h"
#include "base/uuid_text.h"
#include "base/testing/capturing_log.h"
#include "base/testing/tuple_bytes.h"
#include "settings/agent/user_settings.h"
#include "settings/clientbase/application_type.h"
#include "settings/core/settings_domain.h"
#include "settings/core/settings_object.h"
#include "system/strings/string_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ksshared {
namespace {

using ksstd::testing::HexOf;
using ksstd::testing::HexTuple;

constexpr kssettings::PropertyFlags kInt32Flags = 0x200000000 | kssettings::kUserSettingsKind;
constexpr kssettings::PropertyFlags kBytesFlags = 0x2000000000 | kssettings::kUserSettingsKind;

class UserSettingsAccessorsTest : public ::testing::Test {
 protected:
  UserSettingsAccessorsTest() {
    m_Settings->RegisterProperty(L"ZRWPasswordData", TByteArrayPtrTuple(0, nullptr), kBytesFlags);
    m_Settings->RegisterProperty(L"ConsoleUrlPrefix", int32_t{0}, kInt32Flags);
    SetProcessUserSettings(m_Settings);
  }
  ~UserSettingsAccessorsTest() override {
    SetProcessUserSettings(nullptr);
    ksclientbase::ResetApplicationTypeForTesting();
  }

  void Set(const std::wstring& key, const kssettings::PropertyValue& value) {
    m_Settings->SetPropertyValueInternal(key, value, false, kssettings::PropertyChangedBy::User);
  }

  ksstd::testing::CapturingLog m_Log;
  const std::shared_ptr<kssettings::Settings> m_Settings = std::make_shared<kssettings::Settings>(
      L"user", kssettings::kUserSettingsKind, std::vector<kssettings::ISettingsConverterPtr>{}, false,
      kssettings::SettingsEdition::Default, nullptr);
};

TEST_F(UserSettingsAccessorsTest, ZRWPasswordIsReadOnlyInTheAdHocSupportEdition) {
  // Lengths 2 and 3, little-endian, each followed by its bytes.
  Set(L"ZRWPasswordData", HexTuple("02000000aabb03000000ccddee"));
  for (int32_t type : {2, ksclientbase::kApplicationTypeAgent}) {
    ksclientbase::ResetApplicationTypeForTesting();
    ksclientbase::SetApplicationType(type);
    const auto record = UserSettings::GetZRWPassword();
    EXPECT_EQ(HexOf(record.first), "") << type;
    EXPECT_EQ(HexOf(record.second), "") << type;
  }

  ksclientbase::ResetApplicationTypeForTesting();
  ksclientbase::SetApplicationType(3);
  const auto record = UserSettings::GetZRWPassword();
  EXPECT_EQ(HexOf(record.first), "AABB");
  EXPECT_EQ(HexOf(record.second), "CCDDEE");
  EXPECT_FALSE(m_Log.Contains(L"GetZRWPassword"));
}

TEST_F(UserSettingsAccessorsTest, ZRWPasswordMissingOrDamagedGivesAnEmptyRecord) {
  ksclientbase::SetApplicationType(3);
  struct Case {
    const char* stored;  // hex; empty: the default (nothing stored)
    bool logged;
  };
  const Case cases[] = {
      {"", false},
      {"02000000aabb00000000", true},        // second length 0
      {"00000000030000ccddee", true},        // first length 0
      {"02000000aabb03000000ccdd", true},    // second part short
      {"02000000aabb02000000ccddee", true},  // one byte too many
      {"ffffffffaabb02000000ccdd", true},    // first length past the end
      {"020000", true},                      // not even one length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    m_Log.Clear();
    Set(L"ZRWPasswordData", HexTuple(c.stored));
    const auto record = UserSettings::GetZRWPassword();
    EXPECT_EQ(HexOf(record.first), "");
    EXPECT_EQ(HexOf(record.second), "");
    EXPECT_EQ(m_Log.Contains(L"UserSettings.GetZRWPassword: password could not be deserialized", kslogging::Error),
              c.logged);
  }
}

TEST_F(UserSettingsAccessorsTest, ZRWPasswordWithoutUserSettingsIsEmpty) {
  ksclientbase::SetApplicationType(3);
  SetProcessUserSettings(nullptr);
  const auto record = UserSettings::GetZRWPassword();
  EXPECT_EQ(HexOf(record.first), "");
  EXPECT_EQ(HexOf(record.second), "");
}

TEST_F(UserSettingsAccessorsTest, ConsoleUrlPrefixFallsBackToEnvironmentZero) {
  const std::wstring zero = *GetConsoleEnvironmentLabel(0);
  ASSERT_FALSE(zero.empty());
  EXPECT_EQ(GetDefaultConsoleUrlPrefix(), zero);
  EXPECT_EQ(GetConsoleUrlPrefix(), zero);  // the default 0

  struct Case {
    int32_t stored;
    std::optional<uint32_t> environment;  // whose label is expected
  };
  const Case cases[] = {{0, 0u}, {1, 1u}, {18, 18u}, {21, 21u}, {22, 0u}, {-1, 0u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Set(L"ConsoleUrlPrefix", c.stored);
    EXPECT_EQ(GetConsoleUrlPrefix(), *GetConsoleEnvironmentLabel(*c.environment));
  }
  EXPECT_NE(*GetConsoleEnvironmentLabel(18), zero);
  EXPECT_FALSE(GetConsoleEnvironmentLabel(22).has_value());

  SetProcessUserSettings(nullptr);
  EXPECT_EQ(GetConsoleUrlPrefix(), zero);
}

TEST_F(UserSettingsAccessorsTest, WJXUrlTakesThePrefixOrLogsABadTemplate) {
  Set(L"ConsoleUrlPrefix", int32_t{5});
  const std::wstring prefix = *GetConsoleEnvironmentLabel(5);
  EXPECT_EQ(FormatWJXUrl(L"https://%1%.example.net/wjx"), L"https://" + prefix + L".example.net/wjx");
  EXPECT_FALSE(m_Log.Contains(L"WJX URL"));

  for (const wchar_t* bad : {L"https://console.example.net", L"https://%1%.example.net/%2%", L"https://%1"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(bad)));
    m_Log.Clear();
    EXPECT_EQ(FormatWJXUrl(bad), L"");
    EXPECT_TRUE(m_Log.Contains(L"Error when formatting WJX URL", kslogging::Error));
  }
}

TEST_F(UserSettingsAccessorsTest, EmptyWJXTemplateUsesTheStringTableText) {
  const std::wstring text = GetTextById(269);
  EXPECT_EQ(FormatWJXUrl(L""), text.empty() ? std::wstring() : FormatWJXUrl(text));
}

TEST_F(UserSettingsAccessorsTest, AutoRecordingIsAlwaysOff) {
  bool autoRecord = true;
  std::wstring path = L"/somewhere";
  EXPECT_FALSE(AutoRecordingSettings::Get(7, autoRecord, path));
  EXPECT_FALSE(autoRecord);
  EXPECT_EQ(path, L"");
  EXPECT_FALSE(m_Log.Contains(L"AutoRecordingSettings"));  // not an edition that could record

  ksclientbase::SetApplicationType(5);
  EXPECT_FALSE(AutoRecordingSettings::Get(7, autoRecord, path));
  EXPECT_TRUE(m_Log.Contains(
      L"AutoRecordingSettings: Kestrune not installed, auto recording of incoming sessions is disabled.",
      kslogging::Verbose));
}

TEST_F(UserSettingsAccessorsTest, SetSettingIfChangedWritesOnlyARealChange) {
  int changes = 0;
  const auto connection = m_Settings->RegisterSimpleObserverForProperty(
      L"ConsoleUrlPrefix", [&changes] { ++changes; }, kssettings::PropertyTrigger::OnChange);

  EXPECT_TRUE(SetSettingIfChanged(L"ConsoleUrlPrefix", int32_t{4}, kssettings::PropertyChangedBy::Logic));
  EXPECT_EQ(m_Settings->GetInt(L"ConsoleUrlPrefix"), 4);
  EXPECT_FALSE(SetSettingIfChanged(L"ConsoleUrlPrefix", int32_t{4}, kssettings::PropertyChangedBy::Logic));
  EXPECT_EQ(changes, 1);

  // A policy holds the key: the persisted value stays as it is.
  const auto policyId = ksstd::ParseUuidString("22222222-2222-2222-2222-222222222222");
  auto policy = std::make_shared<kssettings::SettingsDomainBase>(kssettings::Enforced, "policy", 0, policyId);
  policy->SetValue(L"ConsoleUrlPrefix", int32_t{9});
  m_Settings->AddDomains(std::vector<kssettings::ISettingsDomainPtr>{policy});
  EXPECT_FALSE(SetSettingIfChanged(L"ConsoleUrlPrefix", int32_t{5}, kssettings::PropertyChangedBy::Logic));
  m_Settings->RemoveDomains(policyId);
  EXPECT_EQ(m_Settings->GetInt(L"ConsoleUrlPrefix"), 4);

  SetProcessUserSettings(nullptr);
  EXPECT_FALSE(SetSettingIfChanged(L"ConsoleUrlPrefix", int32_t{5}, kssettings::PropertyChangedBy::Logic));
  EXPECT_EQ(m_Settings->GetInt(L"ConsoleUrlPrefix"), 4);
}

}  // namespace
}  // namespace ksshared
