#include "agent/devices/partner_device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/devices/partner_identity.h"
#include "agent/devices/partner_row.h"
#include "agent/devices/tests/device_test_settings.h"
#include "agent/devices/tests/partner_test_fixture.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"

namespace ksvornick {
namespace {

using ksvornick::testing::MakeDeviceSettings;
using ksvornick::testing::PartnerFixture;
using ksvornick::testing::Set;
using F = DeviceFunctionality;

constexpr char kCpuinfoWithSerial[] = "processor\t: 0\nHardware\t: BCM2835\nSerial\t\t: 00000000c0ffee01\n";
constexpr char kCpuinfoWithoutSerial[] = "processor\t: 0\nHardware\t: BCM2835\nRevision\t: a02082\n";
// SHA-256 of "ABCABC" and of "ABCXYZ".
constexpr wchar_t kHashAbcAbc[] = L"babd6736192360b0e254b13f0eb5da9a9e17ed31bccf54b38ae8132d0515f43a";
constexpr wchar_t kHashAbcXyz[] = L"5ce8438f00f3c29ae4d77776e6a7cfa4d0cfbd344913f4b2c55838fe5d46da25";
// SHA-256 of the serial number of kCpuinfoWithSerial written twice.
constexpr wchar_t kHashCpuSerial[] = L"749c3167add246d17c978c80b7b350d75b571f008fc80aec9de505e4dd3f2b85";

// Opens the building blocks to the tests; no device of its own.
class ProbePartner final : public PartnerDevice {
 public:
  explicit ProbePartner(PartnerSystem system)
      : PartnerDevice("ProbePartner", {F::AppControl, F::FileTransfer, F::RemoteShell}, std::move(system)) {}
  std::string GetDeviceTypeName() override { return "Probe"; }
  std::string GetIdentityText() override { return ApplicationName(); }

  using DeviceBaseUnix::SetSerialNumber;
  using PartnerDevice::AliasFromSerialNumber;
  using PartnerDevice::AliasFromStateFile;
  using PartnerDevice::DeviceTypeWithDevelopmentMark;
  using PartnerDevice::IdentifierFromStateFile;
  using PartnerDevice::MachineIdentifierForm;
  using PartnerDevice::MachineIdentifierOf;
  using PartnerDevice::MissingSerial;
  using PartnerDevice::ReadSerialFromCpuinfo;
  using PartnerDevice::ReadSerialFromDmi;
  using PartnerDevice::ReadSerialFromIniFile;
  using PartnerDevice::ReadSerialFromJsonIdentity;
  using PartnerDevice::ReadSerialFromJsonTypedIdentifier;
  using PartnerDevice::ReadSerialFromKeyValueFile;
  using PartnerDevice::ReadSerialFromLibraryFile;
  using PartnerDevice::SecondaryIdentity;
};

// The shapes of real partner adapters, with test constants.

// Serial number from the processor information; the machine ID without MAC.
class CpuinfoPartner final : public PartnerDevice {
 public:
  explicit CpuinfoPartner(PartnerSystem system = {})
      : PartnerDevice("CpuinfoPartner", {F::AppControl, F::FileTransfer, F::AugmentRCSession}, std::move(system)) {}
  static bool Detect(const PartnerSystem& system) {
    return PartnerDetection::OsReleaseValueMatches(system, "NAME", "\"Test Partner OS\"",
                                                   PartnerDetection::TextMatch::Whole);
  }
  std::string GetDeviceTypeName() override { return "TestCpuinfoPartner"; }
  std::string GetIdentityText() override { return "test-partner-edition"; }
  bool ReadSerialNumber() override { return ReadSerialFromCpuinfo(); }
  std::wstring GetMachineIdentifier() override { return MachineIdentifierOf(MachineIdentifierForm::SerialElseBase); }
  bool UsesAdapterAddress() override { return false; }
};

// Known by its configured machine identifier alone.
class ConfiguredIdentifierPartner final : public PartnerDevice {
 public:
  explicit ConfiguredIdentifierPartner(PartnerSystem system = {})
      : PartnerDevice("ConfiguredIdentifierPartner", {F::FileTransfer}, std::move(system)) {}
  static bool Detect(const PartnerSystem& system) {
    return PartnerDetection::EnvironmentVariablesSet(system, "TEST_PARTNER_A", "TEST_PARTNER_B");
  }
  std::string GetDeviceTypeName() override { return "TestConfiguredPartner"; }
  std::string GetIdentityText() override { return ApplicationName(); }
  bool Initialize(const std::shared_ptr<kssettings::ISettings>& settings) override {
    return InitializeWithIdentifierSetting(settings);
  }
  std::wstring GetMachineIdentifier() override { return MachineIdentifierOf(MachineIdentifierForm::SettingOnly); }
  bool HasScreenChannels() override { return false; }
};

// Identity file with serial number and model; the alias is the serial number.
class JsonIdentityPartner final : public PartnerDevice {
 public:
  explicit JsonIdentityPartner(PartnerSystem system = {})
      : PartnerDevice("JsonIdentityPartner", {F::AppControl, F::FileTransfer}, std::move(system)) {}
  static bool Detect(const PartnerSystem& system) {
    const auto identity = PartnerIdentity::ReadJsonIdentity(system.Files(), "/etc/identity.json", "serial", "model",
                                                            "JsonIdentityPartner");
    return identity && identity->secondaryIdentity == "TP-100";
  }
  std::string GetDeviceTypeName() override { return "TestJsonPartner"; }
  std::string GetIdentityText() override { return ApplicationName(); }
  bool ReadSerialNumber() override { return ReadSerialFromJsonIdentity("/etc/identity.json", "serial", "model"); }
  std::wstring GetMachineIdentifier() override {
    return MachineIdentifierOf(MachineIdentifierForm::SerialAndSecondary);
  }
  std::string GetDefaultAlias() override { return AliasFromSerialNumber(); }
};

class PartnerDeviceTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProbePartner> MakeProbe() { return std::make_unique<ProbePartner>(fixture_.System()); }

  PartnerFixture fixture_;
  std::shared_ptr<kssettings::Settings> settings_ = MakeDeviceSettings();
};

struct SerialCase {
  const char* name;
  std::function<void(PartnerFixture&)> prepare;
  std::function<bool(ProbePartner&)> read;
  bool result;
  std::string serialNumber;
  // A line the source must write, at its level; null: none checked.
  const wchar_t* line;
  int level;
};

void RunSerialCases(const std::vector<SerialCase>& cases) {
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(c.name);
    PartnerFixture fixture;
    if (c.prepare) {
      c.prepare(fixture);
    }
    auto settings = MakeDeviceSettings();
    Set(*settings, L"DeviceSerialNumber", std::wstring(L"FROM-SETTINGS"));
    ProbePartner probe(fixture.System());
    // The settings are kept without reading anything: the probe's serial
    // source is unset, so the base source runs; clear what it stored.
    probe.Initialize(settings);
    probe.SetSerialNumber({});
    ksstd::testing::CapturingLog log;
    EXPECT_EQ(c.read(probe), c.result);
    EXPECT_EQ(probe.GetSerialNumber(), c.serialNumber);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line, c.level));
    }
  }
}

TEST(PartnerSerialSourceTest, KeyValueFiles) {
  auto readDevice = [](ProbePartner::MissingSerial missing) {
    return [missing](ProbePartner& p) { return p.ReadSerialFromKeyValueFile("/etc/partner.conf", missing); };
  };
  using M = ProbePartner::MissingSerial;
  RunSerialCases({
      {"DeviceFile", [](auto& f) { f.Write("etc/partner.conf", "model=x\nserial = SN-42 \n"); },
       readDevice(M::LogError), true, "SN-42", nullptr, 0},
      {"EmptyValueLogged", [](auto& f) { f.Write("etc/partner.conf", "serial=\n"); }, readDevice(M::LogError), false,
       "", L"ProbePartner: Serial number not available", kslogging::Error},
      {"MissingFileLogged", nullptr, readDevice(M::LogError), false, "", L"ProbePartner: Serial number not available",
       kslogging::Error},
      {"LibraryFile", [](auto& f) { f.root.WriteText("lib/partner-serial", "serial=LIB-7\n"); },
       [](ProbePartner& p) { return p.ReadSerialFromLibraryFile("partner-serial"); }, true, "LIB-7", nullptr, 0},
      {"LibraryFileMissing", nullptr, [](ProbePartner& p) { return p.ReadSerialFromLibraryFile("partner-serial"); },
       false, "", L"ProbePartner: Serial number not available", kslogging::Error},
  });
}

TEST(PartnerSerialSourceTest, SilentKeyValueFormWritesNothingOfItsOwn) {
  for (const char* content : {static_cast<const char*>(nullptr), "serial=\n"}) {
    PartnerFixture fixture;
    if (content != nullptr) {
      fixture.Write("etc/partner.conf", content);
    }
    ProbePartner probe(fixture.System());
    ksstd::testing::CapturingLog log;
    EXPECT_FALSE(probe.ReadSerialFromKeyValueFile("/etc/partner.conf", ProbePartner::MissingSerial::Silent));
    EXPECT_EQ(log.Count(L"ProbePartner"), 0u);
  }
}

TEST(PartnerSerialSourceTest, ProcessorInformation) {
  auto read = [](ProbePartner& p) { return p.ReadSerialFromCpuinfo(); };
  RunSerialCases({
      {"SerialLine", [](auto& f) { f.Write("proc/cpuinfo", kCpuinfoWithSerial); }, read, true, "00000000c0ffee01",
       L"ProbePartner: Serial number 00000000c0ffee01", kslogging::Verbose},
      {"NoSerialLineFallsBackToSetting", [](auto& f) { f.Write("proc/cpuinfo", kCpuinfoWithoutSerial); }, read, true,
       "FROM-SETTINGS",
       L"ProbePartner: Serial number missing in /proc/cpuinfo, using DeviceSerialNumber of global.conf",
       kslogging::Error},
      {"NoCpuinfo", nullptr, read, false, "", L"DeviceBaseUnix: cpuinfo data not available", kslogging::Error},
  });
}

TEST(PartnerSerialSourceTest, DmiSerial) {
  auto read = [](ProbePartner& p) { return p.ReadSerialFromDmi(); };
  auto dmi = [](std::string line) {
    return [line](PartnerFixture& f) { f.Write("sys/class/dmi/id/product_serial", line); };
  };
  RunSerialCases({
      {"ShortLine", dmi("PX-1234\n"), read, true, "PX-1234", nullptr, 0},
      {"FifteenCharactersGiveEleven", dmi("ABCDEFGHIJKLMNO\n"), read, true, "ABCDEFGHIJK", nullptr, 0},
      {"EmptyLineSucceeds", dmi("\n"), read, true, "", nullptr, 0},
      {"MissingFile", nullptr, read, false, "", L"ProbePartner: Cannot access", kslogging::Info},
  });
}

TEST(PartnerSerialSourceTest, IniFile) {
  auto read = [](ProbePartner& p) { return p.ReadSerialFromIniFile("/etc/partner.ini", "device", "serial"); };
  auto ini = [](std::string content) { return [content](PartnerFixture& f) { f.Write("etc/partner.ini", content); }; };
  RunSerialCases({
      {"Value", ini("[general]\nserial=wrong\n[device]\nmodel=x\nserial = INI-9\n"), read, true, "INI-9",
       L"ProbePartner: Serial number INI-9", kslogging::Verbose},
      {"EmptyValue", ini("[device]\nserial=\n"), read, false, "", L"ProbePartner: Serial number missing",
       kslogging::Error},
      {"OtherSection", ini("[general]\nserial=X\n"), read, false, "", L"ProbePartner: Serial number missing",
       kslogging::Error},
      {"Unparsable", ini("[device\nserial=X\n"), read, false, "", L"ProbePartner: Cannot read", kslogging::Error},
      {"MissingFile", nullptr, read, false, "", L"ProbePartner: Cannot open", kslogging::Error},
  });
}

TEST(PartnerSerialSourceTest, JsonIdentityFiles) {
  auto readPair = [](ProbePartner& p) { return p.ReadSerialFromJsonIdentity("/etc/identity.json", "serial", "model"); };
  auto readTyped = [](ProbePartner& p) {
    return p.ReadSerialFromJsonTypedIdentifier("/etc/id.json", "type", "test-gateway", "id");
  };
  auto file = [](const char* path, std::string content) {
    return [path, content](PartnerFixture& f) { f.Write(path, content); };
  };
  RunSerialCases({
      {"Pair", file("etc/identity.json", R"({"serial": "J-1", "model": "TP-100"})"), readPair, true, "J-1", nullptr, 0},
      {"PairUnparsable", file("etc/identity.json", R"({"serial": "J-1", )"), readPair, false, "",
       L"ProbePartner: Identity file /etc/identity.json cannot be parsed", kslogging::Error},
      {"PairNotAnObject", file("etc/identity.json", R"(["J-1", "TP-100"])"), readPair, false, "", L"cannot be parsed",
       kslogging::Error},
      {"PairEmptyMember", file("etc/identity.json", R"({"serial": "", "model": "TP-100"})"), readPair, false, "",
       L"ProbePartner: serial is missing or empty", kslogging::Error},
      {"PairMissingMember", file("etc/identity.json", R"({"serial": "J-1"})"), readPair, false, "",
       L"ProbePartner: model is missing or empty", kslogging::Error},
      {"PairNumberMember", file("etc/identity.json", R"({"serial": 17, "model": "TP-100"})"), readPair, false, "",
       L"serial is missing or empty", kslogging::Error},
      {"Typed", file("etc/id.json", R"({"type": "test-gateway", "id": "GW-5"})"), readTyped, true, "GW-5", nullptr, 0},
      {"TypedOtherType", file("etc/id.json", R"({"type": "other", "id": "GW-5"})"), readTyped, false, "",
       L"ProbePartner: Identifier file", kslogging::Error},
      {"TypedEmptyIdentifier", file("etc/id.json", R"({"type": "test-gateway", "id": ""})"), readTyped, false, "",
       L"ProbePartner: Identifier file", kslogging::Error},
      {"TypedMissingFile", nullptr, readTyped, false, "", L"ProbePartner: Identifier file", kslogging::Error},
  });
}

TEST(PartnerSerialSourceTest, EmptyOrMissingIdentityFileIsSilent) {
  for (const bool present : {false, true}) {
    PartnerFixture fixture;
    if (present) {
      fixture.Write("etc/identity.json", "");
    }
    ksstd::testing::CapturingLog log;
    EXPECT_FALSE(PartnerIdentity::ReadJsonIdentity(fixture.System().Files(), "/etc/identity.json", "serial", "model",
                                                   "ProbePartner"));
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST_F(PartnerDeviceTest, PairedIdentitySetsBothAndFeedsTheMachineIdentifier) {
  fixture_.Write("etc/identity.json", R"({"serial": "ABC", "model": "XYZ"})");
  auto probe = MakeProbe();
  ASSERT_TRUE(probe->ReadSerialFromJsonIdentity("/etc/identity.json", "serial", "model"));
  EXPECT_EQ(probe->SecondaryIdentity(), "XYZ");
  EXPECT_EQ(probe->MachineIdentifierOf(ProbePartner::MachineIdentifierForm::SerialAndSecondary), kHashAbcXyz);
}

TEST_F(PartnerDeviceTest, MachineIdentifierForms) {
  using Form = ProbePartner::MachineIdentifierForm;
  struct Case {
    const char* name;
    Form form;
    std::string serialNumber;
    std::wstring setting;
    std::wstring expected;
  };
  const Case cases[] = {
      {"SerialTwiceIgnoresSetting", Form::SerialTwice, "ABC", L"configured", kHashAbcAbc},
      {"SerialTwiceWithoutSerial", Form::SerialTwice, "", L"configured", L""},
      {"SettingOnly", Form::SettingOnly, "ABC", L"configured", L"configured"},
      {"SettingOnlyUnset", Form::SettingOnly, "ABC", L"", L""},
      {"SerialElseBaseWithSerial", Form::SerialElseBase, "ABC", L"configured", kHashAbcAbc},
      {"SerialElseBaseWithoutSerial", Form::SerialElseBase, "", L"configured", L"configured"},
      {"SerialElseBaseNothing", Form::SerialElseBase, "", L"", L""},
      {"BaseElseSerialSetting", Form::BaseElseSerial, "ABC", L"configured", L"configured"},
      {"BaseElseSerialHash", Form::BaseElseSerial, "ABC", L"", kHashAbcAbc},
      // No secondary identity: the hash needs both inputs.
      {"SerialAndSecondaryWithoutSecondary", Form::SerialAndSecondary, "ABC", L"configured", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = MakeProbe();
    probe->Initialize(settings_);
    Set(*settings_, L"SRPPasswordMachineIdentifier", c.setting);
    probe->SetSerialNumber(c.serialNumber);
    EXPECT_EQ(probe->MachineIdentifierOf(c.form), c.expected);
  }
}

TEST_F(PartnerDeviceTest, SettingFormsAreEmptyOnceSettingsAreGone) {
  auto probe = MakeProbe();
  probe->Initialize(settings_);
  Set(*settings_, L"SRPPasswordMachineIdentifier", std::wstring(L"configured"));
  settings_.reset();
  EXPECT_EQ(probe->MachineIdentifierOf(ProbePartner::MachineIdentifierForm::SettingOnly), L"");
}

TEST_F(PartnerDeviceTest, StateFileIdentifier) {
  const std::string pattern = R"(state_+[a-z]+_+[0-9A-F]+\.db)";
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below var/partner
    std::string expected;
    const wchar_t* line;
    int level;
  };
  const std::vector<Case> cases = {
      {"ThirdField", {"readme.txt", "state_main_00AF12.db"}, "00AF12.db", nullptr, 0},
      {"RunsOfUnderscores", {"state___main__00AF12.db"}, "00AF12.db", nullptr, 0},
      {"WholeNameMustMatch",
       {"old_state_main_00AF12.db"},
       "",
       L"ProbePartner: Device identifier cannot be found",
       kslogging::Info},
      {"NoEntries", {}, "", L"ProbePartner: Device identifier cannot be found", kslogging::Info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartnerFixture fixture;
    fixture.MakeDirectory("var/partner");
    for (const std::string& name : c.files) {
      fixture.Write("var/partner/" + name, "");
    }
    ProbePartner probe(fixture.System());
    ksstd::testing::CapturingLog log;
    EXPECT_EQ(probe.AliasFromStateFile("/var/partner", pattern), c.expected);
    EXPECT_EQ(probe.IdentifierFromStateFile("/var/partner", pattern), ksstd::Utf8ToWide(c.expected));
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line, c.level));
    }
  }
}

TEST_F(PartnerDeviceTest, StateFileDirectoryMustBeADirectory) {
  fixture_.Write("var/partner", "not a directory");
  auto probe = MakeProbe();
  ksstd::testing::CapturingLog log;
  EXPECT_EQ(probe->AliasFromStateFile("/var/partner", ".*"), "");
  EXPECT_TRUE(log.Contains(L"ProbePartner:", kslogging::Error));
  EXPECT_TRUE(log.Contains(L"is not a directory", kslogging::Error));
}

TEST_F(PartnerDeviceTest, DevelopmentMarkIsDecidedOnce) {
  // SHA-256 of "partner key material".
  constexpr PartnerDetection::Digest kDigest = {0xb5, 0x5a, 0xa4, 0x6c, 0xde, 0x92, 0xab, 0xea, 0x11, 0x2c, 0x17,
                                                0x7f, 0x0d, 0xa5, 0xcc, 0x75, 0x6a, 0x62, 0x0a, 0xac, 0x69, 0x07,
                                                0x12, 0xf4, 0x3f, 0xf0, 0x69, 0x0d, 0x16, 0x62, 0xbf, 0xd6};
  fixture_.Write("etc/dev.key", "partner key material");
  auto marked = MakeProbe();
  EXPECT_EQ(marked->DeviceTypeWithDevelopmentMark("TestPartner", "/etc/dev.key", kDigest), "TestPartner-Development");
  fixture_.Remove("etc/dev.key");
  EXPECT_EQ(marked->DeviceTypeWithDevelopmentMark("TestPartner", "/etc/dev.key", kDigest), "TestPartner-Development");
  EXPECT_EQ(MakeProbe()->DeviceTypeWithDevelopmentMark("TestPartner", "/etc/dev.key", kDigest), "TestPartner");
}

TEST_F(PartnerDeviceTest, CpuinfoPartnerInitializesFromSerialLine) {
  fixture_.Write("etc/os-release", "NAME=\"Test Partner OS\"\n");
  fixture_.Write("proc/cpuinfo", kCpuinfoWithSerial);
  ASSERT_TRUE(CpuinfoPartner::Detect(fixture_.System()));
  CpuinfoPartner device(fixture_.System());
  ASSERT_TRUE(device.Initialize(settings_));
  EXPECT_EQ(device.GetHardwareModel(), "BCM2835");
  EXPECT_EQ(device.GetSerialNumber(), "00000000c0ffee01");
  // The serial number's hash wins over a configured identifier.
  Set(*settings_, L"SRPPasswordMachineIdentifier", std::wstring(L"configured"));
  EXPECT_EQ(device.GetMachineIdentifierV2(), kHashCpuSerial);
  EXPECT_FALSE(device.UsesAdapterAddress());
  EXPECT_EQ(device.GetIdentityText(), "test-partner-edition");
  // Only the adapter's own functionalities, and those as the settings say.
  EXPECT_TRUE(device.IsFeatureEnabled(static_cast<std::int32_t>(F::FileTransfer)));
  Set(*settings_, L"EnableRemoteShell", true);
  EXPECT_FALSE(device.IsFeatureEnabled(static_cast<std::int32_t>(F::RemoteShell)));
}

TEST_F(PartnerDeviceTest, CpuinfoPartnerWithoutSerialLineUsesSetting) {
  fixture_.Write("proc/cpuinfo", kCpuinfoWithoutSerial);
  Set(*settings_, L"DeviceSerialNumber", std::wstring(L"ABC"));
  CpuinfoPartner device(fixture_.System());
  ASSERT_TRUE(device.Initialize(settings_));
  EXPECT_EQ(device.GetSerialNumber(), "ABC");
  EXPECT_EQ(device.GetMachineIdentifier(), kHashAbcAbc);
}

TEST_F(PartnerDeviceTest, ConfiguredIdentifierPartnerNeedsTheSetting) {
  fixture_.environment = {{"TEST_PARTNER_A", "1"}, {"TEST_PARTNER_B", "1"}};
  fixture_.Write("proc/cpuinfo", kCpuinfoWithSerial);
  ASSERT_TRUE(ConfiguredIdentifierPartner::Detect(fixture_.System()));
  // Every other value is there, but not the identifier.
  Set(*settings_, L"DeviceSerialNumber", std::wstring(L"ABC"));
  {
    ksstd::testing::CapturingLog log;
    ConfiguredIdentifierPartner device(fixture_.System());
    EXPECT_FALSE(device.Initialize(settings_));
    EXPECT_TRUE(log.Contains(L"DeviceBaseLin: Initialization of the device failed", kslogging::Error));
    EXPECT_FALSE(log.Contains(L"DeviceBaseUnix: Initialization of the device failed"));
  }
  Set(*settings_, L"SRPPasswordMachineIdentifier", std::wstring(L"configured"));
  ConfiguredIdentifierPartner device(fixture_.System());
  ASSERT_TRUE(device.Initialize(settings_));
  // Neither model nor serial number is read on such a device.
  EXPECT_EQ(device.GetHardwareModel(), "");
  EXPECT_EQ(device.GetSerialNumber(), "");
  EXPECT_EQ(device.GetMachineIdentifierV2(), L"configured");
  EXPECT_FALSE(device.HasScreenChannels());
  // The settings are kept as the base keeps them.
  EXPECT_TRUE(device.HasFeature(static_cast<std::int32_t>(DeviceFeature::Monitoring)));
  EXPECT_TRUE(device.IsFeatureEnabled(static_cast<std::int32_t>(F::FileTransfer)));
}

TEST_F(PartnerDeviceTest, JsonIdentityPartnerDetectionAndAlias) {
  struct Case {
    const char* name;
    const char* content;
    bool detected;
  };
  const Case cases[] = {
      {"Model", R"({"serial": "J-1", "model": "TP-100"})", true},
      {"OtherModel", R"({"serial": "J-1", "model": "TP-200"})", false},
      {"NoSerial", R"({"model": "TP-100"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_.Write("etc/identity.json", c.content);
    EXPECT_EQ(JsonIdentityPartner::Detect(fixture_.System()), c.detected);
  }
  // The alias reads the file again at each call, without Initialize.
  JsonIdentityPartner device(fixture_.System());
  fixture_.Write("etc/identity.json", R"({"serial": "J-1", "model": "TP-100"})");
  EXPECT_EQ(device.GetDefaultAlias(), "J-1");
  fixture_.Write("etc/identity.json", R"({"serial": "J-2", "model": "TP-100"})");
  EXPECT_EQ(device.GetDefaultAlias(), "J-2");
  fixture_.Remove("etc/identity.json");
  EXPECT_EQ(device.GetDefaultAlias(), "");
}

TEST_F(PartnerDeviceTest, RowTakesItsPlaceInTheDetectionTable) {
  // The partner sits after the Docker container and before the Raspberry Pi.
  struct Case {
    const char* name;
    bool partnerMarks;
    bool dockerVariable;
    bool raspberryPath;
    const char* expectedType;
  };
  const Case cases[] = {
      {"PartnerOnly", true, false, false, "TestCpuinfoPartner"},
      {"EarlierRowWins", true, true, false, "DockerContainer"},
      {"PartnerBeforeLaterRow", true, false, true, "TestCpuinfoPartner"},
      {"NoMarks", false, false, false, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartnerFixture fixture;
    if (c.partnerMarks) {
      fixture.Write("etc/os-release", "NAME=\"Test Partner OS\"\n");
    }
    if (c.raspberryPath) {
      fixture.Write("usr/bin/rpi-update", "");
    }
    DeviceHost host;
    host.adapter = fixture.System().device;
    host.environment = [&c](const std::string& name) -> std::optional<std::string> {
      if (c.dockerVariable && name == "SERIAL_NUMBER_DOCKER_CONTAINER") {
        return std::string();
      }
      return std::nullopt;
    };
    PartnerRows partners;
    partners.afterDockerContainer.push_back(MakePartnerRow<CpuinfoPartner>(fixture.System()));
    const std::unique_ptr<IVornickDevice> device = SelectDevice(BuildDetectionTable(std::move(partners)), host);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetDeviceTypeName(), c.expectedType);
  }
}

}  // namespace
}  // namespace ksvornick
