#pragma once

// The values each collector gathers, and their JSON form. Every field is
// optional; ToJson leaves out what carries no information (absent values,
// empty texts, zero numbers, invalid dates), so an object may have no
// members at all. ToJson gives nothing when a value has no JSON form (a
// non-finite number): the peer could not read such a text.

#include <boost/date_time/posix_time/ptime.hpp>
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kssysinfocollector::trelby {

struct BiosStatic {
  std::optional<std::string> manufacturer;
  std::optional<boost::posix_time::ptime> releaseDate;
  std::optional<std::string> version;

  std::optional<Json::Value> ToJson() const;
};

struct CpuDynamic {
  std::optional<double> usePercent;

  std::optional<Json::Value> ToJson() const;
};

struct CpuStatic {
  std::optional<std::string> caption;
  std::optional<std::string> name;

  std::optional<Json::Value> ToJson() const;
};

struct DeviceDynamic {
  std::optional<double> batteryPercent;
  std::optional<int64_t> uptimeMinutes;

  std::optional<Json::Value> ToJson() const;
};

struct MemoryDynamic {
  std::optional<uint64_t> freeBytes;
  std::optional<uint64_t> totalBytes;

  std::optional<Json::Value> ToJson() const;
};

struct OsStatic {
  std::optional<std::string> architecture;
  std::optional<std::string> build;
  std::optional<std::string> name;
  std::optional<std::string> version;

  std::optional<Json::Value> ToJson() const;
};

}  // namespace kssysinfocollector::trelby

namespace kssysinfocollector {

// ISO 8601 in UTC: "2019-03-05T00:00:00Z", with ".<fraction>" before the
// "Z" when the time has fractional seconds. Nothing for special values
// (not-a-date-time, infinities).
std::optional<std::string> FormatDateTime(const boost::posix_time::ptime& time);

// One line, no indentation.
std::string WriteCompactJson(const Json::Value& value);

}  // namespace kssysinfocollector
