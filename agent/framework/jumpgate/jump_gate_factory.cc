#include "agent/framework/jumpgate/jump_gate_factory.h"

#include "agent/framework/jump_gate_enrollment.h"
#include "agent/framework/jump_gate_wipe_manager.h"
#include "agent/framework/out_of_session_module.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "ipc/secure_network_ipc.h"
#include "jumpgate/jump_gate_module_consumer.h"

namespace ksvornick {

std::shared_ptr<JumpGateEnrollment> CreateJumpGateEnrollment(const std::shared_ptr<IAgentIpcEndpoint>&,
                                                             const std::shared_ptr<kssettings::ISettings>& settings) {
  return JumpGateEnrollment::Create(ksinterprocessbase::SecureNetwork::GetInstance().as_nullable(), settings);
}

std::shared_ptr<JumpGateWipeManager> CreateJumpGateWipeManager(
    const std::shared_ptr<IOutOfSessionModuleConsumer>& jumpGateModule) {
  const auto consumer = std::dynamic_pointer_cast<JumpGateModule::IJumpGateModuleConsumer>(jumpGateModule);
  if (!consumer) {
    kslogging::Log(kslogging::Error, L"[Vornick] JumpGateWipeManager: the JumpGateModule consumer cannot wipe");
    return nullptr;
  }
  return JumpGateWipeManager::Create(consumer);
}

}  // namespace ksvornick
