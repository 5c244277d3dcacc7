#pragma once

// What the framework side needs of the network control: the door to the
// network side's IPC inside this process. The network control owns the
// network side; the framework side only connects to it.

#include "ipc/process_connector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ksinterprocessbase {
class IpcServiceEndpoint;
}

namespace ksnetwork {

// The network side's end of the in-process IPC as the framework side gets
// it: the service endpoint to pair with and the secret that the framework
// side's half proves there. The secret stays in memory; nobody logs it.
struct FrameworkIpcConnector {
  std::shared_ptr<ksinterprocessbase::IpcServiceEndpoint> endpoint;
  ksprocessconnector::CustomIpcSecret secret;
};

class INetworkControl {
 public:
  virtual ~INetworkControl() = default;
  // Null when the network side offers no in-process IPC; the framework side
  // then works without it.
  virtual std::shared_ptr<FrameworkIpcConnector> GetFrameworkIpcConnector() = 0;

  // Life cycle, as the daemon's core drives it. The defaults describe a
  // network control that never comes up, so an implementation that does not
  // override them never claims to be online.
  static constexpr std::int32_t kStateOnline = 1;
  static constexpr std::int32_t kStateOffline = 2;
  static constexpr std::int32_t kStateShutDown = 3;
  // Starts the network side; false when it could not be started. `started`
  // may be empty.
  virtual bool Start(const std::string& language, std::function<void()> started) {
    static_cast<void>(language);
    static_cast<void>(started);
    return false;
  }
  virtual void Stop() {}
  // 1 online, 2, 4 and 5 offline variants, 3 shut down (for good).
  virtual std::int32_t GetState() { return kStateOffline; }
};

}  // namespace ksnetwork
