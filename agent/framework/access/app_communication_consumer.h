#pragma once

// What other components use of the out-of-session modules that feed the
// access control: the remote-screen application channel (module 11), which
// announces registered SDK applications, and the agent configuration (module
// 20), which changes access values from the device's configuration.

#include "agent/framework/out_of_session_module.h"
#include "base/signal.h"
#include "sdk/remotescreen/external_app.h"
#include "settings/clientbase/access_control.h"

#include <functional>
#include <memory>

namespace ksvornick::RemoteScreenAppCommunication {

class IRemoteScreenAppCommunicationConsumer : public IOutOfSessionModuleConsumer {
 public:
  using AppAddedHandler = std::function<void(const std::shared_ptr<ExternalAppInterface::IExternalApp>& app)>;
  [[nodiscard]] virtual ksstd::SignalConnection SubscribeAppAdded(AppAddedHandler handler) = 0;
};

}  // namespace ksvornick::RemoteScreenAppCommunication

namespace ksvornick::AgentConfiguration {

class IAgentConfigurationConsumer : public IOutOfSessionModuleConsumer {
 public:
  using AccessChangedHandler =
      std::function<void(ksclientbase::RCAccessControl::WhatAccess what, ksclientbase::RCAccessControl::Access access)>;
  [[nodiscard]] virtual ksstd::SignalConnection SubscribeAccessChanged(AccessChangedHandler handler) = 0;
};

}  // namespace ksvornick::AgentConfiguration
