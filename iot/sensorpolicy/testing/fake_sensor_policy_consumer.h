#pragma once

// Records the sensor configurations it is given; a test may run code inside
// the call (to block the caller or throw).

#include "iot/sensorpolicy/sensor_policy_consumer.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ksvornick::testing {

class FakeSensorPolicyConsumer : public IControlMonitoringSensorPolicy {
 public:
  void PolicyConfigurationHandler(const std::string& sensorConfiguration) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(m_Mutex);
      m_Received.push_back(sensorConfiguration);
      hook = onPolicy;
    }
    if (hook) {
      hook(sensorConfiguration);
    }
  }

  std::vector<std::string> Received() const {
    std::lock_guard lock(m_Mutex);
    return m_Received;
  }

  // Set before the consumer is used.
  std::function<void(const std::string&)> onPolicy;

 private:
  mutable std::mutex m_Mutex;
  std::vector<std::string> m_Received;
};

}  // namespace ksvornick::testing
