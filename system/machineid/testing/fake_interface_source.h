#pragma once

// A listing of interfaces made up by a test, for the network information's
// choices over machines other than the one the tests run on.
//
//   auto source = std::make_shared<FakeInterfaceSource>();
//   source->Add(IPv4Item("eth0", "192.168.1.10", "255.255.255.0"));
//   source->SetMac("eth0", mac);
//   NetworkInfo info(source);

#include "system/machineid/interface_list.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <map>
#include <stdexcept>
#include <string>

namespace ksmidhandling::testing {

inline std::array<std::uint8_t, 16> AddressBytes(int family, const std::string& text) {
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(family, text.c_str(), bytes.data()) != 1) {
    throw std::invalid_argument("not an address: " + text);
  }
  return bytes;
}

inline constexpr unsigned kUpBroadcast = IFF_UP | IFF_BROADCAST | IFF_RUNNING;

inline InterfaceAddress IPv4Item(const std::string& name, const std::string& address, const std::string& netmask,
                                 unsigned flags = kUpBroadcast) {
  InterfaceAddress item;
  item.name = name;
  item.flags = flags;
  item.family = AddressFamily::kIPv4;
  item.address = AddressBytes(AF_INET, address);
  if (!netmask.empty()) {
    item.netmask = AddressBytes(AF_INET, netmask);
  }
  item.hasBroadcast = (flags & IFF_BROADCAST) != 0;
  return item;
}

inline InterfaceAddress IPv6Item(const std::string& name, const std::string& address, unsigned flags = kUpBroadcast) {
  InterfaceAddress item;
  item.name = name;
  item.flags = flags;
  item.family = AddressFamily::kIPv6;
  item.address = AddressBytes(AF_INET6, address);
  item.netmask = AddressBytes(AF_INET6, "ffff:ffff:ffff:ffff::");
  return item;
}

// The link-layer item the listing holds for every interface.
inline InterfaceAddress LinkItem(const std::string& name, unsigned flags = kUpBroadcast) {
  InterfaceAddress item;
  item.name = name;
  item.flags = flags;
  item.hasBroadcast = (flags & IFF_BROADCAST) != 0;
  return item;
}

class FakeInterfaceSource : public IInterfaceSource {
 public:
  void Add(InterfaceAddress item) { m_Listing.items.push_back(std::move(item)); }
  void FailListing(int error) { m_Listing.error = error; }
  // Interfaces without a MAC set make the hardware-address request fail.
  void SetMac(const std::string& name, const MACaddress& mac) { m_Macs[name] = mac; }

  InterfaceListing ListInterfaces() override { return m_Listing; }
  std::optional<MACaddress> GetHardwareAddress(const std::string& interfaceName) override {
    const auto found = m_Macs.find(interfaceName);
    if (found == m_Macs.end()) {
      return std::nullopt;
    }
    return found->second;
  }

 private:
  InterfaceListing m_Listing;
  std::map<std::string, MACaddress> m_Macs;
};

}  // namespace ksmidhandling::testing
