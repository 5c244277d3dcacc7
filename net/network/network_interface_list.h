#pragma once

// The machine's network interfaces as the direct-LAN layer classifies them:
// name, hardware address and kind. Callers that only look at the list (the
// device detection compares MAC addresses of wired interfaces) take this
// interface, so that tests give the listing of another machine.

#include <string>
#include <vector>

#include "system/machineid/mac_address.h"

namespace ksnetwork {

// Values as the listing reports them; never renumber.
enum class NetworkInterfaceKind : int {
  Wired = 0,
  Wireless = 1,
  // No device behind the interface (bridge, bond, vlan, dummy, "vbo...").
  Virtual = 10,
};

struct NetworkInterface {
  std::string name;
  ksmidhandling::MACaddress mac;
  NetworkInterfaceKind kind = NetworkInterfaceKind::Virtual;
  bool isUsb = false;
  bool isBluetooth = false;
};

class INetworkInterfaceList {
 public:
  virtual ~INetworkInterfaceList() = default;
  // In the order the system lists them; empty when the system listing fails
  // (the implementation logs why).
  virtual std::vector<NetworkInterface> GetNetworkInterfaceList() = 0;
};

}  // namespace ksnetwork
