#include "net/transport/carrier_type.h"

namespace ksnetworkprotocol {

std::wstring CarrierTypeToString(CarrierType type) {
  switch (type) {
    case CarrierType::None: return L"None";
    case CarrierType::Router: return L"Router";
    case CarrierType::UdpToPartner: return L"UdpToPartner";
    case CarrierType::UdpToRouter: return L"UdpToRouter";
    case CarrierType::WebRtcP2P: return L"WebRtcP2P";
    case CarrierType::PrimaryCarrier: return L"PrimaryCarrier";
    case CarrierType::PassiveCarrier: return L"PassiveCarrier";
    case CarrierType::Transitioning: return L"Transitioning";
    case CarrierType::BestCarrier: return L"BestCarrier";
    case CarrierType::PreferLossy: return L"PreferLossy";
  }
  return std::to_wstring(static_cast<uint32_t>(type));
}

}  // namespace ksnetworkprotocol
