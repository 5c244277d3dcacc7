#include "net/transport/carrier_kind.h"

namespace ksasiolib {

std::wstring CarrierKindToString(uint32_t kind) {
  switch (static_cast<CarrierKind>(kind)) {
    case CarrierKind::Tcp:
      return L"Tcp";
    case CarrierKind::Http:
      return L"Http";
    case CarrierKind::HttpFast:
      return L"HttpFast";
    case CarrierKind::UDP:
      return L"UDP";
    case CarrierKind::Port443:
      return L"Port443";
    case CarrierKind::WebSocket:
      return L"WebSocket";
    case CarrierKind::WebRTC:
      return L"WebRTC";
    case CarrierKind::HttpChunked:
      return L"HttpChunked";
  }
  return L"???";
}

}  // namespace ksasiolib
