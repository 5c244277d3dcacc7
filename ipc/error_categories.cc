#include "ipc/error_categories.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/error_category.h"
#include "base/logging.h"
#include "ipc/secure_network_context.h"

namespace {

std::string Numbered(const char* prefix, int value) { return prefix + std::to_string(value); }

}  // namespace

namespace kssecurenetwork {

// "AsyncMessaging"
static std::string AsyncMessagingMessage(int value) {
  switch (value) {
    case 1:
      return "WrongData";
    case 2:
      return "Invalid parameters";
    default:
      return "unknown error";
  }
}

const boost::system::error_category& GetAsyncMessagingErrorCategory() {
  static const ksstd::FixedErrorCategory category("AsyncMessaging", &AsyncMessagingMessage);
  return category;
}

boost::system::error_code make_error_code(AsyncMessagingError value) {
  return {static_cast<int>(value), GetAsyncMessagingErrorCategory()};
}

namespace SecureNetworkErrorCode {

// "SecureNetwork"
static std::string CategoryMessage(int value) {
  switch (value) {
    case Success:
      return "Success";
    case WrongData:
      return "Wrong data";
    case InvalidParameters:
      return "Invalid parameters";
    case CouldNotConnect:
      return "Could not connect";
    case InvalidResponse:
      return "Invalid response";
    case ConnectionError:
      return "Connection error";
    case ConnectionReset:
      return "Connection reset";
    case ConnectionNotFound:
      return "Connection not found";
    case Timeout:
      return "Timeout";
    case AuthenticationFailed:
      return "Authentication failed";
    case ProviderError:
      return "Provider error";
    case InternalError:
      return "Internal error";
    case Shutdown:
      return "Shutdown";
    case RevokedCertificate:
      return "Revoked certificate";
    case UnknownCertificate:
      // Keep the spelling: other components see this exact text.
      return "Unkown certificate";
    case CertificateExpired:
      return "Certificate expired";
    case CaMismatch:
      return "CA mismatch";
    case InvalidRequest:
      return "Invalid request";
    default:
      return Numbered("unknown error ", value);
  }
}

const boost::system::error_category& GetErrorCategory() {
  static const ksstd::FixedErrorCategory category("SecureNetwork", &CategoryMessage);
  return category;
}

boost::system::error_code make_error_code(Value value) { return {static_cast<int>(value), GetErrorCategory()}; }
boost::system::error_code make_error_code(int value) { return {value, GetErrorCategory()}; }

}  // namespace SecureNetworkErrorCode

// "SecureNetworkTransport"
static std::string TransportMessage(int value) {
  switch (value) {
    case 1:
      return "UnknownError in Transport";
    case 2:
      return "Wrong Packet Type";
    case 3:
      return "Invalid Data";
    case 4:
      return "Failed to Send";
    default:
      return Numbered("unknown error ", value);
  }
}

const boost::system::error_category& GetTransportErrorCategory() {
  static const ksstd::FixedErrorCategory category("SecureNetworkTransport", &TransportMessage);
  return category;
}

boost::system::error_code make_error_code(TransportError value) {
  return {static_cast<int>(value), GetTransportErrorCategory()};
}

boost::system::error_code AcknowledgementErrorCode(const std::string& categoryName, int value) {
  try {
    return ksclientbase::MakeErrorCodeFromCategoryName(categoryName, value);
  } catch (const ksclientbase::CategoryParseError& e) {
    kslogging::WriteLogException(L"SecureNetwork::HandleAcknowledge", e);
    return SecureNetworkErrorCode::make_error_code(SecureNetworkErrorCode::InvalidResponse);
  }
}

namespace {
constinit std::atomic<uint64_t> g_NextContextKeyId{0};
}  // namespace

ContextKeyBase::ContextKeyBase() : m_Id(g_NextContextKeyId.fetch_add(1)) {}

const ContextKey<boost::posix_time::time_duration> CustomTimeoutKey;

}  // namespace kssecurenetwork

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
      return Numbered("unknown error ", value);
  }
}

const boost::system::error_category& GetErrorCategory() {
  static const ksstd::FixedErrorCategory category("ManagedDevice", &CategoryMessage);
  return category;
}

boost::system::error_code make_error_code(Value value) { return {static_cast<int>(value), GetErrorCategory()}; }
boost::system::error_code make_error_code(int value) { return {value, GetErrorCategory()}; }

}  // namespace ksproviderapi::ManagedDeviceV1

namespace ksrcmd {

// "RCommand"
static std::string CategoryMessage(int value) {
  switch (value) {
    case Success:
      return "Success";
    case Timeout:
      return "Timeout";
    case NoRoute:
      return "No route";
    case Cancel:
      return "Cancel";
    case NotHandled:
      return "Command not handled by receiver";
    case UnknownError:
      return "Unknown error";
    case NoKeepalive:
      return "No Keepalive";
    default:
      return Numbered("Unknown error ", value);
  }
}

const boost::system::error_category& GetErrorCategory() {
  static const ksstd::FixedErrorCategory category("RCommand", &CategoryMessage);
  return category;
}

boost::system::error_code make_error_code(Value value) { return {static_cast<int>(value), GetErrorCategory()}; }
boost::system::error_code make_error_code(int value) { return {value, GetErrorCategory()}; }

boost::system::error_code ToRCommandError(uint32_t resultValue) {
  switch (resultValue) {
    case Result::Success:
      return make_error_code(Success);
    case Result::Timeout:
      return make_error_code(Timeout);
    case Result::NoRoute:
      return make_error_code(NoRoute);
    case Result::Cancel:
      return make_error_code(Cancel);
    case Result::NotHandled:
      return make_error_code(NotHandled);
    case Result::NoKeepalive:
      return make_error_code(NoKeepalive);
    default:
      // 5 and 7 are both "unknown" on the wire.
      return make_error_code(UnknownError);
  }
}

uint32_t ToRemoteCommandResult(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) {
    return error.value() == 0 ? Result::Success : 0;
  }
  if (error.category() != GetErrorCategory()) {
    return 0;
  }
  switch (error.value()) {
    case Success:
      return Result::Success;
    case Timeout:
      return Result::Timeout;
    case NoRoute:
      return Result::NoRoute;
    case Cancel:
      return Result::Cancel;
    case NotHandled:
      return Result::NotHandled;
    case UnknownError:
      return 5;
    case NoKeepalive:
      return Result::NoKeepalive;
    default:
      return 0;
  }
}

}  // namespace ksrcmd

namespace ksclientbase {

namespace {

struct CategoryRegistry {
  std::mutex mutex;
  std::vector<const boost::system::error_category*> categories{
      &kssecurenetwork::GetAsyncMessagingErrorCategory(),
      &kssecurenetwork::SecureNetworkErrorCode::GetErrorCategory(),
      &kssecurenetwork::GetTransportErrorCategory(),
      &ksproviderapi::ManagedDeviceV1::GetErrorCategory(),
      &ksrcmd::GetErrorCategory(),
  };
};

CategoryRegistry& Registry() {
  static CategoryRegistry registry;
  return registry;
}

}  // namespace

CategoryParseError::CategoryParseError(const std::string& categoryName)
    : ksstd::CException("Unknown error_category " + categoryName) {}

boost::system::error_code MakeErrorCodeFromCategoryName(const std::string& categoryName, int value) {
  {
    CategoryRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    for (const boost::system::error_category* category : registry.categories) {
      if (categoryName == category->name()) {
        return {value, *category};
      }
    }
  }
  if (categoryName == boost::system::system_category().name()) {
    return {value, boost::system::system_category()};
  }
  if (categoryName == boost::system::generic_category().name()) {
    return {value, boost::system::generic_category()};
  }
  throw CategoryParseError(categoryName);
}

void RegisterErrorCategory(const boost::system::error_category& category) {
  CategoryRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  if (std::find(registry.categories.begin(), registry.categories.end(), &category) == registry.categories.end()) {
    registry.categories.push_back(&category);
  }
}

}  // namespace ksclientbase
