#pragma once

// The proxy description that the network layers share, proxy entries with
// their type, the three preset entries, and the proxy setting keys.

#include "system/settings_access.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace ksnetworkutils {

// An endpoint the network core may put in front of the proxy.
struct ProxyRelay {
  std::wstring host;
  std::uint16_t port = 0;

  bool operator==(const ProxyRelay&) const = default;
};

struct ProxyInfo {
  std::wstring host;
  std::uint16_t port = 0;
  std::optional<std::wstring> user;
  // Never written to a log or a text form.
  std::optional<std::wstring> password;
  std::optional<ProxyRelay> relay;
};

// Proxy types of the presets; an explicitly configured proxy has type 2.
inline constexpr std::int32_t kProxyTypeNone = -1;
inline constexpr std::int32_t kProxyTypeDisabled = 0;
inline constexpr std::int32_t kProxyTypeAutomaticDetection = 1;
inline constexpr std::int32_t kProxyTypeConfigured = 2;

struct ProxyEntry : ProxyInfo {
  std::int32_t type = kProxyTypeNone;
  // Owned by the network core's proxy configuration.
  bool credentialsFlag = false;
};

// The loopback relay endpoint the network core builds from a local port.
struct LoopbackEndpoint {
  std::wstring host = L"127.0.0.1";
  std::int32_t port = 0;
};

ProxyInfo MakeProxyInfo(const std::wstring& host, std::uint16_t port,
                        const std::optional<std::wstring>& user = std::nullopt,
                        const std::optional<std::wstring>& password = std::nullopt,
                        const std::optional<ProxyRelay>& relay = std::nullopt);
ProxyEntry MakeProxyEntry(std::int32_t type, const ProxyInfo& info);
void ResetProxyInfo(ProxyInfo& info);

// The entry when it names a proxy to use: a relay, or a host with a type
// other than "disabled".
std::optional<ProxyEntry> GetConfiguredProxy(const ProxyEntry& entry);

// Host, port, user and password; relay, type and flag are not compared.
bool ProxyInfoEquals(const ProxyInfo& a, const ProxyInfo& b);

// "host:port, user= name" or "host:port, user=--" (IPv6 hosts in brackets).
// The password is never written.
void ProxyInfoToStream(std::wostream& out, const ProxyInfo& info);
std::wstring ProxyInfoToString(const ProxyInfo& info);

LoopbackEndpoint MakeLoopbackEndpoint(std::int32_t port);

// The process-wide presets: empty host, port 0, no user, password or relay.
const ProxyEntry& ProxyPresetNone();                 // type -1
const ProxyEntry& ProxyPresetDisabled();             // type 0
const ProxyEntry& ProxyPresetAutomaticDetection();   // type 1

inline constexpr wchar_t kNetworkAvailKey[] = L"NetworkAvail";
inline constexpr wchar_t kProxyUsernameKey[] = L"ProxyUsername";
inline constexpr wchar_t kProxyTypeKey[] = L"Proxy_Type";
inline constexpr wchar_t kProxyIpKey[] = L"Proxy_IP";
inline constexpr wchar_t kProxyPasswordKey[] = L"ProxyPasswordAES";

// Registers the five proxy keys. Called for the agent's standalone settings,
// the framework's user settings and the network side's machine settings.
void RegisterProxySettings(kssystem::ISettingsKeyRegistration& settings);

}  // namespace ksnetworkutils
