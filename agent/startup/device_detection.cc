#include "agent/startup/device_detection.h"

namespace ksstartup {

namespace {

class GenericLinuxDevice final : public IStartupDevice {
 public:
  std::string GetDeviceTypeName() const override { return kGenericLinuxDeviceType; }
};

}  // namespace

std::shared_ptr<IStartupDevice> DetectDevice(const std::shared_ptr<kssettings::ISettings>& /*settings*/) {
  return std::make_shared<GenericLinuxDevice>();
}

}  // namespace ksstartup
