#pragma once

// The maker of the performance-measurement module for the module catalogue
// (module_makers.h). Installed once at start-up by the daemon's wiring.

#include "agent/framework/module_makers.h"

#include <memory>

namespace ksvornick {

// Needs the process-wide keep-alive client: without one there is no module
// (no log line of its own). The module gets the client's router clock,
// which may be empty.
std::shared_ptr<IOutOfSessionModule> CreatePerformanceMeasurementModule(
    const ModuleArguments<OutOfSessionModuleType::PerformanceMeasurement>& arguments);

// SetModuleMaker<PerformanceMeasurement>(CreatePerformanceMeasurementModule).
void InstallPerformanceMeasurementMaker();

}  // namespace ksvornick
