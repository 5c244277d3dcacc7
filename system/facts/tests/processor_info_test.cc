#include "system/facts/processor_info.h"

#include "base/exception.h"
#include "system/facts/tests/fixture_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>

namespace kssystem {
namespace {

using testing::FixtureTree;
using namespace std::string_literals;

constexpr char kX86CpuInfo[] =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\n"
    "cpu MHz\t\t: 2399.998\n\nprocessor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\n";
// ARM kernels name no model and give no frequency.
constexpr char kArmCpuInfo[] =
    "processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\nCPU implementer\t: 0x41\n"
    "CPU part\t: 0xd08\n\nHardware\t: BCM2835\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n";

TEST(ProcessorInfo, ListsOnlyNumberedProcessorFoldersInOrder) {
  FixtureTree tree;
  for (const char* name : {"cpu10", "cpu2", "cpu0", "cpufreq", "cpuidle", "cpu1x"}) {
    tree.Write("/sys/devices/system/cpu/"s + name + "/online", "1\n");
  }
  ProcessorInfo info(tree.Root());
  const std::string base = tree.Root() + "/sys/devices/system/cpu/";
  EXPECT_EQ(info.GetCpuDirectories(),
            (std::vector<std::string>{base + "cpu0", base + "cpu2", base + "cpu10"}));
}

TEST(ProcessorInfo, MaxFrequencyFromCpufreqElseCpuinfo) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    unsigned expected;
  };
  const std::string cpu0 = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";
  const std::string cpu1 = "/sys/devices/system/cpu/cpu1/cpufreq/cpuinfo_max_freq";
  const Case cases[] = {
      {"cpufreq", {{cpu0, "3600000\n"}, {cpu1, "2000000\n"}, {"/proc/cpuinfo", kX86CpuInfo}}, 3600},
      {"first readable folder", {{"/sys/devices/system/cpu/cpu0/online", "1"}, {cpu1, "2000000\n"}}, 2000},
      {"no cpufreq: cpu MHz cut to an integer",
       {{"/sys/devices/system/cpu/cpu0/online", "1"}, {"/proc/cpuinfo", kX86CpuInfo}},
       2399},
      // The first file ends the search even when it holds no number.
      {"text ends the search", {{cpu0, "unknown\n"}, {cpu1, "2000000\n"}, {"/proc/cpuinfo", kX86CpuInfo}}, 2399},
      {"nothing known", {{"/proc/cpuinfo", kArmCpuInfo}}, 0},
  };
  for (const Case& c : cases) {
    FixtureTree tree(c.files);
    ProcessorInfo info(tree.Root());
    EXPECT_EQ(info.GetMaxFrequencyMHz(), c.expected) << c.name;
  }
}

TEST(ProcessorInfo, ModelNameFromCpuinfoElseDeviceTree) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string expected;
  };
  const std::string compatible = "/proc/device-tree/compatible";
  const Case cases[] = {
      {"x86", {{"/proc/cpuinfo", kX86CpuInfo}}, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"},
      {"board", {{"/proc/cpuinfo", kArmCpuInfo}, {compatible, "raspberrypi,4-model-b\0brcm,bcm2711\0"s}}, "BCM2711"},
      {"other board", {{"/proc/cpuinfo", kArmCpuInfo}, {compatible, "pine64,rockpro64\0rockchip,rk3399\0"s}}, ""},
      {"comma last", {{"/proc/cpuinfo", kArmCpuInfo}, {compatible, "raspberrypi,4\0brcm,\0"s}}, ""},
      {"single entry", {{"/proc/cpuinfo", kArmCpuInfo}, {compatible, "raspberrypi,4-model-b\0"s}}, ""},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    FixtureTree tree(c.files);
    ProcessorInfo info(tree.Root());
    EXPECT_EQ(info.GetModelName(), c.expected) << c.name;
  }
}

TEST(ProcessorInfo, UnknownAnswersAreReadAgain) {
  FixtureTree tree;
  ProcessorInfo info(tree.Root());
  EXPECT_EQ(info.GetModelName(), "");
  EXPECT_EQ(info.GetMaxFrequencyMHz(), 0u);
  tree.Write("/proc/cpuinfo", kX86CpuInfo);
  EXPECT_EQ(info.GetModelName(), "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
  EXPECT_EQ(info.GetMaxFrequencyMHz(), 2399u);
  // Known answers stay.
  tree.Write("/proc/cpuinfo", kArmCpuInfo);
  EXPECT_EQ(info.GetModelName(), "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
}

TEST(MemoryInfo, ReadsMeminfoAndResidentPages) {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  FixtureTree tree({{"/proc/meminfo", "MemTotal:       16314396 kB\nMemFree:         1000000 kB\n"
                                      "MemAvailable:    9876543 kB\nBuffers:          123 kB\n"},
                    {"/proc/self/statm", "100000 3 200 1 0 50 0\n"}});
  const MemoryInfo memory = GetMemoryInfo(tree.Root());
  EXPECT_EQ(memory.totalBytes, 16314396ull * 1024);
  EXPECT_EQ(memory.availableBytes, 9876543ull * 1024);
  EXPECT_EQ(memory.residentBytes, 3ull * pageSize / 1024 * 1024);
}

TEST(MemoryInfo, ThrowsWhenAFigureIsMissing) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* message;
  };
  const std::string meminfo = "MemTotal: 1000 kB\nMemAvailable: 500 kB\n";
  const Case cases[] = {
      {"old kernel", {{"/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 500 kB\n"}, {"/proc/self/statm", "1 2\n"}},
       "Failed call to GetTotalAndAvailableMemory"},
      {"no meminfo", {{"/proc/self/statm", "1 2\n"}}, "Failed call to GetTotalAndAvailableMemory"},
      {"no statm", {{"/proc/meminfo", meminfo}}, "Failed call to GetMemoryUsageCurrentPocess"},
      {"short statm", {{"/proc/meminfo", meminfo}, {"/proc/self/statm", "12\n"}},
       "Failed call to GetMemoryUsageCurrentPocess"},
  };
  for (const Case& c : cases) {
    FixtureTree tree(c.files);
    try {
      GetMemoryInfo(tree.Root());
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const ksstd::CException& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

// The machine's own files: only plausibility can be checked.
TEST(ProcessorInfo, ThisMachineIsPlausible) {
  ProcessorInfo info;
  EXPECT_EQ(info.GetInterfaceVersion(), 2u);
  EXPECT_GE(info.GetProcessorCount(), 1u);
  EXPECT_GE(info.GetPhysicalCoreCount(), 1u);
  EXPECT_LE(info.GetPhysicalCoreCount(), info.GetProcessorCount() * 2);
  EXPECT_FALSE(info.GetCpuDirectories().empty());
  EXPECT_LT(info.GetMaxFrequencyMHz(), 20000u);
  EXPECT_EQ(info.GetPerformanceCoreCount(), 0u);

  const MemoryInfo memory = GetMemoryInfo();
  EXPECT_GT(memory.totalBytes, 0u);
  EXPECT_LE(memory.availableBytes, memory.totalBytes);
  EXPECT_GT(memory.residentBytes, 0u);
  EXPECT_LT(memory.residentBytes, memory.totalBytes);
  EXPECT_EQ(memory.residentBytes % 1024, 0u);

  EXPECT_FALSE(GetHostName().empty());
  EXPECT_FALSE(GetNodeName().empty());
  EXPECT_FALSE(GetMachineName().empty());
  EXPECT_TRUE(Is64BitBuild());
}

}  // namespace
}  // namespace kssystem
