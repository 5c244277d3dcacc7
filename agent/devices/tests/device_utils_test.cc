#include "agent/devices/device_utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "agent/devices/tests/device_test_settings.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "system/machineid/interface_list.h"
#include "system/machineid/network_info.h"

namespace ksvornick::DeviceUtils {
namespace {

using ksvornick::testing::MakeDeviceSettings;
using ksvornick::testing::Set;

struct LookupCase {
  const char* name;
  std::string data;
  std::string key;
  std::string expected;
  // Part of the Error line the failure writes; empty when the lookup works.
  std::wstring error;
};

class GetValueTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(GetValueTest, FindsValueOrLogsWhyNot) {
  ksstd::testing::CapturingLog log;
  const LookupCase& c = GetParam();
  EXPECT_EQ(GetValue(c.data, c.key, '='), c.expected);
  if (c.error.empty()) {
    EXPECT_FALSE(log.Contains(L"DeviceUtils:", kslogging::Error));
  } else {
    EXPECT_TRUE(log.Contains(c.error, kslogging::Error));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetValueTest,
    ::testing::Values(
        LookupCase{"Plain", "serial=ABC\n", "serial", "ABC", L""},
        LookupCase{"Trimmed", "a=1\nserial =  ABC \t\nb=2\n", "serial", "ABC", L""},
        LookupCase{"LastLineWithoutLineFeed", "serial=ABC", "serial", "", L"Data corrupt or not in proper format"},
        // A plain substring search: NAME is found inside PRETTY_NAME first.
        LookupCase{"KeyInsideLongerKey", "PRETTY_NAME=Pretty OS\nNAME=Plain\n", "NAME", "Pretty OS", L""},
        LookupCase{"MissingKey", "a=1\n", "serial", "", L"DeviceUtils: serial not present in the provided data"},
        LookupCase{"NoSeparatorAfterKey", "a=1\nserial\n", "serial", "",
                   L"DeviceUtils: serial value not present in the provided key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GetValueTest, UsesTheGivenSeparator) {
  EXPECT_EQ(GetValue("processor\t: 0\nHardware\t: BCM2835\nRevision : a02082\n", "Hardware", ':'), "BCM2835");
}

TEST(TxtRecordTest, ReturnsTextUpToClosingTagUntrimmed) {
  const std::string data =
      "<service>\n<txt-record>model=DS 920 </txt-record>\n<txt-record>serial=X1</txt-record>\n</service>\n";
  EXPECT_EQ(GetTxtRecordValue(data, "model"), "DS 920 ");
  EXPECT_EQ(GetTxtRecordValue(data, "serial"), "X1");
}

TEST(TxtRecordTest, FailuresAreEmptyWithTheirLine) {
  ksstd::testing::CapturingLog log;
  EXPECT_EQ(GetTxtRecordValue("<txt-record>a=1</txt-record>", "serial"), "");
  EXPECT_TRUE(log.Contains(L"DeviceUtils: File present but serial number not present", kslogging::Error));
  EXPECT_EQ(GetTxtRecordValue("<txt-record>serial=1", "serial"), "");
  EXPECT_EQ(GetTxtRecordValue("serial", "serial"), "");
  EXPECT_EQ(log.Count(L"DeviceUtils: Data file corrupt or not in proper format"), 2u);
}

TEST(XmlTagTest, ReturnsTrimmedTextBetweenTags) {
  EXPECT_EQ(GetXmlTagValue("<a><model>\n  NX-4 \n</model></a>", "model"), "NX-4");
  EXPECT_EQ(GetXmlTagValue("<model></model>", "model"), "");
}

TEST(XmlTagTest, FailuresAreEmptyWithTheirLine) {
  ksstd::testing::CapturingLog log;
  EXPECT_EQ(GetXmlTagValue("<serial>1</serial>", "model"), "");
  EXPECT_TRUE(log.Contains(L"DeviceUtils: File present but model not present", kslogging::Error));
  // A closing tag before the opening one does not count.
  EXPECT_EQ(GetXmlTagValue("</model><model>NX-4", "model"), "");
  EXPECT_TRUE(log.Contains(L"DeviceUtils: Data file corrupt or not in proper format", kslogging::Error));
}

TEST(HashIdentifierTest, IsSha256OfBothTextsInLowerCaseHex) {
  EXPECT_EQ(HashIdentifier("ABC", "ABC"), L"babd6736192360b0e254b13f0eb5da9a9e17ed31bccf54b38ae8132d0515f43a");
  EXPECT_EQ(HashIdentifier("ABCA", "BC"), HashIdentifier("ABC", "ABC"));
}

TEST(HashIdentifierTest, EmptyWhenEitherTextIsEmpty) {
  EXPECT_EQ(HashIdentifier("", "ABC"), L"");
  EXPECT_EQ(HashIdentifier("ABC", ""), L"");
}

TEST(MatchesFileDigestTest, ComparesWholeFileWithDigest) {
  ksstd::testing::TempDir dir("ks-devices");
  dir.WriteText("key", "ident-bytes");
  dir.WriteText("empty", "");
  // SHA-256 of "ident-bytes".
  const std::array<std::uint8_t, 32> digest = {0xf3, 0x90, 0xe1, 0x3d, 0x58, 0x33, 0x13, 0xab, 0x19, 0x06, 0xb9,
                                               0x6e, 0xc9, 0xc6, 0x31, 0x80, 0xae, 0x3d, 0xaf, 0x24, 0xea, 0xe9,
                                               0x50, 0xf6, 0xe0, 0x73, 0x11, 0x2f, 0x1c, 0x26, 0x74, 0x51};
  EXPECT_TRUE(MatchesFileDigest(dir.PathOf("key"), digest));
  std::array<std::uint8_t, 32> other = digest;
  other[31] ^= 1;
  EXPECT_FALSE(MatchesFileDigest(dir.PathOf("key"), other));
  EXPECT_FALSE(MatchesFileDigest(dir.PathOf("missing"), digest));
  EXPECT_FALSE(MatchesFileDigest(dir.PathOf("empty"), digest));
}

TEST(DeviceFileRootTest, ReadsBelowRoot) {
  ksstd::testing::TempDir dir("ks-devices");
  std::filesystem::create_directories(dir.PathOf("proc"));
  dir.WriteText("proc/cpuinfo", "Hardware : X\n");
  for (const std::string& root : {dir.Path(), dir.Path() + "/"}) {
    const DeviceFileRoot files(root);
    EXPECT_EQ(files.PathOf("/proc/cpuinfo"), dir.PathOf("proc/cpuinfo"));
    EXPECT_EQ(files.ReadFile("/proc/cpuinfo"), "Hardware : X\n");
    EXPECT_TRUE(files.Exists("/proc/cpuinfo"));
    EXPECT_FALSE(files.Exists("/etc/os-release"));
    EXPECT_EQ(files.ReadFile("/etc/os-release"), "");
  }
  EXPECT_EQ(DeviceFileRoot().PathOf("/proc/cpuinfo"), "/proc/cpuinfo");
  EXPECT_EQ(DeviceFileRoot("").PathOf("/proc/cpuinfo"), "/proc/cpuinfo");
}

TEST(DeviceFileRootTest, OversizedFileReadsAsUnreadable) {
  ksstd::testing::TempDir dir("ks-devices");
  dir.WriteText("big", std::string(DeviceFileRoot::kMaxFileSize + 1, 'x'));
  dir.WriteText("limit", std::string(DeviceFileRoot::kMaxFileSize, 'x'));
  const DeviceFileRoot files(dir.Path());
  EXPECT_EQ(files.ReadFile("/big"), "");
  EXPECT_EQ(files.ReadFile("/limit").size(), DeviceFileRoot::kMaxFileSize);
}

TEST(FunctionalitySettingsTest, EachPositionFollowsItsSetting) {
  auto settings = MakeDeviceSettings();
  // Shipped defaults: web control and augmented sessions on, file transfer
  // always, the rest off.
  const std::vector<bool> defaults = {true, false, false, false, false, true, true, false};
  for (std::uint32_t position = 0; position < defaults.size(); ++position) {
    EXPECT_EQ(IsFunctionalityEnabledInSettings(settings, position), defaults[position]) << position;
  }
  const wchar_t* keys[] = {L"EnableAppControl",   L"EnableRemoteShell", L"EnablePortForwarding",
                           L"EnableRemoteScreen", L"IoTMonitorEnabled", nullptr,
                           L"EnableAugmentRCSession"};
  for (std::uint32_t position = 0; position < 7; ++position) {
    if (keys[position] != nullptr) {
      Set(*settings, keys[position], !defaults[position]);
    }
  }
  for (std::uint32_t position = 0; position < defaults.size(); ++position) {
    const bool expected = position == 5 || (position < 7 && !defaults[position]);
    EXPECT_EQ(IsFunctionalityEnabledInSettings(settings, position), expected) << position;
  }
}

TEST(FunctionalitySettingsTest, NoSettingsMeansOff) {
  std::weak_ptr<kssettings::ISettings> gone;
  {
    std::shared_ptr<kssettings::ISettings> settings = MakeDeviceSettings();
    gone = settings;
  }
  EXPECT_FALSE(IsFunctionalityEnabledInSettings(gone, 5));
  EXPECT_EQ(GetMachineIdentifierSetting(gone), L"");
  EXPECT_EQ(GetWebControlUrl(gone, [](std::uint16_t) -> std::uint32_t { return 0x0A000001; }), "");
}

TEST(MachineIdentifierSettingTest, ReturnsTheSetting) {
  auto settings = MakeDeviceSettings();
  EXPECT_EQ(GetMachineIdentifierSetting(settings), L"");
  Set(*settings, L"SRPPasswordMachineIdentifier", std::wstring(L"mid-1"));
  EXPECT_EQ(GetMachineIdentifierSetting(settings), L"mid-1");
}

// The web-UI address, from the settings and a probe that records the ports
// asked and answers with a fixed address.
class WebControlUrlTest : public ::testing::Test {
 protected:
  std::string Url() {
    return GetWebControlUrl(settings_, [this](std::uint16_t port) {
      probed_.push_back(port);
      return answer_;
    });
  }

  std::shared_ptr<kssettings::Settings> settings_ = MakeDeviceSettings();
  std::vector<std::uint16_t> probed_;
  std::uint32_t answer_ = 0xC0A8010A;  // 192.168.1.10
};

TEST_F(WebControlUrlTest, DefaultsProbePort80) {
  EXPECT_EQ(Url(), "http://192.168.1.10:80/");
  EXPECT_EQ(probed_, std::vector<std::uint16_t>{80});
}

TEST_F(WebControlUrlTest, TlsPortAndSuffix) {
  Set(*settings_, L"AppControlEnableTLS", true);
  EXPECT_EQ(Url(), "https://192.168.1.10:443/");
  Set(*settings_, L"AppControlPort", std::int32_t{8443});
  Set(*settings_, L"AppControlUrlSuffix", std::wstring(L"ui/index.html"));
  EXPECT_EQ(Url(), "https://192.168.1.10:8443/ui/index.html");
  EXPECT_EQ(probed_, (std::vector<std::uint16_t>{443, 8443}));
}

TEST_F(WebControlUrlTest, ConfiguredAddressIsUsedWithoutProbing) {
  ksstd::testing::CapturingLog log;
  Set(*settings_, L"AppControlWebServerIPAddress", std::wstring(L"10.0.0.5"));
  Set(*settings_, L"AppControlEnableTLS", true);
  EXPECT_EQ(Url(), "https://10.0.0.5:443/");
  EXPECT_TRUE(probed_.empty());
  EXPECT_TRUE(log.Contains(L"DeviceUtils: Use customer defined IP Address 10.0.0.5", kslogging::Info));
}

TEST_F(WebControlUrlTest, ConfiguredTextThatIsNoAddressFallsBackToProbe) {
  for (const wchar_t* text : {L"webui.local", L"10.0.0", L"10.0.0.5.1", L"1000.0.0.5", L"10..0.5", L" 10.0.0.5"}) {
    Set(*settings_, L"AppControlWebServerIPAddress", std::wstring(text));
    EXPECT_EQ(Url(), "http://192.168.1.10:80/") << ksstd::WideToUtf8(text);
  }
  EXPECT_EQ(probed_.size(), 6u);
}

TEST_F(WebControlUrlTest, NothingAnswersMeansNoUrl) {
  ksstd::testing::CapturingLog log;
  answer_ = 0;
  EXPECT_EQ(Url(), "");
  EXPECT_TRUE(log.Contains(L"DeviceUtils: WebUi is not running on the provided port.", kslogging::Error));
}

TEST_F(WebControlUrlTest, PortOutsideRangeMeansNoUrl) {
  for (const std::int32_t port : {0, -2, 65536, 70080}) {
    Set(*settings_, L"AppControlPort", port);
    EXPECT_EQ(Url(), "") << port;
  }
  EXPECT_TRUE(probed_.empty());
}

// Interfaces as a machine lists them.
class FakeInterfaces final : public ksmidhandling::IInterfaceSource {
 public:
  void Add(const std::string& name, std::uint32_t address, unsigned flags = IFF_UP) {
    ksmidhandling::InterfaceAddress item;
    item.name = name;
    item.flags = flags;
    item.family = ksmidhandling::AddressFamily::kIPv4;
    const std::uint32_t network = htonl(address);
    std::memcpy(item.address.data(), &network, 4);
    m_Listing.items.push_back(item);
  }
  ksmidhandling::InterfaceListing ListInterfaces() override { return m_Listing; }
  std::optional<ksmidhandling::MACaddress> GetHardwareAddress(const std::string&) override { return std::nullopt; }

 private:
  ksmidhandling::InterfaceListing m_Listing;
};

TEST(FindLocalAddressTest, FirstAnsweringAddressThatIsNotLinkLocal) {
  auto interfaces = std::make_shared<FakeInterfaces>();
  interfaces->Add("lo", 0x7F000001, IFF_UP | IFF_LOOPBACK);
  interfaces->Add("eth0", 0x0A000001);               // does not answer
  interfaces->Add("down0", 0x0A000009, 0);           // interface down
  interfaces->Add("usb0", 0xA9FE0102);               // link-local, answers
  interfaces->Add("wlan0", 0xC0A80105);              // answers
  interfaces->Add("eth1", 0xC0A80206);               // answers, later
  std::vector<std::uint32_t> tried;
  const std::uint32_t found = FindLocalAddressWithOpenPort(
      8080, ksmidhandling::NetworkInfo(interfaces), [&tried](std::uint32_t address, std::uint16_t port) {
        EXPECT_EQ(port, 8080);
        tried.push_back(address);
        return address != 0x0A000001;
      });
  EXPECT_EQ(found, 0xC0A80105u);
  EXPECT_EQ(tried, (std::vector<std::uint32_t>{0x0A000001, 0xA9FE0102, 0xC0A80105}));
}

TEST(FindLocalAddressTest, OnlyLinkLocalMeansNone) {
  ksstd::testing::CapturingLog log;
  auto interfaces = std::make_shared<FakeInterfaces>();
  interfaces->Add("eth0", 0xA9FE0102);
  EXPECT_EQ(FindLocalAddressWithOpenPort(80, ksmidhandling::NetworkInfo(interfaces),
                                         [](std::uint32_t, std::uint16_t) { return true; }),
            0u);
  EXPECT_TRUE(log.Contains(L"DeviceUtils: No valid IP address available", kslogging::Error));
}

// A loopback TCP socket on a port of its own.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int backlog) {
    m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_Fd < 0 || ::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (backlog >= 0 && ::listen(m_Fd, backlog) != 0)) {
      throw std::runtime_error("loopback socket");
    }
    m_Port = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { ::close(m_Fd); }
  std::uint16_t Port() const { return m_Port; }

 private:
  int m_Fd = -1;
  std::uint16_t m_Port = 0;
};

TEST(TryTcpConnectTest, ListenerAnswers) {
  LoopbackSocket listener(4);
  EXPECT_TRUE(TryTcpConnect(INADDR_LOOPBACK, listener.Port(), std::chrono::seconds(10)));
}

TEST(TryTcpConnectTest, ClosedPortFails) {
  // Bound but not listening: the port is taken by this test and refuses.
  LoopbackSocket closed(-1);
  EXPECT_FALSE(TryTcpConnect(INADDR_LOOPBACK, closed.Port(), std::chrono::seconds(10)));
}

TEST(TryTcpConnectTest, ListenerThatNeverAcceptsTimesOut) {
  // With its one-entry queue full the kernel drops further connection
  // requests, as a device whose interface hangs would; a blocking connect
  // would retry for minutes.
  LoopbackSocket listener(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(listener.Port());
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    fillers.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(TryTcpConnect(INADDR_LOOPBACK, listener.Port(), std::chrono::milliseconds(200)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // It waited (the request was not refused) and gave up at its limit.
  EXPECT_GE(elapsed, std::chrono::milliseconds(190));
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  for (const int fd : fillers) {
    ::close(fd);
  }
}

}  // namespace
}  // namespace ksvornick::DeviceUtils
