#pragma once

// A concrete IPC endpoint for tests that need a real IPC object talking to a
// real service endpoint: it does what every endpoint must (answers the
// InitIPC exchange, releases a waiting connect when the attempt fails) and
// records what reaches it. Thread-safe; commands arrive on the object's
// strands.

#include "base/strand.h"
#include "ipc/inter_process_base.h"
#include "ipc/ipc_command_routes.h"
#include "ipc/testing/connector_test_util.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ksinterprocessbase::testing {

class TestIpcEndpoint : public InterProcessBase {
 public:
  using InterProcessBase::InterProcessBase;
  using InterProcessBase::Connected;
  using InterProcessBase::Disconnected;

  struct Received {
    ksbcommand::BCommandPtr command;
    bool onGeneralStrand;
  };

  // Registers a recorder for the command class; what it gets shows in
  // ReceivedCommands(). The registration lives as long as the endpoint.
  void RecordCommandClass(uint8_t commandClass) {
    IpcRegistration registration =
        RegisterCommandClassHandler(commandClass, [this](const ksbcommand::BCommandPtr& command) {
          const bool general = GetStrand().RunningInThisThread();
          std::lock_guard lock(m_Mutex);
          m_Received.push_back({command, general});
        });
    std::lock_guard lock(m_Mutex);
    m_Recorders.push_back(std::move(registration));
  }

  // What the recorders got, in arrival order.
  std::vector<Received> ReceivedCommands() const {
    std::lock_guard lock(m_Mutex);
    return m_Received;
  }
  // Every control command of the type that reached the endpoint, the
  // handshake's and the core's own included.
  std::vector<ksbcommand::BCommandPtr> ControlCommands(uint8_t type) const {
    std::lock_guard lock(m_Mutex);
    std::vector<ksbcommand::BCommandPtr> result;
    for (const ksbcommand::BCommandPtr& command : m_Control) {
      if (command->GetCommandType() == type) {
        result.push_back(command);
      }
    }
    return result;
  }

  std::atomic<int> connectFailed{0};
  std::atomic<int> readFailed{0};
  std::atomic<int> terminated{0};
  // Like a command-line process that ends when the IPC gives up.
  std::atomic<bool> shutDownWhenTerminated{false};

 protected:
  void ProcessControlCommand(const ksbcommand::BCommandPtr& command) override {
    {
      std::lock_guard lock(m_Mutex);
      m_Control.push_back(command);
    }
    if (command->GetCommandType() == kControlInitIPCResponse) {
      ReceivedInitIpcResponse(command);
      return;
    }
    InterProcessBase::ProcessControlCommand(command);
  }
  void OnIpcTerminated() override {
    ++terminated;
    if (shutDownWhenTerminated) {
      ShutDown(kReasonConnectionClosed, false);
    }
    CancelConnectedWait();
  }
  void EventConnectFailed() override {
    ++connectFailed;
    CancelConnectedWait();
  }
  void EventReadFailed() override { ++readFailed; }
  int32_t GetEndpointCode() const override { return 67; }

 private:
  mutable std::mutex m_Mutex;
  std::vector<Received> m_Received;
  std::vector<ksbcommand::BCommandPtr> m_Control;
  std::vector<IpcRegistration> m_Recorders;
};

// Returns once every job posted to the endpoint's strand before the call
// has run, so that the test may let go of what those jobs use.
inline bool DrainStrand(InterProcessBase& endpoint) { return ksprocessconnector::testing::Drain(endpoint.GetStrand()); }

}  // namespace ksinterprocessbase::testing
