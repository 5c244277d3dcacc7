#include "crypto/encrypt/cipher_factory.h"

#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/rsa_cipher.h"
#include "crypto/encrypt/symmetric_ciphers.h"

namespace ksencrypt {
namespace {

[[noreturn]] void ThrowUnknownKeyType() {
  throw CryptoException("CreateCipher: Unknown KeyType", CryptoError::InvalidKey);
}

}  // namespace

ICipherPtr CreateCipher(const ICryptoKeyPtr& key) {
  if (!key) ThrowUnknownKeyType();
  switch (key->GetKeyType()) {
    case KeyType::RSA:
      return std::make_shared<CipherRSA>(key);
    case KeyType::AESCipherMode: {
      const auto* modeKey = dynamic_cast<const CryptoKeyAESCipherMode*>(key.get());
      const CipherMode mode = modeKey ? modeKey->GetCipherMode() : CipherMode::Undefined;
      switch (mode) {
        case CipherMode::AESGCM:
          return std::make_shared<CipherAESGCM>(key);
        case CipherMode::AESCCM:
          return std::make_shared<CipherAESCCM>(key);
        case CipherMode::AESCBC:
          return std::make_shared<CipherAESCBC>(key);
        case CipherMode::AESEAX:
          return std::make_shared<CipherAESEAX>(key);
        case CipherMode::Undefined:
          throw CryptoException("CreateCipher: Undefined CipherMode", CryptoError::InvalidCipherMode);
      }
      throw CryptoException("CreateCipher: Unknown CipherMode", CryptoError::InvalidCipherMode);
    }
    case KeyType::Chacha20Poly1305:
      return std::make_shared<CipherChacha20Poly1305>(key);
    case KeyType::AES:
      throw CryptoException(
          "CreateCipher: This key cannot be used in this factory, as it doesn't contain block cipher mode "
          "configuration",
          CryptoError::InvalidKey);
    default:
      ThrowUnknownKeyType();
  }
}

ICipherPtr CreateCipher(const ICryptoKeyPtr& key, BlockCipherMode mode) {
  if (!key) ThrowUnknownKeyType();
  switch (key->GetKeyType()) {
    case KeyType::RSA:
    case KeyType::Master:
      return std::make_shared<CipherRSA>(key);
    case KeyType::AES:
    case KeyType::Token:
      switch (mode) {
        case BlockCipherMode::CBC:
          return std::make_shared<CipherAESCBC>(key);
        case BlockCipherMode::CCM:
          return std::make_shared<CipherAESCCM>(key);
        case BlockCipherMode::EAX:
          return std::make_shared<CipherAESEAX>(key);
        case BlockCipherMode::GCM:
          return std::make_shared<CipherAESGCM>(key);
      }
      throw CryptoException("CreateCipher: Unknown BlockCipherMode", CryptoError::InvalidKey);
    case KeyType::Password:
      return std::make_shared<CipherPassword>(key);
    default:
      ThrowUnknownKeyType();
  }
}

}  // namespace ksencrypt
