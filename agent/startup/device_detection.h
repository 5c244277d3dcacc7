#pragma once

// What the start-up commands need to know about the device the agent runs
// on. The daemon's device adapters answer far more; the commands ask only
// for the device type, which decides whether a command applies here. The
// device detection hands out this view of its adapter.

#include <string>

namespace ksstartup {

// The one device type whose permanent password may be set from the command
// line: the plain Linux machine that no detection test recognises. On
// appliances the password belongs to the vendor's own set-up.
inline constexpr char kPermanentPasswordDeviceType[] = "Unknown";

class IStartupDevice {
 public:
  virtual ~IStartupDevice() = default;
  virtual std::string GetDeviceTypeName() const = 0;
};

}  // namespace ksstartup
