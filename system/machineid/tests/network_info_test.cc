#include "system/machineid/network_info.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/run_tool.h"
#include "system/machineid/testing/fake_interface_source.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ksmidhandling {
namespace {

using testing::FakeInterfaceSource;
using testing::IPv4Item;
using testing::IPv6Item;
using testing::LinkItem;

const MACaddress kEth0Mac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
const MACaddress kWlanMac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f});

IpAddress IpOf(const char* text) { return boost::asio::ip::make_address(text); }

NetworkEntry NetworkOf(const char* address, std::uint8_t prefix, const MACaddress& mac) {
  NetworkEntry entry;
  entry.address = IpOf(address).to_v4().to_uint();
  entry.prefix = prefix;
  entry.mac = mac;
  return entry;
}

// A listing as getifaddrs gives it: link items first, then the addresses.
std::shared_ptr<FakeInterfaceSource> TypicalMachine() {
  auto source = std::make_shared<FakeInterfaceSource>();
  source->Add(LinkItem("lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING));
  source->Add(LinkItem("wlan0"));
  source->Add(LinkItem("eth0"));
  source->Add(IPv4Item("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK | IFF_RUNNING));
  source->Add(IPv4Item("wlan0", "10.0.0.5", "255.255.0.0"));
  source->Add(IPv4Item("eth0", "192.168.1.10", "255.255.255.0"));
  source->Add(IPv6Item("lo", "::1", IFF_UP | IFF_LOOPBACK | IFF_RUNNING));
  source->Add(IPv6Item("eth0", "fe80::21a:2bff:fe3c:4d5e"));
  source->SetMac("lo", MACaddress());
  source->SetMac("wlan0", kWlanMac);
  source->SetMac("eth0", kEth0Mac);
  return source;
}

TEST(InterfaceNetworks, OneValidNetworkPerInterfaceInNameOrder) {
  ksstd::testing::CapturingLog log;
  const auto networks = NetworkInfo(TypicalMachine()).GetNetworks();
  EXPECT_EQ(networks, (std::vector<NetworkEntry>{NetworkOf("192.168.1.10", 24, kEth0Mac), NetworkOf("10.0.0.5", 16, kWlanMac)}));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(InterfaceNetworks, SkipsWhatCannotBeWokenAndLogsWhy) {
  const MACaddress mac({0x02, 0, 0, 0, 0, 1});
  auto source = std::make_shared<FakeInterfaceSource>();
  // Down and without broadcast (point-to-point): not considered.
  source->Add(IPv4Item("ppp0", "100.64.0.1", "255.255.255.255", IFF_POINTOPOINT));
  // Down but with a broadcast address: considered.
  source->Add(IPv4Item("down0", "172.16.0.2", "255.240.0.0", IFF_BROADCAST));
  // No netmask.
  source->Add(IPv4Item("nomask0", "172.16.0.3", ""));
  // The kernel does not tell the hardware address.
  source->Add(IPv4Item("nomac0", "172.16.0.4", "255.255.0.0"));
  // A zero hardware address (a tunnel): silently left out.
  source->Add(IPv4Item("tun0", "172.16.0.5", "255.255.0.0"));
  // A zero netmask makes prefix 0: invalid.
  source->Add(IPv4Item("zero0", "172.16.0.6", "0.0.0.0"));
  // A later address of an interface replaces the earlier one.
  source->Add(IPv4Item("eth1", "192.168.7.1", "255.255.255.0"));
  source->Add(IPv4Item("eth1", "192.168.8.1", "255.255.252.0"));
  for (const char* name : {"ppp0", "down0", "nomask0", "zero0", "eth1"}) {
    source->SetMac(name, mac);
  }
  source->SetMac("tun0", MACaddress());

  ksstd::testing::CapturingLog log;
  EXPECT_EQ(NetworkInfo(source).GetNetworks(),
            (std::vector<NetworkEntry>{NetworkOf("172.16.0.2", 12, mac), NetworkOf("192.168.8.1", 22, mac)}));
  EXPECT_TRUE(log.Contains(L"NetworkInfo: Unable to get MAC from nomac0", 300));
  EXPECT_TRUE(log.Contains(L"NetworkInfo::AddNetwork 2886729734;0;020000000001", 200));
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(LocalAddresses, UpNonLoopbackAddressesByFamilyInListingOrder) {
  auto source = TypicalMachine();
  source->Add(IPv4Item("down0", "172.16.0.2", "255.240.0.0", IFF_BROADCAST));
  source->Add(IPv4Item("any0", "0.0.0.0", "255.0.0.0"));
  source->Add(IPv4Item("lab0", "7.1.2.3", "255.0.0.0"));
  const NetworkInfo info(source);

  EXPECT_EQ(info.LocalIPAddresses(kBothFamilies),
            (std::vector<IpAddress>{IpOf("10.0.0.5"), IpOf("192.168.1.10"), IpOf("fe80::21a:2bff:fe3c:4d5e"),
                                    IpOf("7.1.2.3")}));
  EXPECT_EQ(info.LocalIPAddresses(kIPv6Only), std::vector<IpAddress>{IpOf("fe80::21a:2bff:fe3c:4d5e")});
  EXPECT_EQ(info.LocalIPv4AddressStrings(), (std::vector<std::wstring>{L"10.0.0.5", L"192.168.1.10", L"7.1.2.3"}));
  EXPECT_EQ(JoinLocalIPv4Addresses(0, info), L"10.0.0.5,192.168.1.10,7.1.2.3");
  EXPECT_EQ(JoinLocalIPv4Addresses(2, info), L"10.0.0.5,192.168.1.10");
  EXPECT_EQ(JoinLocalIPv4Addresses(9, info), L"10.0.0.5,192.168.1.10,7.1.2.3");
}

TEST(LocalAddresses, PrimaryIsTheFirstOutsideTheExcludedNetwork) {
  struct Case {
    std::vector<const char*> addresses;
    const char* primary;
  };
  const Case cases[] = {
      {{"7.1.2.3", "10.0.0.5"}, "10.0.0.5"},
      {{"7.1.2.3"}, "7.1.2.3"},
      {{"7.1.2.3", "7.4.5.6"}, "7.4.5.6"},
      {{}, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    auto source = std::make_shared<FakeInterfaceSource>();
    source->Add(IPv4Item("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK));
    int index = 0;
    for (const char* address : c.addresses) {
      source->Add(IPv4Item("eth" + std::to_string(index++), address, "255.0.0.0"));
    }
    EXPECT_EQ(GetPrimaryLocalIPv4(NetworkInfo(source)), IpOf(c.primary).to_v4().to_uint()) << c.primary;
  }
}

TEST(LocalAddresses, AFailedListingGivesNothing) {
  auto source = TypicalMachine();
  source->FailListing(ENOMEM);
  const NetworkInfo info(source);
  ksstd::testing::CapturingLog log;
  EXPECT_TRUE(info.LocalIPAddresses(kBothFamilies).empty());
  EXPECT_TRUE(log.Contains(L"LocalIPAddresses: getifaddrs failed with error cose " + std::to_wstring(ENOMEM), 300));
  EXPECT_TRUE(info.GetNetworks().empty());
  EXPECT_TRUE(log.Contains(L"NetworkInfo: Unable to enumerate interfaces", 300));
  EXPECT_EQ(GetPrimaryLocalIPv4(info), 0u);
}

// --- This machine's own interfaces, held against the kernel's other views:
// sysfs for flags and hardware addresses, `ip` for the addresses.

std::string ReadSysfs(const std::string& name, const std::string& file) {
  std::ifstream in("/sys/class/net/" + name + "/" + file);
  std::string value;
  in >> value;
  return value;
}

unsigned SysfsFlags(const std::string& name) { return std::stoul(ReadSysfs(name, "flags"), nullptr, 16); }

// Ethernet-like interfaces, whose hardware address is six bytes.
std::optional<MACaddress> SysfsMac(const std::string& name) {
  if (ReadSysfs(name, "addr_len") != "6") {
    return std::nullopt;
  }
  return ParseMacAddress(ksstd::Utf8ToWide(ReadSysfs(name, "address")));
}

struct IpLine {
  std::string name;
  std::string address;
  unsigned prefix;
};

// `ip -o addr show`: "<index>: <name>    inet <address>/<prefix> ...".
std::vector<IpLine> IpAddresses(const std::string& arguments) {
  const auto output = ksstd::testing::ToolOutput("ip -o " + arguments);
  EXPECT_TRUE(output.has_value()) << "ip -o " << arguments;
  std::vector<IpLine> lines;
  std::istringstream in(output.value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string index, name, family, address;
    words >> index >> name >> family >> address;
    const std::size_t slash = address.find('/');
    if (slash == std::string::npos) {
      continue;
    }
    lines.push_back({name.substr(0, name.find('@')), address.substr(0, slash),
                     static_cast<unsigned>(std::stoul(address.substr(slash + 1)))});
  }
  return lines;
}

TEST(ThisMachine, ListsLoopbackWithoutAHardwareAddress) {
  const auto source = CreateSystemInterfaceSource();
  const InterfaceListing listing = source->ListInterfaces();
  ASSERT_EQ(listing.error, 0);
  bool loopbackSeen = false;
  for (const InterfaceAddress& item : listing.items) {
    if (item.family == AddressFamily::kIPv4 && (item.flags & IFF_LOOPBACK) != 0 &&
        item.address[0] == 127 && item.netmask.has_value()) {
      loopbackSeen = true;
      EXPECT_EQ(source->GetHardwareAddress(item.name), MACaddress());
    }
  }
  EXPECT_TRUE(loopbackSeen);
  EXPECT_FALSE(source->GetHardwareAddress("no-such-interface").has_value());
  // Longer than a kernel interface name: cut, not overrun.
  EXPECT_FALSE(source->GetHardwareAddress(std::string(64, 'x')).has_value());
}

TEST(ThisMachine, HardwareAddressesAreThoseOfSysfs) {
  const auto source = CreateSystemInterfaceSource();
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename();
    if (const auto mac = SysfsMac(name)) {
      EXPECT_EQ(source->GetHardwareAddress(name), *mac) << name;
      ++compared;
    }
  }
  EXPECT_GT(compared, 0);
}

TEST(ThisMachine, LocalAddressesAreThoseIpShowsOnUpNonLoopbackInterfaces) {
  std::multiset<IpAddress> expected;
  for (const IpLine& line : IpAddresses("addr show up")) {
    if ((SysfsFlags(line.name) & IFF_LOOPBACK) == 0) {
      expected.insert(IpOf(line.address.c_str()));
    }
  }
  const auto addresses = NetworkInfo().LocalIPAddresses(kBothFamilies);
  EXPECT_EQ(std::multiset<IpAddress>(addresses.begin(), addresses.end()), expected);
  for (const IpAddress& address : addresses) {
    EXPECT_FALSE(address.is_loopback()) << address;
  }
}

TEST(ThisMachine, NetworksAreTheIPv4NetworksOfInterfacesWithAHardwareAddress) {
  std::map<std::string, NetworkEntry> byName;
  for (const IpLine& line : IpAddresses("-4 addr show")) {
    const unsigned flags = SysfsFlags(line.name);
    const auto mac = SysfsMac(line.name);
    if ((flags & IFF_LOOPBACK) != 0 || ((flags & IFF_UP) == 0 && (flags & IFF_BROADCAST) == 0) || !mac ||
        mac->IsZero()) {
      continue;
    }
    byName[line.name] = NetworkOf(line.address.c_str(), static_cast<std::uint8_t>(line.prefix), *mac);
  }
  std::vector<NetworkEntry> expected;
  for (const auto& [name, entry] : byName) {
    expected.push_back(entry);
  }
  EXPECT_EQ(NetworkInfo().GetNetworks(), expected);
}

}  // namespace
}  // namespace ksmidhandling
