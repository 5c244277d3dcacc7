#pragma once

// The network process's server of the configuration commands (type 110,
// class 1) of the system's components: commands of the network process's own
// configuration hub arrive by a direct call, those of other local processes
// over IPC. Each becomes a call of the configuration controller's facade.
// Feature registrations are kept per registration UUID; configuration that
// arrives for one goes back to its requester, and a requester's registrations
// end with its process.
//
// The requester of a command that arrives over IPC is the process on the
// other end of the connection, never what the command claims to be: a local
// process cannot route another process's configuration to itself.

#include "wire/bcommand.h"
#include "ipc/command_dispatcher.h"
#include "settings/configuration/configuration_controller.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ksconfiguration {

enum ConfigurationIPCAction : int32_t {
  kIpcSetDecisionData = 1,
  kIpcRemoveDecisionData = 2,
  kIpcRegisterAtProvider = 3,
  kIpcRegisterFeature = 4,
  kIpcRegisterFeatureResponse = 5,
  kIpcUnregisterFeature = 6,
  kIpcFeatureConfiguration = 7,
  kIpcSessionEnded = 8,
};

class IConfigurationIPCCommandHandler {
 public:
  virtual ~IConfigurationIPCCommandHandler() = default;
  // A command of the network process's own hub; returns the response (an
  // empty command for actions that have none).
  virtual ksbcommand::BCommand HandleDirectCommand(const ksbcommand::BCommand& command) = 0;
  // Ends the registrations of a local process that went away.
  virtual void HandleProcessDisconnect(uint32_t sessionId, uint32_t processType) = 0;
};

class ConfigurationIPCCommandHandler final : public IConfigurationIPCCommandHandler,
                                             public ksinterprocessbase::INetworkIPCCommandHandler {
 public:
  // Sends to the local process of the type in the OS session.
  using SendToProcess = std::function<void(const ksbcommand::BCommand& command, uint32_t processType,
                                           uint32_t sessionId)>;
  // Delivers to the network process's own configuration hub.
  using SendToLocalHub = std::function<void(const ksbcommand::BCommand& command)>;

  ConfigurationIPCCommandHandler();
  ~ConfigurationIPCCommandHandler() override;
  ConfigurationIPCCommandHandler(const ConfigurationIPCCommandHandler&) = delete;
  ConfigurationIPCCommandHandler& operator=(const ConfigurationIPCCommandHandler&) = delete;

  // Registrations made earlier use the new senders too.
  void SetCommandSenders(SendToProcess sendToProcess, SendToLocalHub sendToLocalHub);

  ksbcommand::BCommand HandleDirectCommand(const ksbcommand::BCommand& command) override;
  void HandleProcessDisconnect(uint32_t sessionId, uint32_t processType) override;
  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command,
                        const ksinterprocessbase::ConnectedProcessInfo& processInfo) override;

 private:
  struct Requester {
    uint32_t processType = 0;
    uint32_t sessionId = 0;
  };
  struct Registration {
    ksstd::SignalConnection connection;
    FeatureID feature = 0;
    // Whether the controller counted it (it existed at registration).
    bool counted = false;
  };
  struct Senders {
    std::mutex mutex;
    SendToProcess toProcess;
    SendToLocalHub toLocalHub;
  };
  using ProcessKey = std::pair<uint32_t, uint32_t>;  // (session ID, process type)

  // The requester is null for the network process's own hub.
  std::optional<ksbcommand::BCommand> Dispatch(const ksbcommand::BCommand& command,
                                               const std::optional<Requester>& requester, bool& handled);
  ksbcommand::BCommand HandleFeatureRegistration(const ksbcommand::BCommand& command,
                                                 const std::optional<Requester>& requester);
  void StoreCallbackRegistration(const boost::uuids::uuid& registrationId, FeatureID feature, SessionID session,
                                 const std::optional<Requester>& requester);
  void UnregisterFeature(const boost::uuids::uuid& registrationId);
  static void Send(const std::shared_ptr<Senders>& senders, const ksbcommand::BCommand& command,
                   const std::optional<Requester>& requester);

  const std::shared_ptr<Senders> m_Senders;
  std::mutex m_Mutex;
  std::map<boost::uuids::uuid, Registration> m_Registrations;
  std::map<ProcessKey, std::vector<boost::uuids::uuid>> m_ProcessRegistrations;
};

}  // namespace ksconfiguration
