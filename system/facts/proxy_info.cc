#include "system/facts/proxy_info.h"

#include "system/machineid/ip_address.h"

#include <ostream>
#include <sstream>

namespace ksnetworkutils {

ProxyInfo MakeProxyInfo(const std::wstring& host, std::uint16_t port, const std::optional<std::wstring>& user,
                        const std::optional<std::wstring>& password, const std::optional<ProxyRelay>& relay) {
  return ProxyInfo{host, port, user, password, relay};
}

ProxyEntry MakeProxyEntry(std::int32_t type, const ProxyInfo& info) {
  ProxyEntry entry;
  static_cast<ProxyInfo&>(entry) = info;
  entry.type = type;
  entry.credentialsFlag = false;
  return entry;
}

void ResetProxyInfo(ProxyInfo& info) { info = ProxyInfo(); }

std::optional<ProxyEntry> GetConfiguredProxy(const ProxyEntry& entry) {
  if ((entry.type != kProxyTypeDisabled && !entry.host.empty()) || entry.relay) {
    return entry;
  }
  return std::nullopt;
}

bool ProxyInfoEquals(const ProxyInfo& a, const ProxyInfo& b) {
  return a.host == b.host && a.port == b.port && a.user == b.user && a.password == b.password;
}

void ProxyInfoToStream(std::wostream& out, const ProxyInfo& info) {
  out << ksmidhandling::FormatEndpoint(info.host, info.port) << L", user=";
  if (info.user) {
    out << L' ' << *info.user;
  } else {
    out << L"--";
  }
}

std::wstring ProxyInfoToString(const ProxyInfo& info) {
  std::wostringstream out;
  ProxyInfoToStream(out, info);
  return out.str();
}

LoopbackEndpoint MakeLoopbackEndpoint(std::int32_t port) { return LoopbackEndpoint{L"127.0.0.1", port}; }

const ProxyEntry& ProxyPresetNone() {
  static const ProxyEntry preset = MakeProxyEntry(kProxyTypeNone, ProxyInfo());
  return preset;
}

const ProxyEntry& ProxyPresetDisabled() {
  static const ProxyEntry preset = MakeProxyEntry(kProxyTypeDisabled, ProxyInfo());
  return preset;
}

const ProxyEntry& ProxyPresetAutomaticDetection() {
  static const ProxyEntry preset = MakeProxyEntry(kProxyTypeAutomaticDetection, ProxyInfo());
  return preset;
}

void RegisterProxySettings(kssystem::ISettingsKeyRegistration& settings) {
  settings.RegisterBoolSetting(kNetworkAvailKey, true, 0x104000060c);
  settings.RegisterTextSetting(kProxyUsernameKey, std::wstring(), 0x84000090d);
  settings.RegisterIntSetting(kProxyTypeKey, 0, 0x22000090d);
  settings.RegisterTextSetting(kProxyIpKey, std::wstring(), 0x82000090d);
  settings.RegisterTextSetting(kProxyPasswordKey, std::wstring(), 0x884000090d);
}

}  // namespace ksnetworkutils
