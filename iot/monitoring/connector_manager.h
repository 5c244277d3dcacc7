#pragma once

// What the agent's handlers use of the monitoring side's connector registry:
// the connectors own data sources, a data source owns metrics, and every
// metric has a value type. The registry lives on the monitoring side; these
// are the read-only views it hands out. Every operation may be called from
// any thread.

#include <cstdint>
#include <memory>
#include <string>

namespace ksiotmonitoringdataprocessing {

// The numbers travel in monitoring configurations; never renumber.
enum class MetricValueType : int32_t {
  Double = 2,
  String = 3,
  Bool = 4,
  Integer = 5,
};

class Metric {
 public:
  virtual ~Metric() = default;
  // May be a number outside MetricValueType (a type this build does not
  // know).
  virtual MetricValueType GetValueType() const = 0;
};

class Datasource {
 public:
  virtual ~Datasource() = default;
  // Empty when the data source has no metric with this ID.
  virtual std::shared_ptr<const Metric> FindMetric(const std::string& metricId) const = 0;
};

class ConnectorManager {
 public:
  struct DatasourceLookup {
    // Empty when no connector owns the data source.
    std::string connectorName;
    // Empty when the data source is unknown.
    std::shared_ptr<const Datasource> datasource;
  };

  virtual ~ConnectorManager() = default;
  virtual DatasourceLookup FindDatasource(const std::string& datasourceId) const = 0;
};

}  // namespace ksiotmonitoringdataprocessing
