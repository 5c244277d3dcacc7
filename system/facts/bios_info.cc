#include "system/facts/bios_info.h"

#include "base/log_format.h"
#include "system/file_handles.h"
#include "system/machineid/stdio_lines.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/lexical_cast.hpp>

#include <exception>
#include <filesystem>
#include <regex>
#include <system_error>
#include <utility>

namespace kssystem {

namespace {

constexpr char kDmiFolder[] = "/sys/class/dmi/id/";

}  // namespace

std::string ReadValueFromSysClassFile(const std::string& path) {
  StdioFile file(path, StdioFile::kRead);
  if (!file.IsOpen()) {
    kslogging::Log(kslogging::Error, L"ReadValueFromSysClassFile: Could not read data from file %1%", path);
    return std::string();
  }
  std::string first;
  ksmidhandling::internal::ReadLinesUntil(file.GetStream(), [&first](const std::string& line) {
    first = line;
    return true;
  });
  return first;
}

BiosInfoLin::BiosInfoLin(std::string fileRoot) : m_FileRoot(std::move(fileRoot)) {}

std::string BiosInfoLin::PathOf(const char* name) const { return m_FileRoot + kDmiFolder + name; }

bool BiosInfoLin::IsDataAvailable() const {
  for (const char* name : {"bios_vendor", "bios_date", "bios_version"}) {
    std::error_code error;
    const bool exists = std::filesystem::exists(PathOf(name), error);
    if (error) {
      kslogging::Log(kslogging::Error, L"BiosInfoLin::IsDataAvailable: Error checking for file existence (%1%",
                     error.message());
      return false;
    }
    if (exists) {
      return true;
    }
  }
  return false;
}

std::string BiosInfoLin::BiosVendor() const { return ReadValueFromSysClassFile(PathOf("bios_vendor")); }

std::string BiosInfoLin::BiosVersion() const { return ReadValueFromSysClassFile(PathOf("bios_version")); }

std::optional<boost::posix_time::ptime> BiosInfoLin::BiosDate() const {
  const std::string path = PathOf("bios_date");
  std::optional<boost::posix_time::ptime> date = ParseBiosDateString(ReadValueFromSysClassFile(path));
  if (!date) {
    kslogging::Log(kslogging::Error, L"BiosInfoLin::BiosDate: Could not parse data from file %1%",
                   std::string(kDmiFolder) + "bios_date");
  }
  return date;
}

std::optional<boost::posix_time::ptime> BiosInfoLin::ParseBiosDateString(const std::string& text) {
  if (text.size() < 8 || text.size() > 10) {
    return std::nullopt;
  }
  static const std::regex pattern("^(0?[1-9]|1[012])/(0?[1-9]|[12][0-9]|3[01])/([0-9]{4})$");
  std::optional<boost::posix_time::ptime> result;
  std::smatch match;
  if (std::regex_match(text, match, pattern)) {
    try {
      // Day, month and year are checked in this order, then the calendar
      // rejects days past the end of the month; each has its own message.
      const boost::gregorian::greg_day day(boost::lexical_cast<unsigned short>(match[2].str()));
      const boost::gregorian::greg_month month(boost::lexical_cast<unsigned short>(match[1].str()));
      const boost::gregorian::greg_year year(boost::lexical_cast<unsigned short>(match[3].str()));
      const boost::gregorian::date date(year, month, day);
      result = boost::posix_time::ptime(date);
    } catch (const std::exception& e) {
      kslogging::Log(kslogging::Error, L"BiosInfoLin: error converting date components %1%", e.what());
    }
  }
  if (!result) {
    kslogging::Log(kslogging::Error, L"BiosInfoLin::ParseBiosDateString: Error parsing date from string %1%", text);
  }
  return result;
}

}  // namespace kssystem
