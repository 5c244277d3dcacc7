#pragma once

// ConfigurationHub: the registration bookkeeping of a configuration hub,
// without the transport. InterProcessConfigurationHub adds the transport of
// every process other than the network side: the process's IPC object, to
// which the hub attaches itself (AttachToIpc) to hear the handler's pushes
// and the reconnections.
//
// A feature is known to the hub from its first RegisterForFeature until its
// last FeatureRegistration is destroyed; its registration UUID stays the same
// across reconnections. Only the first registration of a feature is sent to
// the handler, and only the end of the last one unregisters it there.
//
// Both must be owned by a std::shared_ptr.

#include "ipc/configuration_hub_interface.h"
#include "ipc/ipc_command_routes.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ksconfiguration {

class ConfigurationHub : public IConfigurationHub, public std::enable_shared_from_this<ConfigurationHub> {
 public:
  ConfigurationHub() = default;
  // Registrations that outlive the hub then unregister nothing.
  ~ConfigurationHub() override;
  ConfigurationHub(const ConfigurationHub&) = delete;
  ConfigurationHub& operator=(const ConfigurationHub&) = delete;

  // Throws std::bad_weak_ptr for the first registration of a feature when
  // the hub is not owned by a shared pointer.
  void RegisterForFeature(uint32_t featureId, RegisteredCallback onRegistered, DataCallback onData) override;
  void HandleIPCConnect() override;
  void HandleIPCResponse(const ksbcommand::BCommand& command) override;

  // Lets the hub hear `ipc`: the handler's type-110 commands go to
  // HandleIPCResponse and every finalised connection to HandleIPCConnect,
  // until DetachFromIpc() or the hub's end. One IPC object at a time: a
  // second call detaches from the first. Throws std::logic_error when type
  // 110 is routed to someone else, std::bad_weak_ptr when the hub is not
  // owned by a shared pointer.
  void AttachToIpc(ksinterprocessbase::IIpcCommandRoutes& ipc);
  void DetachFromIpc();

 protected:
  // A session of std::nullopt sends no parameter 5 and logs session 0.
  void SetDecisionDataValueInternal(const ValueMap& values, std::optional<int32_t> session);
  void ClearDecisionDataValueInternal(const std::vector<uint32_t>& keys, std::optional<int32_t> session);

 private:
  using FeatureSignal = ksstd::DirectSignal<DataCallback>;

  void SendRegistration(uint32_t featureId, const boost::uuids::uuid& registrationId);
  void HandleRegistrationResponse(ksclientbase::BCommandCallback::CallbackResult result, uint32_t featureId);
  void Unregister(uint32_t featureId);

  std::mutex m_Mutex;
  std::map<uint32_t, std::shared_ptr<FeatureSignal>> m_FeatureSignals;
  std::map<uint32_t, boost::uuids::uuid> m_FeatureRegistrations;

  // Guards the two below only; registrations are made and dropped outside
  // it and outside m_Mutex.
  std::mutex m_IpcMutex;
  ksinterprocessbase::IpcRegistration m_IpcRoute;
  ksstd::SignalConnection m_IpcConnected;
};

class InterProcessConfigurationHub final : public ConfigurationHub {
 public:
  // The own OS session ID; may throw ksstd::CException.
  using SessionIdSource = std::function<int32_t()>;

  explicit InterProcessConfigurationHub(SessionIdSource sessionId);

  void SetDecisionDataValue(const ValueMap& values) override;
  void ClearDecisionDataValue(const std::vector<uint32_t>& keys) override;
  // Adds the own process type (parameter 2) and session (parameter 3) and
  // sends to the service. Without an IPC object nothing is sent and the
  // callback is not called.
  void SendToConfigurationHandler(ksbcommand::BCommand& command, const ResponseCallback& callback) override;

 private:
  const SessionIdSource m_SessionId;
};

}  // namespace ksconfiguration
