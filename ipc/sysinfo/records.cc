#include "ipc/sysinfo/records.h"

#include "base/log_format.h"

#include <boost/date_time/gregorian/formatters.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/writer.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace kssysinfocollector {

namespace {

// Builds one record's object; the first value without a JSON form spoils
// the whole object.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(const wchar_t* owner) : m_Owner(owner) {}

  void AddText(const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) {
      m_Object[key] = *value;
    }
  }

  void AddReal(const char* key, const std::optional<double>& value) {
    if (!value) {
      return;
    }
    // JSON has no such numbers: the writer would put out 1e+9999, which
    // readers refuse, and a NaN would vanish below as if it were 0.
    if (!std::isfinite(*value)) {
      Fail(key);
      return;
    }
    if (std::fabs(*value) >= std::numeric_limits<double>::epsilon()) {
      m_Object[key] = *value;
    }
  }

  void AddInteger(const char* key, const std::optional<int64_t>& value) {
    if (value && *value != 0) {
      m_Object[key] = Json::Int64{*value};
    }
  }

  void AddUnsigned(const char* key, const std::optional<uint64_t>& value) {
    if (value && *value != 0) {
      m_Object[key] = Json::UInt64{*value};
    }
  }

  void AddDateTime(const char* key, const std::optional<boost::posix_time::ptime>& value) {
    if (!value) {
      return;
    }
    if (std::optional<std::string> text = FormatDateTime(*value)) {
      m_Object[key] = *text;
    }
  }

  std::optional<Json::Value> Result() {
    if (m_Failed) {
      return std::nullopt;
    }
    return std::move(m_Object);
  }

 private:
  void Fail(const char* key) {
    kslogging::Log(kslogging::Error, L"%1%::ToJson: cannot convert '%2%' value to JSON", m_Owner, key);
    m_Failed = true;
  }

  const wchar_t* m_Owner;
  Json::Value m_Object{Json::objectValue};
  bool m_Failed = false;
};

}  // namespace

std::optional<std::string> FormatDateTime(const boost::posix_time::ptime& time) {
  if (time.is_special()) {
    return std::nullopt;
  }
  const boost::posix_time::time_duration clock = time.time_of_day();
  char text[32];
  std::snprintf(text, sizeof(text), "T%02d:%02d:%02d", static_cast<int>(clock.hours()),
                static_cast<int>(clock.minutes()), static_cast<int>(clock.seconds()));
  std::string result = boost::gregorian::to_iso_extended_string(time.date()) + text;
  const auto fraction = clock.fractional_seconds();
  if (fraction != 0) {
    const auto digits = static_cast<int>(boost::posix_time::time_duration::num_fractional_digits());
    std::snprintf(text, sizeof(text), ".%0*lld", digits, static_cast<long long>(fraction));
    result += text;
  }
  return result + "Z";
}

std::string WriteCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

namespace trelby {

std::optional<Json::Value> BiosStatic::ToJson() const {
  ObjectBuilder builder(L"BiosStatic");
  builder.AddText("biosManufacturer", manufacturer);
  builder.AddDateTime("biosReleaseDate", releaseDate);
  builder.AddText("biosVersion", version);
  return builder.Result();
}

std::optional<Json::Value> CpuDynamic::ToJson() const {
  ObjectBuilder builder(L"CpuDynamic");
  builder.AddReal("cpuUsePercent", usePercent);
  return builder.Result();
}

std::optional<Json::Value> CpuStatic::ToJson() const {
  ObjectBuilder builder(L"CpuStatic");
  builder.AddText("cpuCaption", caption);
  builder.AddText("cpuName", name);
  return builder.Result();
}

std::optional<Json::Value> DeviceDynamic::ToJson() const {
  ObjectBuilder builder(L"DeviceDynamic");
  builder.AddReal("batteryStatePercent", batteryPercent);
  builder.AddInteger("deviceUptimeInMin", uptimeMinutes);
  return builder.Result();
}

std::optional<Json::Value> MemoryDynamic::ToJson() const {
  ObjectBuilder builder(L"MemoryDynamic");
  builder.AddUnsigned("memoryFreeCapacity", freeBytes);
  builder.AddUnsigned("memoryTotalCapacity", totalBytes);
  return builder.Result();
}

std::optional<Json::Value> OsStatic::ToJson() const {
  ObjectBuilder builder(L"OsStatic");
  builder.AddText("osArchitecture", architecture);
  builder.AddText("osBuild", build);
  builder.AddText("osName", name);
  builder.AddText("osVersion", version);
  return builder.Result();
}

}  // namespace trelby

}  // namespace kssysinfocollector
