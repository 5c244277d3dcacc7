#include "agent/devices/storage_box_devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/devices/tests/device_host_fixture.h"
#include "agent/devices/tests/device_test_settings.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"

namespace ksvornick::storage_box_test {
namespace {

using ksvornick::testing::FakeDevice;
using ksvornick::testing::kWebUiAddressText;
using ksvornick::testing::MakeDeviceSettings;
using ksvornick::testing::Set;

// SHA-256 of the serial number Q123 written twice.
constexpr wchar_t kHashOfQ123[] = L"743cdb549769f8e82b18b82bb14abcfc5e796e80c3159fd6b6d64d85142a2e54";

std::string Url(const char* scheme, int port) {
  return std::string(scheme) + kWebUiAddressText + ":" + std::to_string(port);
}

// ---- Tervan ----

struct TervanUrlCase {
  const char* name;
  std::optional<std::string> pelbos;
  std::optional<std::string> webService;
  std::vector<std::uint16_t> openPorts;
  std::string url;
  // The port the probe is asked for.
  std::uint16_t probed;
  std::vector<std::wstring> errors;
};

TEST(TervanDeviceTest, WebUiAddress) {
  const TervanUrlCase cases[] = {
      {"ForcedSslWithoutStunnelSection",
       "[System]\nForce SSL = 1\nWeb Access Port = 8081\n",
       std::nullopt,
       {443},
       Url("https://", 443),
       443,
       {}},
      {"ForcedSslOnStunnelPort",
       "[System]\nForce SSL = true\n[Stunnel]\nPort = 8443\n",
       std::nullopt,
       {8443},
       Url("https://", 8443),
       8443,
       {}},
      {"PlainWithoutWebAccessPort", "[System]\nForce SSL = 0\n", std::nullopt, {8080}, Url("http://", 8080), 8080, {}},
      {"PlainOnWebAccessPort",
       "[System]\nWeb Access Port = 8090\n[Stunnel]\nPort = 8443\n",
       std::nullopt,
       {8090},
       Url("http://", 8090),
       8090,
       {}},
      {"WebAccessPortNotANumber",
       "[System]\nWeb Access Port = web\n",
       std::nullopt,
       {8080},
       Url("http://", 8080),
       8080,
       {}},
      {"WebAccessPortOutOfRange",
       "[System]\nWeb Access Port = 70000\n",
       std::nullopt,
       {8080},
       Url("http://", 8080),
       8080,
       {}},
      // The file is there, so the service file is not looked at.
      {"UnparsableConfigurationCountsAsEmpty",
       "[System]\nthis line has no equals sign\n",
       "<service><port>5000</port></service>",
       {8080, 5000},
       Url("http://", 8080),
       8080,
       {L"[Vornick] TervanDevice::GetUrl: Could not parse Pelbos.conf"}},
      {"EmptyConfiguration", "", std::nullopt, {8080}, Url("http://", 8080), 8080, {}},
      {"ServiceFilePort",
       std::nullopt,
       "<service>\n  <port> 5000 </port>\n</service>\n",
       {5000},
       Url("http://", 5000),
       5000,
       {}},
      {"ServiceFileWithoutPort",
       std::nullopt,
       "<service><type>_http._tcp</type></service>",
       {80},
       Url("http://", 80),
       80,
       {L"[Vornick] TervanDevice: Admin port not available in avahi file"}},
      {"ServiceFilePortZero",
       std::nullopt,
       "<port>0</port>",
       {80},
       Url("http://", 80),
       80,
       {L"[Vornick] TervanDevice: Admin port not available in avahi file"}},
      {"NeitherFile",
       std::nullopt,
       std::nullopt,
       {80},
       Url("http://", 80),
       80,
       {L"[Vornick] WebControlConfiguration: Avahi service file not available",
        L"[Vornick] TervanDevice: Neither Avahi nor Pelbos data is available"}},
      {"NothingAnswers",
       "[System]\nForce SSL = 1\n",
       std::nullopt,
       {},
       "",
       443,
       {L"[Vornick] TervanDevice: Server not running on the provided port. Port: 443"}},
  };
  for (const TervanUrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    FakeDevice fake;
    if (c.pelbos) {
      fake.WriteFile("/etc/config/Pelbos.conf", *c.pelbos);
    }
    if (c.webService) {
      fake.WriteFile("/etc/avahi/services/web.service", *c.webService);
    }
    for (const std::uint16_t port : c.openPorts) {
      fake.OpenPort(port);
    }
    TervanDevice device(fake.Host());
    EXPECT_EQ(device.GetApplicationUrl(), c.url);
    EXPECT_EQ(fake.PortsProbed(), std::vector<std::uint16_t>{c.probed});
    for (const std::wstring& error : c.errors) {
      EXPECT_TRUE(log.Contains(error, kslogging::Error)) << error;
    }
    if (c.errors.empty()) {
      EXPECT_FALSE(log.Contains(L"", kslogging::Error));
    }
  }
}

struct HalCase {
  const char* name;
  std::optional<std::string> hal;
  bool initialized;
  std::string model;
  std::wstring error;
};

TEST(TervanDeviceTest, IdentityFromHalFile) {
  const HalCase cases[] = {
      {"ModelAndSerial", "vendor=x\nmodel = TX-4\nserial=Q123\n", true, "TX-4", L""},
      {"NoModelKey", "serial=Q123\n", false, "", L"DeviceUtils: model not present in the provided data"},
      {"NoSerialKey", "model=TX-4\n", false, "TX-4", L"DeviceUtils: serial not present in the provided data"},
      {"EmptyFile", "", false, "", L"TervanDevice: Hal data not available"},
      {"NoFile", std::nullopt, false, "", L"TervanDevice: Hal data not available"},
  };
  for (const HalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    FakeDevice fake;
    if (c.hal) {
      fake.WriteFile("/etc/hal.conf", *c.hal);
    }
    auto settings = MakeDeviceSettings();
    // Neither is consulted on a box.
    Set(*settings, L"DeviceSerialNumber", std::wstring(L"S9"));
    Set(*settings, L"SRPPasswordMachineIdentifier", std::wstring(L"configured-id"));
    TervanDevice device(fake.Host());
    EXPECT_EQ(device.Initialize(settings), c.initialized);
    EXPECT_EQ(device.GetHardwareModel(), c.model);
    if (c.initialized) {
      EXPECT_EQ(device.GetSerialNumber(), "Q123");
      EXPECT_EQ(device.GetMachineIdentifier(), kHashOfQ123);
    } else {
      EXPECT_TRUE(log.Contains(c.error, kslogging::Error));
      EXPECT_TRUE(log.Contains(L"DeviceBaseUnix: Initialization of the device failed", kslogging::Error));
    }
  }
}

TEST(TervanDeviceTest, InfoFileBesideTheExecutable) {
  FakeDevice fake;
  TervanDevice device(fake.Host());
  EXPECT_EQ(device.GetInfoFilePath(), "/opt/kestrune/bin/info");
}

TEST(StorageBoxDeviceTest, OnlyImplicitUnassignmentAndAnnouncementRun) {
  FakeDevice fake;
  auto settings = MakeDeviceSettings();
  std::vector<std::unique_ptr<StorageBoxDevice>> devices;
  devices.push_back(std::make_unique<TervanDevice>(fake.Host()));
  devices.push_back(std::make_unique<NasvaleDevice>(fake.Host()));
  for (const auto& device : devices) {
    SCOPED_TRACE(device->GetDeviceTypeName());
    device->Initialize(settings);
    for (const bool nearby : {true, false}) {
      Set(*settings, L"EnableNearbyAssignment", nearby);
      for (std::int32_t feature = 0; feature <= 11; ++feature) {
        const bool expected = feature == 3 || (feature == 5 && nearby);
        EXPECT_EQ(device->HasFeature(feature), expected) << "feature " << feature << " nearby " << nearby;
      }
    }
    EXPECT_EQ(device->GetAnnouncementLimitMs(), 0);
    Set(*settings, L"AppControlEnableNavigationPanel", true);
    EXPECT_FALSE(device->GetAppControlEnableNavigationPanel());
  }
}

TEST(StorageBoxDeviceTest, OffersTheVendorsFunctionalities) {
  FakeDevice fake;
  auto settings = MakeDeviceSettings();
  for (const wchar_t* key : {L"EnableAppControl", L"EnableRemoteShell", L"EnablePortForwarding", L"EnableRemoteScreen",
                             L"IoTMonitorEnabled", L"EnableAugmentRCSession"}) {
    Set(*settings, key, true);
  }
  TervanDevice tervan(fake.Host());
  NasvaleDevice nasvale(fake.Host());
  tervan.Initialize(settings);
  nasvale.Initialize(settings);
  for (std::int32_t position = 0; position <= 6; ++position) {
    EXPECT_EQ(tervan.IsFeatureEnabled(position), position <= 1) << position;
    EXPECT_EQ(nasvale.IsFeatureEnabled(position), position <= 2) << position;
  }
}

TEST(StorageBoxDeviceTest, BoxFilesThatAreNoPlainFilesAreNotRead) {
  ksstd::testing::CapturingLog log;
  FakeDevice fake;
  // A pipe in the file's place would block a plain open until someone
  // writes to it.
  fake.MakeDirectory("/etc");
  ASSERT_EQ(::mkfifo(fake.PathOf("/etc/hal.conf").c_str(), 0600), 0) << errno;
  TervanDevice device(fake.Host());
  EXPECT_FALSE(device.ReadModel());
  EXPECT_TRUE(log.Contains(L"TervanDevice: Hal data not available", kslogging::Error));

  // A directory or an oversized file reads as missing too.
  FakeDevice other;
  other.MakeDirectory("/proc/sys/kernel/nasv_serial");
  other.WriteFile("/proc/sys/kernel/nasv_hw_version", std::string(StorageBoxDevice::kMaxBoxFileSize + 1, 'x'));
  NasvaleDevice nasvale(other.Host());
  EXPECT_FALSE(nasvale.ReadModel());
  EXPECT_FALSE(nasvale.ReadSerialNumber());
  EXPECT_TRUE(log.Contains(L"is larger than", kslogging::Error));
}

// ---- Nasvale ----

constexpr char kApi[] = "nasvwebapi --exec api=NASV.Core.Web.QMV version=2 method=get 2>/dev/null";

std::string ApiQuery(const char* filter) { return std::string(kApi) + " | jq " + filter + " 2>&1"; }

struct NasvaleUrlCase {
  const char* name;
  const char* success;
  const char* redirect;
  const char* httpsPort;
  const char* httpPort;
  const char* httpService;
  const char* infoService;
  std::vector<std::uint16_t> openPorts;
  std::string url;
  std::vector<std::wstring> errors;
};

TEST(NasvaleDeviceTest, WebUiAddress) {
  const wchar_t kNoApi[] = L"[Vornick] NasvaleDevice: Could not read from Nasv Web API";
  const wchar_t kInvalidPort[] = L"[Vornick] NasvaleDevice: attempt to parse invalid port";
  const NasvaleUrlCase cases[] = {
      {"HttpsFromApi",
       "true\n",
       "true\n",
       "5001\n",
       "5000\n",
       nullptr,
       nullptr,
       {5000, 5001},
       Url("https://", 5001),
       {}},
      {"HttpsPortInvalidFallsBackToHttp",
       "true\n",
       "true\n",
       "null\n",
       "5000\n",
       nullptr,
       nullptr,
       {5000},
       Url("http://", 5000),
       {kInvalidPort}},
      {"NoRedirect", "true\n", "false\n", "5001\n", "5000\n", nullptr, nullptr, {5000, 5001}, Url("http://", 5000), {}},
      {"ApiFailsServiceFile",
       "false\n",
       nullptr,
       nullptr,
       nullptr,
       "<service><txt-record>admin_port=8080</txt-record></service>",
       nullptr,
       {8080},
       Url("http://", 8080),
       {kNoApi}},
      {"ApiMissingSecondServiceFile",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       "<txt-record>model=NX</txt-record><txt-record>admin_port=8081</txt-record>",
       {8081},
       Url("http://", 8081),
       {kNoApi}},
      {"ApiWithoutUsablePort",
       "true\n",
       "false\n",
       nullptr,
       "\"abc\"\n",
       "<txt-record>admin_port=8080</txt-record>",
       nullptr,
       {8080},
       Url("http://", 8080),
       {kInvalidPort, kNoApi}},
      {"NoServiceFile",
       "false\n",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {80},
       Url("http://", 80),
       {kNoApi, L"[Vornick] NasvaleDevice: Avahi data not available"}},
      {"AdminPortZero",
       "false\n",
       nullptr,
       nullptr,
       nullptr,
       "<txt-record>admin_port=0</txt-record>",
       nullptr,
       {80},
       Url("http://", 80),
       {L"[Vornick] NasvaleDevice: Admin port not available in avahi file"}},
      {"AdminPortOutOfRange",
       "false\n",
       nullptr,
       nullptr,
       nullptr,
       "<txt-record>admin_port=70000</txt-record>",
       nullptr,
       {80},
       Url("http://", 80),
       {L"[Vornick] NasvaleDevice: Error converting port from admin file"}},
      {"NothingAnswers",
       "true\n",
       "true\n",
       "5001\n",
       nullptr,
       nullptr,
       nullptr,
       {},
       "",
       {L"[Vornick] NasvaleDevice: Server not running on the provided port."}},
  };
  for (const NasvaleUrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    FakeDevice fake;
    const std::pair<const char*, const char*> answers[] = {{".success", c.success},
                                                           {".data.enable_https_redirect", c.redirect},
                                                           {".data.https_port", c.httpsPort},
                                                           {".data.http_port", c.httpPort}};
    for (const auto& [filter, output] : answers) {
      if (output != nullptr) {
        fake.AnswerCommand(ApiQuery(filter), output);
      }
    }
    if (c.httpService != nullptr) {
      fake.WriteFile("/etc/avahi/services/http.service", c.httpService);
    }
    if (c.infoService != nullptr) {
      fake.WriteFile("/etc/avahi/services/qmvinfo.service", c.infoService);
    }
    for (const std::uint16_t port : c.openPorts) {
      fake.OpenPort(port);
    }
    NasvaleDevice device(fake.Host());
    EXPECT_EQ(device.GetApplicationUrl(), c.url);
    for (const std::wstring& error : c.errors) {
      EXPECT_TRUE(log.Contains(error, kslogging::Error)) << error;
    }
    if (c.errors.empty()) {
      EXPECT_FALSE(log.Contains(L"", kslogging::Error));
    }
  }
}

TEST(NasvaleDeviceTest, AsksTheWebApiInOrderAndStopsAtTheFirstPort) {
  FakeDevice fake;
  fake.AnswerCommand(ApiQuery(".success"), "true\n");
  fake.AnswerCommand(ApiQuery(".data.enable_https_redirect"), "true\n");
  fake.AnswerCommand(ApiQuery(".data.https_port"), "5001\n");
  fake.OpenPort(5001);
  NasvaleDevice device(fake.Host());
  device.GetApplicationUrl();
  const std::vector<std::string> expected = {
      "nasvwebapi --exec api=NASV.Core.Web.QMV version=2 method=get 2>/dev/null | jq .success 2>&1",
      "nasvwebapi --exec api=NASV.Core.Web.QMV version=2 method=get 2>/dev/null | jq .data.enable_https_redirect 2>&1",
      "nasvwebapi --exec api=NASV.Core.Web.QMV version=2 method=get 2>/dev/null | jq .data.https_port 2>&1"};
  EXPECT_EQ(fake.CommandsRun(), expected);
}

TEST(NasvaleDeviceTest, ParsePort) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"5001", 5001},     {" \t5001\n", 5001},    {"5001 and more", 5001},    {"+80", 80},
      {"0", 0},           {"65535", 65535},       {"65536", std::nullopt},    {"-1", std::nullopt},
      {"", std::nullopt}, {"null", std::nullopt}, {"\"5001\"", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NasvaleDevice::ParsePort(c.text), c.port) << "'" << c.text << "'";
  }
}

TEST(NasvaleDeviceTest, OsVersionFromVersionFile) {
  FakeDevice fake;
  fake.AnswerCommand("cat /etc/VERSION",
                     "majorversion=\"7\"\nproductversion=\"7.1.1\"\nbuildnumber=\"42962\"\nsmallfixnumber=\"6\"\n");
  NasvaleDevice device(fake.Host());
  EXPECT_EQ(device.GetOsName(), "7.1.1-42962.6");
}

TEST(NasvaleDeviceTest, OsVersionWhenTheShellCannotStart) {
  ksstd::testing::CapturingLog log;
  FakeDevice fake;
  fake.FailShell(EAGAIN);
  NasvaleDevice device(fake.Host());
  EXPECT_EQ(device.GetOsName(), "");
  EXPECT_TRUE(log.Contains(L"[Vornick] NasvaleDevice: Could not get the version information", kslogging::Error));
}

struct NasvaleIdentityCase {
  const char* name;
  const char* hardwareVersion;
  const char* serialFile;
  const char* httpService;
  const char* productUuid;
  bool modelRead;
  std::string model;
  bool serialRead;
  std::string serialNumber;
  std::vector<std::wstring> errors;
};

TEST(NasvaleDeviceTest, IdentityFromKernelFilesElseServiceFileElseProductUuid) {
  const NasvaleIdentityCase cases[] = {
      {"KernelFiles", "NX-220v3.1\n", "Q123\n", nullptr, nullptr, true, "NX-220", true, "Q123", {}},
      // Without a revision the file's line break stays part of the model.
      {"ModelWithoutRevision", "NX-220\n", "Q1\n23\n", nullptr, nullptr, true, "NX-220\n", true, "Q123", {}},
      {"ServiceFile",
       nullptr,
       "\n",
       "<txt-record>model=NX-9</txt-record><txt-record>serial=Q123</txt-record>",
       nullptr,
       true,
       "NX-9",
       true,
       "Q123",
       {}},
      {"ServiceFileWithoutSerialThenProductUuid",
       nullptr,
       nullptr,
       "<txt-record>model=NX-9</txt-record>",
       "4c4c4544-0042\n",
       true,
       "NX-9",
       true,
       "4c4c4544-0042\n",
       {L"DeviceUtils: File present but serial number not present"}},
      {"ProductUuidOnly",
       nullptr,
       nullptr,
       nullptr,
       "4c4c4544-0042\n",
       false,
       "",
       true,
       "4c4c4544-0042\n",
       {L"[Vornick] NasvaleDevice: Avahi data not available"}},
      {"Nothing",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       false,
       "",
       false,
       "",
       {L"[Vornick] NasvaleDevice: Avahi data not available", L"[Vornick] NasvaleDevice: Product UUID not available"}},
  };
  for (const NasvaleIdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    FakeDevice fake;
    const std::pair<const char*, const char*> files[] = {{"/proc/sys/kernel/nasv_hw_version", c.hardwareVersion},
                                                         {"/proc/sys/kernel/nasv_serial", c.serialFile},
                                                         {"/etc/avahi/services/http.service", c.httpService},
                                                         {"/sys/class/dmi/id/product_uuid", c.productUuid}};
    for (const auto& [path, content] : files) {
      if (content != nullptr) {
        fake.WriteFile(path, content);
      }
    }
    NasvaleDevice device(fake.Host());
    EXPECT_EQ(device.ReadModel(), c.modelRead);
    EXPECT_EQ(device.GetHardwareModel(), c.model);
    EXPECT_EQ(device.ReadSerialNumber(), c.serialRead);
    EXPECT_EQ(device.GetSerialNumber(), c.serialNumber);
    for (const std::wstring& error : c.errors) {
      EXPECT_TRUE(log.Contains(error, kslogging::Error)) << error;
    }
    if (c.errors.empty()) {
      EXPECT_FALSE(log.Contains(L"", kslogging::Error));
    }
  }
}

TEST(NasvaleDeviceTest, InitializedBoxIsIdentifiedBySerialNumberAlone) {
  FakeDevice fake;
  fake.WriteFile("/proc/sys/kernel/nasv_hw_version", "NX-220v3\n");
  fake.WriteFile("/proc/sys/kernel/nasv_serial", "Q123\n");
  auto settings = MakeDeviceSettings();
  Set(*settings, L"SRPPasswordMachineIdentifier", std::wstring(L"configured-id"));
  NasvaleDevice device(fake.Host());
  ASSERT_TRUE(device.Initialize(settings));
  EXPECT_EQ(device.GetMachineIdentifier(), kHashOfQ123);
  EXPECT_EQ(device.GetMachineIdentifierV2(), kHashOfQ123);
  EXPECT_EQ(device.GetInfoFilePath(), "/var/packages/Kestrune/info");
  EXPECT_EQ(device.GetIdentityText(), "kestrune-nasvale");
}

}  // namespace
}  // namespace ksvornick::storage_box_test
