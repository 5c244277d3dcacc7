#pragma once

// The static agent configuration: an administrator pins agent settings in a
// TOML file ("agent.conf", called an INI file in every message). At daemon
// start the file is read once and every entry it holds is converted to the
// type its property is registered with; the converted values go to the
// settings object as one enforced domain ("ReadOnlyVornickSettings", priority
// 777), so that nothing can change them while the daemon runs. A changed file
// takes effect at the next start.
//
// Single bad entries (unknown key, value that does not fit the property's
// type) are logged and skipped; the rest still apply. A file that is not
// valid TOML applies nothing, and the daemon keeps the settings it had.
//
// The file is opened only when it is a regular file reached without a
// symbolic link as its last component, writable by its owner alone, and at
// most kMaxStaticConfigurationBytes long: it decides settings such as the
// remote shell, so a link planted in its place or a file that other users
// can write must not steer them.
//
// Everything runs on the caller's thread; the object takes no locks of its
// own and holds the settings object weakly.

#include "settings/core/property_value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kssettings {
class ISettings;
class Settings;
}  // namespace kssettings

namespace ksvornick::VornickConfiguration {

// What Load() returns; the caller logs the outcome by these numbers.
enum LoadResult : std::int32_t {
  kLoadSucceeded = 0,       // applied, or the file holds no entries
  kLoadInternalError = 1,   // not valid TOML, too long, or no settings object
  kLoadFileNotFound = 2,    // missing, or refused before reading
  kLoadNothingWritten = 3,  // no entry could be converted into the domain
};

inline constexpr std::size_t kMaxStaticConfigurationBytes = 1024 * 1024;

// One leaf of the file: the name it has in the file (its path, keys joined
// with a backslash), the settings key it stands for and its value as text.
struct StaticConfigurationEntry {
  std::wstring nameInFile;
  std::wstring key;
  std::string valueText;
};

// Whether the value of a settings key must stay out of the log.
using SecretKeyTest = std::function<bool(const std::wstring& key)>;

// Parses the text of a configuration file. Entries come in file order, one
// per settings key (the first leaf that names a key wins). nullopt on a
// syntax error, which is logged with the parser's message (it names the line
// and shows it).
std::optional<std::vector<StaticConfigurationEntry>> ParseStaticConfiguration(
    const std::string& text, const std::string& fileName, const SecretKeyTest& isSecret = {});

// Converts a value text into the value kind the property flags declare:
// 32-bit integers, booleans ("true"/"1", "false"/"0"), strings and lists of
// integers or strings (blank-separated, double quotes and backslash escapes).
// nullopt when nothing usable results or the kind is none of these.
std::optional<kssettings::PropertyValue> ConvertStaticConfigurationValue(
    const std::string& text, kssettings::PropertyFlags flags);

class IVornickConfiguration {
 public:
  virtual ~IVornickConfiguration() = default;
  // A LoadResult.
  virtual std::int32_t Load() = 0;
};

class VornickStaticConfiguration : public IVornickConfiguration {
 public:
  VornickStaticConfiguration(std::weak_ptr<kssettings::Settings> settings, std::string path);
  ~VornickStaticConfiguration() override;

  std::int32_t Load() override;

 private:
  std::weak_ptr<kssettings::Settings> m_Settings;
  const std::string m_Path;
};

// The daemon's entry point: builds the loader over the daemon's settings
// object and loads `path` once. Settings objects that cannot take domains
// (anything but a kssettings::Settings) count as missing: result 1.
std::int32_t RunStaticConfiguration(const std::string& path,
                                    const std::shared_ptr<kssettings::ISettings>& settings);

}  // namespace ksvornick::VornickConfiguration
