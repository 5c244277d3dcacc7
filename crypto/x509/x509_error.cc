#include "crypto/x509/x509_error.h"

#include "base/error_category.h"

#include <array>

namespace kslowlevelx509 {

namespace {

constexpr std::array<const char*, 13> kMessages = {
    "Success",
    "CertificateEncodingError",
    "DistinguishedNameDecodingError",
    "ASN1DecodingError",
    "ImproperCertificateUsageError",
    "CertificateVerificationError",
    "NotSuportedVersionError",
    "ValidityError",
    "EmptyCertificateChainError",
    "RootCertificateError",
    "CertificateRevoked",
    "CRLUpdateRequired",
    "CRLInvalid",
};

std::string Message(int value) {
  if (value >= 0 && static_cast<std::size_t>(value) < kMessages.size()) {
    return kMessages[static_cast<std::size_t>(value)];
  }
  return "unknown error " + std::to_string(value);
}

}  // namespace

const boost::system::error_category& GetErrorCategory() {
  static const ksstd::FixedErrorCategory category("LowLevelX509", Message);
  return category;
}

boost::system::error_code MakeErrorCode(ErrorCode code) {
  return boost::system::error_code(static_cast<int>(code), GetErrorCategory());
}

ksresult::Error X509Error(ErrorCode code, std::string message) {
  return ksresult::Error(MakeErrorCode(code), std::move(message));
}

ksresult::Error DecodingError(std::string message) {
  return X509Error(ErrorCode::ASN1DecodingError, std::move(message));
}

}  // namespace kslowlevelx509
