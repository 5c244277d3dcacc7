#pragma once

// The network object as the daemon's core sees it: the managed-device
// object of the device management and the objects it hands to monitoring.
// The network layer implements it; the daemon holds it only between the
// network layer's creation and its release.

#include "devicemanagement/mdv2/managed_device_interface.h"

#include <memory>

namespace MDv2 {
// The device-management version 2 module the jump gate enrols through.
class IManagedDeviceModule {
 public:
  virtual ~IManagedDeviceModule() = default;
};
}  // namespace MDv2

namespace ksconfig {

class NetworkManagedDevice {
 public:
  virtual ~NetworkManagedDevice() = default;
  // Each may be empty.
  virtual std::shared_ptr<MDv2::IManagedDeviceInterface> GetManagedDeviceInterface() = 0;
  virtual std::shared_ptr<MDv2::IManagedDeviceModule> GetManagedDeviceModule() = 0;
  virtual std::weak_ptr<void> GetMonitoringObject() = 0;
};

class KSNetwork {
 public:
  virtual ~KSNetwork() = default;
  // Empty while the device management is not part of the network layer.
  virtual std::shared_ptr<NetworkManagedDevice> GetManagedDevice() = 0;
  // What monitoring version 2 works with; may be empty.
  virtual std::weak_ptr<void> GetMonitoringObject() = 0;
};

}  // namespace ksconfig
