#pragma once

// Processor and memory facts of the machine and of this process.
//
// Every file is read below a root folder prefix (empty: the machine's own
// files), so tests can point the readers at a fixture tree.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kssystem {

class IProcessorInfo {
 public:
  virtual ~IProcessorInfo() = default;
  // 2.
  virtual unsigned GetInterfaceVersion() const = 0;
  virtual unsigned GetPhysicalCoreCount() = 0;
  virtual unsigned GetProcessorCount() = 0;
  virtual unsigned GetMaxFrequencyMHz() = 0;
  virtual std::string GetModelName() = 0;
  // Hybrid processors are not told apart on this platform: these answer 0,
  // which callers take as "not available" and fall back to the counts above.
  virtual unsigned GetPerformanceCoreCount() = 0;
  virtual unsigned GetEfficiencyCoreCount() = 0;
  virtual unsigned GetPerformanceCoreMaxFrequencyMHz() = 0;
  virtual unsigned GetEfficiencyCoreMaxFrequencyMHz() = 0;
};

// Answers that could not be read (0 or empty) are not cached, so the next
// call reads again. Thread-safe.
class ProcessorInfo : public IProcessorInfo {
 public:
  explicit ProcessorInfo(std::string fileRoot = std::string());

  unsigned GetInterfaceVersion() const override { return 2; }
  // Distinct physical package and core pairs, as Boost.Thread counts them on
  // the running machine (the file root does not apply).
  unsigned GetPhysicalCoreCount() override;
  // Online processors of the running machine (the file root does not apply).
  unsigned GetProcessorCount() override;
  // cpuinfo_max_freq of the first processor folder that has one, else the
  // "cpu MHz" line of /proc/cpuinfo without its fraction.
  unsigned GetMaxFrequencyMHz() override;
  // The "model name" of /proc/cpuinfo; on boards whose cpuinfo has none, the
  // chip named by the device tree.
  std::string GetModelName() override;
  unsigned GetPerformanceCoreCount() override { return 0; }
  unsigned GetEfficiencyCoreCount() override { return 0; }
  unsigned GetPerformanceCoreMaxFrequencyMHz() override { return 0; }
  unsigned GetEfficiencyCoreMaxFrequencyMHz() override { return 0; }

  // The processor folders found at construction, in processor number order.
  const std::vector<std::string>& GetCpuDirectories() const { return m_CpuDirectories; }

 private:
  const std::string m_FileRoot;
  std::vector<std::string> m_CpuDirectories;
  unsigned m_MaxFrequencyMHz = 0;
  unsigned m_ProcessorCount = 0;
  std::string m_ModelName;
  std::mutex m_Mutex;
};

struct MemoryInfo {
  std::uint64_t residentBytes = 0;
  std::uint64_t availableBytes = 0;
  std::uint64_t totalBytes = 0;
};

// /proc/meminfo and /proc/self/statm below `fileRoot`. Throws
// ksstd::CException when either cannot be read or lacks a figure (kernels
// without "MemAvailable:" included).
MemoryInfo GetMemoryInfo(const std::string& fileRoot = std::string());

// Empty (and an Error line) when gethostname fails.
std::wstring GetHostName();
// uname's node and machine names; empty when uname fails.
std::wstring GetNodeName();
std::wstring GetMachineName();
std::wstring GetProcessorModelName();
bool Is64BitBuild();

}  // namespace kssystem
