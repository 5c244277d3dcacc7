#pragma once

// How a carrier moves its commands (shown in every carrier's log name), and
// the process-wide switches that say which UDP-based carriers this device
// may build.

#include <cstdint>
#include <string>

namespace ksasiolib {

// A different enumeration from ksnetworkprotocol::CarrierType: that one says
// which path of a session a command takes, this one what the path runs on.
enum class CarrierKind : uint32_t {
  Tcp = 0,
  Http = 1,
  HttpFast = 2,
  UDP = 3,
  Port443 = 4,
  WebSocket = 5,
  WebRTC = 6,
  HttpChunked = 7,
};

// "Tcp", "Port443", ...; "???" for a value without a name.
std::wstring CarrierKindToString(uint32_t kind);
inline std::wstring CarrierKindToString(CarrierKind kind) { return CarrierKindToString(static_cast<uint32_t>(kind)); }

// Written once by the network layer while it builds the network side, before
// any carrier exists, and only read afterwards: no lock.
class CarrierFlags {
 public:
  void Set(bool holePunching, bool udpToRouter, bool lanUdp) {
    m_HolePunching = holePunching;
    m_UdpToRouter = udpToRouter;
    m_LanUdp = lanUdp;
  }
  // Bits 1, 2 and 3 of the feature mask the agent passes to the network
  // initialisation; bit 0 means something else and is ignored here.
  void SetFromFeatureMask(uint32_t mask) { Set((mask & 0x2) != 0, (mask & 0x4) != 0, (mask & 0x8) != 0); }

  bool IsHolePunchingEnabled() const { return m_HolePunching; }
  bool IsUdpToRouterEnabled() const { return m_UdpToRouter; }
  bool IsLanUdpEnabled() const { return m_LanUdp; }
  // No peer-to-peer WebRTC carrier is built on this system.
  bool IsWebRtcEnabled() const { return false; }

 private:
  bool m_HolePunching = false;
  bool m_UdpToRouter = false;
  bool m_LanUdp = false;
};

}  // namespace ksasiolib
