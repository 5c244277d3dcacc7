#include "ipc/sysinfo/collectors.h"

#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "ipc/sysinfo/records.h"

#include <gtest/gtest.h>

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace kssysinfocollector {
namespace {

// A machine of files below a temporary root.
class SysinfoFixtureTree {
 public:
  void Write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(m_Dir.PathOf(path)).parent_path());
    m_Dir.WriteText(path, text);
  }
  const std::string& Root() const { return m_Dir.Path(); }

 private:
  ksstd::testing::TempDir m_Dir{"ks-sysinfo"};
};

// The compact text of the collector's object; nothing when it failed.
// Checks that the callback ran exactly once, before CollectData returned.
std::optional<std::string> CollectText(IDataCollector& collector) {
  int calls = 0;
  std::optional<std::string> text;
  collector.CollectData(ksstd::nn_checked(IDataCollector::Callback(
      [&](IDataCollector::Result result, std::optional<Json::Value> value) {
        ++calls;
        EXPECT_EQ(result == IDataCollector::kSuccess, value.has_value());
        if (value) {
          text = WriteCompactJson(*value);
        }
      })));
  EXPECT_EQ(calls, 1);
  return text;
}

std::function<int(struct ::sysinfo*)> UptimeOf(long seconds) {
  return [seconds](struct ::sysinfo* info) {
    std::memset(info, 0, sizeof(*info));
    info->uptime = seconds;
    return 0;
  };
}

TEST(SysinfoCollectorsTest, DeviceBatteryComesFromTheCapacityFile) {
  struct Case {
    const char* name;
    std::optional<std::string> capacityFile;
    const char* expected;
    bool parseError;
  };
  const Case cases[] = {
      {"percent with line break", "87\n", R"({"batteryStatePercent":87.0,"deviceUptimeInMin":60})", false},
      {"leading blanks, trailing text", "  42.5 percent", R"({"batteryStatePercent":42.5,"deviceUptimeInMin":60})",
       false},
      {"empty battery", "0\n", R"({"deviceUptimeInMin":60})", false},
      {"no battery", std::nullopt, R"({"deviceUptimeInMin":60})", false},
      {"empty file", "", R"({"deviceUptimeInMin":60})", false},
      {"no number", "Full\n", R"({"deviceUptimeInMin":60})", true},
      {"out of range", "1e999\n", R"({"deviceUptimeInMin":60})", true},
      {"not a number", "nan\n", R"({"deviceUptimeInMin":60})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysinfoFixtureTree tree;
    if (c.capacityFile) {
      tree.Write("sys/class/power_supply/BAT0/capacity", *c.capacityFile);
    }
    ksstd::testing::CapturingLog log;
    DeviceDynamic collector(CollectorSources{tree.Root(), UptimeOf(3600), nullptr});
    EXPECT_EQ(collector.GetAvailability(), kAvailable);
    EXPECT_EQ(CollectText(collector), c.expected);
    EXPECT_EQ(log.Contains(L"Could not parse battery capacity", 300), c.parseError);
  }
}

TEST(SysinfoCollectorsTest, DeviceUptimeInWholeMinutes) {
  struct Case {
    const char* name;
    std::function<int(struct ::sysinfo*)> sysinfoCall;
    const char* expected;
    const wchar_t* error;
  };
  const Case cases[] = {
      {"under a minute", UptimeOf(59), "{}", nullptr},
      {"rounded down", UptimeOf(119), R"({"deviceUptimeInMin":1})", nullptr},
      {"sysinfo fails",
       [](struct ::sysinfo*) {
         errno = EPERM;
         return -1;
       },
       "{}", L"Could not obtain sysinfo: error 1: Operation not permitted"},
  };
  SysinfoFixtureTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    DeviceDynamic collector(CollectorSources{tree.Root(), c.sysinfoCall, nullptr});
    EXPECT_EQ(CollectText(collector), c.expected);
    if (c.error != nullptr) {
      EXPECT_TRUE(log.Contains(c.error, 300));
    }
  }
}

TEST(SysinfoCollectorsTest, CpuUseIsMeasuredSincePreviousCollection) {
  SysinfoFixtureTree tree;
  tree.Write("proc/self/stat", "42 (agent) S 1 1 1 0 -1 0 0 0 0 0 3 4 0 0\n");
  tree.Write("proc/stat", "cpu 20 5 0 75 0 0 0 0\n");
  CpuDynamic collector(CollectorSources{tree.Root(), nullptr, nullptr});
  // The first collection covers the time since boot.
  EXPECT_EQ(CollectText(collector), R"({"cpuUsePercent":25.0})");
  // Only idle time since then: exactly 0 percent, which carries no member.
  tree.Write("proc/stat", "cpu 20 5 0 175 0 0 0 0\n");
  EXPECT_EQ(CollectText(collector), "{}");
}

TEST(SysinfoCollectorsTest, CpuNameFromCpuinfoWithoutCaption) {
  SysinfoFixtureTree tree;
  tree.Write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: Test\nmodel name\t: Test CPU @ 2.00GHz\n");
  CpuStatic collector(CollectorSources{tree.Root(), nullptr, nullptr});
  EXPECT_EQ(CollectText(collector), R"({"cpuName":"Test CPU @ 2.00GHz"})");
}

TEST(SysinfoCollectorsTest, BiosFromDmiFiles) {
  struct Case {
    const char* name;
    bool writeFiles;
    const char* date;
    AvailabilityStatus availability;
    const char* expected;
  };
  const Case cases[] = {
      {"date without time", true, "03/05/2019\n", kAvailable,
       R"({"biosManufacturer":"Vendor Inc.","biosReleaseDate":"2019-03-05T00:00:00Z","biosVersion":"1.07"})"},
      {"unparsable date", true, "2019-03-05\n", kAvailable,
       R"({"biosManufacturer":"Vendor Inc.","biosVersion":"1.07"})"},
      {"no dmi files", false, nullptr, kNotAvailable, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysinfoFixtureTree tree;
    if (c.writeFiles) {
      tree.Write("sys/class/dmi/id/bios_vendor", "Vendor Inc.\n");
      tree.Write("sys/class/dmi/id/bios_version", "1.07\n");
      tree.Write("sys/class/dmi/id/bios_date", c.date);
    }
    ksstd::testing::CapturingLog log;
    BiosStatic collector(CollectorSources{tree.Root(), nullptr, nullptr});
    EXPECT_EQ(collector.GetAvailability(), c.availability);
    EXPECT_EQ(CollectText(collector), c.expected);
  }
}

TEST(SysinfoCollectorsTest, OsFromOsReleaseAndUname) {
  const auto unameOk = [](struct ::utsname* names) {
    std::memset(names, 0, sizeof(*names));
    std::strcpy(names->machine, "aarch64");
    std::strcpy(names->release, "6.1.0-13");
    std::strcpy(names->version, "#1 SMP PREEMPT");
    return 0;
  };
  const auto unameFails = [](struct ::utsname*) {
    errno = EFAULT;
    return -1;
  };
  struct Case {
    const char* name;
    std::optional<std::string> osRelease;
    std::function<int(struct ::utsname*)> unameCall;
    const char* expected;
    const wchar_t* error;
  };
  const Case cases[] = {
      {"all values", "NAME=\"Some Linux\"\nVERSION_ID=\"12\"\n", unameOk,
       R"({"osArchitecture":"aarch64","osBuild":"6.1.0-13 #1 SMP PREEMPT","osName":"Some Linux","osVersion":"12"})",
       nullptr},
      {"empty name", "NAME=\"\"\nVERSION_ID=12\n", unameOk,
       R"({"osArchitecture":"aarch64","osBuild":"6.1.0-13 #1 SMP PREEMPT","osVersion":"12"})", nullptr},
      {"no os-release", std::nullopt, unameOk,
       R"({"osArchitecture":"aarch64","osBuild":"6.1.0-13 #1 SMP PREEMPT"})",
       L"Could not obtain OS name and version from os-release file"},
      {"uname fails", "NAME=Other\n", unameFails, R"({"osName":"Other"})",
       L"Could not obtain OS build and architecture data: error 14: Bad address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysinfoFixtureTree tree;
    if (c.osRelease) {
      tree.Write("etc/os-release", *c.osRelease);
    }
    ksstd::testing::CapturingLog log;
    OsStatic collector(CollectorSources{tree.Root(), nullptr, c.unameCall});
    EXPECT_EQ(CollectText(collector), c.expected);
    if (c.error != nullptr) {
      EXPECT_TRUE(log.Contains(c.error, 300));
    }
  }
}

TEST(SysinfoCollectorsTest, MemoryInBytesOrFailure) {
  SysinfoFixtureTree tree;
  MemoryDynamic collector(CollectorSources{tree.Root(), nullptr, nullptr});
  {
    ksstd::testing::CapturingLog log;
    EXPECT_EQ(CollectText(collector), std::nullopt);
    EXPECT_TRUE(log.Contains(L"Could not obtain memory information", 300));
  }
  tree.Write("proc/meminfo", "MemTotal:       16 kB\nMemFree:         1 kB\nMemAvailable:    8 kB\n");
  tree.Write("proc/self/statm", "100 50 10 1 0 20 0\n");
  EXPECT_EQ(CollectText(collector), R"({"memoryFreeCapacity":8192,"memoryTotalCapacity":16384})");
}

}  // namespace
}  // namespace kssysinfocollector
