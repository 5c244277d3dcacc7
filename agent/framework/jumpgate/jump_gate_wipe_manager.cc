#include "agent/framework/jump_gate_wipe_manager.h"

#include "agent/framework/ks_network.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "devicemanagement/mdv2/managed_device_company.h"
#include "jumpgate/jump_gate_module_consumer.h"

#include <utility>

namespace ksvornick {

JumpGateWipeManager::JumpGateWipeManager() = default;

JumpGateWipeManager::~JumpGateWipeManager() = default;

std::shared_ptr<JumpGateWipeManager> JumpGateWipeManager::Create(
    const std::shared_ptr<JumpGateModule::IJumpGateModuleConsumer>& jumpGateModule) {
  std::shared_ptr<JumpGateWipeManager> manager(new JumpGateWipeManager());
  manager->m_JumpGateModule = jumpGateModule;
  return manager;
}

void JumpGateWipeManager::Start(const std::shared_ptr<MDv2::IManagedDeviceCompany>& managedDevice) {
  if (!managedDevice) {
    return;
  }
  const std::weak_ptr<JumpGateWipeManager> weakSelf = weak_from_this();
  ksstd::SignalConnection replaced = managedDevice->SubscribeChanged([weakSelf] {
    if (const auto self = weakSelf.lock()) {
      self->Query();
    }
  });
  {
    std::lock_guard lock(m_Mutex);
    m_ManagedDevice = managedDevice;
    std::swap(m_Subscription, replaced);
  }
  Query();
}

void JumpGateWipeManager::Query() {
  std::shared_ptr<MDv2::IManagedDeviceCompany> managedDevice;
  {
    std::lock_guard lock(m_Mutex);
    managedDevice = m_ManagedDevice;
  }
  if (!managedDevice) {
    return;
  }
  const std::weak_ptr<JumpGateWipeManager> weakSelf = weak_from_this();
  managedDevice->GetCompanyId([weakSelf](const MDv2::CompanyIdAnswer& answer) {
    if (const auto self = weakSelf.lock()) {
      self->OnAnswer(answer);
    }
  });
}

void JumpGateWipeManager::OnAnswer(const MDv2::CompanyIdAnswer& answer) {
  const bool valid = answer.state == MDv2::kCompanyIdPresent && answer.companyId != 0;
  bool wipe = false;
  {
    std::lock_guard lock(m_Mutex);
    wipe = !valid || (m_HasLastCompanyId && m_LastCompanyId != answer.companyId);
    m_LastCompanyId = answer.companyId;
    m_HasLastCompanyId = true;
  }
  if (wipe) {
    WipeNow();
  }
}

void JumpGateWipeManager::WipeNow() {
  if (!m_JumpGateModule) {
    return;
  }
  try {
    m_JumpGateModule->Wipe();
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"JumpGateWipeManager: Wipe failed: %1%", ksstd::Utf8ToWide(error.what()));
  }
}

void JumpGateWipeManager::RunImmediateWipe() { WipeNow(); }

void JumpGateWipeManager::SetManagedDeviceModule(const std::shared_ptr<MDv2::IManagedDeviceModule>& module) {
  const auto managedDevice = std::dynamic_pointer_cast<MDv2::IManagedDeviceCompany>(module);
  if (!managedDevice) {
    kslogging::Log(kslogging::Error, L"JumpGateWipeManager::Start: The device management reports no company.");
    return;
  }
  Start(managedDevice);
}

}  // namespace ksvornick
