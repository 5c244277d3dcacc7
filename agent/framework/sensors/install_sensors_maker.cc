#include "agent/framework/sensors/remote_sensor_configuration.h"

namespace ksvornick {

void InstallRemoteSensorConfigurationMaker() {
  SetModuleMaker<OutOfSessionModuleType::RemoteSensorConfiguration>(
      [](const ModuleArguments<OutOfSessionModuleType::RemoteSensorConfiguration>& arguments)
          -> std::shared_ptr<IOutOfSessionModule> {
        return RemoteSensorConfiguration::RemoteSensorConfiguration::Factory(arguments);
      });
}

}  // namespace ksvornick
