#pragma once

// The out-of-session module (type 20) that turns the agent configuration the
// device receives through remote settings (the entry "AgentConfigurations"
// of the IoT remote-settings module, type 6) into access-control changes,
// published to the subscribers of its consumer (the agent's access control).
//
// The delivered value is a JSON array of {"Key": name, "Value": value}
// objects. Supported: "FileTransferAccessControl" with an access value
// (0 allowed, 1 after confirmation, 2 denied), published as the file-
// transfer item. The value comes from outside the device: anything else is
// logged and skipped, element by element.
//
// States: created -> (Start) subscribed at the remote-settings module ->
// (Stop) unsubscribed. Nothing is kept between deliveries; the same value
// delivered twice is published twice.
//
// Threads: Start and Stop on the module manager's thread; deliveries on the
// remote-settings module's thread, where the subscribers are called. The
// subscription handle is guarded by m_Mutex, which is never held while a
// delivery is handled or a subscriber runs.

#include "agent/framework/access/app_communication_consumer.h"
#include "agent/framework/out_of_session_module.h"
#include "base/signal.h"
#include "settings/clientbase/access_control.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Json {
class Value;
}
namespace ksvornick::IoTRemoteSettings {
class IRemoteSettingsSubscription;
}

namespace ksvornick::AgentConfiguration {

class AgentConfiguration;

class AgentConfigurationConsumer final : public IAgentConfigurationConsumer {
 public:
  explicit AgentConfigurationConsumer(std::weak_ptr<AgentConfiguration> module) : m_Module(std::move(module)) {}

  OutOfSessionModuleType GetModuleType() { return OutOfSessionModuleType::AgentConfiguration; }
  // An empty connection once the module is gone.
  ksstd::SignalConnection SubscribeAccessChanged(AccessChangedHandler handler) override;

 private:
  const std::weak_ptr<AgentConfiguration> m_Module;
};

class AgentConfiguration final : public IOutOfSessionModule, public std::enable_shared_from_this<AgentConfiguration> {
 public:
  using WhatAccess = ksclientbase::RCAccessControl::WhatAccess;
  using Access = ksclientbase::RCAccessControl::Access;
  using AccessChangedHandler = IAgentConfigurationConsumer::AccessChangedHandler;

  // The type-20 factory's form: empty (and logged) when the provider has no
  // remote-settings module offering the agent configurations.
  static std::shared_ptr<AgentConfiguration> Factory(const std::weak_ptr<IOutOfSessionModuleProvider>& provider);
  static std::shared_ptr<AgentConfiguration> Create(
      std::weak_ptr<IoTRemoteSettings::IRemoteSettingsSubscription> remoteSettings);
  ~AgentConfiguration() override;

  // False when the remote-settings module is gone or refused the subscription.
  bool Start() override;
  void Stop() override;
  std::int64_t GetShutdownGraceSeconds() override { return 0; }
  OutOfSessionModuleType GetModuleType() override { return OutOfSessionModuleType::AgentConfiguration; }
  std::shared_ptr<IOutOfSessionModuleConsumer> GetConsumer() override { return m_Consumer; }

  [[nodiscard]] ksstd::SignalConnection SubscribeAccessChanged(AccessChangedHandler handler);

  // One delivery of the remote-settings entry.
  void AgentConfigurationSettingsReceivedCallback(const Json::Value& value);

 private:
  explicit AgentConfiguration(std::weak_ptr<IoTRemoteSettings::IRemoteSettingsSubscription> remoteSettings);
  void HandleSettings(const Json::Value& settings);
  void HandleFileTransferAccessControl(const Json::Value& element);

  const std::weak_ptr<IoTRemoteSettings::IRemoteSettingsSubscription> m_RemoteSettings;
  std::shared_ptr<AgentConfigurationConsumer> m_Consumer;
  std::mutex m_Mutex;
  ksstd::SignalConnection m_Subscription;  // guarded
  ksstd::DirectSignal<AccessChangedHandler> m_AccessChanged;
};

// Installs the type-20 module maker in the framework's registry.
void InstallAgentConfigurationMaker();

}  // namespace ksvornick::AgentConfiguration
