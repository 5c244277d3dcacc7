#pragma once

// The cipher interface and the authenticated (AEAD) ciphers.
//
// Message written by Encrypt and read by Decrypt (stored and exchanged by
// other subsystems):
//   0      4  nonce length N, little-endian
//   4      N  nonce
//   4+N    n  ciphertext of the n plaintext bytes
//   4+N+n 16  authentication tag
// No associated data is authenticated. EncryptWithNonce writes, and
// DecryptWithNonce reads, the ciphertext and tag alone.
//
// The ciphers keep no state that an operation changes: one object may serve
// several threads at once. Streams belong to one caller.
//
// Classes that override Encrypt or Decrypt hide the ByteArrayWrapper forms
// unless they say `using ICipher::Encrypt; using ICipher::Decrypt;`.

#include <cstdint>
#include <memory>
#include <string>

#include "base/byte_array.h"
#include "crypto/encrypt/crypto_key.h"
#include "crypto/encrypt/crypto_stream.h"

namespace CryptoPP {
class AuthenticatedSymmetricCipher;
}

namespace ksrandom {
class IRandomSource;
}

namespace ksencrypt {

class ICipher {
 public:
  virtual ~ICipher() = default;

  virtual TByteArrayPtrTuple Encrypt(const TByteArrayPtrTuple& plaintext, ksrandom::IRandomSource& random) = 0;
  // The result is a copy of its own, not shared with anything.
  virtual ksstd::ByteArrayWrapper Encrypt(const ksstd::ByteArrayWrapper& plaintext,
                                          ksrandom::IRandomSource& random);
  // The random source serves ciphers that need randomness to decrypt (RSA
  // blinding); the symmetric ciphers ignore it.
  virtual TByteArrayPtrTuple Decrypt(const TByteArrayPtrTuple& ciphertext, ksrandom::IRandomSource& random) = 0;
  virtual ksstd::ByteArrayWrapper Decrypt(const ksstd::ByteArrayWrapper& ciphertext,
                                          ksrandom::IRandomSource& random);
};

using ICipherPtr = std::shared_ptr<ICipher>;

class CipherBase : public ICipher {};

class SimpleCipher {
 public:
  virtual ~SimpleCipher() = default;
  // The nonce must be exactly as long as the cipher's nonce size.
  virtual TByteArrayPtrTuple EncryptWithNonce(const TByteArrayPtrTuple& plaintext,
                                              const TByteArrayPtrTuple& nonce) = 0;
  virtual TByteArrayPtrTuple DecryptWithNonce(const TByteArrayPtrTuple& ciphertextAndTag,
                                              const TByteArrayPtrTuple& nonce) = 0;
};

class IPutableCipher {
 public:
  virtual ~IPutableCipher() = default;
  // Output: the whole message of Encrypt, nonce length and nonce first.
  // Modes that need the data lengths in advance (CCM) keep the plaintext
  // until Finish, which declares the lengths and writes ciphertext and tag;
  // a Put that would bring it beyond one message (65535 bytes for CCM)
  // fails.
  virtual std::unique_ptr<ICryptoStream> CreateEncryptStream(ksrandom::IRandomSource& random) = 0;
  // Output: ciphertext then tag, as EncryptWithNonce; CCM as above.
  virtual std::unique_ptr<ICryptoStream> CreateEncryptStreamWithNonce(const TByteArrayPtrTuple& nonce) = 0;
  // Input: ciphertext then tag; Finish checks the tag.
  virtual std::unique_ptr<ICryptoStream> CreateDecryptStreamWithNonce(const TByteArrayPtrTuple& nonce) = 0;
};

class CipherSymmetricAuthenticatedBase : public CipherBase, public SimpleCipher, public IPutableCipher {
 public:
  static constexpr std::uint32_t kTagLength = 16;

  ~CipherSymmetricAuthenticatedBase() override;

  using ICipher::Decrypt;
  using ICipher::Encrypt;
  TByteArrayPtrTuple Encrypt(const TByteArrayPtrTuple& plaintext, ksrandom::IRandomSource& random) override;
  // An empty message is refused like any other too short one: it carries no
  // tag, so nothing in it is authentic.
  TByteArrayPtrTuple Decrypt(const TByteArrayPtrTuple& message, ksrandom::IRandomSource& random) override;

  TByteArrayPtrTuple EncryptWithNonce(const TByteArrayPtrTuple& plaintext, const TByteArrayPtrTuple& nonce) override;
  TByteArrayPtrTuple DecryptWithNonce(const TByteArrayPtrTuple& ciphertextAndTag,
                                      const TByteArrayPtrTuple& nonce) override;

  std::unique_ptr<ICryptoStream> CreateEncryptStream(ksrandom::IRandomSource& random) override;
  std::unique_ptr<ICryptoStream> CreateEncryptStreamWithNonce(const TByteArrayPtrTuple& nonce) override;
  // Refused with std::runtime_error("Not supported") by modes that need the
  // message length in advance.
  std::unique_ptr<ICryptoStream> CreateDecryptStreamWithNonce(const TByteArrayPtrTuple& nonce) override;

  virtual std::uint32_t GetNonceSize() const = 0;
  // Output reservation only: the tag written is always kTagLength bytes.
  virtual std::uint32_t GetTagSize() const = 0;
  virtual std::string GetName() const = 0;

  // New library objects keyed with the cipher's key and the nonce. The
  // encryptor insists on GetNonceSize bytes; the decryptor takes the nonce
  // as given, since the message says how long it is.
  virtual std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CreateEncryptor(
      const TByteArrayPtrTuple& nonce) const;
  virtual std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CreateDecryptor(
      const TByteArrayPtrTuple& nonce) const;

 protected:
  // Refuses keys that are not symmetric cipher keys.
  explicit CipherSymmetricAuthenticatedBase(const ICryptoKeyPtr& key);

  // Unkeyed library objects of the mode.
  virtual std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> NewEncryptionObject() const = 0;
  virtual std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> NewDecryptionObject() const = 0;
  // Shares the key's buffer.
  virtual TByteArrayPtrTuple GetKeyBytes() const = 0;
  // Modes such as CCM must be told the message length before the data.
  virtual bool NeedsDataLengths() const { return false; }
  // Whether a keyed library object gives correct output again after a new
  // nonce is set on it.
  virtual bool CanReuseObjects() const { return true; }

 private:
  struct Pool;
  void Seal(const unsigned char* plaintext, std::size_t length, const unsigned char* nonce,
            std::size_t nonceLength, unsigned char* output);
  TByteArrayPtrTuple Open(const unsigned char* input, std::size_t length, const unsigned char* nonce,
                          std::size_t nonceLength);
  Pool& GetPool();
  // A keyed object with the nonce set, from the pool where possible.
  std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> Ready(bool encrypt, const unsigned char* nonce,
                                                                 std::size_t nonceLength);

  // Keyed library objects kept between messages, since keying (the GCM
  // tables above all) costs more than a short message.
  std::unique_ptr<Pool> pool;
};

class CipherAESAuthenticatedBase : public CipherSymmetricAuthenticatedBase {
 protected:
  // Accepts AES, token and AES-cipher-mode keys.
  explicit CipherAESAuthenticatedBase(const ICryptoKeyPtr& key);

  TByteArrayPtrTuple GetKeyBytes() const override { return keyBytes; }

  ICryptoKeyPtr key;

 private:
  TByteArrayPtrTuple keyBytes{0, nullptr};
};

class CipherAESGCM : public CipherAESAuthenticatedBase {
 public:
  explicit CipherAESGCM(const ICryptoKeyPtr& key) : CipherAESAuthenticatedBase(key) {}

  std::uint32_t GetNonceSize() const override { return 12; }
  std::uint32_t GetTagSize() const override { return 16; }
  std::string GetName() const override { return "CipherAESGCM"; }

 protected:
  std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> NewEncryptionObject() const override;
  std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> NewDecryptionObject() const override;
};

// With a 13-byte nonce the length field has two bytes: at most 65535
// plaintext bytes per message. Encryption streams keep the plaintext until
// Finish; decryption streams are refused.
class CipherAESCCM : public CipherAESAuthenticatedBase {
 public:
  explicit CipherAESCCM(const ICryptoKeyPtr& key) : CipherAESAuthenticatedBase(key) {}

  std::uint32_t GetNonceSize() const override { return 13; }
  std::uint32_t GetTagSize() const override { return 16; }
  std::string GetName() const override { return "CipherAESCCM"; }

 protected:
  std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> NewEncryptionObject() const override;
  std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> NewDecryptionObject() const override;
  bool NeedsDataLengths() const override { return true; }
};

class CipherAESEAX : public CipherAESAuthenticatedBase {
 public:
  explicit CipherAESEAX(const ICryptoKeyPtr& key) : CipherAESAuthenticatedBase(key) {}

  std::uint32_t GetNonceSize() const override { return 16; }
  std::uint32_t GetTagSize() const override { return 0; }
  std::string GetName() const override { return "CipherAESEAX"; }

 protected:
  std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> NewEncryptionObject() const override;
  std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> NewDecryptionObject() const override;
  // The library's EAX objects go wrong when the nonce is set again before a
  // message has been finished; a new object for every message stays clear
  // of that, and EAX keying is cheap.
  bool CanReuseObjects() const override { return false; }
};

}  // namespace ksencrypt
