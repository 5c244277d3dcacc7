#include "settings/agent/user_settings_defaults.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "settings/agent/settings_registrations.h"
#include "settings/agent/testing/registration_check.h"
#include "settings/agent/user_settings.h"
#include "settings/agent/user_settings_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <set>

namespace {

using kssettings::PropertyFlags;
using kssettings::PropertyValue;

constexpr PropertyFlags kPresentationBool = 0x1000000002;

class UserSettingsDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ksshared::UserSettingsOptions options;
    options.machineSettingsPath = dir_.PathOf("global.conf");
    options.userSettingsPath = dir_.PathOf("user.conf");
    options.runningAsRoot = false;
    settings_ = std::make_shared<ksvornick::UserSettingsVornick>(L"15.1.0", kssettings::SettingsEdition::Default,
                                                                 options);
  }
  void TearDown() override { ksinterprocessbase::SetCurrentIpc(nullptr); }

  // The presentation switches that two defaults copy are registered earlier
  // by another group.
  void RegisterWithPresentation(bool useHooks, bool disableAnimations) {
    settings_->RegisterProperty(L"Pres_UseHooks", useHooks, kPresentationBool);
    settings_->RegisterProperty(L"Pres_DisableGuiAnimations", disableAnimations, kPresentationBool);
    RegisterUserSettingsDefaults(*settings_);
  }

  ksstd::testing::TempDir dir_{"ks-usdefaults"};
  std::shared_ptr<ksvornick::UserSettingsVornick> settings_;
};

// Rows checked against the list they were transcribed from: one of each
// kind, non-zero defaults, negative numbers, encryption bits, keys with a
// backslash and keys that differ only in case from a neighbour's prefix.
TEST_F(UserSettingsDefaultsTest, RegistersListedKindsDefaultsAndFlags) {
  RegisterWithPresentation(false, false);
  struct Case {
    const wchar_t* key;
    PropertyValue expected;
    PropertyFlags flags;
  };
  const Case cases[] = {
      {L"MultiMedia\\AudioAGCActive", true, 0x1010000002},
      {L"Permissions\\Partner\\Deny_Video", false, 0x1010000002},
      {L"ClientTabs", true, 0x1020000002},
      {L"AutorecordRemoteControl", false, 0x1020008002},
      {L"QuitAndStartService", false, 0x1080000600},
      {L"MaxCacheSize", int32_t{536870912}, 0x210000022},
      {L"MultiMedia\\AudioAGCIncrement", int32_t{-10000}, 0x210000002},
      {L"MultiMedia\\AudioCapturingClientBufferSizeInMs", int32_t{-1}, 0x210000002},
      {L"Multimedia\\VideoParticipantsLimitation", int32_t{11}, 0x210000022},
      {L"Current_Session_State", int32_t{3}, 0x240000000},
      {L"PreAuthorizationSessionCode", int32_t{0}, 0x280000762},
      {L"ParticipantNominatedAsPresenter", int64_t{0}, 0x480000000},
      {L"MeetingLastCrashlogUpdate", 0.0, 0x140000002},
      {L"MultiMedia\\RemoteVoIPDeviceTag", L"Kestrune Audio", 0x810000002},
      {L"MultiMedia\\AudioHalfDuplexEchoAgnosticFarTalkThresholdDBOpening", L"-35", 0x840000002},
      {L"SystrayXEmbedBlacklist", L"compiz", 0x810000022},
      {L"OptionsPasswordSendOverIPC", L"", 0x8c0000660},
      {L"BuddyLoginTokenAES", L"", 0x8840000602},
      {L"SessionPasswordText", L"", 0x10840000000},
      {L"SessionPasswordData", TByteArrayPtrTuple(0, nullptr), 0x12040000000},
      {L"PreAuthorizationSalt", TByteArrayPtrTuple(0, nullptr), 0x2080000762},
      {L"MainWindowSize", TIntVector{}, 0x4240000002},
      {L"MRU", kssettings::TStringVector{}, 0x4840000082},
      {L"CGSComplexStatus", kssettings::TStringVector{}, 0x4880000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << ksstd::WideToUtf8(c.key));
    EXPECT_EQ(settings_->GetPropertyFlags(c.key), c.flags);
    EXPECT_EQ(settings_->GetValue(c.key), c.expected);
  }
}

// Every row reaches the settings object with its flags and its kind, and
// the data file's rows (431 keys and the family of 70) are all there.
TEST_F(UserSettingsDefaultsTest, EveryRowIsRegisteredOnce) {
  RegisterWithPresentation(false, false);
  const auto definitions = ksusersettings::UserSettingDefinitions();
  EXPECT_EQ(definitions.size(), 501u);
  std::set<std::wstring> keys;
  for (const auto& definition : definitions) {
    SCOPED_TRACE(testing::Message() << ksstd::WideToUtf8(definition.key));
    EXPECT_TRUE(keys.insert(definition.key).second) << "listed twice";
    EXPECT_EQ(settings_->GetPropertyFlags(definition.key), definition.flags);
    const PropertyValue value = settings_->GetValue(definition.key);
    EXPECT_EQ(kssettings::ExpectedValueIndex(definition.flags), std::optional<std::size_t>(value.Index()));
    EXPECT_EQ(ksusersettings::FindUserSettingDefinition(definition.key), &definition);
  }
  EXPECT_EQ(ksusersettings::FindUserSettingDefinition(L"NoSuchUserSetting"), nullptr);
}

TEST_F(UserSettingsDefaultsTest, NumberedFamilyCoversOneToSeventy) {
  RegisterWithPresentation(false, false);
  for (int n = 1; n <= 70; ++n) {
    const std::wstring key = L"MsgBoxDontShow\\ML" + std::to_wstring(n);
    SCOPED_TRACE(testing::Message() << ksstd::WideToUtf8(key));
    EXPECT_EQ(std::wstring(ksusersettings::kMsgBoxDontShow_MLFamily[n - 1]), key);
    EXPECT_EQ(settings_->GetPropertyFlags(key), PropertyFlags{0x1040000102});
    EXPECT_EQ(settings_->GetValue(key), PropertyValue(false));
  }
  for (const wchar_t* outside : {L"MsgBoxDontShow\\ML0", L"MsgBoxDontShow\\ML71", L"MsgBoxDontShow\\ML01"}) {
    EXPECT_FALSE(settings_->IsPropertyRegistered(outside)) << ksstd::WideToUtf8(outside);
  }
}

TEST_F(UserSettingsDefaultsTest, ComputedDefaults) {
  struct Case {
    bool useHooks;
    bool disableAnimations;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SetUp();
    RegisterWithPresentation(c.useHooks, c.disableAnimations);
    EXPECT_EQ(settings_->GetBool(ksusersettings::kCustom_UseHooks), c.useHooks);
    EXPECT_EQ(settings_->GetBool(ksusersettings::kCustom_DisableGuiAnimations), c.disableAnimations);
  }
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(settings_->GetString(ksusersettings::kUsername), ksstd::Utf8ToWide(host));
}

// A process without a user interface registers no presentation keys: the
// copies start from false, and nothing is logged as a failed read.
TEST_F(UserSettingsDefaultsTest, CopyOfAnUnregisteredKeyStartsFromFalse) {
  ksstd::testing::CapturingLog log;
  RegisterUserSettingsDefaults(*settings_);
  EXPECT_FALSE(settings_->GetBool(ksusersettings::kCustom_UseHooks));
  EXPECT_FALSE(settings_->GetBool(ksusersettings::kCustom_DisableGuiAnimations));
  EXPECT_FALSE(log.Contains(L"Pres_UseHooks"));
}

TEST_F(UserSettingsDefaultsTest, ClientTabsChangeSendsStatisticsOnlyWithIpc) {
  auto ipc = std::make_shared<ksinterprocessbase::testing::FakeInterProcessBase>();
  ksinterprocessbase::SetCurrentIpc(ipc);
  RegisterWithPresentation(false, false);
  EXPECT_EQ(ipc->SentCount(), 0u) << "registration sends nothing";

  settings_->SetPropertyValueInternal(ksusersettings::kClientTabs, false, false, kssettings::PropertyChangedBy::User);
  std::vector<ksbcommand::BCommand> statistics;
  for (const auto& sent : ipc->SentCommands()) {
    if (sent.command.GetCommandType() == ksusersettings::kGeneralStatisticsCommandType) {
      EXPECT_EQ(sent.destination, ksinterprocessbase::kProcessTypeService);
      statistics.push_back(sent.command);
    }
  }
  ASSERT_EQ(statistics.size(), 1u);
  EXPECT_EQ(statistics[0].GetCommandClass(), 1);
  EXPECT_EQ(std::get<1>(statistics[0].GetParamByte(1)), ksusersettings::kClientTabsStatisticsId);
  EXPECT_EQ(statistics[0].GetParamBool(4), std::make_tuple(uint64_t{1}, false));

  ksinterprocessbase::SetCurrentIpc(nullptr);
  settings_->SetPropertyValueInternal(ksusersettings::kClientTabs, true, false, kssettings::PropertyChangedBy::User);
  EXPECT_TRUE(settings_->GetBool(ksusersettings::kClientTabs));
}

// No key is registered twice across the whole user-settings sequence: the
// core would silently drop the first registration's observers.
TEST(UserSettingsRegistrationTest, NoKeyRegisteredTwice) {
  ksvornick::testing::RecordingRegistration recorder;
  const ksvornick::RegistrationContext context{recorder, recorder, kssettings::kUserSettingsKind, L"15.1.0", false};
  ksvornick::UserRegistrationHooks hooks;
  hooks.userDefaults = [&recorder] {
    for (const auto& definition : ksusersettings::UserSettingDefinitions()) {
      recorder.RegisterProperty(definition.key, PropertyValue(), definition.flags);
    }
  };
  ksvornick::RegisterUserSettingsGroups(context, hooks);
  EXPECT_THAT(recorder.DuplicateKeys(), ::testing::IsEmpty());
  EXPECT_NE(recorder.Find(ksusersettings::kClientTabs), nullptr);
}

}  // namespace
