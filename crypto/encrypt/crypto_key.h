#pragma once

// The keys of the crypto layer and their one exported form.
//
// Exported key (little-endian 16-bit fields):
//   0  header length (8 when written; the material starts there)
//   2  material length
//   4  flags: bit 0 wrapping key, bit 1 secret material present
//   6  key type
//   8  material: AES, ChaCha20-Poly1305 and MAC keys the raw key bytes;
//      AES cipher mode a 4-byte sub-header (length 4, mode) and the key;
//      RSA an 8-byte sub-header (length 8, |n|, |e|, |d|) then n, e, d
//      big-endian in their minimal length.
// Other subsystems persist and exchange this form: the layout never changes.
//
// Keys never change once constructed, so one key may be shared freely
// between threads and ciphers.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "base/byte_array.h"

namespace CryptoPP {
class InvertibleRSAFunction;
class RSAFunction;
}  // namespace CryptoPP

namespace ksrandom {
class IRandomSource;
}

namespace ksencrypt {

// Stored as a 16-bit field in exported keys: never renumber.
enum class KeyType : std::int32_t {
  Undefined = 0,
  RSA = 1,
  AES = 2,
  Password = 3,
  Legacy = 4,    // reserved
  Master = 5,    // reserved; ciphers treat it like RSA
  Token = 6,     // reserved; ciphers treat it like AES
  MAC = 7,
  AESCipherMode = 8,
  Chacha20Poly1305 = 9,
};

// Stored in AES-cipher-mode keys. Bits, not a sequence: only these four
// values are valid in a key.
enum class CipherMode : std::uint16_t {
  Undefined = 0,
  AESGCM = 1,
  AESCCM = 2,
  AESCBC = 4,
  AESEAX = 8,
};

class ICryptoKey {
 public:
  virtual ~ICryptoKey() = default;

  virtual KeyType GetKeyType() const = 0;
  // Symmetric keys, password keys and RSA keys with their private part.
  virtual bool IsSecret() const = 0;
  // AES (plain or with a mode) and ChaCha20-Poly1305 keys only.
  virtual bool IsSymmetricCipherKey() const = 0;
  virtual bool IsWrappingKey() const = 0;
  // Includes the secret material.
  virtual TByteArrayPtrTuple Export() const = 0;
  // Without secret material; empty for every key type but RSA.
  virtual TByteArrayPtrTuple ExportPublicKey() const = 0;
  // Bytes of key material; for RSA the modulus length, for passwords 0.
  virtual std::uint32_t GetKeySize() const = 0;
};

using ICryptoKeyPtr = std::shared_ptr<ICryptoKey>;

class CryptoKey : public ICryptoKey {
 public:
  KeyType GetKeyType() const override { return keyType; }
  bool IsSecret() const override { return secret; }
  bool IsWrappingKey() const override { return wrapping; }

 protected:
  CryptoKey(KeyType type, bool wrappingKey) : keyType(type), wrapping(wrappingKey) {}

  struct Material {
    const unsigned char* data;
    std::size_t size;
  };
  // Checks the header against the buffer and this key's type, takes the
  // flags from it and returns where the material lies.
  Material ReadHeader(const TByteArrayPtrTuple& exported);
  // Header for `materialSize` bytes of material; the caller fills in the
  // material from offset kHeaderSize.
  TByteArrayPtrTuple AllocateExport(std::size_t materialSize, bool publicOnly) const;

  static constexpr std::size_t kHeaderSize = 8;

  bool secret = true;
  KeyType keyType;
  bool wrapping;
};

// AES-128, AES-192 or AES-256.
constexpr bool IsAESKeyLength(std::size_t length) { return length == 16 || length == 24 || length == 32; }

class CryptoKeyAES : public CryptoKey {
 public:
  // A new AES-256 key.
  CryptoKeyAES(bool wrapping, ksrandom::IRandomSource& random);
  // AES-256 from the first 32 bytes of randomData; shorter data is refused.
  CryptoKeyAES(bool wrapping, const TByteArrayPtrTuple& randomData);
  explicit CryptoKeyAES(const TByteArrayPtrTuple& exported);

  bool IsSymmetricCipherKey() const override { return true; }
  TByteArrayPtrTuple Export() const override;
  TByteArrayPtrTuple ExportPublicKey() const override { return TByteArrayPtrTuple(0, nullptr); }
  std::uint32_t GetKeySize() const override;

  // The key bytes, sharing the key's buffer: read only.
  TByteArrayPtrTuple GetKeyData() const { return key; }

 protected:
  explicit CryptoKeyAES(KeyType type) : CryptoKey(type, false) {}

  virtual void Import(const TByteArrayPtrTuple& exported);

  TByteArrayPtrTuple key{0, nullptr};
};

class CryptoKeyAESCipherMode : public CryptoKeyAES {
 public:
  explicit CryptoKeyAESCipherMode(const TByteArrayPtrTuple& exported);

  TByteArrayPtrTuple Export() const override;

  CipherMode GetCipherMode() const { return cipherMode; }

 protected:
  void Import(const TByteArrayPtrTuple& exported) override;

 private:
  CipherMode cipherMode = CipherMode::Undefined;
};

class CryptoKeyChacha20Poly1305 : public CryptoKey {
 public:
  explicit CryptoKeyChacha20Poly1305(const TByteArrayPtrTuple& exported);

  bool IsSymmetricCipherKey() const override { return true; }
  TByteArrayPtrTuple Export() const override;
  TByteArrayPtrTuple ExportPublicKey() const override { return TByteArrayPtrTuple(0, nullptr); }
  std::uint32_t GetKeySize() const override;

  virtual TByteArrayPtrTuple GetKeyData() const { return key; }

 private:
  TByteArrayPtrTuple key{0, nullptr};
};

class CryptoKeyMAC : public CryptoKey {
 public:
  // A copy of the given bytes; any length, zero included.
  CryptoKeyMAC(const unsigned char* keyBytes, std::size_t length);
  CryptoKeyMAC(std::size_t length, ksrandom::IRandomSource& random);
  explicit CryptoKeyMAC(const TByteArrayPtrTuple& exported);

  bool IsSymmetricCipherKey() const override { return false; }
  TByteArrayPtrTuple Export() const override;
  TByteArrayPtrTuple ExportPublicKey() const override { return TByteArrayPtrTuple(0, nullptr); }
  std::uint32_t GetKeySize() const override;

  TByteArrayPtrTuple GetKeyData() const { return key; }

 private:
  TByteArrayPtrTuple key{0, nullptr};
};

// Keeps only the SHA-512 of the password's UTF-8 bytes, never the password.
// Not exportable.
class CryptoKeyPassword : public CryptoKey {
 public:
  // A password that is not valid Unicode counts as the empty password.
  explicit CryptoKeyPassword(const std::wstring& password);

  bool IsSymmetricCipherKey() const override { return false; }
  TByteArrayPtrTuple Export() const override { return TByteArrayPtrTuple(0, nullptr); }
  TByteArrayPtrTuple ExportPublicKey() const override { return TByteArrayPtrTuple(0, nullptr); }
  std::uint32_t GetKeySize() const override { return 0; }

  // PBKDF2-HMAC-SHA-512 over the password hash. keyLength must lie in
  // 1..2^32-1; an iteration count below 1 counts as 1.
  TByteArrayPtrTuple DeriveKey(const TByteArrayPtrTuple& salt, std::uint64_t keyLength,
                               std::int32_t iterations) const;

 private:
  TByteArrayPtrTuple passwordHash{0, nullptr};
};

class CryptoKeyRSA : public CryptoKey {
 public:
  // Validation mode for imports: kQuickValidation checks the private key
  // only cheaply; anything else runs the full check.
  static constexpr int kQuickValidation = 1;

  // Generates a new key pair (public exponent 17) that passes full validation.
  CryptoKeyRSA(bool wrapping, ksrandom::IRandomSource& random, unsigned int modulusBits);
  CryptoKeyRSA(const TByteArrayPtrTuple& exported, int validationMode, ksrandom::IRandomSource& random);
  ~CryptoKeyRSA() override;

  bool IsSymmetricCipherKey() const override { return false; }
  // A key without its private part exports its public form.
  TByteArrayPtrTuple Export() const override;
  TByteArrayPtrTuple ExportPublicKey() const override;
  std::uint32_t GetKeySize() const override;

  bool HasPrivateKey() const { return privateKey != nullptr; }
  // Null for a public key.
  std::shared_ptr<const CryptoPP::InvertibleRSAFunction> GetPrivateKey() const { return privateKey; }
  // Always set.
  std::shared_ptr<const CryptoPP::RSAFunction> GetPublicKey() const { return publicKey; }

 private:
  void UnpackKey(const TByteArrayPtrTuple& exported, int validationMode, ksrandom::IRandomSource& random);
  TByteArrayPtrTuple Pack(bool withPrivate) const;

  std::shared_ptr<CryptoPP::InvertibleRSAFunction> privateKey;
  std::shared_ptr<CryptoPP::RSAFunction> publicKey;
};

// The type field of an exported key; nothing else is checked.
KeyType GetExportedKeyType(const TByteArrayPtrTuple& exported);

class CryptoKeyFactory {
 public:
  // RSA (fully validated), AES, AES cipher mode and ChaCha20-Poly1305 keys;
  // every other type is refused.
  static ICryptoKeyPtr ImportKey(const TByteArrayPtrTuple& exported);
};

std::ostream& operator<<(std::ostream& out, KeyType type);
std::wstring KeyTypeToString(KeyType type);

}  // namespace ksencrypt
