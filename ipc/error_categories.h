#pragma once

// Error categories of the secure network, of the first-generation provider
// interface and of remote commands. The numbers travel between processes and
// devices inside boost::system::error_code values (value plus category name),
// so they never change. Each category has one process-wide instance; values
// outside a table are never an error of the category itself, they only get a
// fallback message.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/exception.h"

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

namespace ksproviderapi::ManagedDeviceV1 {

enum Value : int {
  Success = 0,
  DatabaseError = 1,
  InvalidRequestData = 2,
  PermissionDenied = 3,
  InvalidParameter = 4,
  Conflict = 5,
  CustomError = 6,
  InternalServerError = 7,
  InvalidResponse = 8,
  WrongPassword = 10,
  AlreadyManagedDevice = 11,
  BruteforceProtection = 12,
  AuthenticationFailed = 14,
  Unhandled = 15,
  IpcNotAvailable = 16,
  NoManager = 17,
  NotConnected = 18,
  NimblewayNotActivated = 19,
  IotEndpointsMaximumReached = 20,
  AdministratorVerificationRequired = 21,
};

// "ManagedDevice"
const boost::system::error_category& GetErrorCategory();
boost::system::error_code make_error_code(Value value);
boost::system::error_code make_error_code(int value);

}  // namespace ksproviderapi::ManagedDeviceV1

namespace ksrcmd {

enum Value : int {
  Success = 0,
  Timeout = 1,
  NoRoute = 2,
  Cancel = 3,
  NotHandled = 4,
  UnknownError = 5,
  NoKeepalive = 6,
};

// "RCommand"
const boost::system::error_category& GetErrorCategory();
boost::system::error_code make_error_code(Value value);
boost::system::error_code make_error_code(int value);

// The result numbering that remote-command answers carry on the wire.
namespace Result {
inline constexpr uint32_t Success = 1;
inline constexpr uint32_t Timeout = 2;
inline constexpr uint32_t NoRoute = 3;
inline constexpr uint32_t Cancel = 4;
inline constexpr uint32_t NotHandled = 6;
inline constexpr uint32_t NoKeepalive = 8;
}  // namespace Result

// Wire result (1..8) to a "RCommand" code; anything unknown is UnknownError.
boost::system::error_code ToRCommandError(uint32_t resultValue);
// The reverse: 1 for the system category's success, the wire value for a
// "RCommand" code, 0 for everything else.
uint32_t ToRemoteCommandResult(const boost::system::error_code& error);

}  // namespace ksrcmd

namespace ksclientbase {

class CategoryParseError : public ksstd::CException {
 public:
  explicit CategoryParseError(const std::string& categoryName);
};

// Looks the name up among the system's own categories, then "system", then
// "generic". Throws CategoryParseError "Unknown error_category <name>".
boost::system::error_code MakeErrorCodeFromCategoryName(const std::string& categoryName, int value);

// Adds a category of another subsystem to the lookup above. The category must
// live for the rest of the process (the usual function-local static).
void RegisterErrorCategory(const boost::system::error_category& category);

}  // namespace ksclientbase

template <>
struct boost::system::is_error_code_enum<kssecurenetwork::AsyncMessagingError> : std::true_type {};
template <>
struct boost::system::is_error_code_enum<kssecurenetwork::SecureNetworkErrorCode::Value> : std::true_type {};
template <>
struct boost::system::is_error_code_enum<kssecurenetwork::TransportError> : std::true_type {};
template <>
struct boost::system::is_error_code_enum<ksproviderapi::ManagedDeviceV1::Value> : std::true_type {};
template <>
struct boost::system::is_error_code_enum<ksrcmd::Value> : std::true_type {};
