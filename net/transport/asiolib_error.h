#pragma once

// The "AsioLib" error category: the failures of transport sessions,
// carriers, connections and the command framing reader, carried as
// boost::system::error_code values.

#include <boost/system/error_code.hpp>

namespace ksasiolib::error {

enum AsioLibError : int {
  RemoteSessionEnding = 1,
  ConnectionStopping = 2,
  ConnectionClosing = 3,
  SendQueueLimitReached = 4,
  FinalCommandQueued = 5,
  AckHandlerNotSupported = 6,
  WrongMagicCode = 7,
  LengthTooLong = 8,
  OffsetTooShort = 9,
  OffsetTooLong = 10,
  WrongState = 11,
  NotEnoughData = 12,
  NoRemoteSession = 13,
  NoGatewaySession = 14,
  CarrierMissing = 15,
  ConnectionMissing = 17,
  ConnectionNotConnected = 18,
};

// One instance for the process, compared by address; its name is "AsioLib".
const boost::system::error_category& asiolib_category() noexcept;

inline boost::system::error_code make_error_code(AsioLibError code) noexcept {
  return {static_cast<int>(code), asiolib_category()};
}

}  // namespace ksasiolib::error

template <>
struct boost::system::is_error_code_enum<ksasiolib::error::AsioLibError> : std::true_type {};
