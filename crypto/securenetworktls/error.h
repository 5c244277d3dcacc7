#pragma once

// Errors of the secure network's use of the TLS engine: record protection,
// device-ID certificates and the handshake protocols. Failures that the
// engine itself detects keep their "LowLevelTLS" codes; the codes below mark
// what only this layer knows (an alert from the peer, a name that is no
// device ID, an exhausted sequence counter).

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <type_traits>

#include "base/result.h"

namespace kssecurenetworktls {

// The numbers travel inside error codes compared across components; they
// never change.
enum class ErrorCode : std::int32_t {
  Success = 0,
  InternalError = 1,
  TLSError = 2,
  RemoteTLSError = 3,
  ApplicationProtocolError = 4,
  PalliskIDParsingError = 5,
};

// The single process-wide "SecureNetworkTLS" category. Its messages are the
// enumerator names; other values print as their decimal number.
const boost::system::error_category& Category();

// Found by argument-dependent lookup, so an enumerator compares directly with
// an error_code.
boost::system::error_code make_error_code(ErrorCode code);

ksresult::Error MakeError(ErrorCode code, std::string text = {});

// `code` carrying the printed form of `inner` as its text.
ksresult::Error MakeError(ErrorCode code, const ksresult::Error& inner);

}  // namespace kssecurenetworktls

template <>
struct boost::system::is_error_code_enum<kssecurenetworktls::ErrorCode> : std::true_type {};
