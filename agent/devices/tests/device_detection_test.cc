#include "agent/devices/device_detection.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/devices/tests/device_host_fixture.h"
#include "agent/devices/tests/device_test_settings.h"
#include "agent/startup/device_detection.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"

namespace ksvornick::detection_test {
namespace {

using ksvornick::testing::FakeDevice;
using ksvornick::testing::MakeDeviceSettings;
using ksvornick::testing::Set;

constexpr char kCpuinfo[] = "processor\t: 0\nHardware\t: BCM2835\n";

struct SelectionCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> directories;
  std::map<std::string, std::string> variables;
  std::string deviceType;
};

TEST(DeviceDetectionTest, FirstMatchingRowDecides) {
  const std::string docker = "SERIAL_NUMBER_DOCKER_CONTAINER";
  const std::string jump = "KS_IS_JUMP_TARGET";
  const SelectionCase cases[] = {
      {"Nothing", {}, {}, {}, "Unknown"},
      {"TervanConfiguration", {"/etc/config/nxpk.conf"}, {}, {}, "Tervan"},
      {"TervanDynamicDns", {"/var/tervanddns.conf"}, {}, {}, "Tervan"},
      {"NasvaleUsers", {"/etc/nasvuser.conf"}, {}, {}, "Nasvale"},
      {"NasvaleInfo", {"/etc/nasvinfo.conf"}, {}, {}, "Nasvale"},
      {"NasvaleCheckUser", {"/usr/nasv/cfgen/s30_nasvcheckuser"}, {}, {}, "Nasvale"},
      {"TervanBeforeNasvale", {"/etc/nasvinfo.conf", "/var/tervanddns.conf"}, {}, {}, "Tervan"},
      {"StorageBoxBeforeContainer", {"/etc/nasvuser.conf"}, {}, {{docker, "X1"}}, "Nasvale"},
      {"Container", {}, {}, {{docker, "X1"}}, "DockerContainer"},
      {"ContainerWithEmptySerialVariable", {}, {}, {{docker, ""}}, "DockerContainer"},
      {"ContainerBeforeJumpTarget", {}, {}, {{docker, "X1"}, {jump, "1"}}, "DockerContainer"},
      {"ContainerBeforeRaspberryPi", {"/usr/bin/raspi-config"}, {}, {{docker, "X1"}}, "DockerContainer"},
      {"RaspbianOrigin", {"/etc/dpkg/origins/raspbian"}, {}, {}, "RaspberryPi"},
      {"RaspiConfig", {"/usr/bin/raspi-config"}, {}, {}, "RaspberryPi"},
      {"OnlyRpiUpdate", {"/usr/bin/rpi-update"}, {}, {}, "RaspberryPi"},
      // Any kind of entry counts, not only files.
      {"RpiUpdateAsDirectory", {}, {"/usr/bin/rpi-update"}, {}, "RaspberryPi"},
      {"RaspberryPiBeforeJumpTarget", {"/usr/bin/rpi-update"}, {}, {{jump, "1"}}, "RaspberryPi"},
      {"JumpTarget", {}, {}, {{jump, "1"}}, "JumpTarget"},
      {"JumpTargetWithEmptyVariable", {}, {}, {{jump, ""}}, "JumpTarget"},
      // Near misses select nothing.
      {"OtherVariablesAndPaths",
       {"/etc/config/other.conf", "/usr/bin/raspi"},
       {"/usr/nasv"},
       {{"SERIAL_NUMBER", "X1"}, {"KS_IS_JUMP", "1"}},
       "Unknown"},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice fake;
    for (const std::string& path : c.files) {
      fake.WriteFile(path, "");
    }
    for (const std::string& path : c.directories) {
      fake.MakeDirectory(path);
    }
    for (const auto& [name, value] : c.variables) {
      fake.SetVariable(name, value);
    }
    const std::unique_ptr<IVornickDevice> device = CreateDevice(fake.Host(), PartnerRows{});
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetDeviceTypeName(), c.deviceType);
  }
}

// A partner adapter of the tests, recognised by its own variable.
class TestPartnerDevice final : public DeviceBaseUnix {
 public:
  TestPartnerDevice(std::string type, const DeviceHost& host)
      : DeviceBaseUnix({}, host.adapter), m_Type(std::move(type)) {}
  std::string GetDeviceTypeName() override { return m_Type; }
  std::string GetIdentityText() override { return {}; }

 private:
  std::string m_Type;
};

DetectionRow PartnerRow(const std::string& type, int* testsRun = nullptr) {
  return DetectionRow{[type, testsRun](const DeviceHost& host) {
                        if (testsRun != nullptr) {
                          ++*testsRun;
                        }
                        return host.GetEnvironmentVariable("TEST_" + type).has_value();
                      },
                      [type](const DeviceHost& host) { return std::make_unique<TestPartnerDevice>(type, host); }};
}

PartnerRows AllPartnerPlaces() {
  PartnerRows rows;
  rows.afterStorageBoxes = {PartnerRow("P1"), PartnerRow("P1b")};
  rows.afterDockerContainer = {PartnerRow("P2")};
  rows.afterRaspberryPi = {PartnerRow("P3")};
  rows.afterJumpTarget = {PartnerRow("P4")};
  return rows;
}

TEST(DeviceDetectionTest, PartnerRowsSitBetweenTheGenericRows) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> variables;
    std::string deviceType;
  } cases[] = {
      {"StorageBoxBeforeFirstPlace", {"/etc/nasvuser.conf"}, {"TEST_P1"}, "Nasvale"},
      {"FirstPlaceBeforeContainer", {}, {"TEST_P1", "SERIAL_NUMBER_DOCKER_CONTAINER"}, "P1"},
      {"OrderWithinAPlaceKept", {}, {"TEST_P1b", "TEST_P1"}, "P1"},
      {"SecondOfAPlace", {}, {"TEST_P1b", "TEST_P2"}, "P1b"},
      {"ContainerBeforeSecondPlace", {}, {"TEST_P2", "SERIAL_NUMBER_DOCKER_CONTAINER"}, "DockerContainer"},
      {"SecondPlaceBeforeRaspberryPi", {"/usr/bin/rpi-update"}, {"TEST_P2"}, "P2"},
      {"RaspberryPiBeforeThirdPlace", {"/usr/bin/rpi-update"}, {"TEST_P3"}, "RaspberryPi"},
      {"ThirdPlaceBeforeJumpTarget", {}, {"TEST_P3", "KS_IS_JUMP_TARGET"}, "P3"},
      {"JumpTargetBeforeLastPlace", {}, {"TEST_P4", "KS_IS_JUMP_TARGET"}, "JumpTarget"},
      {"LastPlaceBeforeFallback", {}, {"TEST_P4"}, "P4"},
      {"NoneMatches", {}, {}, "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice fake;
    for (const std::string& path : c.files) {
      fake.WriteFile(path, "");
    }
    for (const std::string& name : c.variables) {
      fake.SetVariable(name, "");
    }
    EXPECT_EQ(CreateDevice(fake.Host(), AllPartnerPlaces())->GetDeviceTypeName(), c.deviceType);
  }
}

TEST(DeviceDetectionTest, LaterTestsAreNotRun) {
  FakeDevice fake;
  fake.SetVariable("SERIAL_NUMBER_DOCKER_CONTAINER", "X1");
  int before = 0;
  int after = 0;
  PartnerRows rows;
  rows.afterStorageBoxes = {PartnerRow("P1", &before)};
  rows.afterDockerContainer = {PartnerRow("P2", &after)};
  rows.afterJumpTarget = {PartnerRow("P4", &after)};
  EXPECT_EQ(CreateDevice(fake.Host(), std::move(rows))->GetDeviceTypeName(), "DockerContainer");
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 0);
}

TEST(DeviceDetectionTest, IncompleteRowsAreSkipped) {
  FakeDevice fake;
  PartnerRows rows;
  rows.afterStorageBoxes = {DetectionRow{nullptr, nullptr},
                            DetectionRow{[](const DeviceHost&) { return true; }, nullptr},
                            DetectionRow{[](const DeviceHost&) { return true; },
                                         [](const DeviceHost&) { return std::unique_ptr<IVornickDevice>(); }}};
  EXPECT_EQ(CreateDevice(fake.Host(), std::move(rows))->GetDeviceTypeName(), "Unknown");
}

TEST(DeviceDetectionTest, InitializedDeviceOrNone) {
  const struct {
    const char* name;
    const char* cpuinfo;
    std::wstring serialNumber;
    std::map<std::string, std::string> variables;
    const char* deviceType;  // null: no device
  } cases[] = {
      {"UnknownWithSerialNumber", kCpuinfo, L"X1", {}, "Unknown"},
      {"UnknownWithoutSerialNumber", kCpuinfo, L"", {}, nullptr},
      {"UnknownWithoutProcessorInformation", nullptr, L"X1", {}, nullptr},
      {"ContainerWithoutAnySerialNumber", kCpuinfo, L"", {{"SERIAL_NUMBER_DOCKER_CONTAINER", ""}}, nullptr},
      {"ContainerFallsBackToSetting", kCpuinfo, L"X1", {{"SERIAL_NUMBER_DOCKER_CONTAINER", ""}}, "DockerContainer"},
      {"JumpTargetNeedsNothing", nullptr, L"", {{"KS_IS_JUMP_TARGET", "1"}}, "JumpTarget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    FakeDevice fake;
    if (c.cpuinfo != nullptr) {
      fake.WriteFile("/proc/cpuinfo", c.cpuinfo);
    }
    for (const auto& [name, value] : c.variables) {
      fake.SetVariable(name, value);
    }
    auto settings = MakeDeviceSettings();
    Set(*settings, L"DeviceSerialNumber", c.serialNumber);

    const std::shared_ptr<IVornickDevice> device = CreateAndInitializeDevice(settings, fake.Host(), PartnerRows{});
    const std::shared_ptr<ksstartup::IStartupDevice> startupDevice =
        DetectStartupDevice(settings, fake.Host(), PartnerRows{});
    if (c.deviceType == nullptr) {
      EXPECT_EQ(device, nullptr);
      EXPECT_EQ(startupDevice, nullptr);
      EXPECT_TRUE(log.Contains(L"DeviceBaseUnix: Initialization of the device failed", kslogging::Error));
    } else {
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(device->GetDeviceTypeName(), c.deviceType);
      ASSERT_NE(startupDevice, nullptr);
      EXPECT_EQ(startupDevice->GetDeviceTypeName(), c.deviceType);
    }
  }
}

}  // namespace
}  // namespace ksvornick::detection_test
