#pragma once

// The key/value pairs of the os-release file: /etc/os-release, or
// /usr/lib/os-release when that cannot be opened.

#include <map>
#include <string>

namespace kssystem {

class EtcOsRelease {
 public:
  enum Key : int {
    kName = 0,              // "NAME"
    kPrettyName = 1,        // "PRETTY_NAME"
    kId = 2,                // "ID"
    kIdLike = 3,            // "ID_LIKE"
    kVersion = 4,           // "VERSION"
    kVersionId = 5,         // "VERSION_ID"
    kVersionCodename = 6,   // "VERSION_CODENAME"
    kHomeUrl = 7,           // "HOME_URL"
    kSupportUrl = 8,        // "SUPPORT_URL"
    kBugReportUrl = 9,      // "BUG_REPORT_URL"
    kPrivacyPolicyUrl = 10, // "PRIVACY_POLICY_URL"
  };

  // `fileRoot` is put in front of both paths.
  explicit EtcOsRelease(const std::string& fileRoot = std::string());

  // Empty for an absent key or a number outside 0..10.
  std::string GetValue(int key) const;
  // Whether at least one line was read.
  bool IsValid() const { return m_Valid; }

 private:
  bool Read(const std::string& path);

  std::map<std::string, std::string> m_Values;
  bool m_Valid = false;
};

}  // namespace kssystem
