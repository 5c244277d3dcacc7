#pragma once

// What the daemon's factory calls to make the jump-gate enrolment and its
// wipe manager. The argument lists are those of the factory's creation
// operations.

#include <memory>

namespace kssettings {
class ISettings;
}

namespace ksvornick {

class IAgentIpcEndpoint;
class IOutOfSessionModuleConsumer;
class JumpGateEnrollment;
class JumpGateWipeManager;

// Sends over the process-wide secure network of the IPC layer.
std::shared_ptr<JumpGateEnrollment> CreateJumpGateEnrollment(const std::shared_ptr<IAgentIpcEndpoint>& ipc,
                                                             const std::shared_ptr<kssettings::ISettings>& settings);

// Empty when the module's consumer does not offer the jump gate's Wipe.
std::shared_ptr<JumpGateWipeManager> CreateJumpGateWipeManager(
    const std::shared_ptr<IOutOfSessionModuleConsumer>& jumpGateModule);

}  // namespace ksvornick
