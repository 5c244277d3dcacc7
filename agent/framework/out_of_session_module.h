#pragma once

// Out-of-session modules: the daemon's optional features that live outside
// any remote session. Each is identified by its module type; a module hands
// out its public interface as a consumer, which the receiver converts to the
// module's own consumer interface (an empty result means "not available").

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ksvornick {

// The numbers are stored and logged; never renumber.
enum class OutOfSessionModuleType : std::int32_t {
  Undefined = 0,
  IotApi = 1,
  PlatformProviderCommunication = 2,
  MonitoringController = 3,
  PerformanceMeasurement = 4,
  CommunicationModule = 5,
  IoTRemoteSettings = 6,
  RemoteScreenDesktopManagement = 7,
  ChannelProvider = 8,
  XSessionHandler = 9,
  AvahiHandler = 10,
  RemoteScreenAppCommunication = 11,
  SoftwareReporting = 12,
  SoftwareUpdater = 13,
  RemoteSensorConfiguration = 14,
  Broker = 15,
  IoTChat = 16,
  IoTChatManager = 17,
  IoTInstantSupport = 18,
  ManagerCommandHandler = 19,
  AgentConfiguration = 20,
  AugmentRCSession = 21,
  ImplicitUnassignment = 22,
  IoTMonitoringV2 = 23,
  JumpGateModule = 24,
  FreeDesktopPortalModule = 25,
};

// What became of a module type. 0 is "Started", not a neutral value.
enum class OutOfSessionModuleState : std::int32_t {
  Started = 0,
  // The factory is running; a request for the type now closes a circle.
  Initializing = 1,
  // The factory delivered a module that has not been started.
  Initialized = 2,
  // The factory delivered no module (or threw).
  FailedToInitialise = 3,
  // Start returned false (or threw); the module is still held and stopped
  // at shutdown.
  FailedToStart = 4,
  FailedToCreateNoFactory = 5,
};

// Empty for values outside the enumeration.
std::string OutOfSessionModuleTypeToString(OutOfSessionModuleType type);
std::string OutOfSessionModuleStateToString(OutOfSessionModuleState state);

// Base of every module's public interface.
class IOutOfSessionModuleConsumer {
 public:
  virtual ~IOutOfSessionModuleConsumer() = default;
};

class IOutOfSessionModule {
 public:
  virtual ~IOutOfSessionModule() = default;
  // True when the module runs. The manager calls it at most once.
  virtual bool Start() = 0;
  // Called once at shutdown, whether or not Start ran or succeeded.
  virtual void Stop() = 0;
  // Seconds the module may need to stop; counted into the daemon's
  // shutdown deadline.
  virtual std::int64_t GetShutdownGraceSeconds() = 0;
  virtual OutOfSessionModuleType GetModuleType() = 0;
  // May be empty: some modules offer nothing to others.
  virtual std::shared_ptr<IOutOfSessionModuleConsumer> GetConsumer() = 0;
};

class IOutOfSessionModuleProvider {
 public:
  virtual ~IOutOfSessionModuleProvider() = default;
  // Creates the module on its first request (never starts it). Empty when the
  // type has no module, failed to be created, or is being created right now.
  virtual std::shared_ptr<IOutOfSessionModuleConsumer> GetModule(OutOfSessionModuleType type) = 0;
};

// Makes one module. The provider is where the factory gets hold of the
// modules it depends on; an empty result means that no module was created.
using OutOfSessionModuleFactoryFunction =
    std::function<std::shared_ptr<IOutOfSessionModule>(const std::weak_ptr<IOutOfSessionModuleProvider>& provider)>;

// The consumer of a module as the module's own consumer interface. Empty when
// the provider is gone, the module is not available or offers another
// interface.
template <typename Consumer>
std::shared_ptr<Consumer> GetModuleConsumer(const std::weak_ptr<IOutOfSessionModuleProvider>& provider,
                                            OutOfSessionModuleType type) {
  const std::shared_ptr<IOutOfSessionModuleProvider> locked = provider.lock();
  if (!locked) {
    return nullptr;
  }
  return std::dynamic_pointer_cast<Consumer>(locked->GetModule(type));
}

}  // namespace ksvornick
