#pragma once

// What the consumer of the IoT API module hands to the agent's manager
// command handler: the monitoring side's connector registry, its client of
// the local MQTT broker, and its strand, on which publications are
// serialised. All three are owned by the IoT API module and handed out
// weakly: each may be gone whenever the module is.

#include <memory>

namespace ksiotmonitoringdataprocessing {
class ConnectorManager;
}
namespace ksmqtt {
class IMqttClient;
}
namespace ksstd {
class IDispatcher;
}

namespace ksvornick {

class IControlMonitoringLiveDataSources {
 public:
  virtual ~IControlMonitoringLiveDataSources() = default;
  virtual std::weak_ptr<ksiotmonitoringdataprocessing::ConnectorManager> GetConnectorManager() = 0;
  virtual std::weak_ptr<ksmqtt::IMqttClient> GetMqttClient() = 0;
  virtual std::weak_ptr<ksstd::IDispatcher> GetStrand() = 0;
};

}  // namespace ksvornick
