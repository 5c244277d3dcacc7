#pragma once

// A network control for tests: hands out whatever in-process IPC connector
// the test gave it (a real service endpoint of the test, or nothing).

#include "agent/framework/network_control.h"

#include <memory>
#include <utility>

namespace ksnetwork::testing {

class FakeNetworkControl : public INetworkControl {
 public:
  explicit FakeNetworkControl(std::shared_ptr<FrameworkIpcConnector> connector = nullptr)
      : m_Connector(std::move(connector)) {}

  std::shared_ptr<FrameworkIpcConnector> GetFrameworkIpcConnector() override { return m_Connector; }

 private:
  const std::shared_ptr<FrameworkIpcConnector> m_Connector;
};

}  // namespace ksnetwork::testing
