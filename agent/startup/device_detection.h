#pragma once

// What the start-up commands need to know about the device the agent runs
// on. The daemon's device adapters answer far more; the commands ask only
// for the device type, which decides whether a command applies here.

#include <memory>
#include <string>

namespace kssettings {
class ISettings;
}

namespace ksstartup {

// The device type of a plain Linux machine, the only one whose permanent
// password may be set from the command line: on appliances the password
// belongs to the vendor's own set-up.
inline constexpr char kGenericLinuxDeviceType[] = "LinuxGeneric";

class IStartupDevice {
 public:
  virtual ~IStartupDevice() = default;
  virtual std::string GetDeviceTypeName() const = 0;
};

// The device the agent runs on, or null when it cannot be told. Until the
// device adapters arrive every machine is a generic Linux device.
std::shared_ptr<IStartupDevice> DetectDevice(const std::shared_ptr<kssettings::ISettings>& settings);

}  // namespace ksstartup
