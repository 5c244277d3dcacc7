#pragma once

// Errors of the TLS engine. Every failure inside the engine is a
// ksresult::Error whose code lies in the "LowLevelTLS" category below; the
// codes mirror the TLS 1.3 alert descriptions, so that a failure can be sent
// to the peer as an alert and a received alert read back as a failure.
//
// Conventions: the place that detects a problem makes the error with a short
// lower-case text naming what failed; each layer above adds its own context
// word with ksresult::Error::WithContext and never changes the code. Only
// errors of this category are ever sent as alerts.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace kslowleveltls {

// The numbers travel inside error codes and decide the alert sent; they never
// change.
enum class ErrorCode : std::int32_t {
  Success = 0,
  CloseNotify = 1,
  UnexpectedMessage = 2,
  HandshakeFailure = 3,
  BadCertificate = 4,
  UnsupportedCertificate = 5,
  CertificateRevoked = 6,
  CertificateExpired = 7,
  IllegalParameter = 8,
  UnknownCA = 9,
  DecodeError = 10,
  DecryptError = 11,
  ProtocolVersion = 12,
  InternalError = 13,
  MissingExtension = 14,
  UnsupportedExtension = 15,
  CertificateRequired = 16,
  NoApplicationProtocol = 17,
};

// The single process-wide "LowLevelTLS" category. Its messages are the
// enumerator names; values outside the enumeration print as their decimal
// value. A code counts as failed when it is not 0.
const boost::system::error_category& Category();

// Found by argument-dependent lookup, so an enumerator compares directly with
// an error_code.
boost::system::error_code make_error_code(ErrorCode code);

// The error the detecting place returns.
ksresult::Error MakeError(ErrorCode code, std::string text = {});

// True when `error` carries `code` of the "LowLevelTLS" category. A code of
// another category with the same value never matches.
bool HasCode(const ksresult::Error& error, ErrorCode code);

// The two bytes of the alert sent for `code`: the level (1 warning, 2 fatal),
// then the RFC 8446 description. Success and CloseNotify both give a
// close_notify warning; values outside the enumeration give internal_error.
std::vector<unsigned char> AlertForError(ErrorCode code);

// Decodes the payload of a received alert record into the code it stands
// for. The level is not looked at: a "warning" with a fatal description ends
// the connection just the same.
ksresult::Result<ErrorCode> ErrorForAlert(std::span<const unsigned char> bytes);

}  // namespace kslowleveltls

template <>
struct boost::system::is_error_code_enum<kslowleveltls::ErrorCode> : std::true_type {};
