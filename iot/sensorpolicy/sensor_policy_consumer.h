#pragma once

// What the agent framework hands the IoT monitoring control interface of a
// sensor policy: the sensor configuration pushed by the device management.
// The consumer of the IoT API module implements it beside its other
// interfaces; the framework finds it by converting that consumer.
//
// Called from one thread at a time, in the order the policies arrived.

#include <string>

namespace ksvornick {

class IControlMonitoringSensorPolicy {
 public:
  virtual ~IControlMonitoringSensorPolicy() = default;
  // Applies the sensor configuration (UTF-8 text) to the monitoring
  // services; the consumer's ConsumerProxy::PolicyConfigurationHandler.
  virtual void PolicyConfigurationHandler(const std::string& sensorConfiguration) = 0;
};

}  // namespace ksvornick
