#include "ipc/sysinfo/data_types.h"

namespace kssysinfocollector {

const char* DataTypeName(DataType type) {
  switch (type) {
    case kCpuStatic:
      return "cpuStatic";
    case kCpuDynamic:
      return "cpuDynamic";
    case kOsStatic:
      return "osStatic";
    case kDeviceStatic:
      return "deviceStatic";
    case kUserStatic:
      return "userStatic";
    case kBiosStatic:
      return "biosStatic";
    case kNetworkStatic:
      return "networkStatic";
    case kDiskStatic:
      return "diskStatic";
    case kDeviceDynamic:
      return "deviceDynamic";
    case kDiskDynamic:
      return "diskDynamic";
    case kFirewallDynamic:
      return "firewallDynamic";
    case kMemoryDynamic:
      return "memoryDynamic";
    case kNetworkDynamic:
      return "networkDynamic";
    case kDevicePerformanceHourly:
      return "devicePerformanceHourly";
    case kPrinterStatic:
      return "printerStatic";
  }
  return "undefined";
}

}  // namespace kssysinfocollector
