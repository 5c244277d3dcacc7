#pragma once

// The process-wide store of long-lived keys and the handles through which the
// rest of the program uses them without ever seeing secret key bytes.
//
// Keys have one of two roles: wrapping keys only encrypt and decrypt other
// keys (ExportSecretKey, ImportWrappedKey), data keys only encrypt and
// decrypt data (EncryptData, DecryptData). The store enforces the split.
//
// Every operation may be called from any thread. The map is locked only for
// the lookup itself; ciphers and signatures run on the shared key object that
// the lookup returned, so a key removed meanwhile lives until the operation
// that uses it ends.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/byte_array.h"
#include "crypto/encrypt/cipher_factory.h"
#include "crypto/encrypt/crypto_key.h"

namespace ksencrypt {

using StoredDataKeyId = std::uint64_t;

// Builds the key objects that the store keeps.
class StoredDataKeyFactory {
 public:
  static constexpr unsigned int kRSAModulusBits = 4096;

  // RSA and AES keys only (CryptoException code 3 for any other type).
  static ICryptoKeyPtr ImportKey(const TByteArrayPtrTuple& exported, int validationMode);
  static ICryptoKeyPtr CreatePasswordKey(const std::wstring& password);
  static ICryptoKeyPtr GenerateRSAKey(bool wrapping);
  static ICryptoKeyPtr GenerateAESKey(bool wrapping);
};

class StoredDataEncryptionLowLevel {
 public:
  using StoredDataKeyStore = std::map<StoredDataKeyId, ICryptoKeyPtr>;

  // Created on first use, kept until the process ends; never null.
  static std::shared_ptr<StoredDataEncryptionLowLevel> Instance();

  // Ids start at 1 and are never reused within a run.
  StoredDataKeyId AddKey(ICryptoKeyPtr key);
  // Null when absent.
  ICryptoKeyPtr FindKey(StoredDataKeyId id) const;
  void RemoveKey(StoredDataKeyId id) noexcept;
  bool HasKey(StoredDataKeyId id) const;
  // False for an absent id.
  bool IsSecret(StoredDataKeyId id) const;
  bool IsWrappingKey(StoredDataKeyId id) const;

  StoredDataKeyId GenerateAESKey(bool wrapping);
  StoredDataKeyId GenerateRSAKey(bool wrapping);
  StoredDataKeyId AddPasswordKey(const std::wstring& password);
  // Plain import of an exported key (full validation of RSA keys).
  StoredDataKeyId ImportKey(const TByteArrayPtrTuple& exported);
  // Only the public half of a wrapping key pair is accepted.
  StoredDataKeyId ImportPublicKey(const TByteArrayPtrTuple& exported, int validationMode);
  // Decrypts `wrapped` with the secret wrapping key and imports the result.
  StoredDataKeyId ImportWrappedKey(StoredDataKeyId wrappingKeyId, const TByteArrayPtrTuple& wrapped,
                                   BlockCipherMode mode, int validationMode);

  // Empty for symmetric keys.
  TByteArrayPtrTuple ExportPublicKey(StoredDataKeyId id) const;
  // The key's full exported form, encrypted with the wrapping key.
  TByteArrayPtrTuple ExportSecretKey(StoredDataKeyId wrappingKeyId, StoredDataKeyId id, BlockCipherMode mode) const;

  TByteArrayPtrTuple EncryptData(StoredDataKeyId id, const TByteArrayPtrTuple& plaintext, BlockCipherMode mode) const;
  TByteArrayPtrTuple DecryptData(StoredDataKeyId id, const TByteArrayPtrTuple& ciphertext, BlockCipherMode mode) const;
  // RSA-PSS with SHA-512.
  TByteArrayPtrTuple SignData(StoredDataKeyId id, const TByteArrayPtrTuple& data) const;
  bool VerifySignature(StoredDataKeyId id, const TByteArrayPtrTuple& data, const TByteArrayPtrTuple& signature) const;

 private:
  StoredDataEncryptionLowLevel() = default;

  // Like FindKey, but an absent key is an error naming `operation`.
  ICryptoKeyPtr RequireKey(StoredDataKeyId id, const char* operation) const;

  StoredDataKeyStore keys;
  mutable std::mutex mutex;
  std::atomic<std::uint64_t> lastKeyId{0};
};

// A copyable reference to a key in the store. The key stays in the store as
// long as some copy of the handle that brought it there exists.
//
// Every operation but GetKeyId, IsKeySet, IsSecret, IsWrappingKey, DeleteKey
// and Print throws CryptoException code 3 "StoredDataKeyHandle: no key set"
// on an empty handle.
class StoredDataKeyHandle {
 public:
  // Removes its id from the store when destroyed.
  class ScopedKeyID {
   public:
    explicit ScopedKeyID(StoredDataKeyId id);
    ~ScopedKeyID();
    ScopedKeyID(const ScopedKeyID&) = delete;
    ScopedKeyID& operator=(const ScopedKeyID&) = delete;

    StoredDataKeyId GetKeyId() const { return keyId; }

   private:
    StoredDataKeyId keyId;
    // Handles may outlive the store's process-wide pointer (static objects
    // destroyed at exit), so each keeps the store alive itself.
    std::shared_ptr<StoredDataEncryptionLowLevel> store;
  };

  StoredDataKeyHandle() = default;

  // asymmetric: a 4096-bit RSA key pair, otherwise an AES-256 key.
  static StoredDataKeyHandle GenerateKey(bool asymmetric, bool wrapping);
  static StoredDataKeyHandle CreatePasswordKey(const std::wstring& password);
  // Takes ownership of an id already in the store.
  static StoredDataKeyHandle FromKeyId(StoredDataKeyId id);
  static StoredDataKeyHandle ImportPublicKey(const TByteArrayPtrTuple& exported);
  static StoredDataKeyHandle ImportWrappedKey(const StoredDataKeyHandle& wrappingKey, const TByteArrayPtrTuple& wrapped,
                                              BlockCipherMode mode);

  // 0 for an empty handle; after DeleteKey still the old id.
  StoredDataKeyId GetKeyId() const;
  // False for an empty handle and once the key has left the store.
  bool IsKeySet() const;
  bool IsSecret() const;
  bool IsWrappingKey() const;

  TByteArrayPtrTuple Encrypt(const TByteArrayPtrTuple& plaintext, BlockCipherMode mode) const;
  TByteArrayPtrTuple Decrypt(const TByteArrayPtrTuple& ciphertext, BlockCipherMode mode) const;
  TByteArrayPtrTuple Sign(const TByteArrayPtrTuple& data) const;
  bool Verify(const TByteArrayPtrTuple& data, const TByteArrayPtrTuple& signature) const;
  TByteArrayPtrTuple ExportPublicKey() const;
  // This key encrypted with `wrappingKey`, for ImportWrappedKey on the other side.
  TByteArrayPtrTuple ExportWrapped(const StoredDataKeyHandle& wrappingKey, BlockCipherMode mode) const;

  // Removes the key from the store at once, for every copy of the handle.
  void DeleteKey();

  // "KeyHandle: ID: <id> (secret|public, wrapping|data)" or "KeyHandle: INVALID".
  std::wostream& Print(std::wostream& out) const;

 private:
  explicit StoredDataKeyHandle(StoredDataKeyId id);

  StoredDataKeyId RequireId() const;

  std::shared_ptr<ScopedKeyID> scopedKeyId;
};

std::wostream& operator<<(std::wostream& out, const StoredDataKeyHandle& handle);

}  // namespace ksencrypt
