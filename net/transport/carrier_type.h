#pragma once

// Which path of a remote session a command takes: the carriers proper
// (values 0-4) and the choices a sender may give instead (1000-1004). It
// indexes a session's carriers and accompanies every received command.

#include <cstdint>
#include <string>

namespace ksnetworkprotocol {

enum class CarrierType : uint32_t {
  None = 0,
  Router = 1,
  UdpToPartner = 2,
  UdpToRouter = 3,
  WebRtcP2P = 4,
  PrimaryCarrier = 1000,
  PassiveCarrier = 1001,
  Transitioning = 1002,
  BestCarrier = 1003,
  PreferLossy = 1004,
};

// The enumerator's name ("Router", "BestCarrier"); the number for others.
std::wstring CarrierTypeToString(CarrierType type);

}  // namespace ksnetworkprotocol
