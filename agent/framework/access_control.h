#pragma once

// Connects the daemon's incoming access-control values with the on-device
// application that uses the remote-screen SDK:
//  - a remote session asks the local user, through the application, to
//    confirm an access request (AskForConfirmation);
//  - the application learns when a session ends and when one of four watched
//    access settings changes;
//  - the application and the agent configuration read and change the access
//    values, which live in the machine settings as the incoming (type 2)
//    access controls.
//
// Only one application serves at a time: the first registered one that is
// still alive. It changes on every registration, error and removal.
//
// Locks: m_AppsMutex guards the application list and the selection; calls
// into the selected application are made after it is released, on a locked
// copy. m_AccessMutex serialises the read-modify-write of the access values.
// Every callback registered elsewhere holds this object weakly.

#include "base/signal.h"
#include "settings/clientbase/access_control.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kssettings {
class ISettings;
}

namespace ksvornick {
class IOutOfSessionModuleConsumer;
namespace ExternalAppInterface {
class IExternalApp;
}
namespace RemoteScreenAppCommunication {
class IRemoteScreenAppCommunicationConsumer;
}
namespace AgentConfiguration {
class IAgentConfigurationConsumer;
}
}  // namespace ksvornick

namespace ksvornick::AccessControl {

using ConfirmationResponseCallback =
    std::function<void(ksclientbase::RCAccessControl::WhatAccess what, bool granted)>;

class IAccessControl {
 public:
  virtual ~IAccessControl() = default;
  // The application's request number; 0 (and the response never called)
  // without a response callback or a serving application.
  virtual int AskForConfirmation(int sessionId, ksclientbase::RCAccessControl::WhatAccess what,
                                 unsigned timeoutSeconds, ConfirmationResponseCallback response) = 0;
  virtual void OnSessionEnded(int sessionId) = 0;
};

class AccessControl : public IAccessControl, public std::enable_shared_from_this<AccessControl> {
 public:
  using WhatAccess = ksclientbase::RCAccessControl::WhatAccess;
  using Access = ksclientbase::RCAccessControl::Access;

  static std::shared_ptr<AccessControl> Create(
      std::weak_ptr<RemoteScreenAppCommunication::IRemoteScreenAppCommunicationConsumer> appCommunication,
      std::weak_ptr<AgentConfiguration::IAgentConfigurationConsumer> agentConfiguration,
      std::weak_ptr<kssettings::ISettings> settings);
  ~AccessControl() override;

  int AskForConfirmation(int sessionId, WhatAccess what, unsigned timeoutSeconds,
                         ConfirmationResponseCallback response) override;
  void OnSessionEnded(int sessionId) override;

  // Nothing without settings.
  void SetAccess(WhatAccess what, Access access);
  // The Undefined-type default for the item without settings.
  Access GetAccess(WhatAccess what);

 protected:
  // Only Create makes a working object; a default-made one has no sources.
  AccessControl() = default;

 private:
  struct AppEntry {
    std::string id;
    std::weak_ptr<ExternalAppInterface::IExternalApp> app;
    std::vector<ksstd::SignalConnection> connections;
  };

  AccessControl(std::weak_ptr<RemoteScreenAppCommunication::IRemoteScreenAppCommunicationConsumer> appCommunication,
                std::weak_ptr<AgentConfiguration::IAgentConfigurationConsumer> agentConfiguration,
                std::weak_ptr<kssettings::ISettings> settings);
  void Init();
  void ProcessNewExternalApp(const std::shared_ptr<ExternalAppInterface::IExternalApp>& app);
  void RemoveApp(const std::string& id);
  void OnWatchedSettingChanged(const std::wstring& key);
  // Under m_AppsMutex.
  void SelectApp();
  std::shared_ptr<ExternalAppInterface::IExternalApp> LockSelectedApp();

  std::weak_ptr<RemoteScreenAppCommunication::IRemoteScreenAppCommunicationConsumer> m_AppCommunication;
  std::weak_ptr<AgentConfiguration::IAgentConfigurationConsumer> m_AgentConfiguration;
  std::weak_ptr<kssettings::ISettings> m_Settings;
  std::vector<ksstd::SignalConnection> m_Subscriptions;
  std::mutex m_AppsMutex;
  std::vector<AppEntry> m_Apps;
  std::weak_ptr<ExternalAppInterface::IExternalApp> m_SelectedApp;
  std::mutex m_AccessMutex;
};

// The daemon factory's form: the consumers as the module manager hands them
// out. Empty when either is not the expected module's consumer.
std::shared_ptr<AccessControl> CreateAccessControl(const std::weak_ptr<IOutOfSessionModuleConsumer>& appCommunication,
                                                   const std::weak_ptr<IOutOfSessionModuleConsumer>& agentConfiguration,
                                                   const std::weak_ptr<kssettings::ISettings>& settings);

}  // namespace ksvornick::AccessControl
