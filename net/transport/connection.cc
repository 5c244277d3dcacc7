#include "net/transport/connection.h"

#include <algorithm>

namespace ksasiolib {

std::wstring ConnectionProtocolToString(ConnectionProtocol protocol) {
  switch (protocol) {
    case ConnectionProtocol::Unknown: return L"Unknown";
    case ConnectionProtocol::Tcp: return L"Tcp";
    case ConnectionProtocol::Http: return L"Http";
    case ConnectionProtocol::Port443: return L"Port443";
    case ConnectionProtocol::RouterMaster: return L"RouterMaster";
    case ConnectionProtocol::RouterMasterSsl: return L"RouterMasterSsl";
    case ConnectionProtocol::UDP: return L"UDP";
    case ConnectionProtocol::HttpFast: return L"HttpFast";
    case ConnectionProtocol::HttpMetrics: return L"HttpMetrics";
    case ConnectionProtocol::WebSocket: return L"WebSocket";
    case ConnectionProtocol::WebApi: return L"WebApi";
    case ConnectionProtocol::Port443Ssl: return L"Port443Ssl";
    case ConnectionProtocol::WebRtcP2P: return L"WebRtcP2P";
    case ConnectionProtocol::HttpHealth: return L"HttpHealth";
  }
  return std::to_wstring(static_cast<uint32_t>(protocol));
}

uint16_t GetDefaultPort(ConnectionProtocol protocol) {
  switch (protocol) {
    case ConnectionProtocol::Tcp: return 5938;
    case ConnectionProtocol::Http: return 80;
    case ConnectionProtocol::Port443: return 443;
    case ConnectionProtocol::RouterMaster: return 5937;
    case ConnectionProtocol::RouterMasterSsl: return 5936;
    case ConnectionProtocol::HttpFast: return 80;
    case ConnectionProtocol::Port443Ssl: return 443;
    default: return 0;
  }
}

std::wstring ConnectionTypeToString(ConnectionType type) {
  switch (type) {
    case ConnectionType::Unknown: return L"Type_Unknown";
    case ConnectionType::Tcp: return L"Type_Tcp";
    case ConnectionType::Http: return L"Type_Http";
    case ConnectionType::HttpOut: return L"Type_HttpOut";
    case ConnectionType::Ssl: return L"Type_Ssl";
    case ConnectionType::Udp: return L"Type_Udp";
    case ConnectionType::WebSocket: return L"Type_WebSocket";
    case ConnectionType::WebRtcDataChannel: return L"Type_WWebRtcDataChannel";
  }
  return L"Type_?";
}

uint16_t GetPortKindDefaultPort(ConnectionPortKind kind) {
  switch (kind) {
    case Port80: return 80;
    case Port443: return 443;
    case Port5938: return 5938;
    case Port5937: return 5937;
    case Port5936: return 5936;
    case PortUdp: return 5938;
    case Port8080: return 8080;
    default: return 0;
  }
}

IpAddress IpAddress::V4(const std::array<uint8_t, 4>& address) {
  IpAddress result;
  result.family = Family::V4;
  std::copy(address.begin(), address.end(), result.bytes.begin());
  return result;
}

IpAddress IpAddress::V6(const std::array<uint8_t, 16>& address, uint32_t scope) {
  IpAddress result;
  result.family = Family::V6;
  result.bytes = address;
  result.scopeId = scope;
  return result;
}

}  // namespace ksasiolib
