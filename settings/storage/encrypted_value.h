#pragma once

// Encrypted setting values on top of a storage's plain byte-array operations.
//
// Each encrypted value is turned into a plaintext byte layout, encrypted as a
// whole (vectors of strings and of byte arrays element by element) and
// stored as a byte array or a vector of byte arrays. The property flags pick
// the scheme:
//   - flags::kEncryptedPadded: AES-256-CBC, random IV, PKCS #7 padding, key
//     derived from the value's name. The key is computable by anyone who
//     knows the name, so the scheme hides nothing from a reader of the file;
//     the file's mode (0600, enforced by the settings file on every write)
//     is what protects these values. The format stays because stored files
//     and other tools read it.
//   - flags::kPlatformProtected (without the padded bit): the platform's
//     protection provider; this system has none, so saves store nothing (or
//     an empty array) and loads give nothing.
//   - otherwise: the legacy storage cipher (zero padding, AES-128-CBC under
//     the process-wide legacy key and IV of crypto/legacy).
//
// No operation here throws, and decrypted values are never logged.

#include "settings/core/storage_interface.h"

#include <memory>
#include <optional>
#include <string>

namespace kssettings {

// Encrypts and decrypts for the platform's secure storage.
class IProtectionProvider {
 public:
  virtual ~IProtectionProvider() = default;
  virtual std::optional<TByteArrayPtrTuple> Protect(const TByteArrayPtrTuple& data) = 0;
  virtual std::optional<TByteArrayPtrTuple> Unprotect(const TByteArrayPtrTuple& data) = 0;
};

// Always null on this platform.
std::shared_ptr<IProtectionProvider> GetProtectionProvider();

// The two ciphers of the encrypted values. Stateless.
class StorageEncrypter {
 public:
  // IV and ciphertext; empty for empty data and when encryption fails
  // (logged).
  TByteArrayPtrTuple EncryptWithPadding(const std::wstring& name, const TByteArrayPtrTuple& data);
  // Empty input stays empty. Throws ksstd::CException when the length is not
  // a multiple of 16; any other failure (too short, wrong name, damaged
  // data) is logged and gives an empty array.
  TByteArrayPtrTuple DecryptWithPadding(const std::wstring& name, const TByteArrayPtrTuple& data);
  // Zero-padded to a multiple of 16, then encrypted with the legacy cipher.
  TByteArrayPtrTuple EncryptWithoutPadding(const TByteArrayPtrTuple& data);
  // Same length as the input, padding included. Empty input stays empty;
  // throws ksstd::CException when the length is not a multiple of 16.
  TByteArrayPtrTuple DecryptWithoutPadding(const TByteArrayPtrTuple& data);
  // SHA-256 over the name's code points, each as 4 little-endian bytes.
  static TByteArrayPtrTuple MakeNameKey(const std::wstring& name);
};

class StorageEncrypted : public IStorage {
 public:
  StorageEncrypted();
  ~StorageEncrypted() override;
  StorageEncrypted(const StorageEncrypted&) = delete;
  StorageEncrypted& operator=(const StorageEncrypted&) = delete;

  void SaveCryptedString(const std::wstring& name, const std::wstring& value, PropertyFlags flags) override;
  std::optional<std::wstring> LoadCryptedString(const std::wstring& name, PropertyFlags flags) override;
  void SaveCryptedByteArray(const std::wstring& name, const TByteArrayPtrTuple& value, PropertyFlags flags) override;
  std::optional<TByteArrayPtrTuple> LoadCryptedByteArray(const std::wstring& name, PropertyFlags flags) override;
  std::optional<TIntVector> LoadCryptedIntVector(const std::wstring& name, PropertyFlags flags) override;
  void SaveCryptedIntVector(const std::wstring& name, const TIntVector& value, PropertyFlags flags) override;
  std::optional<TInt64Vector> LoadCryptedInt64Vector(const std::wstring& name, PropertyFlags flags) override;
  void SaveCryptedInt64Vector(const std::wstring& name, const TInt64Vector& value, PropertyFlags flags) override;
  std::optional<TStringVector> LoadCryptedStringVector(const std::wstring& name, PropertyFlags flags) override;
  void SaveCryptedStringVector(const std::wstring& name, const TStringVector& value, PropertyFlags flags) override;
  std::optional<std::wstring> LoadProtectedString(const std::wstring& name) override;
  void SaveProtectedString(const std::wstring& name, const std::wstring& value) override;
  std::optional<TByteArrayVector> LoadProtectedBinaryVector(const std::wstring& name) override;
  void SaveProtectedBinaryVector(const std::wstring& name, const TByteArrayVector& value) override;
  std::optional<TByteArrayVector> LoadCryptedBinaryVector(const std::wstring& name, PropertyFlags flags) override;
  void SaveCryptedBinaryVector(const std::wstring& name, const TByteArrayVector& value, PropertyFlags flags) override;

  // The scheme selection of all operations that take flags. Decrypt throws
  // ksstd::CException for a ciphertext length the scheme cannot hold.
  TByteArrayPtrTuple EncryptByteArray(const std::wstring& name, const TByteArrayPtrTuple& data, PropertyFlags flags);
  TByteArrayPtrTuple DecryptByteArray(const std::wstring& name, const TByteArrayPtrTuple& data, PropertyFlags flags);

 private:
  std::unique_ptr<StorageEncrypter> m_encrypter;
};

}  // namespace kssettings
