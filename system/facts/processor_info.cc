#include "system/facts/processor_info.h"

#include "base/exception.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "system/file_handles.h"
#include "system/machineid/stdio_lines.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace kssystem {

namespace {

constexpr char kCpuFolder[] = "/sys/devices/system/cpu";

// The processor number of a "cpu<N>" folder name; -1 for anything else
// (cpufreq, cpuidle, cpu0x).
long CpuNumberOf(const std::string& name) {
  if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0 ||
      !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::strtol(name.c_str() + 3, nullptr, 10);
}

// Calls onLine for each line of the file until it returns true; false when
// the file does not open.
template <typename OnLine>
bool ForEachLine(const std::string& path, OnLine onLine) {
  StdioFile file(path, StdioFile::kRead);
  if (!file.IsOpen()) {
    return false;
  }
  ksmidhandling::internal::ReadLinesUntil(file.GetStream(), onLine);
  return true;
}

unsigned ReadMaxFrequencyMHz(const std::string& fileRoot, const std::vector<std::string>& cpuDirectories) {
  for (const std::string& directory : cpuDirectories) {
    bool found = false;
    unsigned long kiloHertz = 0;
    ForEachLine(directory + "/cpufreq/cpuinfo_max_freq", [&](const std::string& line) {
      found = true;
      if (std::sscanf(line.c_str(), "%lu", &kiloHertz) != 1) {
        kiloHertz = 0;
      }
      return true;
    });
    if (found) {
      if (kiloHertz != 0) {
        return static_cast<unsigned>(kiloHertz / 1000);
      }
      break;
    }
  }
  unsigned result = 0;
  ForEachLine(fileRoot + "/proc/cpuinfo", [&](const std::string& line) {
    float megaHertz = 0;
    if (std::sscanf(line.c_str(), "cpu MHz : %f", &megaHertz) == 1) {
      result = megaHertz > 0 ? static_cast<unsigned>(megaHertz) : 0;
      return true;
    }
    return false;
  });
  return result;
}

// The chip of a board whose device tree says it is a Raspberry Pi:
// "raspberrypi,4-model-b\0brcm,bcm2711\0" names BCM2711.
std::string ReadDeviceTreeChip(const std::string& fileRoot) {
  std::ifstream in(fileRoot + "/proc/device-tree/compatible", std::ios::binary);
  if (!in) {
    return std::string();
  }
  std::string first;
  std::string second;
  if (!std::getline(in, first, '\0') || !std::getline(in, second, '\0')) {
    return std::string();
  }
  const std::size_t comma = second.find(',');
  if (first.rfind("raspberrypi", 0) != 0 || comma == std::string::npos || comma + 1 == second.size()) {
    return std::string();
  }
  return boost::algorithm::to_upper_copy(second.substr(comma + 1));
}

std::string ReadModelName(const std::string& fileRoot) {
  std::string model;
  ForEachLine(fileRoot + "/proc/cpuinfo", [&](const std::string& line) {
    char buffer[120] = {};
    if (std::sscanf(line.c_str(), "model name : %119c", buffer) == 1) {
      model.assign(buffer);
      model.erase(std::min(model.find_first_of("\r\n"), model.size()));
      return true;
    }
    return false;
  });
  if (model.empty()) {
    model = ReadDeviceTreeChip(fileRoot);
  }
  return model;
}

bool ReadUname(struct utsname& names) {
  std::memset(&names, 0, sizeof(names));
  return ::uname(&names) == 0;
}

}  // namespace

ProcessorInfo::ProcessorInfo(std::string fileRoot) : m_FileRoot(std::move(fileRoot)) {
  std::vector<std::pair<long, std::string>> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(m_FileRoot + kCpuFolder, error), end; !error && it != end;
       it.increment(error)) {
    const long number = CpuNumberOf(it->path().filename().string());
    if (number >= 0) {
      found.emplace_back(number, it->path().string());
    }
  }
  // Directory order is arbitrary; processor order makes cpu0 the first one
  // asked for its frequency on every machine.
  std::sort(found.begin(), found.end());
  for (auto& entry : found) {
    m_CpuDirectories.push_back(std::move(entry.second));
  }
}

unsigned ProcessorInfo::GetPhysicalCoreCount() { return boost::thread::physical_concurrency(); }

unsigned ProcessorInfo::GetProcessorCount() {
  std::lock_guard lock(m_Mutex);
  if (m_ProcessorCount == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    m_ProcessorCount = online > 0 ? static_cast<unsigned>(online) : 0;
  }
  return m_ProcessorCount;
}

unsigned ProcessorInfo::GetMaxFrequencyMHz() {
  std::lock_guard lock(m_Mutex);
  if (m_MaxFrequencyMHz == 0) {
    m_MaxFrequencyMHz = ReadMaxFrequencyMHz(m_FileRoot, m_CpuDirectories);
  }
  return m_MaxFrequencyMHz;
}

std::string ProcessorInfo::GetModelName() {
  std::lock_guard lock(m_Mutex);
  if (m_ModelName.empty()) {
    m_ModelName = ReadModelName(m_FileRoot);
  }
  return m_ModelName;
}

MemoryInfo GetMemoryInfo(const std::string& fileRoot) {
  unsigned long totalKiB = 0;
  unsigned long availableKiB = 0;
  bool haveTotal = false;
  bool haveAvailable = false;
  ForEachLine(fileRoot + "/proc/meminfo", [&](const std::string& line) {
    if (!haveTotal && line.find("MemTotal") != std::string::npos) {
      haveTotal = std::sscanf(line.c_str(), "MemTotal: %lu kB", &totalKiB) == 1;
    } else if (!haveAvailable && line.find("MemAvailable:") != std::string::npos) {
      haveAvailable = std::sscanf(line.c_str(), "MemAvailable: %lu kB", &availableKiB) == 1;
    }
    return haveTotal && haveAvailable;
  });
  if (!haveTotal || !haveAvailable) {
    throw ksstd::CException("Failed call to GetTotalAndAvailableMemory");
  }

  unsigned long residentPages = 0;
  bool haveResident = false;
  ForEachLine(fileRoot + "/proc/self/statm", [&](const std::string& line) {
    haveResident = std::sscanf(line.c_str(), "%*d %lu", &residentPages) == 1;
    return true;
  });
  if (!haveResident) {
    throw ksstd::CException("Failed call to GetMemoryUsageCurrentPocess");
  }
  const std::uint64_t pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t residentKiB = residentPages * pageSize / 1024;

  MemoryInfo info;
  info.residentBytes = residentKiB * 1024;
  info.availableBytes = static_cast<std::uint64_t>(availableKiB) * 1024;
  info.totalBytes = static_cast<std::uint64_t>(totalKiB) * 1024;
  return info;
}

std::wstring GetHostName() {
  char buffer[256] = {};
  if (::gethostname(buffer, 255) != 0) {
    kslogging::Log(kslogging::Error, L"GetHostName: gethostname failed with error %1%", errno);
    return std::wstring();
  }
  return ksstd::Utf8ToWide(buffer);
}

std::wstring GetNodeName() {
  struct utsname names;
  return ReadUname(names) ? ksstd::Utf8ToWide(names.nodename) : std::wstring();
}

std::wstring GetMachineName() {
  struct utsname names;
  return ReadUname(names) ? ksstd::Utf8ToWide(names.machine) : std::wstring();
}

std::wstring GetProcessorModelName() { return ksstd::Utf8ToWide(ProcessorInfo().GetModelName()); }

bool Is64BitBuild() { return sizeof(void*) == 8; }

}  // namespace kssystem
