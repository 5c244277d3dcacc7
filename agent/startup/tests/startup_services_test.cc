#include "agent/startup/startup_services.h"

#include "agent/framework/permanent_password_module.h"
#include "agent/startup/branding.h"
#include "agent/startup/device_detection.h"
#include "agent/startup/testing/device_identity_seed.h"
#include "agent/startup/testing/fake_startup_device.h"
#include "agent/startup/user_storage_paths.h"
#include "base/applog/logging_impl.h"
#include "base/byte_array.h"
#include "base/io_service.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/in_fresh_process.h"
#include "base/testing/temp_dir.h"
#include "settings/agent/standalone_settings.h"
#include "settings/clientbase/application_type.h"
#include "settings/clientbase/permanent_password.h"
#include "settings/clientbase/srp_verifier_record.h"
#include "system/testing/child_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksagentstartup_testing {

using ksstartup::PasswdCommandParts;
using ksstd::testing::CapturingLog;
using ksstd::testing::InFreshProcess;

namespace {

const ksversion::BuildVersion kVersion(15, 99, 999999, L"", "0123456789a", L"Vornick");

std::vector<std::wstring> Messages(const CapturingLog& log, int minimumLevel = 0) {
  std::vector<std::wstring> messages;
  for (const auto& line : log.Lines()) {
    if (line.level >= minimumLevel) {
      messages.push_back(line.message);
    }
  }
  return messages;
}

// A password module that records what it was asked and answers a set code.
class RecordingPasswordModule final : public ksvornick::PermanentPassword::IPermanentPassword {
 public:
  RecordingPasswordModule(std::int32_t result, std::vector<std::string>& passwords)
      : m_Result(result), m_Passwords(passwords) {}
  std::int32_t SetPassword(const std::string& password) override {
    m_Passwords.push_back(password);
    return m_Result;
  }

 private:
  std::int32_t m_Result;
  std::vector<std::string>& m_Passwords;
};

// The device identifier must not depend on the machine the tests run on.
void UseFixedSystemId() {
  ksclientbase::CSRPPasswordHelper::SetSystemIdProvider(
      [](const std::wstring&, const ksclientbase::CSRPPasswordHelper::HashFunction&) {
        return std::wstring(L"test-system-id");
      });
}

std::shared_ptr<ksvornick::StandaloneSettings> OpenSettings(const std::string& path) {
  ksvornick::StandaloneSettingsOptions options;
  options.machineSettingsPath = path;
  return ksvornick::CreateStandaloneSettings(kVersion.ToString(), kssettings::SettingsEdition::Default, options);
}

}  // namespace

TEST(StartupServicesTest, LocaleFallsBackToCOnlyWhenTheEnvironmentsCannotBeMade) {
  const struct {
    const char* environment;
    int result;
    std::string after;
  } cases[] = {
      {"C", 0, "C"},
      {"POSIX", 0, "POSIX"},
      {"xx_NOWHERE.UTF-8", 1, "C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    // The environment is the process's own: change it in a child only.
    const kssystem::testing::ChildResult child = kssystem::testing::RunInChild([&](int out) {
      ::setenv("LC_ALL", c.environment, 1);
      const int result = ksstartup::CheckLocale();
      const char* value = ::getenv("LC_ALL");
      bool usable = true;
      try {
        const std::locale environment("");
      } catch (const std::runtime_error&) {
        usable = false;
      }
      kssystem::testing::WriteText(out, std::string(value ? value : "(unset)") + (usable ? "" : " unusable"));
      return result;
    });
    EXPECT_EQ(child.exitCode, c.result);
    EXPECT_EQ(child.output, c.after);
  }
}

TEST(StartupServicesTest, BuildVersionIsTheAgentsAndRegistersTheUserPaths) {
  for (const bool perUser : {true, false}) {
    SCOPED_TRACE(perUser);
    ksclientbase::ResetApplicationTypeForTesting();
    const ksversion::BuildVersion version = ksstartup::CreateBuildVersion(perUser);
    EXPECT_EQ(version.ToString(), L"15.99.999999 Vornick");
    EXPECT_EQ(version.GetRevision(), ksversion::GetProgramRevision());
    EXPECT_EQ(ksclientbase::GetApplicationType(), ksclientbase::kApplicationTypeAgent);
    EXPECT_EQ(ksstorage::IsPerUserPaths(), perUser);
    EXPECT_EQ(ksbranding::GetApplicationName(), L"kestrune-iot-agent");
  }
  ksclientbase::ResetApplicationTypeForTesting();
  ksstorage::InitializeUserPaths(false);
}

TEST(StartupServicesTest, LoggerBecomesTheProcesssBackEndUnderTheBrandingsNames) {
  const std::shared_ptr<ksapplog::ILoggingImpl> logger = ksstartup::CreateLoggingImplementation();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(ksapplog::GetProcessWideLogger(), logger);
  logger->SetLogLevel(123);
  EXPECT_EQ(kslogging::GetLogLevel(), 123);
  EXPECT_EQ(logger->GetConfiguration().fileName, ksbranding::GetLogFileName());
  EXPECT_EQ(logger->GetConfiguration().secondFileName, ksbranding::GetSecondLogFileName());
  EXPECT_EQ(logger->GetConfiguration().oldFileName, ksbranding::GetOldLogFileName());
  ksapplog::ReleaseProcessWideLogger();
}

TEST(StartupServicesTest, MigrationEntriesLogWhatTheyFound) {
  ksstd::testing::TempDir dir("ks-startup-migration");
  const std::string path = dir.PathOf("global.conf");
  const std::string folderPath = dir.PathOf("folder.conf");
  ASSERT_TRUE(std::filesystem::create_directory(folderPath));
  dir.WriteText("global.conf", "[int32] Always_Online = 1\n[int32] WebControlPort = 5938\n");

  const struct {
    const char* name;
    std::function<bool()> run;
    bool result;
    std::vector<std::wstring> lines;
  } cases[] = {
      {"check reports each old key",
       [&] {
         ksstartup::CheckConfigurationFileMigration(path);
         return true;
       },
       true,
       {L"[Vornick] error parsing config file " + ksstd::Utf8ToWide(path) +
        L":2:9:\nSetting \"WebControlPort\" was renamed to \"AppControlPort\".\nSetting was not applied!"}},
      {"check reports a file it cannot read",
       [&] {
         ksstartup::CheckConfigurationFileMigration(folderPath);
         return true;
       },
       true,
       {L"[Vornick] config file migration check error: " + ksstd::Utf8ToWide(folderPath) +
        L": Failed to read original config file"}},
      {"migrate reports a file it cannot read", [&] { return ksstartup::MigrateConfigurationFile(folderPath); },
       false,
       {L"[Vornick] config file migration error: " + ksstd::Utf8ToWide(folderPath) +
        L": Failed to read original config file"}},
      {"migrate succeeds quietly", [&] { return ksstartup::MigrateConfigurationFile(path); }, true, {}},
      {"a migrated file leaves nothing to report",
       [&] {
         ksstartup::CheckConfigurationFileMigration(path);
         return true;
       },
       true,
       {}},
  };
  CapturingLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    EXPECT_EQ(c.run(), c.result);
    EXPECT_EQ(Messages(log), c.lines);
  }
}

TEST(StartupServicesTest, MigrateCommandWorksOnTheSettingsObjectsFile) {
  ksstd::testing::TempDir dir("ks-startup-migration");
  dir.WriteText("global.conf", "[bool ] EnableWebControl = 1\n");
  ksvornick::SetMachineSettingsPath(dir.PathOf("global.conf"));
  EXPECT_EQ(ksstartup::GetConfigurationFilePath(), dir.PathOf("global.conf"));
  EXPECT_TRUE(ksstartup::MigrateConfigurationFile());
  ksvornick::SetMachineSettingsPath("");
  EXPECT_EQ(dir.ReadText("global.conf"), "[bool ] EnableAppControl = 1\n");
}

TEST(StartupServicesTest, PasswdMapsEachOutcomeToItsExitCodeAndAlwaysStopsTheWorkers) {
  constexpr std::int32_t kNoModule = -100;
  const std::wstring kNoSettingsLine = L"[PermanentPasswordStartup]: Could not init settings";
  const std::wstring kNoDeviceLine = L"[PermanentPasswordStartup]: Device is missing";
  const std::wstring kNotSupportedLine = L"[Vornick] Permanent password is not supported by this device";
  const struct {
    const char* name;
    bool settings;
    const char* deviceType;     // null: no device
    std::int32_t moduleResult;  // kNoModule: no module
    std::int32_t expected;
    bool asked;  // whether the module got the password
    std::vector<std::wstring> lines;
  } cases[] = {
      {"no settings", false, ksstartup::kPermanentPasswordDeviceType, 0, ksstartup::kPasswdUnavailable, false,
       {kNoSettingsLine}},
      {"no device", true, nullptr, 0, ksstartup::kPasswdUnavailable, false, {kNoDeviceLine}},
      {"no module", true, ksstartup::kPermanentPasswordDeviceType, kNoModule, ksstartup::kPasswdUnavailable, false, {}},
      {"another device type", true, "JumpTarget", 0, ksstartup::kPasswdNotSupported, false, {kNotSupportedLine}},
      {"stored", true, ksstartup::kPermanentPasswordDeviceType, 0, ksstartup::kPasswdStored, true, {}},
      {"rejected", true, ksstartup::kPermanentPasswordDeviceType, 1, ksstartup::kPasswdRejected, true, {}},
      {"settings gone", true, ksstartup::kPermanentPasswordDeviceType, 2, ksstartup::kPasswdUnavailable, true, {}},
      {"unknown module result", true, ksstartup::kPermanentPasswordDeviceType, 3, ksstartup::kPasswdFailed, true, {}},
      {"negative module result", true, ksstartup::kPermanentPasswordDeviceType, -1, ksstartup::kPasswdFailed, true, {}},
  };
  ksstd::testing::TempDir dir("ks-startup-passwd");
  // Above every line the command writes: the command itself lets all
  // through (until the settings object applies its own level).
  CapturingLog log(kslogging::Critical);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    kslogging::SetLogLevel(kslogging::Critical);
    std::vector<std::wstring> versionTexts;
    std::vector<std::string> passwords;
    std::weak_ptr<kssettings::ISettings> madeSettings;
    int stops = 0;
    bool settingsAliveAtStop = false;

    PasswdCommandParts parts;
    parts.createSettings = [&](const std::wstring& versionText,
                               kssettings::SettingsEdition) -> std::shared_ptr<kssettings::ISettings> {
      versionTexts.push_back(versionText);
      if (!c.settings) {
        return nullptr;
      }
      std::shared_ptr<kssettings::ISettings> settings = OpenSettings(dir.PathOf("global.conf"));
      madeSettings = settings;
      return settings;
    };
    parts.detectDevice = [&](const std::shared_ptr<kssettings::ISettings>& settings)
        -> std::shared_ptr<ksstartup::IStartupDevice> {
      EXPECT_EQ(settings, madeSettings.lock());
      if (c.deviceType == nullptr) {
        return nullptr;
      }
      return std::make_shared<ksstartup::testing::FakeStartupDevice>(c.deviceType);
    };
    parts.createModule = [&](std::weak_ptr<kssettings::ISettings> settings)
        -> std::unique_ptr<ksvornick::PermanentPassword::IPermanentPassword> {
      EXPECT_EQ(settings.lock(), madeSettings.lock());
      if (c.moduleResult == kNoModule) {
        return nullptr;
      }
      return std::make_unique<RecordingPasswordModule>(c.moduleResult, passwords);
    };
    parts.stopSharedWorkers = [&] {
      ++stops;
      settingsAliveAtStop = !madeSettings.expired();
    };

    EXPECT_EQ(ksstartup::RunPermanentPasswordCommand("Secret-42ab", kVersion, parts), c.expected);
    EXPECT_EQ(versionTexts, std::vector<std::wstring>{L"15.99.999999 Vornick"});
    EXPECT_EQ(passwords, c.asked ? std::vector<std::string>{"Secret-42ab"} : std::vector<std::string>{});
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(settingsAliveAtStop);
    // The settings object logs on its own account below Error.
    EXPECT_EQ(Messages(log, kslogging::Error), c.lines);
  }
}

TEST(StartupServicesTest, PasswdStopsTheWorkersAlsoWhenTheSettingsThrow) {
  CapturingLog log;
  int stops = 0;
  PasswdCommandParts parts = ksstartup::DefaultPasswdCommandParts();
  parts.createSettings = [](const std::wstring&, kssettings::SettingsEdition) -> std::shared_ptr<kssettings::ISettings> {
    throw std::runtime_error("settings core failure");
  };
  parts.stopSharedWorkers = [&] { ++stops; };
  EXPECT_EQ(ksstartup::RunPermanentPasswordCommand("Secret-42ab", kVersion, parts), ksstartup::kPasswdFailed);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(log.Contains(L"settings core failure", kslogging::Error));
}

TEST(StartupServicesTest, PasswdStoresOnlyAPasswordThatPassesTheRules) {
  ksstd::testing::TempDir dir("ks-startup-passwd");
  ksstartup::testing::SeedDeviceSerialNumber(dir.PathOf("global.conf"));
  UseFixedSystemId();
  const struct {
    const char* password;
    std::int32_t expected;
  } cases[] = {
      {"", ksstartup::kPasswdRejected},
      {"unattended", ksstartup::kPasswdRejected},
      {"Unattend-42x", ksstartup::kPasswdStored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    PasswdCommandParts parts = ksstartup::DefaultPasswdCommandParts();
    parts.createSettings = [&](const std::wstring&, kssettings::SettingsEdition) -> std::shared_ptr<kssettings::ISettings> {
      return OpenSettings(dir.PathOf("global.conf"));
    };
    parts.stopSharedWorkers = [] {};
    EXPECT_EQ(ksstartup::RunPermanentPasswordCommand(c.password, kVersion, parts), c.expected);

    // What a later process finds in the file.
    const std::shared_ptr<ksvornick::StandaloneSettings> settings = OpenSettings(dir.PathOf("global.conf"));
    ASSERT_NE(settings, nullptr);
    const bool stored =
        ksstd::ByteArrayTupleSize(settings->GetByteArrayPtrTuple(ksclientbase::kPermanentPasswordKey)) > 0;
    EXPECT_EQ(stored, c.expected == ksstartup::kPasswdStored);
  }
  ksclientbase::CSRPPasswordHelper::SetSystemIdProvider({});
}

TEST(StartupServicesTest, PasswdLeavesNoWorkerThreadBehind) {
  InFreshProcess([] {
    ksstd::testing::TempDir dir("ks-startup-passwd");
    ksstartup::testing::SeedDeviceSerialNumber(dir.PathOf("global.conf"));
    UseFixedSystemId();
    ksvornick::SetMachineSettingsPath(dir.PathOf("global.conf"));
    // Whatever the settings started, the pool runs when the command begins.
    ksasyncwrapper::GetIOService();
    ASSERT_TRUE(ksasyncwrapper::HasSharedIOService());

    EXPECT_EQ(ksstartup::RunPermanentPasswordCommand("Unattend-42x", kVersion), ksstartup::kPasswdStored);
    EXPECT_FALSE(ksasyncwrapper::HasSharedIOService());
    EXPECT_THROW(ksasyncwrapper::GetBasicIOService(), std::logic_error);
  });
}

}  // namespace ksagentstartup_testing
