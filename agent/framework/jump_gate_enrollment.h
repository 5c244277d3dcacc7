#pragma once

// Enrolment of the device at the jump gate for agentless access. It comes
// with the jump-gate enrolment work.

#include "base/signal.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace MDv2 {
class IManagedDeviceModule;
}

namespace ksvornick {

class JumpGateEnrollment {
 public:
  using StateCallback = std::function<void(std::int32_t oldState, std::int32_t newState)>;

  virtual ~JumpGateEnrollment() = default;
  // Un-enrols whenever the device logs in; for devices without agentless
  // access.
  virtual void StartUnenrollmentWatch() = 0;
  // Enrols or un-enrols whenever the device logs in.
  virtual void StartEnrollmentWatch(const std::shared_ptr<MDv2::IManagedDeviceModule>& module) = 0;
  virtual ksstd::SignalConnection SubscribeEnrollmentState(StateCallback callback) = 0;
};

}  // namespace ksvornick
