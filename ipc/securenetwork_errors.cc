#include "ipc/securenetwork_errors.h"

#include "base/error_category.h"
#include "base/logging.h"
#include "ipc/error_categories.h"

namespace {

std::string SecureNetworkNumbered(const char* prefix, int value) { return prefix + std::to_string(value); }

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
      return SecureNetworkNumbered("unknown error ", value);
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
      return SecureNetworkNumbered("unknown error ", value);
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
    return ksclientbase::MakeErrorCode(categoryName, value);
  } catch (const ksclientbase::CategoryParseError& e) {
    kslogging::WriteLogException(L"SecureNetwork::HandleAcknowledge", e);
    return SecureNetworkErrorCode::make_error_code(SecureNetworkErrorCode::InvalidResponse);
  }
}

}  // namespace kssecurenetwork
