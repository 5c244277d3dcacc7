#pragma once

// What the device adapters share: reading values out of the small text files
// in which devices keep their identity (key-value files, service files with
// TXT records, XML-like tags), hashing identifiers, checking a file against a
// known digest, the settings side of the functionality checks, and finding
// the device's own web user interface.
//
// Nothing here keeps state: every call reads files, settings and the network
// afresh, so callers ask when they need a value and do not cache it. Every
// function may run on any thread. Failures are answered by empty texts or
// false and one Error line; nothing throws.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kssettings {
class ISettings;
}

namespace ksmidhandling {
class NetworkInfo;
}

namespace ksvornick {

// The directory the device's files are read below: "/" on a device, a
// fixture tree in tests (device tree, DMI files, os-release, cpuinfo). The
// paths handed in are the adapters' own absolute constants, never outside
// input.
class DeviceFileRoot {
 public:
  // Larger files are not identity files; they read as unreadable rather
  // than being pulled into memory whole.
  static constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;

  DeviceFileRoot() = default;
  // An empty root means "/".
  explicit DeviceFileRoot(std::string root);

  // The root's path of an absolute device path: "/proc/cpuinfo" below root
  // "/tmp/x" is "/tmp/x/proc/cpuinfo".
  std::string PathOf(std::string_view devicePath) const;
  // The whole file; empty when it cannot be read or exceeds kMaxFileSize.
  std::string ReadFile(std::string_view devicePath) const;
  bool Exists(std::string_view devicePath) const;
  const std::string& Root() const { return m_Root; }

 private:
  std::string m_Root = "/";
};

namespace DeviceUtils {

// How long one connection attempt of the web-UI probe may take. A device
// whose interface drops connection requests must not hold up the caller
// (the web-control module asks while it is being created) for the
// operating system's full retry time of minutes.
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{1500};

// Whether a TCP connection to the IPv4 address (host byte order) and port
// can be opened within the time; the connection is closed at once.
using ConnectProbe = std::function<bool(std::uint32_t address, std::uint16_t port)>;
// Finds the local address whose port answers: 0 when none does.
using LocalAddressProbe = std::function<std::uint32_t(std::uint16_t port)>;

// The trimmed value after `separator` on the line where `key` first occurs
// (a plain substring search: a key inside a longer key that comes first is
// found there). Empty when the key, the separator or the line's end is
// missing; the value on a last line without a line feed counts as corrupt.
std::string GetValue(const std::string& data, const std::string& key, char separator);
// The text after "key" and one more character (normally '=') up to
// "</txt-record>", untrimmed.
std::string GetTxtRecordValue(const std::string& data, const std::string& key);
// The trimmed text between "<tag>" and the "</tag>" after it.
std::string GetXmlTagValue(const std::string& data, const std::string& tag);

// SHA-256 over the bytes of first followed by those of second, as 64
// lower-case hexadecimal digits; empty when either is empty.
std::wstring HashIdentifier(const std::string& first, const std::string& second);
// Whether the file's SHA-256 equals the expected 32 bytes; false for an
// empty or unreadable file.
bool MatchesFileDigest(const std::string& path, const std::array<std::uint8_t, 32>& expected);

// The setting that switches the functionality position on (5 needs none);
// false without settings and for unknown positions.
bool IsFunctionalityEnabledInSettings(const std::weak_ptr<kssettings::ISettings>& settings, std::uint32_t position);
// "SRPPasswordMachineIdentifier"; empty without settings.
std::wstring GetMachineIdentifierSetting(const std::weak_ptr<kssettings::ISettings>& settings);

// Opens and closes one TCP connection, giving up after `timeout`.
bool TryTcpConnect(std::uint32_t address, std::uint16_t port, std::chrono::milliseconds timeout);

// The first local IPv4 address (host byte order), in the order the system
// lists the interfaces that are up and not loopback, on which `port`
// accepts a connection and that is not link-local (169.254.0.0/16); 0 when
// there is none.
std::uint32_t FindLocalAddressWithOpenPort(std::uint16_t port);
std::uint32_t FindLocalAddressWithOpenPort(std::uint16_t port, const ksmidhandling::NetworkInfo& interfaces,
                                           const ConnectProbe& connect);

// "http[s]://host:port/suffix" of the device's own web user interface, from
// the "AppControl..." settings; the host is the configured IPv4 address or
// the local address the probe finds. Empty without settings or when no
// address answers.
std::string GetWebControlUrl(const std::weak_ptr<kssettings::ISettings>& settings);
std::string GetWebControlUrl(const std::weak_ptr<kssettings::ISettings>& settings, const LocalAddressProbe& probe);

}  // namespace DeviceUtils
}  // namespace ksvornick
