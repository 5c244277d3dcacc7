#pragma once

// What the network side's inter-process network offers to the components
// that serve commands of local processes: a registration point. Such a
// component declares which command types of a class it serves; later
// commands of those types from local processes reach its HandleIpcCommand
// together with the record of the process that sent them.
//
// The network holds handlers weakly: a handler stops receiving commands once
// its owner releases it, and there is no unregistration.

#include "ipc/command_dispatcher.h"

#include <cstdint>
#include <set>

namespace ksinterprocessbase {

class IInterProcessNetwork {
 public:
  virtual ~IInterProcessNetwork() = default;

  virtual void RegisterCommandHandlers(uint8_t commandClass, const std::set<uint8_t>& commandTypes,
                                       const PrioritizedHandler<INetworkIPCCommandHandler>& handler) = 0;
};

}  // namespace ksinterprocessbase
