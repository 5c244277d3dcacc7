#pragma once

// Checking a monitoring document against the device and the monitoring
// configuration:
//   {"ksId": <device ID>, "datasourceId": "<ID>", "timestamp": <unsigned>,
//    "metrics": [{"metricId": <ID>, "value": <typed by the metric>}, ...]}
// Other members are ignored. The first failing check ends the processing
// (logged at Error).

#include <cstdint>
#include <memory>
#include <string>

namespace Json {
class Value;
}
namespace ksiotmonitoringdataprocessing {
class ConnectorManager;
class Datasource;
}  // namespace ksiotmonitoringdataprocessing

namespace ksvornick::ManagerCommandHandler {

class IMonitoringCommandParser {
 public:
  virtual ~IMonitoringCommandParser() = default;
  // True when the document may go to live data; the outputs are then the
  // owning connector's name, the data source, the timestamp and the
  // "metrics" array. On false the outputs are unspecified.
  virtual bool ProcessUpdateMetric(std::string& connectorName, std::string& datasourceId, uint64_t& timestamp,
                                   Json::Value& metrics) = 0;
};

// Made for one request; the document must outlive it.
class MonitoringCommandParser final : public IMonitoringCommandParser {
 public:
  MonitoringCommandParser(std::weak_ptr<const ksiotmonitoringdataprocessing::ConnectorManager> registry,
                          int64_t deviceId, const Json::Value& document);

  bool ProcessUpdateMetric(std::string& connectorName, std::string& datasourceId, uint64_t& timestamp,
                           Json::Value& metrics) override;

 private:
  bool ParseAndCheckKsId() const;
  bool ParseSensorId(std::string& datasourceId) const;
  bool ParseTimestamp(uint64_t& timestamp) const;
  bool ParseMetrics(const ksiotmonitoringdataprocessing::Datasource& datasource, Json::Value& metrics) const;
  bool ValidateMetric(const ksiotmonitoringdataprocessing::Datasource& datasource, const Json::Value& metric) const;

  const std::weak_ptr<const ksiotmonitoringdataprocessing::ConnectorManager> m_Registry;
  const int64_t m_DeviceId;
  const Json::Value& m_Document;
};

}  // namespace ksvornick::ManagerCommandHandler
