#include "ipc/devicemanagement_errors.h"

#include "base/error_category.h"

#include <string>

namespace {

std::string ManagedDeviceNumbered(const char* prefix, int value) { return prefix + std::to_string(value); }

}  // namespace

namespace ksproviderapi::ManagedDeviceV1 {

// "ManagedDevice"
static std::string CategoryMessage(int value) {
  switch (value) {
    case Success:
      return "Success";
    case DatabaseError:
      return "DatabaseError";
    case InvalidRequestData:
      return "Request data was invalid";
    case PermissionDenied:
      return "Permission denied";
    case InvalidParameter:
      return "Invalid parameter";
    case Conflict:
      return "Request conflicted with existing data";
    case CustomError:
      return "custom error";
    case InternalServerError:
      return "Internal server error";
    case InvalidResponse:
      return "Invalid response";
    case WrongPassword:
      return "Wrong Password";
    case AlreadyManagedDevice:
      return "Already Managed Device";
    case BruteforceProtection:
      return "Bruteforce Protection";
    case AuthenticationFailed:
      return "Authentication failed";
    case Unhandled:
      return "Unhandled";
    case IpcNotAvailable:
      return "IPC not available";
    case NoManager:
      return "No manager";
    case NotConnected:
      return "Not Connected";
    case NimblewayNotActivated:
      return "Nimbleway not activated";
    case IotEndpointsMaximumReached:
      return "IoT endpoints maximum number reached";
    case AdministratorVerificationRequired:
      return "Administrator verification required";
    default:
      return ManagedDeviceNumbered("unknown error ", value);
  }
}

const boost::system::error_category& GetErrorCategory() {
  static const ksstd::FixedErrorCategory category("ManagedDevice", &CategoryMessage);
  return category;
}

boost::system::error_code make_error_code(Value value) { return {static_cast<int>(value), GetErrorCategory()}; }
boost::system::error_code make_error_code(int value) { return {value, GetErrorCategory()}; }

}  // namespace ksproviderapi::ManagedDeviceV1
