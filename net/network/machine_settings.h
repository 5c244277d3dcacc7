#pragma once

// What the transport layer reads of the device's own machine settings.

#include <cstdint>

namespace ksnetwork {

class MachineSettings {
 public:
  virtual ~MachineSettings() = default;
  // The device's own 64-bit ID (0 before it has one).
  virtual int64_t GetOwnDeviceId() const = 0;
};

}  // namespace ksnetwork
