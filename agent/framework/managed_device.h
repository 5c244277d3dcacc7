#pragma once

// The managed-device facade: whether the device is managed through either
// generation of the device management. The device adapters replace the
// stand-in, which has none.

namespace ksvornick {

class IManagedDevice {
 public:
  virtual ~IManagedDevice() = default;
  virtual bool IsDeviceManaged() = 0;
  virtual bool IsDeviceManagedV2() = 0;
};

}  // namespace ksvornick
