#pragma once

// The first-generation device management's operation that removes the
// device from management. The daemon's control center
// (ControlCenterImplementation::GetInstance()) offers it when it implements
// this interface.

#include <cstdint>
#include <functional>

namespace ksserverapi::ManagedDeviceCommands {

// The server's outcome; values other than Success pass through unnamed.
enum class ErrorCode : std::int32_t {
  Success = 0,
};

}  // namespace ksserverapi::ManagedDeviceCommands

namespace Kestrune_ManagedDevice {

class IUnmanageDevice {
 public:
  using Completion = std::function<void(bool success, ksserverapi::ManagedDeviceCommands::ErrorCode error)>;

  virtual ~IUnmanageDevice() = default;
  // The completion runs once, on the control center's thread, never under
  // one of its locks.
  virtual void UnmanageDevice(Completion completion) = 0;
};

}  // namespace Kestrune_ManagedDevice
