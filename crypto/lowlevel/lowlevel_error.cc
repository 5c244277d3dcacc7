#include "crypto/lowlevel/lowlevel_error.h"

#include "base/error_category.h"

#include <utility>

namespace kslowlevelcrypto {

namespace {

std::string Message(int value) {
  switch (static_cast<LowLevelCryptoError>(value)) {
    case LowLevelCryptoError::Success: return "Success";
    case LowLevelCryptoError::DataIntegrityError: return "DataIntegrityError";
    case LowLevelCryptoError::EncryptedDataLengthError: return "EncryptedDataLengthError";
    case LowLevelCryptoError::InternalError: return "InternalError";
    case LowLevelCryptoError::InvalidArgumentError: return "InvalidArgumentError";
    case LowLevelCryptoError::InvalidKeyLengthError: return "InvalidKeyLengthError";
    case LowLevelCryptoError::KeyDecodingError: return "KeyDecodingError";
    case LowLevelCryptoError::KeyEncodingError: return "KeyEncodingError";
    case LowLevelCryptoError::KeyValidationError: return "KeyValidationError";
  }
  // Codes from a newer peer or a foreign cast still print as something.
  return std::to_string(value);
}

}  // namespace

const boost::system::error_category& LowLevelCryptoCategory() {
  static const ksstd::FixedErrorCategory category("LowLevelCrypto", Message);
  return category;
}

boost::system::error_code MakeErrorCode(LowLevelCryptoError code) {
  return {static_cast<int>(code), LowLevelCryptoCategory()};
}

ksresult::Error MakeError(LowLevelCryptoError code, std::string message) {
  return ksresult::Error(MakeErrorCode(code), std::move(message));
}

}  // namespace kslowlevelcrypto
