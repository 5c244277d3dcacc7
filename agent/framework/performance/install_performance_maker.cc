#include "agent/framework/performance/performance_module_maker.h"

namespace ksvornick {

void InstallPerformanceMeasurementMaker() {
  SetModuleMaker<OutOfSessionModuleType::PerformanceMeasurement>(&CreatePerformanceMeasurementModule);
}

}  // namespace ksvornick
