#include "agent/framework/performance/performance_module_maker.h"

#include "agent/framework/performance/performance_measurement.h"
#include "net/network/keep_alive_client.h"

namespace ksvornick {

std::shared_ptr<IOutOfSessionModule> CreatePerformanceMeasurementModule(
    const ModuleArguments<OutOfSessionModuleType::PerformanceMeasurement>& arguments) {
  const std::shared_ptr<ksclientkeepalive::IKeepAliveClient> keepAlive = ksclientkeepalive::GetGlobalKeepAliveClient();
  if (!keepAlive) {
    return nullptr;
  }
  return PerformanceMeasurement::PerformanceMeasurement::Create(arguments.logFilePath, keepAlive->GetRouterClock());
}

}  // namespace ksvornick
