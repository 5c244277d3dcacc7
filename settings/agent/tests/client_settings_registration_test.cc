#include "settings/agent/client_settings_registration.h"

#include "base/logging.h"
#include "base/logging_entry_points.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_paths.h"
#include "settings/agent/client_settings_keys.h"
#include "settings/agent/settings_registrations.h"
#include "settings/agent/standalone_settings.h"
#include "settings/agent/testing/registration_check.h"
#include "settings/agent/user_settings.h"
#include "settings/clientbase/access_control.h"
#include "settings/clientbase/accesslists/black_white_list.h"
#include "settings/serverenv/server_environment.h"
#include "system/services/options_password.h"
#include "settings/storage/settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace ksclientbase {
namespace {

using kssettings::PropertyFlags;
using kssettings::PropertyValue;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr wchar_t kVersionText[] = L"15.60.3";

bool IsMachineOnly(ClientSettingsGroup group) {
  return group == ClientSettingsGroup::ServerPanel || group == ClientSettingsGroup::Brask ||
         group == ClientSettingsGroup::ScamProtection;
}

class ClientSettingsRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ksvornick::ClearSettingsRegistrations();
    ClearAdditionalClientSettings();
  }
  void TearDown() override { ClearAdditionalClientSettings(); }

  // The agent's machine settings object over a file holding `lines`.
  std::shared_ptr<ksvornick::StandaloneSettings> CreateStandalone(const std::string& lines = std::string()) {
    dir.WriteText("global.conf", std::string(kssettings::StorageTextfileHeader(1)) + "\n\n" + lines);
    ksvornick::StandaloneSettingsOptions options;
    options.machineSettingsPath = dir.PathOf("global.conf");
    return ksvornick::CreateStandaloneSettings(kVersionText, kssettings::SettingsEdition::Default, options);
  }

  ksstd::testing::TempDir dir{"ks-clientsettings"};
};

TEST_F(ClientSettingsRegistrationTest, MessageBoxTimeoutsAreClampedWhenWritten) {
  ksstd::testing::CapturingLog log;
  auto settings = CreateStandalone();
  ASSERT_NE(settings, nullptr);
  struct Case {
    int32_t written;
    int32_t stored;
  };
  const Case cases[] = {
      {5, 10}, {1000, 300}, {120, 120}, {10, 10}, {300, 300}, {9, 10}, {301, 300}, {-1, 10}, {INT32_MIN, 10},
      {INT32_MAX, 300},
  };
  for (const wchar_t* key :
       {ksclientsettings::kMsgBoxDefaultTimeout, ksclientsettings::kAskForConfirmationMessageboxSeconds}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << ksstd::WideToUtf8(key) << " written as " << c.written);
      settings->SetPropertyValueInternal(key, c.written, false, kssettings::PropertyChangedBy::User);
      EXPECT_EQ(settings->GetInt(key), c.stored);
    }
  }
}

// The settings object refuses a value of the wrong kind before any check
// runs, so the checks' own answer to one is seen by calling them directly.
TEST_F(ClientSettingsRegistrationTest, ChecksRefuseOtherKindsWithAnErrorLine) {
  ksstd::testing::CapturingLog log;
  struct Case {
    const char* name;
    std::function<std::optional<PropertyValue>(const PropertyValue&)> check;
    PropertyValue value;
    const wchar_t* logged;
  };
  auto msgBox = [](const PropertyValue& value) {
    return ClientSettings::VerifyMsgBoxDefaultTimeout(int32_t{90}, value);
  };
  const Case cases[] = {
      {"time-out as text", msgBox, PropertyValue(L"120"), L"ClientSettings::VerifyMsgBoxDefaultTimeout"},
      {"time-out as int64", msgBox, PropertyValue(int64_t{120}), L"ClientSettings::VerifyMsgBoxDefaultTimeout"},
      {"time-out undefined", msgBox, PropertyValue(), L"ClientSettings::VerifyMsgBoxDefaultTimeout"},
      {"strength as bool", VerifyPasswordStrengthOnLoad, PropertyValue(true), L"VerifyPasswordStrengthOnLoad"},
      {"strength as text", VerifyPasswordStrengthOnLoad, PropertyValue(L"3"), L"VerifyPasswordStrengthOnLoad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    EXPECT_EQ(c.check(c.value), std::nullopt);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kslogging::Error);
    EXPECT_EQ(lines[0].message.rfind(c.logged, 0), 0u) << ksstd::WideToUtf8(lines[0].message);
  }
}

TEST_F(ClientSettingsRegistrationTest, StoredPasswordStrengthOutsideOneToFourIsNotLoaded) {
  struct Case {
    int32_t stored;
    int32_t loaded;
  };
  const Case cases[] = {{0, 4}, {5, 4}, {-1, 4}, {INT32_MAX, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto settings = CreateStandalone("[int32] Security_PasswordStrength = " + std::to_string(c.stored) + "\n");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->GetInt(ksclientsettings::kSecurity_PasswordStrength), c.loaded);
  }
}

TEST_F(ClientSettingsRegistrationTest, ComputedDefaults) {
  // The log directory is the back end's when the group runs.
  kslogging::LoggingEntryPoints entries;
  entries.getLogDirectory = [] { return std::wstring(L"/var/log/ks-client-test/"); };
  kslogging::InstallEntryPoints(entries);
  auto settings = CreateStandalone();
  kslogging::InstallEntryPoints(kslogging::LoggingEntryPoints{});
  ASSERT_NE(settings, nullptr);

  EXPECT_EQ(settings->GetString(ksclientsettings::kLog_Directory), L"/var/log/ks-client-test/");
  EXPECT_EQ(settings->GetStringVector(ksclientsettings::kUpdateVersion), kssettings::TStringVector{kVersionText});

  const std::wstring buildTime = settings->GetString(ksclientsettings::kBuild_Time);
  EXPECT_EQ(buildTime, BuildTimeText());
  static const std::regex kBuildTimeForm(
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([1-9]|[12][0-9]|3[01]) [0-9]{4} "
      "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]");
  EXPECT_TRUE(std::regex_match(ksstd::WideToUtf8(buildTime), kBuildTimeForm)) << ksstd::WideToUtf8(buildTime);

  // Texts with characters the generator must carry over unchanged: a
  // backslash in the key, digits and dots in the value.
  struct Text {
    const wchar_t* key;
    const wchar_t* value;
  };
  for (const Text& t : {Text{L"RemoteTerminal\\Type", L"LoginShell"}, Text{L"HeadlessResolution", L"1024x786x24"},
                        Text{L"VersionInfo", L"3.0"}}) {
    EXPECT_EQ(settings->GetString(t.key), t.value) << ksstd::WideToUtf8(t.key);
  }
}

// The machine settings run exactly the table, in its order; the
// standalone and user settings everything but the machine-only groups.
TEST_F(ClientSettingsRegistrationTest, MachineOnlyGroupsStayOutOfStandaloneAndUserSettings) {
  ksvornick::testing::RecordingRegistration machine;
  RegisterAllClientSettings(machine, machine, kVersionText);
  std::vector<std::wstring> tableKeys;
  for (const ClientSettingDefinition& definition : ClientSettingDefinitions()) {
    tableKeys.emplace_back(definition.key);
  }
  EXPECT_EQ(machine.Keys(), tableKeys);
  EXPECT_THAT(machine.DuplicateKeys(), IsEmpty());

  ksvornick::testing::RecordingRegistration standalone;
  ksvornick::RegisterStandaloneMachineSettings({standalone, standalone, kssettings::kMachineSettingsKind, kVersionText});
  ksvornick::testing::RecordingRegistration user;
  ksvornick::RegisterUserSettingsGroups({user, user, kssettings::kUserSettingsKind, kVersionText});
  for (const ClientSettingDefinition& definition : ClientSettingDefinitions()) {
    SCOPED_TRACE(ksstd::WideToUtf8(definition.key));
    for (const ksvornick::testing::RecordingRegistration* recorder : {&standalone, &user}) {
      const auto* found = recorder->Find(definition.key);
      if (IsMachineOnly(definition.group)) {
        EXPECT_EQ(found, nullptr);
      } else {
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->flags, definition.flags);
      }
    }
  }
  auto settings = CreateStandalone();
  ASSERT_NE(settings, nullptr);
  EXPECT_FALSE(settings->IsPropertyRegistered(ksclientsettings::kHideServerPanel));
  EXPECT_TRUE(settings->IsPropertyRegistered(ksclientsettings::kUseTestMasterKeys));
}

// Lower layers read these keys through constants of their own; a key that
// drifts from the table, or is registered with another kind, reads as the
// zero value with an error line instead of the setting.
TEST_F(ClientSettingsRegistrationTest, KeysReadByLowerLayersAreRegisteredWithTheirKind) {
  namespace ac = ksclientbase::accesscontrolkeys;
  namespace lists = ksshared::blackwhitelistkeys;
  using kssettings::PropertyValueIndex;
  struct Case {
    std::wstring key;
    PropertyValueIndex kind;
  };
  std::vector<Case> cases = {
      {kOptionsPasswordHashKey, kssettings::kValueByteArray},
      {kOptionsPasswordAESKey, kssettings::kValueString},
      {ksserverenv::UseTestMasterKeysKey(), kssettings::kValueBool},
      {ksserverenv::AuthHostUrlPrefixKey(), kssettings::kValueInt},
      {ksserverenv::ConsoleUrlPrefixKey(), kssettings::kValueInt},
      {ac::kDisableRemoteInputAtStart, kssettings::kValueBool},
      {lists::kUseWhitelist, kssettings::kValueBool},
      {lists::kApplyOnMeeting, kssettings::kValueBool},
  };
  for (const wchar_t* key : {ac::kType, ac::kFileTransfer, ac::kRemoteControl, ac::kAllowDisableRemoteInput,
                             ac::kSwitchSides, ac::kControlRemoteKS, ac::kAllowVPN, ac::kAllowPartnerViewDesktop,
                             ac::kShareMyFiles, ac::kShareFilesWithMe, ac::kPrintOnMyPrinters,
                             ac::kPrintOnRemotePrinters, ac::kSessionRecording, ac::kExecuteScripts,
                             ac::kRemoteTerminal, ac::kInSessionChat, ac::kManageVirtualMonitors,
                             ac::kPortForwarding, ac::kBrightloomLogging}) {
    cases.push_back({key, kssettings::kValueInt});
  }
  for (const wchar_t* key : {lists::kWhitelist, lists::kWhitelistBuddy, lists::kWhitelistCompany, lists::kBlacklist,
                             lists::kBlacklistBuddy, lists::kBlacklistCompany}) {
    cases.push_back({key, kssettings::kValueStringVector});
  }
  for (const wchar_t* key : {lists::kWhitelistBuddyAccountID, lists::kWhitelistCompanyID,
                             lists::kBlacklistBuddyAccountID, lists::kBlacklistCompanyID}) {
    cases.push_back({key, kssettings::kValueIntVector});
  }

  ksvornick::testing::RecordingRegistration standalone;
  ksvornick::RegisterStandaloneMachineSettings({standalone, standalone, kssettings::kMachineSettingsKind, kVersionText});
  ksvornick::testing::RecordingRegistration user;
  ksvornick::RegisterUserSettingsGroups({user, user, kssettings::kUserSettingsKind, kVersionText});
  for (const Case& c : cases) {
    SCOPED_TRACE(ksstd::WideToUtf8(c.key));
    for (const ksvornick::testing::RecordingRegistration* recorder : {&standalone, &user}) {
      const auto* found = recorder->Find(c.key);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->defaultValue.Index(), static_cast<std::size_t>(c.kind));
    }
  }
}

// Every default has the kind its flags announce: a wrong one is refused by
// the settings file writer and by every typed getter.
TEST_F(ClientSettingsRegistrationTest, EveryDefaultHasTheKindOfItsFlags) {
  ksvornick::testing::RecordingRegistration machine;
  RegisterAllClientSettings(machine, machine, kVersionText);
  for (const auto& registered : machine.Registrations()) {
    SCOPED_TRACE(ksstd::WideToUtf8(registered.key));
    EXPECT_EQ(kssettings::ExpectedValueIndex(registered.flags),
              std::optional<std::size_t>(registered.defaultValue.Index()));
  }
}

TEST_F(ClientSettingsRegistrationTest, AdditionalSettingsComeLastInTheGeneralGroupInOrderAdded) {
  AddAdditionalClientSetting(L"SUID", TByteArrayPtrTuple(0, nullptr), 0x2040000712);
  AddAdditionalClientSetting(L"ExtraNumber", int32_t{7}, 0x240000009);

  ksvornick::testing::RecordingRegistration recorder;
  RegisterGeneralClientSettings(recorder, recorder);
  const auto& registered = recorder.Registrations();
  ASSERT_GE(registered.size(), 3u);
  const auto& suid = registered[registered.size() - 2];
  const auto& extra = registered.back();
  EXPECT_EQ(suid.key, L"SUID");
  EXPECT_EQ(suid.flags, PropertyFlags{0x2040000712});
  EXPECT_EQ(suid.defaultValue, PropertyValue(TByteArrayPtrTuple(0, nullptr)));
  EXPECT_EQ(extra.key, L"ExtraNumber");
  EXPECT_EQ(extra.defaultValue, PropertyValue(int32_t{7}));
  EXPECT_EQ(extra.flags, PropertyFlags{0x240000009});

  // The group's own rows come first, all of them.
  std::vector<std::wstring> own;
  for (const ClientSettingDefinition& definition : ClientSettingDefinitions()) {
    if (definition.group == ClientSettingsGroup::GeneralClient) {
      own.emplace_back(definition.key);
    }
  }
  const std::vector<std::wstring> keys = recorder.Keys();
  EXPECT_EQ(std::vector<std::wstring>(keys.begin(), keys.end() - 2), own);

  auto settings = CreateStandalone();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->GetInt(L"ExtraNumber"), 7);
}

#ifdef KS_SETTINGS_TABLE_GENERATOR
// The generator is the last line of defence against a mistyped row: what it
// lets through registers silently with a wrong kind or in a wrong order.
TEST(SettingsTableGeneratorTest, RefusesDoubtfulRowsAndNamesTheLine) {
  ksstd::testing::TempDir dir{"ks-tablegen"};
  struct Case {
    const char* name;
    const char* mode;
    std::string rows;
    const char* expected;  // in the output; empty: the run succeeds
  };
  const Case cases[] = {
      {"flags of another kind", "client", "G\tK\tbool\t0x200000009\tconst\t\n", "data.tsv:1: error: the flags' value-kind"},
      {"bytes list without the list bit", "client", "G\tA\tbool\t0x1000000009\tconst\t\nG\tK\tbytesvec\t0x2040000609\tconst\t\n",
       "data.tsv:2: error: the flags' value-kind"},
      {"build time for a number", "client", "G\tK\tint32\t0x200000009\tbuildtime\t\n", "buildtime defaults are for kind string"},
      {"version with a value", "client", "G\tK\tstrvec\t0x4800000009\tversion\t1.0\n", "version defaults are for kind strvec"},
      {"user source in the client table", "client", "G\tK\tstring\t0x800000009\thostname\t\n", "unknown source 'hostname'"},
      {"client source in the user table", "user", "K\tstring\t0x800000009\tlogdir\t\n", "unknown source 'logdir'"},
      {"group split in two", "client", "A\tK1\tbool\t0x1000000009\tconst\t\nB\tK2\tbool\t0x1000000009\tconst\t\nA\tK3\tbool\t0x1000000009\tconst\t\n",
       "data.tsv:3: error: the rows of group A do not stand together"},
      {"key in two groups", "client", "A\tK\tbool\t0x1000000009\tconst\t\nB\tK\tbool\t0x1000000009\tconst\t\n", "key 'K' listed twice"},
      {"user row in the client table", "client", "K\tbool\t0x1000000009\tconst\t\n", "expected 6 tab-separated columns"},
      {"default for a list", "user", "K\tbytesvec\t0x6000000002\tconst\tx\n", "only have empty defaults"},
      {"bytes list accepted", "user", "K\tbytesvec\t0x6000000002\tconst\t\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteText("data.tsv", c.rows);
    const std::string generator = ksstd::testing::BuildPath(KS_SETTINGS_TABLE_GENERATOR);
    const auto result = ksstd::testing::RunTool(generator + " " + c.mode + " '" + dir.PathOf("data.tsv") + "' '" +
                                                dir.PathOf("keys.h") + "' '" + dir.PathOf("table.inc") + "'");
    if (*c.expected == '\0') {
      EXPECT_EQ(result.exitCode, 0) << result.output;
      EXPECT_THAT(dir.ReadText("table.inc"), HasSubstr("ValueKind::ByteArrayVector"));
    } else {
      EXPECT_NE(result.exitCode, 0);
      EXPECT_THAT(result.output, HasSubstr(c.expected));
    }
  }
}
#endif

}  // namespace
}  // namespace ksclientbase
