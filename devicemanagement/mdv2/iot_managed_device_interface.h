#pragma once

// The part of the device-management client's device state that IoT
// monitoring keeps: whether the device is managed through the device
// management at all, the vault the device has at the IoT provider and
// whether monitoring is switched on. The client runs every operation under
// its own mutex; the setters persist the device state before returning.
//
// A vault ID is "present" once it was set, even to the all-zero value.
//
// Only the operations the IoT monitoring modules call are declared here.

#include "devicemanagement/mdv2/managed_device_interface.h"

#include <optional>

namespace MDv2 {

class IIoTManagedDeviceInterface {
 public:
  virtual ~IIoTManagedDeviceInterface() = default;

  virtual bool IsManaged() = 0;
  virtual void SetVaultId(const Identifier& vaultId) = 0;
  // Empty while no vault ID was ever set.
  virtual std::optional<Identifier> GetVaultId() = 0;
  virtual void SetIoTMonitoringEnabled(bool enabled) = 0;
  virtual bool IsIoTMonitoringEnabled() = 0;
};

}  // namespace MDv2
