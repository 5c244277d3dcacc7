#pragma once

// ChaCha20-Poly1305 (RFC 8439) in the authenticated message format, and the
// untagged AES-CBC formats of stored data.
//
// AES-CBC ciphertext: 16-byte random IV, then the PKCS#7-padded CBC blocks.
// An empty plaintext gives an empty ciphertext and the other way round.
//
// Password ciphertext (16-bit little-endian fields):
//   0 header length (8)   2 PBKDF2 iterations (2048)
//   4 derived key length (16)   6 salt length (16)
//   then the salt and the AES-CBC ciphertext under the derived key.
// Decryption follows the stored header, so data written with other
// parameters stays readable.
//
// Neither CBC format carries a tag: they give no integrity, and a wrong key
// shows only as a padding error, if at all.

#include <cstdint>
#include <string>

#include "crypto/encrypt/authenticated_cipher.h"

namespace ksencrypt {

// Needs a 32-byte ChaCha20-Poly1305 key.
class CipherChacha20Poly1305 : public CipherSymmetricAuthenticatedBase {
 public:
  explicit CipherChacha20Poly1305(const ICryptoKeyPtr& key);

  std::uint32_t GetNonceSize() const override { return 12; }
  std::uint32_t GetTagSize() const override { return 12; }
  std::string GetName() const override { return "CipherChacha20Poly1305"; }

 protected:
  std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> NewEncryptionObject() const override;
  std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> NewDecryptionObject() const override;
  TByteArrayPtrTuple GetKeyBytes() const override { return keyBytes; }

  ICryptoKeyPtr key;

 private:
  TByteArrayPtrTuple keyBytes{0, nullptr};
};

// Accepts AES, token and AES-cipher-mode keys.
class CipherAESCBC : public CipherBase {
 public:
  explicit CipherAESCBC(const ICryptoKeyPtr& key);

  using ICipher::Decrypt;
  using ICipher::Encrypt;
  TByteArrayPtrTuple Encrypt(const TByteArrayPtrTuple& plaintext, ksrandom::IRandomSource& random) override;
  TByteArrayPtrTuple Decrypt(const TByteArrayPtrTuple& ciphertext, ksrandom::IRandomSource& random) override;

  virtual TByteArrayPtrTuple EncryptWithKey(const TByteArrayPtrTuple& plaintext, const TByteArrayPtrTuple& keyBytes,
                                            ksrandom::IRandomSource& random);
  virtual TByteArrayPtrTuple DecryptWithKey(const TByteArrayPtrTuple& ciphertext,
                                            const TByteArrayPtrTuple& keyBytes);

 protected:
  // For subclasses that bring their own keys.
  CipherAESCBC() = default;

  ICryptoKeyPtr key;
};

class CipherPassword : public CipherAESCBC {
 public:
  static constexpr std::uint16_t kIterations = 2048;
  static constexpr std::uint16_t kDerivedKeyLength = 16;
  static constexpr std::uint16_t kSaltLength = 16;

  explicit CipherPassword(const ICryptoKeyPtr& passwordKey);

  using ICipher::Decrypt;
  using ICipher::Encrypt;
  TByteArrayPtrTuple Encrypt(const TByteArrayPtrTuple& plaintext, ksrandom::IRandomSource& random) override;
  TByteArrayPtrTuple Decrypt(const TByteArrayPtrTuple& ciphertext, ksrandom::IRandomSource& random) override;

 private:
  ICryptoKeyPtr passwordKey;
};

}  // namespace ksencrypt
