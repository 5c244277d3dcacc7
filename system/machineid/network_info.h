#pragma once

// The machine's network attachment as the agent reports and uses it: the
// IPv4 networks of its interfaces with their hardware addresses (what
// Wake-on-LAN needs to wake this machine from elsewhere), the text form in
// which such an entry travels, the Wake-on-LAN magic packet, and the lists
// of local addresses.

#include "system/machineid/interface_list.h"
#include "system/machineid/ip_address.h"
#include "system/machineid/mac_address.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ksmidhandling {

// One IPv4 network of an interface.
struct NetworkEntry {
  // Host byte order.
  std::uint32_t address = 0;
  // Network prefix length in bits.
  std::uint8_t prefix = 0;
  MACaddress mac;

  // A non-zero address, a prefix of 1..32 and a MAC.
  bool IsValid() const;
  // The address with all host bits set; prefix 32 (and 0) give the address.
  std::uint32_t GetBroadcastAddress() const;

  friend bool operator==(const NetworkEntry&, const NetworkEntry&) = default;
};

// "<address>;<prefix>;<MAC>": decimal address (host order), decimal prefix,
// twelve upper-case hexadecimal digits, e.g. "3232235786;24;001A2B3C4D5E".
std::wstring NetworkEntryToString(const NetworkEntry& entry);
// The inverse; runs of ";" count as one. Nothing unless there are exactly
// three parts, the address is an unsigned 32-bit decimal and the prefix one
// below 33. A malformed MAC throws like ParseMacAddress.
std::optional<NetworkEntry> ParseNetworkEntry(const std::wstring& text);

inline constexpr std::size_t kWakeOnLanPacketSize = 102;
using WakeOnLanPacket = std::array<std::uint8_t, kWakeOnLanPacketSize>;
// Six bytes 0xFF, then the entry's MAC sixteen times.
WakeOnLanPacket BuildWakeOnLanPacket(const NetworkEntry& entry);

enum AddressFamilyFilter : int {
  kBothFamilies = 0,
  kIPv4Only = 1,
  kIPv6Only = 2,
};

class NetworkInfo {
 public:
  // The machine's own interfaces.
  NetworkInfo();
  explicit NetworkInfo(std::shared_ptr<IInterfaceSource> source);

  // The valid IPv4 networks of the interfaces that are not loopback and are
  // up or have a broadcast address, one per interface (its last IPv4 address
  // in the listing), in ascending order of interface names. Empty, with an
  // error line, when the interfaces cannot be listed.
  std::vector<NetworkEntry> GetNetworks() const;

  // The addresses of the interfaces that are up and not loopback, in listing
  // order, without the unspecified address; IPv6 values without scope id.
  std::vector<IpAddress> LocalIPAddresses(AddressFamilyFilter filter) const;
  // The IPv4 ones as dotted-decimal texts.
  std::vector<std::wstring> LocalIPv4AddressStrings() const;

 private:
  std::shared_ptr<IInterfaceSource> m_Source;
};

// The local IPv4 texts joined by ","; only the first `maxCount` when that is
// not 0.
std::wstring JoinLocalIPv4Addresses(std::size_t maxCount, const NetworkInfo& info = NetworkInfo());
// The first local IPv4 address outside the excluded network; when all are in
// it, the last one; when there is none, 0. Host byte order.
std::uint32_t GetPrimaryLocalIPv4(const NetworkInfo& info = NetworkInfo());

}  // namespace ksmidhandling
