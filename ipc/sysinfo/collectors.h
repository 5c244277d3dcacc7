#pragma once

// The collectors of the data types this platform can answer. Each reads the
// machine's files below a root folder (empty: the machine's own), so that
// tests can point them at a fixture tree; the two system calls they make can
// be replaced for the same reason.

#include "ipc/sysinfo/data_collector.h"

#include <functional>
#include <memory>
#include <string>

struct sysinfo;
struct utsname;

namespace kssystem {
class CpuMeter;
}

namespace kssysinfocollector {

struct CollectorSources {
  // Put in front of every /proc, /sys and /etc path.
  std::string fileRoot;
  // Same contract as the system calls of that name: 0, or -1 with errno
  // set. Empty: the system calls themselves.
  std::function<int(struct ::sysinfo*)> sysinfoCall;
  std::function<int(struct ::utsname*)> unameCall;
};

class CpuStatic final : public IDataCollector {
 public:
  explicit CpuStatic(const CollectorSources& sources);
  AvailabilityStatus GetAvailability() const override { return kAvailable; }
  DataType GetDataType() const override { return kCpuStatic; }
  void CollectData(const ksstd::nn<Callback>& callback) override;

 private:
  const std::string m_FileRoot;
};

class CpuDynamic final : public IDataCollector {
 public:
  explicit CpuDynamic(const CollectorSources& sources);
  ~CpuDynamic() override;
  AvailabilityStatus GetAvailability() const override { return kAvailable; }
  DataType GetDataType() const override { return kCpuDynamic; }
  // The use since the previous collection; the first covers the time since
  // boot.
  void CollectData(const ksstd::nn<Callback>& callback) override;

 private:
  // Sampled only when asked: its timer is never started.
  const std::shared_ptr<kssystem::CpuMeter> m_Meter;
};

class OsStatic final : public IDataCollector {
 public:
  explicit OsStatic(const CollectorSources& sources);
  AvailabilityStatus GetAvailability() const override { return kAvailable; }
  DataType GetDataType() const override { return kOsStatic; }
  void CollectData(const ksstd::nn<Callback>& callback) override;

 private:
  const std::string m_FileRoot;
  const std::function<int(struct ::utsname*)> m_Uname;
};

class BiosStatic final : public IDataCollector {
 public:
  // Looks once whether the BIOS files exist.
  explicit BiosStatic(const CollectorSources& sources);
  AvailabilityStatus GetAvailability() const override { return m_Availability; }
  DataType GetDataType() const override { return kBiosStatic; }
  void CollectData(const ksstd::nn<Callback>& callback) override;

 private:
  const std::string m_FileRoot;
  const AvailabilityStatus m_Availability;
};

class DeviceDynamic final : public IDataCollector {
 public:
  explicit DeviceDynamic(const CollectorSources& sources);
  AvailabilityStatus GetAvailability() const override { return kAvailable; }
  DataType GetDataType() const override { return kDeviceDynamic; }
  void CollectData(const ksstd::nn<Callback>& callback) override;

 private:
  const std::string m_FileRoot;
  const std::function<int(struct ::sysinfo*)> m_Sysinfo;
};

class MemoryDynamic final : public IDataCollector {
 public:
  explicit MemoryDynamic(const CollectorSources& sources);
  AvailabilityStatus GetAvailability() const override { return kAvailable; }
  DataType GetDataType() const override { return kMemoryDynamic; }
  void CollectData(const ksstd::nn<Callback>& callback) override;

 private:
  const std::string m_FileRoot;
};

}  // namespace kssysinfocollector
