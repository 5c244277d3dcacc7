#include "settings/agent/standalone_settings.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "crypto/random/random_source.h"
#include "settings/agent/machine_settings_registrations.h"
#include "settings/agent/testing/registration_check.h"
#include "settings/clientbase/access_control.h"
#include "settings/storage/settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ksvornick {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Hands out the scripted 32-bit numbers in turn, then 0x01010101.
class ScriptedRandomSource : public ksrandom::IRandomSource {
 public:
  explicit ScriptedRandomSource(std::vector<int32_t> numbers) : m_Numbers(numbers.begin(), numbers.end()) {}

  std::unique_ptr<ksrandom::IRandomNumberGenerator> CreateRandomNumberGenerator() override {
    return std::make_unique<Generator>(*this);
  }
  int draws = 0;
  // When set, the first draw waits here until every other holder has drawn.
  std::latch* allDrawing = nullptr;

 private:
  class Generator : public ksrandom::IRandomNumberGenerator {
   public:
    explicit Generator(ScriptedRandomSource& source) : m_Source(source) {}
    void GenerateBlock(unsigned char* output, std::uint64_t size) override {
      if (std::latch* gate = std::exchange(m_Source.allDrawing, nullptr)) {
        gate->arrive_and_wait();
      }
      for (std::uint64_t done = 0; done < size; done += 4) {
        int32_t next = 0x01010101;
        if (!m_Source.m_Numbers.empty()) {
          next = m_Source.m_Numbers.front();
          m_Source.m_Numbers.pop_front();
        }
        ++m_Source.draws;
        std::memcpy(output + done, &next, std::min<std::uint64_t>(4, size - done));
      }
    }

   private:
    ScriptedRandomSource& m_Source;
  };
  std::deque<int32_t> m_Numbers;
};

constexpr wchar_t kCurrentVersion[] = L"15.60.3";

class StandaloneSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearSettingsRegistrations(); }
  void TearDown() override { ClearSettingsRegistrations(); }

  void WriteFile(const std::string& lines) {
    dir.WriteText("global.conf", std::string(kssettings::StorageTextfileHeader(1)) + "\n\n" + lines);
  }
  std::string FileText() const { return dir.ReadText("global.conf"); }

  std::shared_ptr<StandaloneSettings> Create(std::vector<int32_t> numbers = {0x2468}) {
    random = std::make_shared<ScriptedRandomSource>(std::move(numbers));
    StandaloneSettingsOptions options;
    options.machineSettingsPath = dir.PathOf("global.conf");
    options.randomSource = random;
    return CreateStandaloneSettings(kCurrentVersion, kssettings::SettingsEdition::Default, options);
  }

  ksstd::testing::CapturingLog log{1000};
  ksstd::testing::TempDir dir{"ks-standalone"};
  std::shared_ptr<ScriptedRandomSource> random;
};

TEST_F(StandaloneSettingsTest, FirstRunWritesVersionAndInstallationNumber) {
  auto settings = Create({0x2468});
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->GetString(kVersionKey), kCurrentVersion);
  EXPECT_EQ(settings->GetVersionText(), kCurrentVersion);
  EXPECT_EQ(settings->GetString(kPreviousVersionKey), L"");
  EXPECT_EQ(settings->GetInt(kClientIcKey), 0x2468);
  EXPECT_EQ(settings->GetSettingsTypeName(), L"MachineSettings");

  const std::string text = FileText();
  EXPECT_THAT(text, HasSubstr("Version = \"15.60.3\""));
  EXPECT_THAT(text, HasSubstr("ClientIC = 9320"));
  EXPECT_THAT(text, Not(HasSubstr("PreviousVersion")));
}

// Processes starting together on a new machine each read no number and draw
// their own; all must keep the one that reached the file first.
TEST_F(StandaloneSettingsTest, ProcessesStartingTogetherAgreeOnOneInstallationNumber) {
  constexpr int kStarting = 4;
  // Nobody stores a number before everybody has loaded the missing file.
  std::latch allDrawing(kStarting);
  std::vector<std::shared_ptr<StandaloneSettings>> started(kStarting);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarting; ++i) {
    threads.emplace_back([&, i] {
      auto source = std::make_shared<ScriptedRandomSource>(std::vector<int32_t>{100 + i});
      source->allDrawing = &allDrawing;
      StandaloneSettingsOptions options;
      options.machineSettingsPath = dir.PathOf("global.conf");
      options.randomSource = source;
      started[i] = CreateStandaloneSettings(kCurrentVersion, kssettings::SettingsEdition::Default, options);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  ASSERT_NE(started[0], nullptr);
  const int32_t number = started[0]->GetInt(kClientIcKey);
  EXPECT_GE(number, 100);
  EXPECT_LT(number, 100 + kStarting);
  for (int i = 0; i < kStarting; ++i) {
    ASSERT_NE(started[i], nullptr);
    EXPECT_EQ(started[i]->GetInt(kClientIcKey), number) << i;
  }
  EXPECT_THAT(FileText(), HasSubstr("[int32] ClientIC = " + std::to_string(number) + "\n"));
}

TEST_F(StandaloneSettingsTest, OlderStoredVersionBecomesPreviousVersion) {
  WriteFile("[strng] Version = \"15.1.0\"\n[int32] ClientIC = 77\n");
  auto settings = Create();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->GetString(kPreviousVersionKey), L"15.1.0");
  EXPECT_EQ(settings->GetString(kVersionKey), kCurrentVersion);
  EXPECT_EQ(settings->GetVersionText(), kCurrentVersion);
  EXPECT_THAT(FileText(), HasSubstr("Version = \"15.60.3\""));
}

TEST_F(StandaloneSettingsTest, InstallationNumberIsKeptOrDrawnUntilNonZero) {
  struct Case {
    const char* name;
    std::string lines;
    std::vector<int32_t> numbers;
    int32_t expected;
    int draws;
  };
  const Case cases[] = {
      {"stored number kept", "[int32] ClientIC = 1234\n", {55}, 1234, 0},
      {"stored zero replaced", "[int32] ClientIC = 0\n", {55}, 55, 1},
      {"zero draws repeated", "", {0, 0, -9}, -9, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.lines);
    auto settings = Create(c.numbers);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->GetInt(kClientIcKey), c.expected);
    EXPECT_EQ(random->draws, c.draws);
    EXPECT_THAT(FileText(), HasSubstr("ClientIC = " + std::to_string(c.expected) + "\n"));
  }
}

TEST_F(StandaloneSettingsTest, ClientIdCacheFollowsTheSettingAndIsNeverNegative) {
  WriteFile("[int64] ClientID_64 = -5\n");
  auto settings = Create();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->GetClientId(), 0);

  settings->SetPropertyValueInternal(kClientIdKey, int64_t{1234567890123}, false,
                                     kssettings::PropertyChangedBy::User);
  EXPECT_EQ(settings->GetClientId(), 1234567890123);
  settings->SetPropertyValueInternal(kClientIdKey, int64_t{-1}, false,
                                     kssettings::PropertyChangedBy::User);
  EXPECT_EQ(settings->GetClientId(), 0);
}

TEST_F(StandaloneSettingsTest, ExcludableKeysKeepDefaultsOthersLoadAndChangesWriteThrough) {
  AddSettingsRegistration(RegistrationPoint::Proxy, "test", [](const RegistrationContext& context) {
    context.properties.RegisterProperty(
        L"CommandLineOnly", kssettings::PropertyValue(int32_t{4}),
        kssettings::flags::kMachineSettings | kssettings::flags::kKindInt |
            kssettings::flags::kLoadExcludable);
  });
  WriteFile("[int32] CommandLineOnly = 9\n[int32] Log_Level = 200\n");
  auto settings = Create();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->GetInt(L"CommandLineOnly"), 4);
  EXPECT_EQ(settings->GetInt(kLogLevelKey), 200);

  settings->SetPropertyValueInternal(kLogLevelKey, int32_t{300}, false,
                                     kssettings::PropertyChangedBy::User);
  EXPECT_THAT(FileText(), HasSubstr("[int32] Log_Level = 300"));
}

TEST_F(StandaloneSettingsTest, UnwritableFileOrNoPathGivesNullWithCriticalMessage) {
  // A directory where the file should be cannot be opened for writing, even
  // by the superuser.
  ASSERT_EQ(::mkdir(dir.PathOf("global.conf").c_str(), 0700), 0);
  EXPECT_EQ(Create(), nullptr);
  EXPECT_TRUE(log.Contains(L"[StandaloneSettings]: Could not open machine settings file.",
                           kslogging::Critical));

  log.Clear();
  SetMachineSettingsPath("");
  EXPECT_EQ(CreateStandaloneSettings(kCurrentVersion, kssettings::SettingsEdition::Default), nullptr);
  EXPECT_TRUE(log.Contains(L"[StandaloneSettings]: Could not open machine settings file.",
                           kslogging::Critical));
}

TEST_F(StandaloneSettingsTest, ProcessWidePathIsUsedWithoutOption) {
  SetMachineSettingsPath(dir.PathOf("global.conf"));
  auto settings = CreateStandaloneSettings(kCurrentVersion, kssettings::SettingsEdition::Default);
  SetMachineSettingsPath("");
  ASSERT_NE(settings, nullptr);
  EXPECT_THAT(FileText(), HasSubstr("Version = \"15.60.3\""));
}

TEST_F(StandaloneSettingsTest, LogLevelReachesBackEndOnChangeButNotOnRegistration) {
  // The capturing back end keeps the level it is given as its threshold.
  StandaloneSettings unloaded(kCurrentVersion, kssettings::SettingsEdition::Default,
                              dir.PathOf("global.conf"));
  unloaded.RegisterAll(kCurrentVersion);
  EXPECT_EQ(kslogging::GetLogLevel(), 1000);

  auto settings = Create();
  ASSERT_NE(settings, nullptr);
  settings->SetPropertyValueInternal(kLogLevelKey, int32_t{2000}, false,
                                     kssettings::PropertyChangedBy::User);
  EXPECT_EQ(kslogging::GetLogLevel(), 2000);
}

// Every machine-scope registration in the fixed order; a key registered
// twice would silently replace the first registration's flags and default.
TEST_F(StandaloneSettingsTest, MachineRegistrationRegistersEachKeyOnce) {
  testing::RecordingRegistration recorder;
  RegisterStandaloneMachineSettings(RegistrationContext{recorder, recorder, 1, kCurrentVersion});
  EXPECT_THAT(recorder.DuplicateKeys(), IsEmpty());

  // The check catches a subsystem that takes over a group and registers a
  // key another group already has.
  AddSettingsRegistration(RegistrationPoint::Client, "client", [](const RegistrationContext& context) {
    context.properties.RegisterProperty(ksclientbase::accesscontrolkeys::kType,
                                        kssettings::PropertyValue(int32_t{3}), 1);
  });
  testing::RecordingRegistration clashing;
  RegisterStandaloneMachineSettings(RegistrationContext{clashing, clashing, 1, kCurrentVersion});
  EXPECT_THAT(clashing.DuplicateKeys(),
              ::testing::ElementsAre(std::wstring(ksclientbase::accesscontrolkeys::kType)));
}

TEST_F(StandaloneSettingsTest, RegistrationFollowsTheFixedOrder) {
  const RegistrationPoint points[] = {
      RegistrationPoint::KeepAlive,         RegistrationPoint::Logging,
      RegistrationPoint::Proxy,             RegistrationPoint::MachineId,
      RegistrationPoint::ServerAccessControl, RegistrationPoint::ConnectionMode,
      RegistrationPoint::Client,            RegistrationPoint::CustomConfiguration,
      RegistrationPoint::RemoteControl,     RegistrationPoint::Hook,
      RegistrationPoint::Password,          RegistrationPoint::ServiceInstallation,
      RegistrationPoint::SessionRecording,  RegistrationPoint::ServerEnvironment,
      RegistrationPoint::Update,            RegistrationPoint::WakeOnLan,
      RegistrationPoint::Language,          RegistrationPoint::Http,
      RegistrationPoint::Version,
  };
  auto marker = [](RegistrationPoint point) {
    std::string name = RegistrationPointName(point);
    return L"marker:" + std::wstring(name.begin(), name.end());
  };
  for (RegistrationPoint point : points) {
    AddSettingsRegistration(point, "marker", [marker, point](const RegistrationContext& context) {
      context.properties.RegisterProperty(marker(point), kssettings::PropertyValue(true), 1);
    });
  }
  testing::RecordingRegistration recorder;
  std::vector<std::wstring> sequence;
  StandaloneRegistrationHooks hooks;
  hooks.afterKeepAlive = [&] { sequence.push_back(L"hook:clientId"); };
  hooks.afterLogging = [&] { sequence.push_back(L"hook:logging"); };
  hooks.afterVersion = [&] { sequence.push_back(L"hook:version"); };
  auto record = [&](const std::wstring& key) {
    if (key.rfind(L"marker:", 0) == 0 || key == MachineSettings::kRebootAutostartSet ||
        key == MachineSettings::kRestoreSessionDoNotify || key == ksinterprocessbase::kIpcPortServiceKey ||
        key == MachineSettings::kEnableAgentlessAccess) {
      sequence.push_back(key);
    }
  };
  struct Forwarding : testing::RecordingRegistration {
    std::function<void(const std::wstring&)> onKey;
    void RegisterProperty(const std::wstring& key, const kssettings::PropertyValue& value,
                          kssettings::PropertyFlags flags) override {
      onKey(key);
      RecordingRegistration::RegisterProperty(key, value, flags);
    }
  } forwarding;
  forwarding.onKey = record;
  RegisterStandaloneMachineSettings(RegistrationContext{forwarding, forwarding, 1, kCurrentVersion},
                                    hooks);

  const std::vector<std::wstring> expected = {
      marker(RegistrationPoint::KeepAlive),  L"hook:clientId",
      marker(RegistrationPoint::Logging),    L"hook:logging",
      marker(RegistrationPoint::Proxy),      marker(RegistrationPoint::MachineId),
      MachineSettings::kRebootAutostartSet,  MachineSettings::kRestoreSessionDoNotify,
      marker(RegistrationPoint::ServerAccessControl), marker(RegistrationPoint::ConnectionMode),
      marker(RegistrationPoint::Client),     marker(RegistrationPoint::CustomConfiguration),
      marker(RegistrationPoint::RemoteControl), marker(RegistrationPoint::Hook),
      marker(RegistrationPoint::Password),   marker(RegistrationPoint::ServiceInstallation),
      marker(RegistrationPoint::SessionRecording), marker(RegistrationPoint::ServerEnvironment),
      marker(RegistrationPoint::Update),     marker(RegistrationPoint::WakeOnLan),
      marker(RegistrationPoint::Language),   ksinterprocessbase::kIpcPortServiceKey,
      marker(RegistrationPoint::Http),       marker(RegistrationPoint::Version),
      L"hook:version",                       MachineSettings::kEnableAgentlessAccess,
  };
  EXPECT_EQ(sequence, expected);
  EXPECT_THAT(forwarding.DuplicateKeys(), IsEmpty());
}

}  // namespace
}  // namespace ksvornick
