#include "ipc/sysinfo/records.h"

#include "base/testing/capturing_log.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace kssysinfocollector {
namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;

TEST(SysinfoRecordsTest, ObjectsLeaveOutValuesWithoutInformation) {
  struct Case {
    const char* name;
    std::function<std::optional<Json::Value>()> toJson;
    const char* expected;
  };
  const Case cases[] = {
      {"bios complete",
       [] {
         return trelby::BiosStatic{"Vendor", ptime(date(2019, 3, 5)), "1.2.3"}.ToJson();
       },
       R"({"biosManufacturer":"Vendor","biosReleaseDate":"2019-03-05T00:00:00Z","biosVersion":"1.2.3"})"},
      {"bios date with time and fraction",
       [] {
         return trelby::BiosStatic{std::nullopt,
                                   ptime(date(2020, 12, 31), boost::posix_time::hours(23) +
                                                                 boost::posix_time::minutes(4) +
                                                                 boost::posix_time::seconds(5) +
                                                                 boost::posix_time::milliseconds(250)),
                                   std::nullopt}
             .ToJson();
       },
       R"({"biosReleaseDate":"2020-12-31T23:04:05.250000Z"})"},
      {"bios empty texts and invalid date",
       [] { return trelby::BiosStatic{"", ptime(boost::posix_time::not_a_date_time), ""}.ToJson(); }, "{}"},
      {"cpu static without caption", [] { return trelby::CpuStatic{std::nullopt, "Model X"}.ToJson(); },
       R"({"cpuName":"Model X"})"},
      {"cpu use zero", [] { return trelby::CpuDynamic{0.0}.ToJson(); }, "{}"},
      {"cpu use below epsilon", [] { return trelby::CpuDynamic{1e-17}.ToJson(); }, "{}"},
      {"cpu use negative counts by size", [] { return trelby::CpuDynamic{-2.5}.ToJson(); },
       R"({"cpuUsePercent":-2.5})"},
      {"cpu use", [] { return trelby::CpuDynamic{25.0}.ToJson(); }, R"({"cpuUsePercent":25.0})"},
      {"device uptime zero", [] { return trelby::DeviceDynamic{87.0, 0}.ToJson(); },
       R"({"batteryStatePercent":87.0})"},
      {"device battery absent", [] { return trelby::DeviceDynamic{std::nullopt, 61}.ToJson(); },
       R"({"deviceUptimeInMin":61})"},
      {"memory beyond 32 bits",
       [] { return trelby::MemoryDynamic{0, 17179869184ULL}.ToJson(); },
       R"({"memoryTotalCapacity":17179869184})"},
      {"os empty name",
       [] { return trelby::OsStatic{"x86_64", "6.1.0 #1 SMP", "", "12"}.ToJson(); },
       R"({"osArchitecture":"x86_64","osBuild":"6.1.0 #1 SMP","osVersion":"12"})"},
      {"nothing at all", [] { return trelby::OsStatic{}.ToJson(); }, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Json::Value> value = c.toJson();
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(value->isObject());
    EXPECT_EQ(WriteCompactJson(*value), c.expected);
  }
}

// The writer would turn such numbers into null or 1e+9999, which the peer
// reads as something else or not at all: the object is dropped instead.
TEST(SysinfoRecordsTest, NonFiniteNumberDropsTheWholeObject) {
  const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (const double value : values) {
    SCOPED_TRACE(value);
    ksstd::testing::CapturingLog log;
    EXPECT_FALSE((trelby::DeviceDynamic{value, 120}.ToJson().has_value()));
    EXPECT_TRUE(log.Contains(L"cannot convert 'batteryStatePercent' value to JSON", 300));
  }
}

}  // namespace
}  // namespace kssysinfocollector
