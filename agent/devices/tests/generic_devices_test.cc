#include "agent/devices/generic_devices.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agent/devices/tests/device_host_fixture.h"
#include "agent/devices/tests/device_test_settings.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"

namespace ksvornick::generic_test {
namespace {

using ksvornick::testing::FakeDevice;
using ksvornick::testing::MakeDeviceSettings;
using ksvornick::testing::Set;

constexpr char kCpuinfo[] = "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nHardware\t: BCM2835\n";
// SHA-256 of the four bytes X, 1, X, 1.
constexpr wchar_t kHashOfX1[] = L"d31be7e3c412fdeb8f22b39bc16342685ab8c2e9afff4e1ca95c9e8828fb1232";
constexpr wchar_t kInitializationFailed[] = L"DeviceBaseUnix: Initialization of the device failed";

struct ContainerCase {
  const char* name;
  std::optional<std::string> variable;
  std::wstring serialSetting;
  bool withSettings;
  bool initialized;
  std::string serialNumber;
  // The container's own Error line when it fails.
  const wchar_t* error;
};

TEST(DockerContainerTest, SerialNumberFromVariableElseSetting) {
  const ContainerCase cases[] = {
      {"VariableWinsOverSetting", "X1", L"S9", true, true, "X1", nullptr},
      {"VariableWithoutSetting", "X1", L"", true, true, "X1", nullptr},
      {"EmptyVariableFallsBackToSetting", "", L"X1", true, true, "X1", nullptr},
      {"NoVariableUsesSetting", std::nullopt, L"X1", true, true, "X1", nullptr},
      {"NeitherVariableNorSetting", "", L"", true, false, "",
       L"[DockerContainer]: Serial number is empty. Please set property DeviceSerialNumber."},
      {"NoSettings", std::nullopt, L"", false, false, "",
       L"[DockerContainer]: Could not read device serial number of the device."},
  };
  for (const ContainerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    FakeDevice fake;
    fake.WriteFile("/proc/cpuinfo", kCpuinfo);
    if (c.variable) {
      fake.SetVariable("SERIAL_NUMBER_DOCKER_CONTAINER", *c.variable);
    }
    auto settings = MakeDeviceSettings();
    Set(*settings, L"DeviceSerialNumber", c.serialSetting);
    // Not consulted by a container: its identifier is always its serial
    // number's.
    Set(*settings, L"SRPPasswordMachineIdentifier", std::wstring(L"configured-id"));

    DockerContainer device(fake.Host());
    EXPECT_EQ(device.Initialize(c.withSettings ? settings : nullptr), c.initialized);
    EXPECT_EQ(device.GetSerialNumber(), c.serialNumber);
    if (c.initialized) {
      EXPECT_EQ(device.GetMachineIdentifier(), kHashOfX1);
      EXPECT_EQ(device.GetMachineIdentifierV2(), kHashOfX1);
      EXPECT_EQ(device.GetHardwareModel(), "BCM2835");
      EXPECT_FALSE(log.Contains(L"", kslogging::Error));
    } else {
      EXPECT_EQ(device.GetMachineIdentifier(), L"");
      EXPECT_TRUE(log.Contains(c.error, kslogging::Error));
      EXPECT_TRUE(log.Contains(kInitializationFailed, kslogging::Error));
    }
  }
}

TEST(DockerContainerTest, NeedsProcessorInformationLikeEveryDevice) {
  ksstd::testing::CapturingLog log;
  FakeDevice fake;
  fake.SetVariable("SERIAL_NUMBER_DOCKER_CONTAINER", "X1");
  DockerContainer device(fake.Host());
  EXPECT_FALSE(device.Initialize(MakeDeviceSettings()));
  EXPECT_TRUE(log.Contains(L"DeviceBaseUnix: cpuinfo data not available", kslogging::Error));
}

TEST(DockerContainerTest, IsNoPhysicalDevice) {
  FakeDevice fake;
  DockerContainer device(fake.Host());
  EXPECT_FALSE(device.HasScreenChannels());
  EXPECT_EQ(device.GetIdentityText(), "kestrune-dockercontainer");
}

class JumpTargetTest : public ::testing::Test {
 protected:
  FakeDevice fake_;
  std::shared_ptr<kssettings::Settings> settings_ = MakeDeviceSettings();
};

TEST_F(JumpTargetTest, InitializesWithoutAnyIdentity) {
  ksstd::testing::CapturingLog log;
  // No "/proc/cpuinfo", no serial number, no identifier setting.
  JumpTarget device(fake_.Host());
  ASSERT_TRUE(device.Initialize(settings_));
  EXPECT_EQ(device.GetHardwareModel(), "");
  EXPECT_EQ(device.GetSerialNumber(), "");
  EXPECT_EQ(device.GetMachineIdentifier(), L"");
  EXPECT_EQ(device.GetMachineIdentifierV2(), L"");
  EXPECT_EQ(device.GetIdentityText(), "");
  EXPECT_FALSE(device.UsesAdapterAddress());
  EXPECT_FALSE(device.HasScreenChannels());
  EXPECT_FALSE(log.Contains(L"", kslogging::Error));
}

TEST_F(JumpTargetTest, OffersOnlyShellForwardingAndScreenAsSettingsSay) {
  JumpTarget device(fake_.Host());
  ASSERT_TRUE(device.Initialize(settings_));
  const wchar_t* const keys[] = {L"EnableAppControl",      L"EnableRemoteShell", L"EnablePortForwarding",
                                 L"EnableRemoteScreen",    L"IoTMonitorEnabled", nullptr,
                                 L"EnableAugmentRCSession"};
  for (const bool on : {true, false}) {
    for (const wchar_t* key : keys) {
      if (key != nullptr) {
        Set(*settings_, key, on);
      }
    }
    for (std::int32_t position = 0; position <= 7; ++position) {
      SCOPED_TRACE(::testing::Message() << "on " << on << " position " << position);
      const bool offered = position >= 1 && position <= 3;
      EXPECT_EQ(device.IsFeatureEnabled(position), offered && on);
    }
  }
}

TEST_F(JumpTargetTest, KeepsSettingsForLaterAnswers) {
  JumpTarget device(fake_.Host());
  ASSERT_TRUE(device.Initialize(settings_));
  Set(*settings_, L"EnableNearbyAssignment", true);
  EXPECT_TRUE(device.HasFeature(static_cast<std::int32_t>(DeviceFeature::NearbyAssignment)));
  Set(*settings_, L"EnableNearbyAssignment", false);
  EXPECT_FALSE(device.HasFeature(static_cast<std::int32_t>(DeviceFeature::NearbyAssignment)));
}

TEST(RaspberryPiDeviceTest, ModelFromHardwareLine) {
  FakeDevice fake;
  fake.WriteFile("/proc/cpuinfo", "processor\t: 0\nHardware\t: BCM2835  \nRevision\t: a02082\n");
  auto settings = MakeDeviceSettings();
  Set(*settings, L"DeviceSerialNumber", std::wstring(L"X1"));
  RaspberryPiDevice device(fake.Host());
  ASSERT_TRUE(device.Initialize(settings));
  EXPECT_EQ(device.GetHardwareModel(), "BCM2835");
  EXPECT_EQ(device.GetMachineIdentifier(), kHashOfX1);
  EXPECT_TRUE(device.HasScreenChannels());
  EXPECT_TRUE(device.UsesAdapterAddress());
}

TEST(UnknownDeviceTest, OffersEveryFunctionalityTheSettingsAllow) {
  FakeDevice fake;
  fake.WriteFile("/proc/cpuinfo", kCpuinfo);
  auto settings = MakeDeviceSettings();
  Set(*settings, L"DeviceSerialNumber", std::wstring(L"X1"));
  for (const wchar_t* key : {L"EnableAppControl", L"EnableRemoteShell", L"EnablePortForwarding", L"EnableRemoteScreen",
                             L"IoTMonitorEnabled", L"EnableAugmentRCSession"}) {
    Set(*settings, key, true);
  }
  UnknownDevice device(fake.Host());
  ASSERT_TRUE(device.Initialize(settings));
  for (std::int32_t position = 0; position <= 6; ++position) {
    EXPECT_TRUE(device.IsFeatureEnabled(position)) << position;
  }
  EXPECT_FALSE(device.IsFeatureEnabled(7));
}

}  // namespace
}  // namespace ksvornick::generic_test
