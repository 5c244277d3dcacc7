#include "crypto/encrypt/stored_data_key_store.h"

#include <cryptopp/misc.h>

#include <ostream>

#include "crypto/encrypt/authenticated_cipher.h"
#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/rsa_signature.h"
#include "crypto/random/random_source.h"

namespace ksencrypt {
namespace {

// Exported secret keys are bare key material; they must not linger in freed
// memory once they have been wrapped or unwrapped.
void Wipe(const TByteArrayPtrTuple& bytes) {
  if (!ksstd::IsByteArrayTupleEmpty(bytes)) {
    CryptoPP::SecureWipeBuffer(ksstd::ByteArrayTupleData(bytes), ksstd::ByteArrayTupleSize(bytes));
  }
}

struct WipeOnExit {
  const TByteArrayPtrTuple& bytes;
  ~WipeOnExit() { Wipe(bytes); }
};

}  // namespace

// ---- StoredDataKeyFactory ----

ICryptoKeyPtr StoredDataKeyFactory::ImportKey(const TByteArrayPtrTuple& exported, int validationMode) {
  switch (GetExportedKeyType(exported)) {
    case KeyType::RSA: {
      ksrandom::RandomSource random;
      return std::make_shared<CryptoKeyRSA>(exported, validationMode, random);
    }
    case KeyType::AES:
      return std::make_shared<CryptoKeyAES>(exported);
    default:
      throw CryptoException("StoredDataKeyFactory::ImportKey: invalid keytype", CryptoError::InvalidKey);
  }
}

ICryptoKeyPtr StoredDataKeyFactory::CreatePasswordKey(const std::wstring& password) {
  return std::make_shared<CryptoKeyPassword>(password);
}

ICryptoKeyPtr StoredDataKeyFactory::GenerateRSAKey(bool wrapping) {
  ksrandom::RandomSource random;
  return std::make_shared<CryptoKeyRSA>(wrapping, random, kRSAModulusBits);
}

ICryptoKeyPtr StoredDataKeyFactory::GenerateAESKey(bool wrapping) {
  ksrandom::RandomSource random;
  return std::make_shared<CryptoKeyAES>(wrapping, random);
}

// ---- StoredDataEncryptionLowLevel ----

std::shared_ptr<StoredDataEncryptionLowLevel> StoredDataEncryptionLowLevel::Instance() {
  static std::mutex creationMutex;
  static std::shared_ptr<StoredDataEncryptionLowLevel> instance;
  std::lock_guard<std::mutex> lock(creationMutex);
  if (!instance) {
    instance.reset(new StoredDataEncryptionLowLevel());
  }
  return instance;
}

StoredDataKeyId StoredDataEncryptionLowLevel::AddKey(ICryptoKeyPtr key) {
  if (!key) {
    throw CryptoException("StoredDataKeyStore: no key to add", CryptoError::InvalidKey);
  }
  const StoredDataKeyId id = ++lastKeyId;
  std::lock_guard<std::mutex> lock(mutex);
  if (!keys.emplace(id, std::move(key)).second) {
    throw CryptoException("StoredDataKeyStore: Reuse of Key ID", CryptoError::InternalError);
  }
  return id;
}

ICryptoKeyPtr StoredDataEncryptionLowLevel::FindKey(StoredDataKeyId id) const {
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = keys.find(id);
  return it == keys.end() ? nullptr : it->second;
}

void StoredDataEncryptionLowLevel::RemoveKey(StoredDataKeyId id) noexcept {
  ICryptoKeyPtr removed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = keys.find(id);
    if (it == keys.end()) {
      return;
    }
    removed = std::move(it->second);
    keys.erase(it);
  }
  // The key object is destroyed here, outside the lock.
}

bool StoredDataEncryptionLowLevel::HasKey(StoredDataKeyId id) const {
  std::lock_guard<std::mutex> lock(mutex);
  return keys.count(id) != 0;
}

bool StoredDataEncryptionLowLevel::IsSecret(StoredDataKeyId id) const {
  const ICryptoKeyPtr key = FindKey(id);
  return key && key->IsSecret();
}

bool StoredDataEncryptionLowLevel::IsWrappingKey(StoredDataKeyId id) const {
  const ICryptoKeyPtr key = FindKey(id);
  return key && key->IsWrappingKey();
}

ICryptoKeyPtr StoredDataEncryptionLowLevel::RequireKey(StoredDataKeyId id, const char* operation) const {
  ICryptoKeyPtr key = FindKey(id);
  if (!key) {
    throw CryptoException(std::string("StoredDataEncryptionLowLevel::") + operation + ": key not found",
                          CryptoError::InvalidKey);
  }
  return key;
}

StoredDataKeyId StoredDataEncryptionLowLevel::GenerateAESKey(bool wrapping) {
  return AddKey(StoredDataKeyFactory::GenerateAESKey(wrapping));
}

StoredDataKeyId StoredDataEncryptionLowLevel::GenerateRSAKey(bool wrapping) {
  return AddKey(StoredDataKeyFactory::GenerateRSAKey(wrapping));
}

StoredDataKeyId StoredDataEncryptionLowLevel::AddPasswordKey(const std::wstring& password) {
  return AddKey(StoredDataKeyFactory::CreatePasswordKey(password));
}

StoredDataKeyId StoredDataEncryptionLowLevel::ImportKey(const TByteArrayPtrTuple& exported) {
  return AddKey(StoredDataKeyFactory::ImportKey(exported, 0));
}

StoredDataKeyId StoredDataEncryptionLowLevel::ImportPublicKey(const TByteArrayPtrTuple& exported, int validationMode) {
  ICryptoKeyPtr key = StoredDataKeyFactory::ImportKey(exported, validationMode);
  if (!key->IsWrappingKey() || key->IsSecret()) {
    throw CryptoException("StoredDataEncryptionLowLevel::ImportPublicKey: not a valid key to import!",
                          CryptoError::InvalidKey);
  }
  return AddKey(std::move(key));
}

StoredDataKeyId StoredDataEncryptionLowLevel::ImportWrappedKey(StoredDataKeyId wrappingKeyId,
                                                               const TByteArrayPtrTuple& wrapped, BlockCipherMode mode,
                                                               int validationMode) {
  const ICryptoKeyPtr wrappingKey = RequireKey(wrappingKeyId, "ImportKey");
  if (!wrappingKey->IsWrappingKey()) {
    throw CryptoException("StoredDataEncryptionLowLevel::ImportKey: Data key used for Import!",
                          CryptoError::DataKeyUsedForImportExport);
  }
  if (!wrappingKey->IsSecret()) {
    throw CryptoException("StoredDataEncryptionLowLevel::ImportKey: No decryption key available!",
                          CryptoError::InvalidOperation);
  }
  const ICipherPtr cipher = CreateCipher(wrappingKey, mode);
  ksrandom::RandomSource random;
  const TByteArrayPtrTuple exported = cipher->Decrypt(wrapped, random);
  const WipeOnExit wipe{exported};
  return AddKey(StoredDataKeyFactory::ImportKey(exported, validationMode));
}

TByteArrayPtrTuple StoredDataEncryptionLowLevel::ExportPublicKey(StoredDataKeyId id) const {
  return RequireKey(id, "ExportPublicKey")->ExportPublicKey();
}

TByteArrayPtrTuple StoredDataEncryptionLowLevel::ExportSecretKey(StoredDataKeyId wrappingKeyId, StoredDataKeyId id,
                                                                 BlockCipherMode mode) const {
  const ICryptoKeyPtr wrappingKey = RequireKey(wrappingKeyId, "ExportSecretKey");
  if (!wrappingKey->IsWrappingKey()) {
    throw CryptoException("StoredDataEncryptionLowLevel::ExportSecretKey: Data key used for Export!",
                          CryptoError::DataKeyUsedForImportExport);
  }
  const ICipherPtr cipher = CreateCipher(wrappingKey, mode);
  const TByteArrayPtrTuple exported = RequireKey(id, "ExportSecretKey")->Export();
  const WipeOnExit wipe{exported};
  ksrandom::RandomSource random;
  return cipher->Encrypt(exported, random);
}

TByteArrayPtrTuple StoredDataEncryptionLowLevel::EncryptData(StoredDataKeyId id, const TByteArrayPtrTuple& plaintext,
                                                             BlockCipherMode mode) const {
  const ICryptoKeyPtr key = RequireKey(id, "EncryptData");
  if (key->IsWrappingKey()) {
    throw CryptoException("StoredDataEncryptionLowLevel::EncryptData: wrapping key used!",
                          CryptoError::WrappingKeyUsed);
  }
  ksrandom::RandomSource random;
  return CreateCipher(key, mode)->Encrypt(plaintext, random);
}

TByteArrayPtrTuple StoredDataEncryptionLowLevel::DecryptData(StoredDataKeyId id, const TByteArrayPtrTuple& ciphertext,
                                                             BlockCipherMode mode) const {
  const ICryptoKeyPtr key = RequireKey(id, "DecryptData");
  if (key->IsWrappingKey()) {
    throw CryptoException("StoredDataEncryptionLowLevel::DecryptData: wrapping key used!",
                          CryptoError::WrappingKeyUsed);
  }
  ksrandom::RandomSource random;
  return CreateCipher(key, mode)->Decrypt(ciphertext, random);
}

TByteArrayPtrTuple StoredDataEncryptionLowLevel::SignData(StoredDataKeyId id, const TByteArrayPtrTuple& data) const {
  SignatureRSA_SHA2_512 signature(RequireKey(id, "SignData"));
  ksrandom::RandomSource random;
  return signature.Sign(data, random);
}

bool StoredDataEncryptionLowLevel::VerifySignature(StoredDataKeyId id, const TByteArrayPtrTuple& data,
                                                   const TByteArrayPtrTuple& signature) const {
  SignatureRSA_SHA2_512 verifier(RequireKey(id, "VerifySignature"));
  return verifier.Verify(data, signature);
}

// ---- StoredDataKeyHandle ----

StoredDataKeyHandle::ScopedKeyID::ScopedKeyID(StoredDataKeyId id)
    : keyId(id), store(StoredDataEncryptionLowLevel::Instance()) {}

StoredDataKeyHandle::ScopedKeyID::~ScopedKeyID() { store->RemoveKey(keyId); }

StoredDataKeyHandle::StoredDataKeyHandle(StoredDataKeyId id) : scopedKeyId(std::make_shared<ScopedKeyID>(id)) {}

StoredDataKeyHandle StoredDataKeyHandle::GenerateKey(bool asymmetric, bool wrapping) {
  const auto store = StoredDataEncryptionLowLevel::Instance();
  return StoredDataKeyHandle(asymmetric ? store->GenerateRSAKey(wrapping) : store->GenerateAESKey(wrapping));
}

StoredDataKeyHandle StoredDataKeyHandle::CreatePasswordKey(const std::wstring& password) {
  return StoredDataKeyHandle(StoredDataEncryptionLowLevel::Instance()->AddPasswordKey(password));
}

StoredDataKeyHandle StoredDataKeyHandle::FromKeyId(StoredDataKeyId id) { return StoredDataKeyHandle(id); }

StoredDataKeyHandle StoredDataKeyHandle::ImportPublicKey(const TByteArrayPtrTuple& exported) {
  return StoredDataKeyHandle(StoredDataEncryptionLowLevel::Instance()->ImportPublicKey(exported, 0));
}

StoredDataKeyHandle StoredDataKeyHandle::ImportWrappedKey(const StoredDataKeyHandle& wrappingKey,
                                                          const TByteArrayPtrTuple& wrapped, BlockCipherMode mode) {
  if (!wrappingKey.scopedKeyId) {
    throw CryptoException("StoredDataKeyHandle: invalid wrapping key", CryptoError::InvalidKey);
  }
  return StoredDataKeyHandle(
      StoredDataEncryptionLowLevel::Instance()->ImportWrappedKey(wrappingKey.GetKeyId(), wrapped, mode, 0));
}

StoredDataKeyId StoredDataKeyHandle::GetKeyId() const { return scopedKeyId ? scopedKeyId->GetKeyId() : 0; }

StoredDataKeyId StoredDataKeyHandle::RequireId() const {
  if (!scopedKeyId) {
    throw CryptoException("StoredDataKeyHandle: no key set", CryptoError::InvalidKey);
  }
  return scopedKeyId->GetKeyId();
}

bool StoredDataKeyHandle::IsKeySet() const {
  return scopedKeyId && StoredDataEncryptionLowLevel::Instance()->HasKey(scopedKeyId->GetKeyId());
}

bool StoredDataKeyHandle::IsSecret() const {
  return scopedKeyId && StoredDataEncryptionLowLevel::Instance()->IsSecret(scopedKeyId->GetKeyId());
}

bool StoredDataKeyHandle::IsWrappingKey() const {
  return scopedKeyId && StoredDataEncryptionLowLevel::Instance()->IsWrappingKey(scopedKeyId->GetKeyId());
}

TByteArrayPtrTuple StoredDataKeyHandle::Encrypt(const TByteArrayPtrTuple& plaintext, BlockCipherMode mode) const {
  const StoredDataKeyId id = RequireId();
  return StoredDataEncryptionLowLevel::Instance()->EncryptData(id, plaintext, mode);
}

TByteArrayPtrTuple StoredDataKeyHandle::Decrypt(const TByteArrayPtrTuple& ciphertext, BlockCipherMode mode) const {
  const StoredDataKeyId id = RequireId();
  return StoredDataEncryptionLowLevel::Instance()->DecryptData(id, ciphertext, mode);
}

TByteArrayPtrTuple StoredDataKeyHandle::Sign(const TByteArrayPtrTuple& data) const {
  const StoredDataKeyId id = RequireId();
  return StoredDataEncryptionLowLevel::Instance()->SignData(id, data);
}

bool StoredDataKeyHandle::Verify(const TByteArrayPtrTuple& data, const TByteArrayPtrTuple& signature) const {
  const StoredDataKeyId id = RequireId();
  return StoredDataEncryptionLowLevel::Instance()->VerifySignature(id, data, signature);
}

TByteArrayPtrTuple StoredDataKeyHandle::ExportPublicKey() const {
  const StoredDataKeyId id = RequireId();
  return StoredDataEncryptionLowLevel::Instance()->ExportPublicKey(id);
}

TByteArrayPtrTuple StoredDataKeyHandle::ExportWrapped(const StoredDataKeyHandle& wrappingKey,
                                                      BlockCipherMode mode) const {
  const StoredDataKeyId id = RequireId();
  if (!wrappingKey.scopedKeyId) {
    throw CryptoException("StoredDataKeyHandle: invalid wrapping key", CryptoError::InvalidKey);
  }
  return StoredDataEncryptionLowLevel::Instance()->ExportSecretKey(wrappingKey.GetKeyId(), id, mode);
}

void StoredDataKeyHandle::DeleteKey() {
  if (scopedKeyId) {
    StoredDataEncryptionLowLevel::Instance()->RemoveKey(scopedKeyId->GetKeyId());
  }
}

std::wostream& StoredDataKeyHandle::Print(std::wostream& out) const {
  out << L"KeyHandle: ";
  const ICryptoKeyPtr key = scopedKeyId ? StoredDataEncryptionLowLevel::Instance()->FindKey(scopedKeyId->GetKeyId())
                                        : nullptr;
  if (!key) {
    return out << L"INVALID";
  }
  return out << L"ID: " << scopedKeyId->GetKeyId() << L" (" << (key->IsSecret() ? L"secret" : L"public") << L", "
             << (key->IsWrappingKey() ? L"wrapping" : L"data") << L")";
}

std::wostream& operator<<(std::wostream& out, const StoredDataKeyHandle& handle) { return handle.Print(out); }

}  // namespace ksencrypt
