#pragma once

// BIOS vendor, version and date from the DMI files of /sys/class/dmi/id,
// read below a root folder prefix (empty: the machine's own files).

#include <boost/date_time/posix_time/ptime.hpp>

#include <optional>
#include <string>

namespace kssystem {

// The first line of the file; empty (and an Error line) when it cannot be
// opened.
std::string ReadValueFromSysClassFile(const std::string& path);

class BiosInfoLin {
 public:
  explicit BiosInfoLin(std::string fileRoot = std::string());

  // Whether any of bios_vendor, bios_date and bios_version exists.
  bool IsDataAvailable() const;
  std::string BiosVendor() const;
  std::string BiosVersion() const;
  // bios_date at midnight; nothing (and an Error line) when it does not parse.
  std::optional<boost::posix_time::ptime> BiosDate() const;

  // "MM/DD/YYYY" with optional leading zeros on month and day. Texts that
  // are not 8 to 10 characters long give nothing without a log line; other
  // texts that are no valid date give nothing and an Error line.
  static std::optional<boost::posix_time::ptime> ParseBiosDateString(const std::string& text);

 private:
  std::string PathOf(const char* name) const;

  const std::string m_FileRoot;
};

}  // namespace kssystem
