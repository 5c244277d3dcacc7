#pragma once

// Removes what the jump gate left on the device. It comes with the jump-gate
// enrolment work.

#include <memory>

namespace MDv2 {
class IManagedDeviceModule;
}

namespace ksvornick {

class JumpGateWipeManager {
 public:
  virtual ~JumpGateWipeManager() = default;
  virtual void RunImmediateWipe() = 0;
  virtual void SetManagedDeviceModule(const std::shared_ptr<MDv2::IManagedDeviceModule>& module) = 0;
};

}  // namespace ksvornick
