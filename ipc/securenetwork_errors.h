#pragma once

// Error categories of the secure network: "AsyncMessaging", "SecureNetwork"
// and "SecureNetworkTransport". The numbers travel between processes and
// devices inside boost::system::error_code values (value plus category
// name), so they never change. Each category has one process-wide instance;
// values outside a table are never an error of the category itself, they
// only get a fallback message.
//
// They belong to the secure network, which is not built yet; until it is,
// they stay here, where every current user (the IPC adapter of the secure
// network, the acknowledgements) reaches them, and the category-name lookup
// of ipc/error_categories.h knows them from the start.

#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>

namespace kssecurenetwork {

enum class AsyncMessagingError : int {
  WrongData = 1,
  InvalidParameters = 2,
};

// "AsyncMessaging"
const boost::system::error_category& GetAsyncMessagingErrorCategory();
boost::system::error_code make_error_code(AsyncMessagingError value);

namespace SecureNetworkErrorCode {

enum Value : int {
  Success = 0,
  WrongData = 1,
  InvalidParameters = 2,
  CouldNotConnect = 3,
  InvalidResponse = 4,
  ConnectionError = 5,
  ConnectionReset = 6,
  ConnectionNotFound = 7,
  Timeout = 8,
  AuthenticationFailed = 9,
  // 10 was retired; it keeps the fallback message.
  ProviderError = 11,
  InternalError = 12,
  Shutdown = 13,
  RevokedCertificate = 14,
  UnknownCertificate = 15,
  CertificateExpired = 16,
  CaMismatch = 17,
  InvalidRequest = 18,
};

// "SecureNetwork"
const boost::system::error_category& GetErrorCategory();
boost::system::error_code make_error_code(Value value);
boost::system::error_code make_error_code(int value);

}  // namespace SecureNetworkErrorCode

enum class TransportError : int {
  UnknownError = 1,
  WrongPacketType = 2,
  InvalidData = 3,
  FailedToSend = 4,
};

// "SecureNetworkTransport"
const boost::system::error_category& GetTransportErrorCategory();
boost::system::error_code make_error_code(TransportError value);

// The error of an acknowledged secure-network send whose answer names its
// category in text. A name that no category here answers to is a failure
// ("Invalid response"), never a success: a peer or a newer process that
// sends a category this process does not know has not confirmed anything.
// The lookup failure is logged at Error.
boost::system::error_code AcknowledgementErrorCode(const std::string& categoryName, int value);

}  // namespace kssecurenetwork

template <>
struct boost::system::is_error_code_enum<kssecurenetwork::AsyncMessagingError> : std::true_type {};
template <>
struct boost::system::is_error_code_enum<kssecurenetwork::SecureNetworkErrorCode::Value> : std::true_type {};
template <>
struct boost::system::is_error_code_enum<kssecurenetwork::TransportError> : std::true_type {};
