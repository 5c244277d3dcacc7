#pragma once

// What packaging gives a plain Linux machine before the daemon's first
// start: a serial number in the machine settings file. Without one (or a
// stored machine identifier) the daemon cannot identify the device and
// refuses to start.

#include <filesystem>
#include <fstream>
#include <string>

namespace ksstartup::testing {

inline constexpr char kTestDeviceSerialNumber[] = "KS-TEST-0001";

// Adds the serial number to the machine settings file at `path`, creating
// the file when it does not exist yet.
inline void SeedDeviceSerialNumber(const std::string& path,
                                   const std::string& serialNumber = kTestDeviceSerialNumber) {
  const bool exists = std::filesystem::exists(path);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!exists) {
    out << "Kestrune Global Settings\n# It is not recommended to edit this file manually\n\n\n";
  }
  out << "[strng] DeviceSerialNumber = \"" << serialNumber << "\"\n";
}

}  // namespace ksstartup::testing
