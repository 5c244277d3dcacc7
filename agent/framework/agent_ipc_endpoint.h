#pragma once

// The daemon's core's view of the agent's IPC object: the few calls it makes
// while starting and stopping. The IPC object itself is process-wide (other
// components fetch it themselves); this handle only drives its life cycle.

#include <cstdint>
#include <functional>

namespace ksvornick {

class IAgentIpcEndpoint {
 public:
  virtual ~IAgentIpcEndpoint() = default;
  // Starts connecting to the network side and reports the outcome once, from
  // any thread. The caller bounds the wait; a report after it gave up is
  // ignored.
  virtual void ConnectToNetworkSide(std::function<void(bool connected)> done) = 0;
  virtual void SetReadyToProcessCommands(bool ready) = 0;
  // Whether the IPC object has the router clock the statistics stamp with.
  virtual bool HasClock() = 0;
  // 3 is the final state of the shutdown.
  virtual void StopCommunication(std::int32_t state) = 0;
};

}  // namespace ksvornick
