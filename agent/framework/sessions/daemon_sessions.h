#pragma once

// The session side of the daemon as its factory makes it: the session
// manager, the IPC command handlers and the SDK applications' session
// connector over the process's IPC object and the subsystems of this build.
// Subsystems that are not part of the build stay empty; the session manager
// then logs and drops incoming connections instead of pretending to serve
// them.

#include "agent/framework/vornick_factory.h"

#include <memory>

namespace ksvornick {

std::shared_ptr<SessionManagerVornick> CreateDaemonSessionManager(const SessionManagerInputs& inputs);

// Each handler registers with the process's current IPC object.
IpcCommandHandlers CreateDaemonCommandHandlers(const std::shared_ptr<kssettings::ISettings>& machineSettings);

// Empty when the module is not the remote-screen application channel or
// there is no session manager.
std::shared_ptr<AgentSDK::SessionManagementConnector> CreateDaemonSessionManagementConnector(
    const std::shared_ptr<IOutOfSessionModuleConsumer>& appCommunication,
    const std::shared_ptr<SessionManagerVornick>& sessionManager);

}  // namespace ksvornick
