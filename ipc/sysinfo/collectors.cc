#include "ipc/sysinfo/collectors.h"

#include "base/log_format.h"
#include "base/recurring_timer.h"
#include "ipc/sysinfo/records.h"
#include "system/facts/bios_info.h"
#include "system/facts/cpu_meter.h"
#include "system/facts/os_release.h"
#include "system/facts/processor_info.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>
#include <utility>

namespace kssysinfocollector {

namespace {

constexpr char kBatteryCapacityPath[] = "/sys/class/power_supply/BAT0/capacity";
// A sysfs attribute is at most one page; anything longer is no capacity.
constexpr std::streamsize kMaxBatteryFileBytes = 4096;

std::string ErrnoText(int error) { return std::generic_category().message(error); }

void Deliver(const ksstd::nn<IDataCollector::Callback>& callback, std::optional<Json::Value> value) {
  if (value) {
    callback(IDataCollector::kSuccess, std::move(value));
  } else {
    callback(IDataCollector::kFailure, std::nullopt);
  }
}

std::string ReadBatteryFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::string();
  }
  std::string text(static_cast<std::size_t>(kMaxBatteryFileBytes), '\0');
  file.read(text.data(), kMaxBatteryFileBytes);
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

std::optional<double> ParseBatteryCapacity(const std::string& text) {
  try {
    const double value = std::stod(text);
    // stod takes "nan" and "inf" as numbers; neither is a charge.
    if (!std::isfinite(value)) {
      throw std::out_of_range("not a finite number");
    }
    return value;
  } catch (const std::exception& e) {
    kslogging::Log(kslogging::Error, L"DeviceDynamic::CollectData: Could not parse battery capacity: %1%", e.what());
  }
  return std::nullopt;
}

}  // namespace

CpuStatic::CpuStatic(const CollectorSources& sources) : m_FileRoot(sources.fileRoot) {}

void CpuStatic::CollectData(const ksstd::nn<Callback>& callback) {
  trelby::CpuStatic record;
  // A fresh reader each time: the reader keeps what it once read.
  record.name = kssystem::ProcessorInfo(m_FileRoot).GetModelName();
  Deliver(callback, record.ToJson());
}

CpuDynamic::CpuDynamic(const CollectorSources& sources)
    : m_Meter(kssystem::CpuMeter::Create(1, std::make_unique<ksasyncwrapper::RecurringTimerFactory>(),
                                         sources.fileRoot)) {}

CpuDynamic::~CpuDynamic() = default;

void CpuDynamic::CollectData(const ksstd::nn<Callback>& callback) {
  m_Meter->Update();
  trelby::CpuDynamic record;
  record.usePercent = static_cast<double>(m_Meter->GetLastCpuUsage());
  Deliver(callback, record.ToJson());
}

OsStatic::OsStatic(const CollectorSources& sources)
    : m_FileRoot(sources.fileRoot), m_Uname(sources.unameCall ? sources.unameCall : &::uname) {}

void OsStatic::CollectData(const ksstd::nn<Callback>& callback) {
  trelby::OsStatic record;
  const kssystem::EtcOsRelease osRelease(m_FileRoot);
  if (osRelease.IsValid()) {
    record.name = osRelease.GetValue(kssystem::EtcOsRelease::kName);
    record.version = osRelease.GetValue(kssystem::EtcOsRelease::kVersionId);
  } else {
    kslogging::Log(kslogging::Error,
                   L"OsStatic::CollectData: Could not obtain OS name and version from os-release file");
  }

  struct utsname names {};
  if (m_Uname(&names) == 0) {
    record.architecture = std::string(names.machine);
    record.build = ksstd::FormatUtf8("%1% %2%", std::string(names.release), std::string(names.version));
  } else {
    const int error = errno;
    kslogging::Log(kslogging::Error,
                   L"OsStatic::CollectData: Could not obtain OS build and architecture data: error %1%: %2%", error,
                   ErrnoText(error));
  }
  Deliver(callback, record.ToJson());
}

BiosStatic::BiosStatic(const CollectorSources& sources)
    : m_FileRoot(sources.fileRoot),
      m_Availability(kssystem::BiosInfoLin(sources.fileRoot).IsDataAvailable() ? kAvailable : kNotAvailable) {}

void BiosStatic::CollectData(const ksstd::nn<Callback>& callback) {
  const kssystem::BiosInfoLin bios(m_FileRoot);
  trelby::BiosStatic record;
  record.manufacturer = bios.BiosVendor();
  record.version = bios.BiosVersion();
  record.releaseDate = bios.BiosDate();
  Deliver(callback, record.ToJson());
}

DeviceDynamic::DeviceDynamic(const CollectorSources& sources)
    : m_FileRoot(sources.fileRoot), m_Sysinfo(sources.sysinfoCall ? sources.sysinfoCall : &::sysinfo) {}

void DeviceDynamic::CollectData(const ksstd::nn<Callback>& callback) {
  trelby::DeviceDynamic record;
  struct sysinfo info {};
  if (m_Sysinfo(&info) == 0) {
    record.uptimeMinutes = static_cast<int64_t>(info.uptime) / 60;
  } else {
    const int error = errno;
    kslogging::Log(kslogging::Error, L"DeviceDynamic::CollectData: Could not obtain sysinfo: error %1%: %2%", error,
                   ErrnoText(error));
  }

  const std::string capacity = ReadBatteryFile(m_FileRoot + kBatteryCapacityPath);
  if (!capacity.empty()) {
    record.batteryPercent = ParseBatteryCapacity(capacity);
  }
  Deliver(callback, record.ToJson());
}

MemoryDynamic::MemoryDynamic(const CollectorSources& sources) : m_FileRoot(sources.fileRoot) {}

void MemoryDynamic::CollectData(const ksstd::nn<Callback>& callback) {
  trelby::MemoryDynamic record;
  try {
    const kssystem::MemoryInfo memory = kssystem::GetMemoryInfo(m_FileRoot);
    record.freeBytes = memory.availableBytes;
    record.totalBytes = memory.totalBytes;
  } catch (const std::exception& e) {
    kslogging::WriteLogException(L"MemoryDynamic::CollectData: Could not obtain memory information", e);
    callback(kFailure, std::nullopt);
    return;
  }
  Deliver(callback, record.ToJson());
}

}  // namespace kssysinfocollector
