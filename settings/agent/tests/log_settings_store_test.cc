#include "settings/agent/log_settings_store.h"

#include "base/logging_entry_points.h"
#include "base/string_conversion.h"
#include "base/testing/temp_dir.h"
#include "settings/agent/settings_registrations.h"
#include "settings/agent/standalone_settings.h"
#include "settings/core/settings_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksvornick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A logging back end that records the four switches it is given.
class RecordingBackEnd {
 public:
  RecordingBackEnd() {
    Calls().clear();
    kslogging::LoggingEntryPoints entries;
    entries.writeLog = [](const std::wstring&, int) {};
    entries.setLoggingEnabled = [](bool on) { Record(L"enabled=" + std::to_wstring(on)); };
    entries.setLogLevel = [](int level) { Record(L"level=" + std::to_wstring(level)); };
    entries.getLogLevel = [] { return 1000; };
    entries.setLogDirectory = [](const std::wstring& directory) { Record(L"directory=" + directory); };
    entries.setLoggingPaused = [](bool paused) { Record(L"paused=" + std::to_wstring(paused)); };
    kslogging::InstallEntryPoints(entries);
  }
  ~RecordingBackEnd() { kslogging::InstallEntryPoints(kslogging::LoggingEntryPoints{}); }

  std::vector<std::wstring> Take() {
    std::vector<std::wstring> calls;
    calls.swap(Calls());
    return calls;
  }

 private:
  static std::vector<std::wstring>& Calls() {
    static std::vector<std::wstring> calls;
    return calls;
  }
  static void Record(const std::wstring& call) { Calls().push_back(call); }
};

// A bare settings object with the logging keys and the identity keys.
std::shared_ptr<kssettings::Settings> MakeSettings() {
  ClearSettingsRegistrations();
  auto settings = std::make_shared<kssettings::Settings>(
      L"test", kssettings::kMachineSettingsKind, std::vector<kssettings::ISettingsConverterPtr>{},
      false, kssettings::SettingsEdition::Default, nullptr);
  RegistrationContext context{*settings, *settings};
  RunSettingsRegistrations(RegistrationPoint::Logging, context);
  RunSettingsRegistrations(RegistrationPoint::KeepAlive, context);
  return settings;
}

void Set(kssettings::ISettings& settings, const std::wstring& key, const kssettings::PropertyValue& value) {
  settings.SetPropertyValueInternal(key, value, false, kssettings::PropertyChangedBy::User);
}

TEST(LogSettingsStoreTest, ReadsEffectiveAndDefaultValuesInTheLoggersTypes) {
  auto settings = MakeSettings();
  LogSettingsStore store(settings);
  Set(*settings, kLogLevelKey, int32_t{70});
  Set(*settings, kLoggingIsPausedKey, true);
  Set(*settings, kLogLevelVerboseStartedKey, std::wstring(L"2024-05-01 10:00:00"));
  Set(*settings, kClientIdKey, int64_t{5000000000});

  EXPECT_EQ(store.ReadInteger("Log_Level"), 70);
  EXPECT_EQ(std::get<int32_t>(store.ReadValue("Log_Level")), 70);
  EXPECT_EQ(std::get<int32_t>(store.ReadDefault("Log_Level")), 100);
  EXPECT_EQ(std::get<bool>(store.ReadValue("Logging_Is_Paused")), true);
  EXPECT_EQ(std::get<bool>(store.ReadDefault("Logging_Is_Paused")), false);
  EXPECT_EQ(std::get<std::wstring>(store.ReadValue("LogLevelVerboseStarted")), L"2024-05-01 10:00:00");
  EXPECT_EQ(store.ReadInteger("MaxLogFileSize"), 10);
  // A 64-bit integer reads whole as an integer but does not fit the
  // logger's 32-bit value.
  EXPECT_EQ(store.ReadInteger("ClientID_64"), 5000000000);
  EXPECT_THROW(store.ReadValue("ClientID_64"), std::invalid_argument);
  // Unknown keys.
  EXPECT_EQ(store.ReadInteger("NoSuchKey"), 0);
  EXPECT_THROW(store.ReadValue("NoSuchKey"), std::invalid_argument);
  EXPECT_THROW(store.ReadDefault("NoSuchKey"), std::invalid_argument);
}

TEST(LogSettingsStoreTest, WritesOnlyValuesMatchingTheirKind) {
  auto settings = MakeSettings();
  LogSettingsStore store(settings);
  struct Case {
    const char* key;
    ksapplog::LogSettingValue value;
    ksapplog::LogSettingKind kind;
    bool accepted;
  };
  const Case cases[] = {
      {"Log_Level", int32_t{50}, ksapplog::LogSettingKind::Integer, true},
      {"Logging_Is_Paused", true, ksapplog::LogSettingKind::Boolean, true},
      {"LogLevelVerboseStarted", std::wstring(L"now"), ksapplog::LogSettingKind::Text, true},
      {"Log_Level", std::wstring(L"50"), ksapplog::LogSettingKind::Integer, false},
      {"Logging_Is_Paused", int32_t{1}, ksapplog::LogSettingKind::Text, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const kssettings::PropertyValue before = settings->GetValue(ksstd::Utf8ToWide(c.key));
    if (c.accepted) {
      store.WriteValue(c.key, c.value, c.kind);
      EXPECT_EQ(store.ReadValue(c.key), c.value);
    } else {
      EXPECT_THROW(store.WriteValue(c.key, c.value, c.kind), std::invalid_argument);
      EXPECT_EQ(settings->GetValue(ksstd::Utf8ToWide(c.key)), before);
    }
  }
}

TEST(LogSettingsStoreTest, FacadeWorksThroughTheStoreAndGoesNeutralWithTheSettings) {
  auto settings = MakeSettings();
  auto store = std::make_shared<LogSettingsStore>(settings);
  ksapplog::ApplicationLoggingSettingsFacade facade(store, "MaxLogFileSize");

  facade.SetLogLevelSetting(200);
  facade.SetPausedSetting(true);
  facade.SetVerboseStarted(L"then");
  EXPECT_EQ(settings->GetInt(kLogLevelKey), 200);
  EXPECT_TRUE(settings->GetBool(kLoggingIsPausedKey));
  EXPECT_EQ(facade.GetLogLevel(), 200);
  EXPECT_EQ(facade.GetDefaultLogLevel(), 100);
  EXPECT_EQ(facade.GetVerboseStarted(), L"then");
  EXPECT_EQ(facade.GetDefaultVerboseStarted(), L"");
  EXPECT_TRUE(facade.IsPausedSetting());
  EXPECT_EQ(facade.GetMaxLogFileSize(), 10);

  settings.reset();
  EXPECT_EQ(facade.GetLogLevel(), 0);
  EXPECT_EQ(facade.GetDefaultLogLevel(), 0);
  EXPECT_EQ(facade.GetVerboseStarted(), L"");
  EXPECT_FALSE(facade.IsPausedSetting());
  EXPECT_EQ(facade.GetMaxLogFileSize(), 0);
  facade.SetLogLevelSetting(300);
  store->WriteValue("Log_Level", int32_t{1}, ksapplog::LogSettingKind::Integer);
}

TEST(LoggingSettingsObserversTest, EachChangeReachesTheBackEndOnceEvenAfterRepeatedConnects) {
  RecordingBackEnd backEnd;
  auto settings = MakeSettings();
  LoggingSettingsObservers observers;
  EXPECT_TRUE(observers.Connect(*settings));
  EXPECT_FALSE(observers.Connect(*settings));
  EXPECT_TRUE(observers.IsConnected());
  EXPECT_THAT(backEnd.Take(), IsEmpty());

  Set(*settings, kLogLevelKey, int32_t{70});
  Set(*settings, kLoggingKey, false);
  Set(*settings, kLogDirectoryKey, std::wstring(L"/var/log/agent/"));
  Set(*settings, kLoggingIsPausedKey, true);
  EXPECT_THAT(backEnd.Take(), ElementsAre(L"level=70", L"enabled=0", L"directory=/var/log/agent/", L"paused=1"));

  observers.Disconnect();
  EXPECT_FALSE(observers.IsConnected());
  Set(*settings, kLogLevelKey, int32_t{50});
  EXPECT_THAT(backEnd.Take(), IsEmpty());
}

// The IPC endpoint applies the settings after every (re)connect.
TEST(ApplyLoggingSettingsTest, CopiesTheFourValuesAndConnectsObserversOnlyOnce) {
  RecordingBackEnd backEnd;
  ClearSettingsRegistrations();
  ksstd::testing::TempDir dir("ks-logsettings");
  StandaloneSettingsOptions options;
  options.machineSettingsPath = dir.PathOf("global.conf");
  auto settings = CreateStandaloneSettings(L"1.0", kssettings::SettingsEdition::Default, options);
  ASSERT_NE(settings, nullptr);
  Set(*settings, kLogDirectoryKey, std::wstring(L"/tmp/logs/"));
  Set(*settings, kLogLevelKey, int32_t{70});
  backEnd.Take();

  const std::vector<std::wstring> applied = {L"directory=/tmp/logs/", L"paused=0", L"level=70", L"enabled=1"};
  ApplyLoggingSettings(*settings);
  EXPECT_EQ(backEnd.Take(), applied);
  ApplyLoggingSettings(*settings);
  EXPECT_EQ(backEnd.Take(), applied);

  Set(*settings, kLogLevelKey, int32_t{200});
  EXPECT_THAT(backEnd.Take(), ElementsAre(L"level=200"));
}

}  // namespace
}  // namespace ksvornick
