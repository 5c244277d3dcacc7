#pragma once

// An inter-process network for tests of the components that register with
// it: it keeps every registration and runs a command "from a local process"
// through the handlers registered for the command's class, with the same
// dispatcher (priorities, weak handlers) the network uses. Thread-safe.

#include "ipc/inter_process_network.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace ksinterprocessbase::testing {

class FakeInterProcessNetwork : public IInterProcessNetwork {
 public:
  struct Registration {
    uint8_t commandClass = 0;
    std::set<uint8_t> commandTypes;
    PrioritizedHandler<INetworkIPCCommandHandler> handler;
  };

  void RegisterCommandHandlers(uint8_t commandClass, const std::set<uint8_t>& commandTypes,
                               const PrioritizedHandler<INetworkIPCCommandHandler>& handler) override {
    std::lock_guard lock(m_Mutex);
    m_Registrations.push_back({commandClass, commandTypes, handler});
    std::unique_ptr<NetworkIpcCommandDispatcher>& dispatcher = m_Dispatchers[commandClass];
    if (!dispatcher) {
      dispatcher = std::make_unique<NetworkIpcCommandDispatcher>();
    }
    dispatcher->RegisterHandlerForCommands(commandTypes, handler);
  }

  std::vector<Registration> Registrations() const {
    std::lock_guard lock(m_Mutex);
    return m_Registrations;
  }

  // Passes the command to the handlers registered for its class and type,
  // outside the fake's lock. True when some live handler was called.
  bool Deliver(const std::shared_ptr<ksbcommand::BCommand>& command, const ConnectedProcessInfo& processInfo) {
    NetworkIpcCommandDispatcher* dispatcher = nullptr;
    {
      std::lock_guard lock(m_Mutex);
      auto found = m_Dispatchers.find(command->GetCommandClass());
      if (found == m_Dispatchers.end()) {
        return false;
      }
      // Dispatchers are never removed, so the pointer stays valid.
      dispatcher = found->second.get();
    }
    return dispatcher->Dispatch(command, processInfo);
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<Registration> m_Registrations;
  std::map<uint8_t, std::unique_ptr<NetworkIpcCommandDispatcher>> m_Dispatchers;
};

}  // namespace ksinterprocessbase::testing
