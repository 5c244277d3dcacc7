#include "crypto/securenetworktls/error.h"

#include <array>
#include <utility>

#include "base/error_category.h"

namespace kssecurenetworktls {

namespace {

constexpr std::array<const char*, 6> kMessages{
    "Success", "InternalError", "TLSError", "RemoteTLSError", "ApplicationProtocolError", "PalliskIDParsingError",
};

std::string Message(int value) {
  if (value >= 0 && value < static_cast<int>(kMessages.size())) {
    return kMessages[static_cast<std::size_t>(value)];
  }
  return std::to_string(value);
}

}  // namespace

const boost::system::error_category& Category() {
  static const ksstd::FixedErrorCategory category("SecureNetworkTLS", Message);
  return category;
}

boost::system::error_code make_error_code(ErrorCode code) { return {static_cast<int>(code), Category()}; }

ksresult::Error MakeError(ErrorCode code, std::string text) {
  return ksresult::Error(make_error_code(code), std::move(text));
}

ksresult::Error MakeError(ErrorCode code, const ksresult::Error& inner) {
  return ksresult::Error(make_error_code(code), inner);
}

}  // namespace kssecurenetworktls
