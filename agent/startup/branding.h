#pragma once

// The names and version texts under which the program presents itself, and
// the reader of the branding defaults file that packaging installs.
//
// Initialize is called by the start-up code before anything reads a value;
// a reader that comes first gets the generic product values.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ksbranding {

// May be called more than once; every call stores the given values. The log
// file names are derived once, from the name current at the first read.
void Initialize(const std::wstring& applicationName, std::uint32_t majorVersion, bool isAgent);

std::wstring GetApplicationName();
std::string GetApplicationNameUtf8();
// The major version number in decimal.
std::wstring GetMajorVersionText();
bool IsAgent();
// One "%1%" placeholder for the host prefix.
std::wstring GetWebAddressTemplate();
std::wstring GetLogFileName();
std::wstring GetOldLogFileName();
std::wstring GetSecondLogFileName();
// The agent's own feature level, which moves independently of the build
// version.
std::wstring GetAgentVersionString();

// Values of the branding defaults file (KEY=VALUE lines) at the storage
// layout's defaults path. The file is not ours: whatever it holds, a lookup
// yields a value or the empty text, never an error.
class BrandingVornick {
 public:
  static std::string GetPackageName();
  static std::string GetPackageFormat();
  static std::string GetDefaultsValue(const std::string& key);
  // The same lookup in the file at path.
  static std::string GetDefaultsValueFrom(const std::string& path, const std::string& key);

  // The value after the first separator that follows the first occurrence
  // of key anywhere in text, up to the next line feed, trimmed of white
  // space. The value has to be ended by a line feed. Missing pieces are
  // logged at Error and give the empty text.
  static std::string ReadValue(const std::string& text, const std::string& key, char separator);

  // The whole file, or the empty text when it cannot be opened, is not a
  // regular file or is larger than kMaxDefaultsFileBytes.
  static std::string ReadDefaultsFile(const std::string& path);

  static constexpr std::size_t kMaxDefaultsFileBytes = 64 * 1024;
};

}  // namespace ksbranding
