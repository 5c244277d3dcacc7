#pragma once

// Removes every jump target when the device loses its company or moves to
// another one: it follows the company the device management reports and
// calls the jump-gate module's Wipe when an answer carries no company, or a
// company other than the one seen before.
//
// Answers arrive on the device management's threads; the handlers hold the
// manager weakly.

#include "base/signal.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace MDv2 {
class IManagedDeviceModule;
class IManagedDeviceCompany;
struct CompanyIdAnswer;
}  // namespace MDv2
namespace ksvornick::JumpGateModule {
class IJumpGateModuleConsumer;
}

namespace ksvornick {

class JumpGateWipeManager : public std::enable_shared_from_this<JumpGateWipeManager> {
 public:
  static std::shared_ptr<JumpGateWipeManager> Create(
      const std::shared_ptr<JumpGateModule::IJumpGateModuleConsumer>& jumpGateModule);

  virtual ~JumpGateWipeManager();
  JumpGateWipeManager(const JumpGateWipeManager&) = delete;
  JumpGateWipeManager& operator=(const JumpGateWipeManager&) = delete;

  // Replaces an earlier subscription; asks for the company once at once.
  void Start(const std::shared_ptr<MDv2::IManagedDeviceCompany>& managedDevice);
  void WipeNow();

  // The daemon core's calls.
  virtual void RunImmediateWipe();
  virtual void SetManagedDeviceModule(const std::shared_ptr<MDv2::IManagedDeviceModule>& module);

 protected:
  // Without jump-gate module: wipes do nothing. For doubles of the daemon's
  // core.
  JumpGateWipeManager();

 private:
  void Query();
  void OnAnswer(const MDv2::CompanyIdAnswer& answer);

  std::mutex m_Mutex;
  ksstd::SignalConnection m_Subscription;                   // guarded
  std::shared_ptr<MDv2::IManagedDeviceCompany> m_ManagedDevice;  // guarded
  std::shared_ptr<JumpGateModule::IJumpGateModuleConsumer> m_JumpGateModule;
  std::uint32_t m_LastCompanyId = 0;  // guarded
  bool m_HasLastCompanyId = false;    // guarded
};

}  // namespace ksvornick
