#pragma once

// The vocabulary of the system-information collector: the kinds of facts a
// local process may ask for, whether the device can give them, and what a
// request asks the collector to do.

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace kssysinfocollector {

enum DataType : int32_t {
  kCpuStatic = 0,
  kCpuDynamic = 1,
  kOsStatic = 2,
  kDeviceStatic = 3,
  kUserStatic = 4,
  kBiosStatic = 5,
  kNetworkStatic = 6,
  kDiskStatic = 7,
  kDeviceDynamic = 8,
  kDiskDynamic = 9,
  kFirewallDynamic = 10,
  kMemoryDynamic = 11,
  kNetworkDynamic = 12,
  kDevicePerformanceHourly = 13,
  kPrinterStatic = 14,
};

inline constexpr std::size_t kDataTypeCount = 15;

// Bit n stands for data type n.
using DataTypeSet = std::bitset<kDataTypeCount>;

// The JSON key and log name of the type; "undefined" for values outside
// the vocabulary.
const char* DataTypeName(DataType type);

enum AvailabilityStatus : int32_t {
  kAvailable = 0,
  kNotAvailable = 1,
};

enum SystemInformationFunctionType : int32_t {
  kFunctionUndefined = 0,
  kFunctionAvailabilityList = 1,
  kFunctionSeveralDataTypes = 2,
  kFunctionSingleDataType = 3,
};

}  // namespace kssysinfocollector
