#pragma once

// Where the network information gets the machine's interfaces from: the
// kernel's interface-address listing and its per-interface hardware address
// request. Behind an interface so that the choices made over the listing
// (which interfaces count, which address is primary) can be tested with
// listings of machines other than the one the tests run on.

#include "system/machineid/mac_address.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ksmidhandling {

enum class AddressFamily { kOther, kIPv4, kIPv6 };

// One item of the listing: an interface with one of its addresses (or, for
// kOther, with a link-layer or no address).
struct InterfaceAddress {
  std::string name;
  // The interface's IFF_* flags.
  unsigned int flags = 0;
  AddressFamily family = AddressFamily::kOther;
  // Network byte order; IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> address{};
  std::optional<std::array<std::uint8_t, 16>> netmask;
  // Set for interfaces with a broadcast address (not for point-to-point
  // peers, which share the slot in the kernel's record).
  bool hasBroadcast = false;
};

struct InterfaceListing {
  std::vector<InterfaceAddress> items;
  // errno of a failed listing; 0 when the listing worked.
  int error = 0;
};

class IInterfaceSource {
 public:
  virtual ~IInterfaceSource() = default;
  // In the order the system lists them.
  virtual InterfaceListing ListInterfaces() = 0;
  // Nothing when the kernel cannot tell.
  virtual std::optional<MACaddress> GetHardwareAddress(const std::string& interfaceName) = 0;
};

// getifaddrs and SIOCGIFHWADDR.
std::shared_ptr<IInterfaceSource> CreateSystemInterfaceSource();

}  // namespace ksmidhandling
