#pragma once

// An RSA private key as a password-protected PEM text in the traditional
// OpenSSL form ("Proc-Type: 4,ENCRYPTED", AES-256-CBC, key derived with
// EVP_BytesToKey over MD5), which OpenSSL and compatible tools load with the
// password.

#include <memory>
#include <string>

#include "crypto/encrypt/crypto_key.h"

namespace CryptoPP {
class SymmetricCipher;
}

namespace ksrandom {
class IRandomSource;
}

namespace ksencrypt {

class CryptoFormatPEM {
 public:
  static constexpr std::size_t kIvSize = 16;

  // `password` is taken as raw bytes. The key must be an RSA key that holds
  // its private part; anything else throws CryptoException code 3. The IV
  // is drawn from `random`.
  static std::string ExportPrivateKeyPEM(const std::string& password, const std::shared_ptr<ICryptoKey>& key,
                                         ksrandom::IRandomSource& random);

  // AES-256-CBC encryptor keyed with the key that EVP_BytesToKey (MD5, one
  // round) derives from the password and the first 8 IV bytes. `iv` points
  // at kIvSize bytes.
  static std::unique_ptr<CryptoPP::SymmetricCipher> CipherForPEM(const std::string& password,
                                                                 const unsigned char* iv);
};

}  // namespace ksencrypt
