#pragma once

// The two generations of the IoT monitoring back end are selected by
// strategy objects installed into three monitoring modules: the control-
// monitoring interface (module 1), the provider communication (module 2) and
// the communication module (module 5). What the modules do with a strategy,
// and what the strategies contain, belongs to the monitoring subsystem; the
// module that switches generations only builds the objects through the
// factory below and hands them over.
//
// The module interfaces are implemented by the modules' consumers beside
// their other interfaces; a caller finds them by converting the consumer
// that the module manager hands out. Each Switch call replaces the strategy
// in force and does not call back into its caller.

#include <memory>

namespace kssecurenetwork {
class ISecureNetwork;
}
namespace MDv2 {
class IIoTManagedDeviceInterface;
}

namespace ksvornick {

class IControlMonitoringStrategy {
 public:
  virtual ~IControlMonitoringStrategy() = default;
};

class ICommunicationStrategy {
 public:
  virtual ~ICommunicationStrategy() = default;
};

class IProviderResponseStrategy {
 public:
  virtual ~IProviderResponseStrategy() = default;
};

// What the control-monitoring interface hands out for building its
// strategies; passed through unchanged.
class IControlMonitoringStrategyParts {
 public:
  virtual ~IControlMonitoringStrategyParts() = default;
};

class IControlMonitoringInterfaceConsumer {
 public:
  virtual ~IControlMonitoringInterfaceConsumer() = default;
  virtual std::shared_ptr<IControlMonitoringStrategyParts> GetStrategyParts() = 0;
  virtual void SwitchStrategy(std::shared_ptr<IControlMonitoringStrategy> strategy) = 0;
};

namespace PlatformProviderCommunication {
class ICommunicationStrategySwitch {
 public:
  virtual ~ICommunicationStrategySwitch() = default;
  virtual void SwitchCommunicationStrategy(std::shared_ptr<ICommunicationStrategy> strategy) = 0;
};
}  // namespace PlatformProviderCommunication

namespace CommunicationModule {
class IProviderResponseStrategySwitch {
 public:
  virtual ~IProviderResponseStrategySwitch() = default;
  virtual void SwitchProviderResponseStrategy(std::shared_ptr<IProviderResponseStrategy> strategy) = 0;
};
}  // namespace CommunicationModule

}  // namespace ksvornick

namespace ksiotmonitoring {

// Builds the strategies of either generation. Generation 2 reads the vault ID
// from the device-management state, so it is given that interface (and the
// secure network for its own requests). A result may be empty when the
// strategy cannot be built.
class IMonitoringStrategyFactory {
 public:
  virtual ~IMonitoringStrategyFactory() = default;

  virtual std::shared_ptr<ksvornick::IControlMonitoringStrategy> CreateControlStrategyV1(
      const std::shared_ptr<ksvornick::IControlMonitoringStrategyParts>& parts) = 0;
  virtual std::shared_ptr<ksvornick::IControlMonitoringStrategy> CreateControlStrategyV2(
      const std::shared_ptr<ksvornick::IControlMonitoringStrategyParts>& parts,
      const std::weak_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
      const std::weak_ptr<MDv2::IIoTManagedDeviceInterface>& iotDevice) = 0;
  virtual std::shared_ptr<ksvornick::ICommunicationStrategy> CreateCommunicationStrategyV1() = 0;
  virtual std::shared_ptr<ksvornick::ICommunicationStrategy> CreateCommunicationStrategyV2(
      const std::weak_ptr<MDv2::IIoTManagedDeviceInterface>& iotDevice) = 0;
  virtual std::shared_ptr<ksvornick::IProviderResponseStrategy> CreateProviderResponseStrategyV1() = 0;
  virtual std::shared_ptr<ksvornick::IProviderResponseStrategy> CreateProviderResponseStrategyV2() = 0;
};

}  // namespace ksiotmonitoring
