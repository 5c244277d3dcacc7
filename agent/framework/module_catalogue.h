#pragma once

// Which out-of-session modules the daemon can run: one creation factory per
// module type, registered with the module manager after the central object
// initialised and before its main phase starts the modules that the
// device's features select.

#include <memory>

namespace ksvornick {

class IOutOfSessionModuleManager;
class Vornick;

// Registers the factories of every module this build carries. Factories
// hold the central object weakly; the manager owns them from then on.
void RegisterModuleFactories(bool performanceMeasurement,
                             const std::shared_ptr<IOutOfSessionModuleManager>& moduleManager, Vornick& vornick);

}  // namespace ksvornick
