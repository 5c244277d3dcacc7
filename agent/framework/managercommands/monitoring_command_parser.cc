#include "agent/framework/managercommands/monitoring_command_parser.h"

#include "base/log_format.h"
#include "iot/monitoring/connector_manager.h"
#include "iot/monitoring/monitoring_errors.h"
#include "settings/serverenv/json_helper.h"

#include <json/value.h>

#include <cmath>
#include <optional>

namespace ksvornick::ManagerCommandHandler {

namespace {

using ksiotmonitoringdataprocessing::MetricValueType;

constexpr char kKsIdKey[] = "ksId";
constexpr char kDatasourceIdKey[] = "datasourceId";
constexpr char kTimestampKey[] = "timestamp";
constexpr char kMetricsKey[] = "metrics";
constexpr char kMetricIdKey[] = "metricId";
constexpr char kValueKey[] = "value";

// 2^63 and 2^64, exactly representable as doubles.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// The reader's accessors throw for values they cannot convert; a peer's
// document must never get that far.

// The integer value of a number within the signed 64-bit range (a fraction
// is cut off); nothing outside it.
std::optional<int64_t> IntegerValue(const Json::Value& value) {
  if (value.isInt64()) {
    return value.asInt64();
  }
  if (value.isUInt64()) {
    return std::nullopt;  // 2^63 or above
  }
  const double number = value.asDouble();
  if (!(number >= -kTwoTo63 && number < kTwoTo63)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(number);
}

// The unsigned value of a number from 0 to below 2^64 (a fraction is cut
// off); nothing for negative numbers and larger ones.
std::optional<uint64_t> UnsignedValue(const Json::Value& value) {
  if (value.isUInt64()) {
    return value.asUInt64();
  }
  if (value.isInt64()) {
    return std::nullopt;  // negative
  }
  const double number = value.asDouble();
  if (!(number >= 0.0 && number < kTwoTo64)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(number);
}

// A scalar as text; objects and arrays have none.
std::optional<std::string> TextOf(const Json::Value& value) {
  if (value.isObject() || value.isArray()) {
    return std::nullopt;
  }
  return value.asString();
}

// The word for the log, or null for value types without one.
const wchar_t* ExpectedTypeWord(MetricValueType type) {
  switch (type) {
    case MetricValueType::Double: return L"double";
    case MetricValueType::String: return L"string";
    case MetricValueType::Bool: return L"bool";
    case MetricValueType::Integer: return L"integer";
  }
  return nullptr;
}

bool MatchesType(MetricValueType type, const Json::Value& value) {
  switch (type) {
    case MetricValueType::Double:
      return value.isNumeric() && !std::isnan(value.asDouble());
    case MetricValueType::String:
      return value.isString();
    case MetricValueType::Bool:
      return value.isBool();
    case MetricValueType::Integer:
      // The reader counts a number without fraction from -2^63 to below
      // 2^64 as one of these two.
      return value.isInt64() || value.isUInt64();
  }
  return false;
}

}  // namespace

MonitoringCommandParser::MonitoringCommandParser(
    std::weak_ptr<const ksiotmonitoringdataprocessing::ConnectorManager> registry, int64_t deviceId,
    const Json::Value& document)
    : m_Registry(std::move(registry)), m_DeviceId(deviceId), m_Document(document) {}

bool MonitoringCommandParser::ProcessUpdateMetric(std::string& connectorName, std::string& datasourceId,
                                                  uint64_t& timestamp, Json::Value& metrics) {
  if (!m_Document.isObject()) {
    return false;
  }
  if (!ParseAndCheckKsId() || !ParseSensorId(datasourceId) || !ParseTimestamp(timestamp)) {
    return false;
  }
  ksiotmonitoringdataprocessing::ConnectorManager::DatasourceLookup lookup;
  if (const auto registry = m_Registry.lock()) {
    lookup = registry->FindDatasource(datasourceId);
  }
  if (lookup.connectorName.empty() || !lookup.datasource) {
    kslogging::Log(kslogging::Error, L"%1%: Not found connector for sensor %2%.",
                   L"[Vornick] MonitoringCommandParser::ProcessUpdateMetric", datasourceId);
    return false;
  }
  if (!ParseMetrics(*lookup.datasource, metrics)) {
    return false;
  }
  connectorName = std::move(lookup.connectorName);
  return true;
}

bool MonitoringCommandParser::ParseAndCheckKsId() const {
  constexpr wchar_t kPrefix[] = L"[Vornick] MonitoringCommandParser::ParseAndCheckKsId";
  if (!m_Document.isMember(kKsIdKey)) {
    kslogging::Log(kslogging::Error, L"%1%: %2%", kPrefix,
                   MakeErrorResponseString(kIoTMonitoringErrorRequiredMissing, kKsIdKey));
    return false;
  }
  const Json::Value& member = m_Document[kKsIdKey];
  if (!member.isNumeric()) {
    kslogging::Log(kslogging::Error, L"%1%: ksId: [%2%] is not a Numeric", kPrefix, JsonHelper::WriteToString(member));
    return false;
  }
  const std::optional<int64_t> value = IntegerValue(member);
  if (!value) {
    // Outside the range of device IDs: it cannot name this device.
    kslogging::Log(kslogging::Error, L"%1%: message ksId[%2%] is not maching with local ksId[%3%].", kPrefix,
                   JsonHelper::WriteToString(member), m_DeviceId);
    return false;
  }
  const int64_t ksId = *value < 0 ? 0 : *value;
  if (ksId != m_DeviceId) {
    kslogging::Log(kslogging::Error, L"%1%: message ksId[%2%] is not maching with local ksId[%3%].", kPrefix, ksId,
                   m_DeviceId);
    return false;
  }
  return true;
}

bool MonitoringCommandParser::ParseSensorId(std::string& datasourceId) const {
  constexpr wchar_t kPrefix[] = L"[Vornick] MonitoringCommandParser::ParseSensorId";
  if (!m_Document.isMember(kDatasourceIdKey)) {
    kslogging::Log(kslogging::Error, L"%1%: %2%", kPrefix,
                   MakeErrorResponseString(kIoTMonitoringErrorRequiredMissing, kDatasourceIdKey));
    return false;
  }
  const Json::Value& member = m_Document[kDatasourceIdKey];
  if (!member.isString()) {
    kslogging::Log(kslogging::Error, L"%1%: sensorId: [%2%] is not a String", kPrefix,
                   JsonHelper::WriteToString(member));
    return false;
  }
  datasourceId = member.asString();
  return true;
}

bool MonitoringCommandParser::ParseTimestamp(uint64_t& timestamp) const {
  constexpr wchar_t kPrefix[] = L"[Vornick] MonitoringCommandParser::ParseTimestamp";
  if (!m_Document.isMember(kTimestampKey)) {
    kslogging::Log(kslogging::Error, L"%1%: %2% : %3%", kPrefix, m_Document.toStyledString(),
                   MakeErrorResponseString(kIoTMonitoringErrorRequiredMissing, kTimestampKey));
    return false;
  }
  const Json::Value& member = m_Document[kTimestampKey];
  if (!member.isNumeric()) {
    kslogging::Log(kslogging::Error, L"%1%: %2%: timestamp: [%3%] is not a Numeric", kPrefix,
                   m_Document.toStyledString(), JsonHelper::WriteToString(member));
    return false;
  }
  const std::optional<uint64_t> value = UnsignedValue(member);
  if (!value) {
    kslogging::Log(kslogging::Error, L"%1%: timestamp: [%2%] is not an unsigned 64-bit number", kPrefix,
                   JsonHelper::WriteToString(member));
    return false;
  }
  timestamp = *value;
  return true;
}

bool MonitoringCommandParser::ParseMetrics(const ksiotmonitoringdataprocessing::Datasource& datasource,
                                           Json::Value& metrics) const {
  constexpr wchar_t kPrefix[] = L"[Vornick] MonitoringCommandParser::ParseMetrics";
  if (!m_Document.isMember(kMetricsKey)) {
    kslogging::Log(kslogging::Error, L"%1%: %2% : %3%", kPrefix, m_Document.toStyledString(),
                   MakeErrorResponseString(kIoTMonitoringErrorRequiredMissing, kMetricsKey));
    return false;
  }
  const Json::Value& member = m_Document[kMetricsKey];
  if (!member.isArray()) {
    kslogging::Log(kslogging::Error, L"%1%: %2% : %3%", kPrefix, m_Document.toStyledString(),
                   MakeErrorResponseString(kIoTMonitoringErrorNotAnArray, kMetricsKey));
    return false;
  }
  for (const Json::Value& metric : member) {
    if (!ValidateMetric(datasource, metric)) {
      return false;
    }
  }
  metrics = member;
  return true;
}

bool MonitoringCommandParser::ValidateMetric(const ksiotmonitoringdataprocessing::Datasource& datasource,
                                             const Json::Value& metric) const {
  constexpr wchar_t kPrefix[] = L"[Vornick] MonitoringCommandParser::ValidateMetric";
  // An element that is no object has none of the members.
  if (!metric.isObject() || !metric.isMember(kMetricIdKey)) {
    kslogging::Log(kslogging::Error, L"%1% missing parameter %2%.",
                   GetErrorMessage(kIoTMonitoringErrorRequiredMissing, kMetricIdKey), kMetricIdKey);
    return false;
  }
  const Json::Value& idMember = metric[kMetricIdKey];
  const std::optional<std::string> metricId = TextOf(idMember);
  const std::shared_ptr<const ksiotmonitoringdataprocessing::Metric> found =
      metricId ? datasource.FindMetric(*metricId) : nullptr;
  if (!found) {
    kslogging::Log(kslogging::Error, L"%1%: Not found metric by ID: %2%.", kPrefix,
                   metricId ? *metricId : JsonHelper::WriteToString(idMember));
    return false;
  }
  if (!metric.isMember(kValueKey)) {
    kslogging::Log(kslogging::Error, L"%1% missing parameter %2%.",
                   GetErrorMessage(kIoTMonitoringErrorRequiredMissing, kValueKey), kValueKey);
    return false;
  }
  const Json::Value& value = metric[kValueKey];
  const MetricValueType type = found->GetValueType();
  if (MatchesType(type, value)) {
    return true;
  }
  if (const wchar_t* word = ExpectedTypeWord(type)) {
    kslogging::Log(kslogging::Error, L"%1%: Wrong type of pushed value [%2%] for metric [%3%]. Expected type: %4%.",
                   kPrefix, value.toStyledString(), *metricId, word);
  } else {
    kslogging::Log(kslogging::Error, L"%1%: Wrong type of pushed value [%2%] for metric [%3%].", kPrefix,
                   value.toStyledString(), *metricId);
  }
  return false;
}

}  // namespace ksvornick::ManagerCommandHandler
