#pragma once

// The "ManagedDevice" error category of the first-generation provider
// interface of device management. The numbers travel between processes and
// devices inside boost::system::error_code values (value plus category
// name), so they never change; values outside the table only get a fallback
// message.
//
// It belongs to device management, which is not built yet; until it is, it
// stays here, where every current user (the control-center IPC, the
// acknowledgements, the send-callback map) reaches it, and the
// category-name lookup of ipc/error_categories.h knows it from the start.

#include <boost/system/error_code.hpp>

#include <type_traits>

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

template <>
struct boost::system::is_error_code_enum<ksproviderapi::ManagedDeviceV1::Value> : std::true_type {};
