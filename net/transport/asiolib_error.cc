#include "net/transport/asiolib_error.h"

#include <string>

#include "base/error_category.h"

namespace ksasiolib::error {
namespace {

std::string AsioLibMessage(int value) {
  switch (value) {
    case RemoteSessionEnding: return "RemoteSession is already ending";
    case ConnectionStopping: return "Connection is already stopping";
    case ConnectionClosing: return "Connection is already closing";
    case SendQueueLimitReached: return "Connection SendQueue limit reached";
    case FinalCommandQueued: return "Final CCommand is already in SendQueue";
    case AckHandlerNotSupported: return "Ack handler not supported because CCommand V2 is not supported";
    case WrongMagicCode: return "Wrong MagicCode";
    case LengthTooLong: return "Length too long";
    case OffsetTooShort: return "Offset too short";
    case OffsetTooLong: return "Offset too long";
    case WrongState: return "Wrong state";
    case NotEnoughData: return "Not enough data";
    case NoRemoteSession: return "No RemoteSession available";
    case NoGatewaySession: return "No GatewaySession available";
    case CarrierMissing: return "Carrier missing";
    case ConnectionMissing: return "Connection missing";
    case ConnectionNotConnected: return "Connection not connected";
    default: return "Unknown AsioLib-Error: " + std::to_string(value);
  }
}

}  // namespace

const boost::system::error_category& asiolib_category() noexcept {
  static const ksstd::FixedErrorCategory category("AsioLib", &AsioLibMessage);
  return category;
}

}  // namespace ksasiolib::error
