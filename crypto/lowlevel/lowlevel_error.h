#pragma once

// Errors of the low-level primitives under the TLS engine. The primitives
// never throw for bad input or a failed check: they return a ksresult::Error
// whose code lives in the "LowLevelCrypto" category below. The numbers travel
// inside boost::system::error_code values, so they never change.

#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>

#include "base/result.h"

namespace kslowlevelcrypto {

enum class LowLevelCryptoError : int {
  Success = 0,
  // The authentication tag did not verify on decryption.
  DataIntegrityError = 1,
  // Ciphertext shorter than the authentication tag.
  EncryptedDataLengthError = 2,
  // Any other failure of the crypto library while encrypting or decrypting.
  InternalError = 3,
  // Wrong nonce or key size, or an argument the crypto library rejects.
  InvalidArgumentError = 4,
  // Raw key material of the wrong length.
  InvalidKeyLengthError = 5,
  // Encoded key material that cannot be decoded.
  KeyDecodingError = 6,
  // A key that cannot be encoded.
  KeyEncodingError = 7,
  // Key material that decodes but fails the library's validity check.
  KeyValidationError = 8,
};

// The single process-wide "LowLevelCrypto" category.
const boost::system::error_category& LowLevelCryptoCategory();

boost::system::error_code MakeErrorCode(LowLevelCryptoError code);

// Found by argument-dependent lookup, so an enumerator compares directly with
// an error_code.
inline boost::system::error_code make_error_code(LowLevelCryptoError code) { return MakeErrorCode(code); }

// The error a failing primitive returns.
ksresult::Error MakeError(LowLevelCryptoError code, std::string message = {});

}  // namespace kslowlevelcrypto

template <>
struct boost::system::is_error_code_enum<kslowlevelcrypto::LowLevelCryptoError> : std::true_type {};
