#pragma once

// Symmetric stream encryption of the older connection protocol and the
// session key of encrypted buddy commands.
//
// CAESEncryption is AES-256 in OFB mode with one key stream per direction.
// Legacy peers derive both directions from one shared secret (see
// DeriveSessionKeys), which gives both directions the same key stream: that
// is what those peers speak, so it stays, and it stays confined to these
// legacy session classes. Nothing new should be built on it.
//
// Nothing here throws for bad input: failures return false or an empty byte
// array and are logged. An object and its clones share key-stream state and
// are used by one thread at a time.

#include <cstdint>
#include <memory>

#include "base/byte_array.h"
#include "crypto/legacy/legacy_rsa.h"

namespace kslegacyencryption {

// Key (GetKeySize() bytes) followed by a 16-byte IV.
inline constexpr std::uint32_t kAesSessionKeySize = 32;
inline constexpr std::uint32_t kAesSessionIvSize = 16;
inline constexpr std::uint32_t kAesSessionKeyBlobSize = kAesSessionKeySize + kAesSessionIvSize;
inline constexpr std::uint32_t kCommandSessionKeySize = 16;

class CSymmetricEncryption : public CEncryption {
 public:
  ~CSymmetricEncryption() override = default;

  virtual std::shared_ptr<CSymmetricEncryption> Clone() const = 0;
  virtual std::uint32_t GetKeySize() const = 0;
  virtual std::uint32_t GetCiphertextOverhead() const = 0;
  // A sequence value of 0 continues the direction's key stream; any other
  // value restarts it at a per-call IV, which makes the call independent of
  // the calls before it.
  virtual TByteArrayPtrTuple Encrypt(const TByteArrayPtrTuple& data, std::uint64_t sequence) = 0;
  virtual TByteArrayPtrTuple Decrypt(const TByteArrayPtrTuple& data, std::uint64_t sequence) = 0;
  virtual bool SetEncryptionSessionKey(const unsigned char* bytes, std::uint32_t length) = 0;
  virtual bool SetDecryptionSessionKey(const unsigned char* bytes, std::uint32_t length) = 0;
  virtual bool GetEncryptionSessionKey(unsigned char* out, std::uint32_t* length) const = 0;
  virtual bool GetDecryptionSessionKey(unsigned char* out, std::uint32_t* length) const = 0;
  virtual void GenerateSessionKeys() = 0;
  virtual bool DeriveSessionKeys(const unsigned char* bytes, std::uint32_t length) = 0;

 protected:
  CSymmetricEncryption() = default;
  CSymmetricEncryption(const CSymmetricEncryption&) = default;
  CSymmetricEncryption& operator=(const CSymmetricEncryption&) = default;
};

struct AESDirection;

class CAESEncryption : public CSymmetricEncryption {
 public:
  CAESEncryption();
  // Copies the partner keys and shares each direction's cipher, key and IV
  // with `other`: encrypting through the copy advances `other`'s key stream.
  CAESEncryption(const CAESEncryption& other);
  CAESEncryption& operator=(const CAESEncryption&) = delete;
  ~CAESEncryption() override;

  std::shared_ptr<CSymmetricEncryption> Clone() const override;
  std::uint32_t GetKeySize() const override { return kAesSessionKeySize; }
  std::uint32_t GetCiphertextOverhead() const override { return 0; }
  // An empty result when the direction has no key.
  TByteArrayPtrTuple Encrypt(const TByteArrayPtrTuple& data, std::uint64_t sequence) override;
  TByteArrayPtrTuple Decrypt(const TByteArrayPtrTuple& data, std::uint64_t sequence) override;
  // Exactly kAesSessionKeyBlobSize bytes; anything else leaves the direction
  // as it was.
  bool SetEncryptionSessionKey(const unsigned char* bytes, std::uint32_t length) override;
  bool SetDecryptionSessionKey(const unsigned char* bytes, std::uint32_t length) override;
  // False when *length is below kAesSessionKeyBlobSize or the direction has
  // no key.
  bool GetEncryptionSessionKey(unsigned char* out, std::uint32_t* length) const override;
  bool GetDecryptionSessionKey(unsigned char* out, std::uint32_t* length) const override;
  // Independent random keys and IVs for both directions.
  void GenerateSessionKeys() override;
  // Both directions from SHA-512 of the first 48 bytes (the same key and IV
  // each way, as legacy peers expect). Fewer than 48 bytes: false, nothing
  // changes.
  bool DeriveSessionKeys(const unsigned char* bytes, std::uint32_t length) override;

 private:
  std::unique_ptr<AESDirection> m_encryptionDirection;
  std::unique_ptr<AESDirection> m_decryptionDirection;
};

// 16 random bytes: the session key of encrypted buddy commands.
TByteArrayPtrTuple CreateCommandSessionKey();

// Decrypts the whole 16-byte blocks of `data` in place with AES-128-CBC under
// the first 16 bytes of the session key and a zero IV. False (nothing
// decrypted) when the key is shorter than 16 bytes.
bool DecryptWithCommandSessionKey(unsigned char* data, std::uint32_t length, const TByteArrayPtrTuple& sessionKey);

}  // namespace kslegacyencryption
