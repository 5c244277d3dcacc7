#include "system/facts/os_release.h"

#include "base/log_format.h"
#include "system/file_handles.h"
#include "system/machineid/stdio_lines.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <regex>

namespace kssystem {

namespace {

const char* const kOsReleaseKeys[] = {"NAME",        "PRETTY_NAME", "ID",          "ID_LIKE",
                                      "VERSION",     "VERSION_ID",  "VERSION_CODENAME",
                                      "HOME_URL",    "SUPPORT_URL", "BUG_REPORT_URL",
                                      "PRIVACY_POLICY_URL"};

}  // namespace

EtcOsRelease::EtcOsRelease(const std::string& fileRoot) {
  if (!Read(fileRoot + "/etc/os-release")) {
    Read(fileRoot + "/usr/lib/os-release");
  }
}

bool EtcOsRelease::Read(const std::string& path) {
  StdioFile file(path, StdioFile::kRead);
  if (!file.IsOpen()) {
    kslogging::Log(kslogging::Error, L"EtcOsRelease: could not open file stream for %1%", path);
    return false;
  }
  static const std::regex pattern("^([A-Z][A-Z_0-9]+)=(.*)$");
  ksmidhandling::internal::ReadLinesUntil(file.GetStream(), [this](const std::string& line) {
    if (line.empty() || line[0] == '#') {
      return false;
    }
    std::smatch match;
    if (!std::regex_match(line, match, pattern)) {
      kslogging::Log(kslogging::Error, L"EtcOsRelease::Read: Error parsing line: %1%", line);
      return false;
    }
    m_Values[match[1].str()] = boost::algorithm::trim_copy_if(match[2].str(), boost::algorithm::is_any_of("\"'"));
    m_Valid = true;
    return false;
  });
  return true;
}

std::string EtcOsRelease::GetValue(int key) const {
  if (key < 0 || key >= static_cast<int>(std::size(kOsReleaseKeys))) {
    return std::string();
  }
  const auto it = m_Values.find(kOsReleaseKeys[key]);
  return it == m_Values.end() ? std::string() : it->second;
}

}  // namespace kssystem
