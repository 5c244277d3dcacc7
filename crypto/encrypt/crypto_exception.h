#pragma once

// The failures of the ksencrypt layer. Every operation of the layer throws
// CryptoException; code that reports errors as values turns a caught one into
// an error code of the "Crypto" category with MakeErrorCode(GetErrorCode()).

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "base/exception.h"

namespace ksencrypt {

// The numbers travel inside error codes: never renumber.
enum CryptoError : std::int32_t {
  Unknown = 0,
  KeyNotFound = 1,
  InvalidCipherText = 2,
  InvalidKey = 3,
  DataKeyUsedForImportExport = 4,
  WrappingKeyUsed = 5,
  InternalError = 6,
  InvalidOperation = 7,
  InvalidSize = 8,
  UnknownKey = 9,
  NotAMasterKey = 10,
  VerificationError = 11,
  EmptyPassword = 12,
  SignError = 13,
  FormatError = 14,
  EntropyError = 15,
  // 16 is unused.
  InvalidCipherMode = 17,
  UnknownHashAlgorithm = 18,
  UnknownSignatureAlgorithm = 19,
};

class EncryptionError : public ksstd::CException {
 public:
  static constexpr int kExceptionKind = 5;

  explicit EncryptionError(const std::string& message) : ksstd::CException(kExceptionKind, message) {}
};

class CryptoException : public EncryptionError {
 public:
  CryptoException(const std::string& message, CryptoError code) : EncryptionError(message), errorCode(code) {}
  CryptoException(const std::string& message, int code)
      : EncryptionError(message), errorCode(static_cast<CryptoError>(code)) {}

  CryptoError GetErrorCode() const noexcept { return errorCode; }

 private:
  CryptoError errorCode;
};

// The code in the one "Crypto" category; 0 means success. Codes without a
// text of their own (16 and up, negative ones) read "unknown error <n>".
boost::system::error_code MakeErrorCode(int code);

}  // namespace ksencrypt
