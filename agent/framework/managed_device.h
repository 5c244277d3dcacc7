#pragma once

// The managed-device facade: whether the device is managed through either
// generation of the device management, with change notifications. The
// device adapters replace the stand-in, which has none.

#include "base/signal.h"

#include <functional>

namespace ksvornick {

class IManagedDevice {
 public:
  // Old and new value of a flag.
  using FlagObserver = std::function<void(bool oldValue, bool newValue)>;

  virtual ~IManagedDevice() = default;
  // Managed through the first-generation device management.
  virtual bool IsDeviceManaged() = 0;
  virtual bool IsDeviceManagedV2() = 0;
  // Each calls the observer after every change of its flag, and once at
  // once (old and new value alike) when `immediate` is set; the
  // subscription ends with the last copy of the connection. The defaults
  // suit a facade whose flags never change.
  virtual ksstd::SignalConnection SubscribeDeviceManaged(FlagObserver /*observer*/, bool /*immediate*/) {
    return {};
  }
  virtual ksstd::SignalConnection SubscribeDeviceManagedV2(FlagObserver /*observer*/, bool /*immediate*/) {
    return {};
  }
};

}  // namespace ksvornick
