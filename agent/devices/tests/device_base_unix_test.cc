#include "agent/devices/device_base_unix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "agent/devices/tests/device_test_settings.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"

namespace ksvornick {
namespace {

using ksvornick::testing::MakeDeviceSettings;
using ksvornick::testing::Set;
using F = DeviceFunctionality;

constexpr char kRaspberryCpuinfo[] =
    "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n\nHardware\t: BCM2835\nRevision\t: a02082\n";
constexpr char kX86Cpuinfo[] = "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Some CPU\n";
// SHA-256 of "ABCABC": the serial number ABC written twice.
constexpr wchar_t kHashOfSerialAbc[] = L"babd6736192360b0e254b13f0eb5da9a9e17ed31bccf54b38ae8132d0515f43a";

class TestDevice final : public DeviceBaseUnix {
 public:
  TestDevice(std::initializer_list<DeviceFunctionality> functionalities, Environment environment)
      : DeviceBaseUnix(functionalities, std::move(environment)) {}
  std::string GetDeviceTypeName() override { return "TestDevice"; }
  std::string GetIdentityText() override { return "test"; }
};

// An adapter that knows its own identifier, without serial number.
class OwnIdentifierDevice final : public DeviceBaseUnix {
 public:
  explicit OwnIdentifierDevice(Environment environment) : DeviceBaseUnix({}, std::move(environment)) {}
  std::string GetDeviceTypeName() override { return "Own"; }
  std::string GetIdentityText() override { return "own"; }
  std::wstring GetMachineIdentifierV2() override { return L"own-id"; }
};

class DeviceBaseUnixTest : public ::testing::Test {
 protected:
  DeviceBaseUnixTest() {
    std::filesystem::create_directories(root_.PathOf("proc"));
    std::filesystem::create_directories(root_.PathOf("etc"));
  }

  DeviceBaseUnix::Environment Environment() {
    DeviceBaseUnix::Environment environment;
    environment.files = DeviceFileRoot(root_.Path());
    environment.webUiProbe = [](std::uint16_t) -> std::uint32_t { return 0xC0A80002; };
    environment.infoFilePath = root_.PathOf("info.json");
    return environment;
  }
  std::unique_ptr<TestDevice> MakeDevice(std::initializer_list<DeviceFunctionality> functionalities = {}) {
    return std::make_unique<TestDevice>(functionalities, Environment());
  }

  ksstd::testing::TempDir root_{"ks-device-root"};
  std::shared_ptr<kssettings::Settings> settings_ = MakeDeviceSettings();
};

TEST_F(DeviceBaseUnixTest, InitializeReadsModelAndSerialNumber) {
  root_.WriteText("proc/cpuinfo", kRaspberryCpuinfo);
  Set(*settings_, L"DeviceSerialNumber", std::wstring(L"ABC"));
  auto device = MakeDevice();
  ASSERT_TRUE(device->Initialize(settings_));
  EXPECT_EQ(device->GetHardwareModel(), "BCM2835");
  EXPECT_EQ(device->GetSerialNumber(), "ABC");
  EXPECT_EQ(device->GetMachineIdentifier(), kHashOfSerialAbc);
  EXPECT_EQ(device->GetMachineIdentifierV2(), kHashOfSerialAbc);
}

TEST_F(DeviceBaseUnixTest, MachineIdentifierSettingWinsOverSerialNumber) {
  root_.WriteText("proc/cpuinfo", kRaspberryCpuinfo);
  Set(*settings_, L"DeviceSerialNumber", std::wstring(L"ABC"));
  Set(*settings_, L"SRPPasswordMachineIdentifier", std::wstring(L"configured-id"));
  auto device = MakeDevice();
  ASSERT_TRUE(device->Initialize(settings_));
  EXPECT_EQ(device->GetMachineIdentifier(), L"configured-id");
  // Read at each call: clearing the setting brings the serial number's hash.
  Set(*settings_, L"SRPPasswordMachineIdentifier", std::wstring());
  EXPECT_EQ(device->GetMachineIdentifier(), kHashOfSerialAbc);
}

TEST_F(DeviceBaseUnixTest, MachineWithoutHardwareLineKeepsEmptyModel) {
  ksstd::testing::CapturingLog log;
  root_.WriteText("proc/cpuinfo", kX86Cpuinfo);
  Set(*settings_, L"DeviceSerialNumber", std::wstring(L"ABC"));
  auto device = MakeDevice();
  EXPECT_TRUE(device->Initialize(settings_));
  EXPECT_EQ(device->GetHardwareModel(), "");
  EXPECT_TRUE(log.Contains(L"DeviceUtils: Hardware not present in the provided data", kslogging::Error));
  EXPECT_TRUE(log.Contains(L"DeviceBaseUnix: Model number not present in /proc/cpuinfo file", kslogging::Error));
}

TEST_F(DeviceBaseUnixTest, InitializeFailures) {
  struct Case {
    const char* name;
    const char* cpuinfo;  // null: no file
    std::wstring serialNumber;
    const wchar_t* extraLine;
  };
  const Case cases[] = {
      {"NoCpuinfo", nullptr, L"ABC", L"DeviceBaseUnix: cpuinfo data not available"},
      {"EmptyCpuinfo", "", L"ABC", L"DeviceBaseUnix: cpuinfo data not available"},
      {"NoIdentifier", kRaspberryCpuinfo, L"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    std::filesystem::remove(root_.PathOf("proc/cpuinfo"));
    if (c.cpuinfo != nullptr) {
      root_.WriteText("proc/cpuinfo", c.cpuinfo);
    }
    Set(*settings_, L"DeviceSerialNumber", c.serialNumber);
    EXPECT_FALSE(MakeDevice()->Initialize(settings_));
    EXPECT_TRUE(log.Contains(L"DeviceBaseUnix: Initialization of the device failed", kslogging::Error));
    if (c.extraLine != nullptr) {
      EXPECT_TRUE(log.Contains(c.extraLine, kslogging::Error));
    }
  }
}

TEST_F(DeviceBaseUnixTest, InitializeAsksTheAdaptersOwnIdentifier) {
  root_.WriteText("proc/cpuinfo", kRaspberryCpuinfo);
  OwnIdentifierDevice device(Environment());
  EXPECT_TRUE(device.Initialize(settings_));
  EXPECT_EQ(device.GetSerialNumber(), "");
}

TEST_F(DeviceBaseUnixTest, DeviceFeaturesFromSettings) {
  auto device = MakeDevice();
  device->Initialize(settings_);
  auto present = [&device] {
    std::string features;
    for (std::int32_t feature = 0; feature <= 11; ++feature) {
      features += device->HasFeature(feature) ? '1' : '0';
    }
    return features;
  };
  // Defaults: 0, 4, 5 (nearby assignment on), 6, 7, 8.
  EXPECT_EQ(present(), "100011111000");
  Set(*settings_, L"IoTMonitorEnabled", true);
  Set(*settings_, L"EnableRemoteScreen", true);
  Set(*settings_, L"EnableNearbyAssignment", false);
  Set(*settings_, L"EnableAgentlessAccess", true);
  EXPECT_EQ(present(), "111010111010");
}

TEST_F(DeviceBaseUnixTest, WithoutSettingsNoFeatureAndAWarning) {
  ksstd::testing::CapturingLog log;
  auto device = MakeDevice({F::AppControl, F::FileTransfer});
  device->Initialize(settings_);
  settings_.reset();
  EXPECT_FALSE(device->HasFeature(0));
  EXPECT_TRUE(log.Contains(L"DeviceBaseUnix: Settings are not available, functionality 0  treated as not available",
                           kslogging::Warning));
  EXPECT_FALSE(device->IsFeatureEnabled(5));
  EXPECT_FALSE(device->GetAppControlEnableNavigationPanel());
  EXPECT_EQ(device->GetApplicationUrl(), "");
  EXPECT_EQ(device->GetMachineIdentifier(), L"");
}

TEST_F(DeviceBaseUnixTest, UnknownFeatureIsAbsentWithoutALine) {
  ksstd::testing::CapturingLog log;
  auto device = MakeDevice();
  device->Initialize(settings_);
  log.Clear();
  EXPECT_FALSE(device->HasFeature(11));
  EXPECT_FALSE(device->HasFeature(-1));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(DeviceBaseUnixTest, FunctionalityNeedsAdapterAndSetting) {
  auto device = MakeDevice({F::RemoteShell, F::FileTransfer, F::AugmentRCSession});
  device->Initialize(settings_);
  Set(*settings_, L"EnableAppControl", true);
  EXPECT_FALSE(device->IsFeatureEnabled(0));  // switched on, but not offered
  EXPECT_FALSE(device->IsFeatureEnabled(1));  // offered, switched off
  EXPECT_TRUE(device->IsFeatureEnabled(5));   // offered, needs no setting
  EXPECT_TRUE(device->IsFeatureEnabled(6));
  // The next answer follows a changed setting.
  Set(*settings_, L"EnableRemoteShell", true);
  Set(*settings_, L"EnableAugmentRCSession", false);
  EXPECT_TRUE(device->IsFeatureEnabled(1));
  EXPECT_FALSE(device->IsFeatureEnabled(6));
  for (const std::int32_t outside : {-1, 7, 100}) {
    EXPECT_FALSE(device->IsFeatureEnabled(outside)) << outside;
  }
}

TEST_F(DeviceBaseUnixTest, NavigationPanelAndWebControlUrlFollowSettings) {
  auto device = MakeDevice();
  device->Initialize(settings_);
  EXPECT_FALSE(device->GetAppControlEnableNavigationPanel());
  Set(*settings_, L"AppControlEnableNavigationPanel", true);
  EXPECT_TRUE(device->GetAppControlEnableNavigationPanel());
  EXPECT_EQ(device->GetApplicationUrl(), "http://192.168.0.2:80/");
}

TEST_F(DeviceBaseUnixTest, OsNameAndInfoFileFromEnvironment) {
  root_.WriteText("etc/os-release", "NAME=\"Fixture\"\nPRETTY_NAME=\"Fixture OS 1\"\n");
  auto device = MakeDevice();
  EXPECT_NE(device->GetOsName().find("Fixture OS 1"), std::string::npos) << device->GetOsName();
  EXPECT_EQ(device->GetInfoFilePath(), root_.PathOf("info.json"));
}

}  // namespace
}  // namespace ksvornick
