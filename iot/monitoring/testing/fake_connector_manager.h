#pragma once

// A connector registry for tests: connectors, data sources and metrics are
// added by the test; lookups count themselves.

#include "iot/monitoring/connector_manager.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ksiotmonitoringdataprocessing::testing {

class FakeMetric final : public Metric {
 public:
  explicit FakeMetric(MetricValueType type) : m_Type(type) {}
  MetricValueType GetValueType() const override { return m_Type; }

 private:
  const MetricValueType m_Type;
};

class FakeDatasource final : public Datasource {
 public:
  FakeDatasource& AddMetric(const std::string& id, MetricValueType type) {
    m_Metrics[id] = std::make_shared<FakeMetric>(type);
    return *this;
  }
  std::shared_ptr<const Metric> FindMetric(const std::string& metricId) const override {
    const auto found = m_Metrics.find(metricId);
    return found == m_Metrics.end() ? nullptr : found->second;
  }

 private:
  std::map<std::string, std::shared_ptr<const Metric>> m_Metrics;
};

class FakeConnectorManager final : public ConnectorManager {
 public:
  // The data source, to which the test adds metrics. An empty connector
  // name models a data source that no connector owns.
  FakeDatasource& AddDatasource(const std::string& connectorName, const std::string& datasourceId) {
    std::lock_guard lock(m_Mutex);
    auto datasource = std::make_shared<FakeDatasource>();
    m_Datasources[datasourceId] = {connectorName, datasource};
    return *datasource;
  }

  DatasourceLookup FindDatasource(const std::string& datasourceId) const override {
    ++lookups;
    std::lock_guard lock(m_Mutex);
    const auto found = m_Datasources.find(datasourceId);
    if (found == m_Datasources.end()) {
      return {};
    }
    return {found->second.first, found->second.second};
  }

  mutable std::atomic<int> lookups{0};

 private:
  mutable std::mutex m_Mutex;
  std::map<std::string, std::pair<std::string, std::shared_ptr<FakeDatasource>>> m_Datasources;
};

}  // namespace ksiotmonitoringdataprocessing::testing
