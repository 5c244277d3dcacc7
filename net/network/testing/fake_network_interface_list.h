#pragma once

// A listing fixed by the test.

#include <utility>
#include <vector>

#include "net/network/network_interface_list.h"

namespace ksnetwork::testing {

class FakeNetworkInterfaceList final : public INetworkInterfaceList {
 public:
  FakeNetworkInterfaceList() = default;
  explicit FakeNetworkInterfaceList(std::vector<NetworkInterface> interfaces) : m_Interfaces(std::move(interfaces)) {}

  void Set(std::vector<NetworkInterface> interfaces) { m_Interfaces = std::move(interfaces); }
  std::vector<NetworkInterface> GetNetworkInterfaceList() override { return m_Interfaces; }

 private:
  std::vector<NetworkInterface> m_Interfaces;
};

}  // namespace ksnetwork::testing
