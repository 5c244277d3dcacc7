#pragma once

// Which out-of-session modules the daemon can run: one creation factory per
// module type, registered with the module manager after the central object
// initialised and before its main phase starts the modules that the
// device's features select.
//
// Registration creates nothing. A factory gathers what its module needs when
// the manager first asks for the type, asks for the modules it depends on
// (which the manager creates at that moment), decides whether there can be
// a module at all and hands the rest to the type's maker (module_makers.h).
//
// Factories hold the central object's parts weakly, so a registered factory
// keeps none of them alive; process-wide objects are fetched when a factory
// runs, not when it is registered.

#include <functional>
#include <memory>

namespace kssettings {
class ISettings;
}
namespace ksasyncwrapper {
class IIOServiceImpl;
}
namespace ksconfig {
class KSNetwork;
class NetworkManagedDevice;
}  // namespace ksconfig
namespace ksconfiguration {
class IConfigurationHub;
}
namespace ksclientstatistics {
class StatisticsConfigurationAdapter;
}
namespace ksremotesettings {
class IpcRemoteSettingsHandler;
}

namespace ksvornick {

class IManagedDevice;
class IOutOfSessionModuleManager;
class IVornickDevice;
class Vornick;

// Device type names the catalogue tells apart. On the two network-storage
// appliances only nearby assignment, implicit unassignment and the
// performance measurement make sense.
inline constexpr char kTervanDeviceType[] = "TervanDevice";
inline constexpr char kNasvaleDeviceType[] = "NasvaleDevice";
inline constexpr char kDockerDeviceType[] = "DockerDevice";

// The parts of the central object the factories use.
struct ModuleCatalogueSources {
  // Only tells callbacks whether the central object still exists.
  std::weak_ptr<const void> centralObject;
  // Answers the machine settings when a factory runs; empty answers and an
  // empty function both mean "missing".
  std::function<std::shared_ptr<kssettings::ISettings>()> machineSettings;
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> workerPool;
  std::weak_ptr<IVornickDevice> device;
  std::weak_ptr<IManagedDevice> managedDevice;
  std::weak_ptr<ksconfig::KSNetwork> network;
  std::weak_ptr<ksremotesettings::IpcRemoteSettingsHandler> remoteSettingsHandler;
  std::weak_ptr<ksconfiguration::IConfigurationHub> configurationHub;
  std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> statisticsConfiguration;
  std::shared_ptr<ksconfig::NetworkManagedDevice> networkManagedDevice;
  std::weak_ptr<void> managedDeviceMonitoringObject;
  std::weak_ptr<void> networkMonitoringObject;
  // Whether the X11 client library could be bound; empty means it could not.
  std::function<bool()> x11Available;
};

// Registers the factories of every module type the device may run.
// The results of AddFactory are not looked at: a type registered before
// keeps its factory.
void RegisterModuleFactories(bool performanceMeasurement,
                             const std::shared_ptr<IOutOfSessionModuleManager>& moduleManager,
                             const std::shared_ptr<Vornick>& vornick);
void RegisterModuleFactories(bool performanceMeasurement,
                             const std::shared_ptr<IOutOfSessionModuleManager>& moduleManager,
                             const ModuleCatalogueSources& sources);

// Whether the X11 client library can be bound in this process.
bool IsX11ClientAvailable();

}  // namespace ksvornick
