#include "crypto/encrypt/stored_data_key_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/rsa_signature.h"
#include "crypto/encrypt/tests/rsa_test_support.h"

namespace ksencrypt {
namespace {

using namespace rsatest;

// The code and message of what `call` throws; code 0 when it throws nothing.
std::pair<CryptoError, std::string> Failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const CryptoException& e) {
    return {e.GetErrorCode(), e.what()};
  }
  return {CryptoError::Unknown, ""};
}

std::wstring Printed(const StoredDataKeyHandle& handle) {
  std::wostringstream out;
  handle.Print(out);
  return out.str();
}

// The store makes 4096-bit RSA keys; the tests put in smaller ones made once.
class KeyStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wrappingPair = SharedRsaKey(2048, true);
    rsaDataPair = SharedRsaKey(1535, false);
  }

  static StoredDataKeyHandle Add(ICryptoKeyPtr key) { return StoredDataKeyHandle::FromKeyId(store->AddKey(std::move(key))); }

  static inline std::shared_ptr<CryptoKeyRSA> wrappingPair;
  static inline std::shared_ptr<CryptoKeyRSA> rsaDataPair;
  static inline const std::shared_ptr<StoredDataEncryptionLowLevel> store = StoredDataEncryptionLowLevel::Instance();
  const TByteArrayPtrTuple plaintext = Tuple(std::string("chat room history"));
};

TEST_F(KeyStoreTest, IdsCountUpAndKeysLiveAsLongAsAHandle) {
  StoredDataKeyHandle first = StoredDataKeyHandle::GenerateKey(false, false);
  const StoredDataKeyHandle second = StoredDataKeyHandle::GenerateKey(false, false);
  EXPECT_EQ(second.GetKeyId(), first.GetKeyId() + 1);
  EXPECT_EQ(StoredDataEncryptionLowLevel::Instance(), store);

  const StoredDataKeyId id = first.GetKeyId();
  auto copy = std::make_unique<StoredDataKeyHandle>(first);
  first = StoredDataKeyHandle();  // the copy still holds the key
  EXPECT_TRUE(store->HasKey(id));
  EXPECT_EQ(Vec(copy->Decrypt(copy->Encrypt(plaintext, BlockCipherMode::GCM), BlockCipherMode::GCM)), Vec(plaintext));
  copy.reset();
  EXPECT_FALSE(store->HasKey(id));
  EXPECT_TRUE(second.IsKeySet());
}

TEST_F(KeyStoreTest, DeleteKeyRemovesTheKeyForEveryCopy) {
  StoredDataKeyHandle handle = StoredDataKeyHandle::GenerateKey(false, false);
  const StoredDataKeyHandle copy = handle;
  const StoredDataKeyId id = handle.GetKeyId();
  handle.DeleteKey();
  EXPECT_FALSE(copy.IsKeySet());
  EXPECT_EQ(copy.GetKeyId(), id);
  EXPECT_EQ(Printed(copy), L"KeyHandle: INVALID");

  // A handle whose key is gone reports an error rather than using nothing.
  const std::function<void()> calls[] = {
      [&] { copy.Encrypt(plaintext, BlockCipherMode::GCM); },
      [&] { copy.Decrypt(plaintext, BlockCipherMode::GCM); },
      [&] { copy.ExportPublicKey(); },
      [&] { copy.Sign(plaintext); },
      [&] { copy.ExportWrapped(Add(wrappingPair), BlockCipherMode::GCM); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(Failure(call).first, CryptoError::InvalidKey);
  }
}

TEST_F(KeyStoreTest, EmptyHandle) {
  const StoredDataKeyHandle empty;
  const StoredDataKeyHandle wrapping = Add(wrappingPair);
  EXPECT_EQ(empty.GetKeyId(), 0u);
  EXPECT_FALSE(empty.IsKeySet());
  EXPECT_FALSE(empty.IsSecret());
  EXPECT_FALSE(empty.IsWrappingKey());
  EXPECT_EQ(Printed(empty), L"KeyHandle: INVALID");
  EXPECT_NO_THROW(StoredDataKeyHandle().DeleteKey());

  const std::pair<const char*, std::function<void()>> noKey[] = {
      {"Encrypt", [&] { empty.Encrypt(plaintext, BlockCipherMode::GCM); }},
      {"Decrypt", [&] { empty.Decrypt(plaintext, BlockCipherMode::GCM); }},
      {"Sign", [&] { empty.Sign(plaintext); }},
      {"Verify", [&] { empty.Verify(plaintext, plaintext); }},
      {"ExportPublicKey", [&] { empty.ExportPublicKey(); }},
      {"ExportWrapped", [&] { empty.ExportWrapped(wrapping, BlockCipherMode::GCM); }},
  };
  for (const auto& [name, call] : noKey) {
    EXPECT_EQ(Failure(call), std::make_pair(CryptoError::InvalidKey, std::string("StoredDataKeyHandle: no key set")))
        << name;
  }
  const StoredDataKeyHandle data = StoredDataKeyHandle::GenerateKey(false, false);
  const std::pair<CryptoError, std::string> invalidWrapping{CryptoError::InvalidKey,
                                                            "StoredDataKeyHandle: invalid wrapping key"};
  EXPECT_EQ(Failure([&] { data.ExportWrapped(empty, BlockCipherMode::GCM); }), invalidWrapping);
  EXPECT_EQ(Failure([&] { StoredDataKeyHandle::ImportWrappedKey(empty, plaintext, BlockCipherMode::GCM); }),
            invalidWrapping);
}

TEST_F(KeyStoreTest, PrintNamesSecrecyAndRole) {
  const StoredDataKeyHandle data = StoredDataKeyHandle::GenerateKey(false, false);
  const StoredDataKeyHandle wrapping = Add(wrappingPair);
  const StoredDataKeyHandle publicWrapping = StoredDataKeyHandle::ImportPublicKey(wrappingPair->ExportPublicKey());
  EXPECT_EQ(Printed(data), L"KeyHandle: ID: " + std::to_wstring(data.GetKeyId()) + L" (secret, data)");
  EXPECT_EQ(Printed(wrapping), L"KeyHandle: ID: " + std::to_wstring(wrapping.GetKeyId()) + L" (secret, wrapping)");
  EXPECT_EQ(Printed(publicWrapping),
            L"KeyHandle: ID: " + std::to_wstring(publicWrapping.GetKeyId()) + L" (public, wrapping)");
}

TEST_F(KeyStoreTest, DataKeysEncryptInEveryMode) {
  const StoredDataKeyHandle aes = StoredDataKeyHandle::GenerateKey(false, false);
  const StoredDataKeyHandle rsa = Add(rsaDataPair);
  for (const BlockCipherMode mode : {BlockCipherMode::CBC, BlockCipherMode::CCM, BlockCipherMode::EAX, BlockCipherMode::GCM}) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (const StoredDataKeyHandle* handle : {&aes, &rsa}) {
      const TByteArrayPtrTuple ciphertext = handle->Encrypt(plaintext, mode);
      EXPECT_NE(Vec(ciphertext), Vec(plaintext));
      EXPECT_EQ(Vec(handle->Decrypt(ciphertext, mode)), Vec(plaintext));
    }
  }
  // RSA ignores the mode: the ciphertext is one OAEP block of the key.
  EXPECT_EQ(ksstd::ByteArrayTupleSize(rsa.Encrypt(plaintext, BlockCipherMode::GCM)), 192u);
}

TEST_F(KeyStoreTest, RolesAreEnforced) {
  const StoredDataKeyHandle data = StoredDataKeyHandle::GenerateKey(false, false);
  const StoredDataKeyHandle wrapping = Add(wrappingPair);
  const StoredDataKeyHandle publicWrapping = StoredDataKeyHandle::ImportPublicKey(wrappingPair->ExportPublicKey());
  const StoredDataKeyHandle password = StoredDataKeyHandle::CreatePasswordKey(L"hunter2");
  const TByteArrayPtrTuple wrapped = data.ExportWrapped(wrapping, BlockCipherMode::GCM);

  const struct {
    const char* name;
    std::function<void()> call;
    CryptoError code;
    const char* message;
  } cases[] = {
      {"encrypt with a wrapping key", [&] { wrapping.Encrypt(plaintext, BlockCipherMode::GCM); },
       CryptoError::WrappingKeyUsed, "StoredDataEncryptionLowLevel::EncryptData: wrapping key used!"},
      {"decrypt with a wrapping key", [&] { wrapping.Decrypt(plaintext, BlockCipherMode::GCM); },
       CryptoError::WrappingKeyUsed, "StoredDataEncryptionLowLevel::DecryptData: wrapping key used!"},
      {"password keys only wrap", [&] { password.Encrypt(plaintext, BlockCipherMode::GCM); },
       CryptoError::WrappingKeyUsed, "StoredDataEncryptionLowLevel::EncryptData: wrapping key used!"},
      {"export under a data key", [&] { wrapping.ExportWrapped(data, BlockCipherMode::GCM); },
       CryptoError::DataKeyUsedForImportExport, "StoredDataEncryptionLowLevel::ExportSecretKey: Data key used for Export!"},
      {"import under a data key", [&] { StoredDataKeyHandle::ImportWrappedKey(data, wrapped, BlockCipherMode::GCM); },
       CryptoError::DataKeyUsedForImportExport, "StoredDataEncryptionLowLevel::ImportKey: Data key used for Import!"},
      {"import under a public wrapping key",
       [&] { StoredDataKeyHandle::ImportWrappedKey(publicWrapping, wrapped, BlockCipherMode::GCM); },
       CryptoError::InvalidOperation, "StoredDataEncryptionLowLevel::ImportKey: No decryption key available!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Failure(c.call), std::make_pair(c.code, std::string(c.message))) << c.name;
  }
}

TEST_F(KeyStoreTest, ImportPublicKeyTakesOnlyThePublicHalfOfAWrappingPair) {
  const StoredDataKeyHandle imported = StoredDataKeyHandle::ImportPublicKey(wrappingPair->ExportPublicKey());
  EXPECT_FALSE(imported.IsSecret());
  EXPECT_TRUE(imported.IsWrappingKey());
  EXPECT_EQ(Vec(imported.ExportPublicKey()), Vec(wrappingPair->ExportPublicKey()));

  const std::pair<CryptoError, std::string> refused{CryptoError::InvalidKey,
                                                    "StoredDataEncryptionLowLevel::ImportPublicKey: not a valid key to import!"};
  EXPECT_EQ(Failure([&] { StoredDataKeyHandle::ImportPublicKey(rsaDataPair->ExportPublicKey()); }), refused);
  EXPECT_EQ(Failure([&] { StoredDataKeyHandle::ImportPublicKey(wrappingPair->Export()); }), refused);
  ksrandom::RandomSource random;
  EXPECT_EQ(Failure([&] { StoredDataKeyHandle::ImportPublicKey(CryptoKeyAES(true, random).Export()); }), refused);
}

// Hand a data key to a party through its public wrapping key; the party
// unwraps it with its secret wrapping key and reads what we encrypted.
TEST_F(KeyStoreTest, WrappedKeysTravelBetweenParties) {
  const StoredDataKeyHandle partnerSecret = Add(wrappingPair);
  const StoredDataKeyHandle partnerPublic = StoredDataKeyHandle::ImportPublicKey(wrappingPair->ExportPublicKey());
  const StoredDataKeyHandle symmetricWrapping = StoredDataKeyHandle::GenerateKey(false, true);
  const StoredDataKeyHandle data = StoredDataKeyHandle::GenerateKey(false, false);
  const TByteArrayPtrTuple ciphertext = data.Encrypt(plaintext, BlockCipherMode::CCM);

  const struct {
    const char* name;
    const StoredDataKeyHandle& exportWith;
    const StoredDataKeyHandle& importWith;
    BlockCipherMode mode;
  } routes[] = {
      {"RSA pair", partnerPublic, partnerSecret, BlockCipherMode::GCM},
      {"AES wrapping key, CBC", symmetricWrapping, symmetricWrapping, BlockCipherMode::CBC},
      {"AES wrapping key, EAX", symmetricWrapping, symmetricWrapping, BlockCipherMode::EAX},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    const TByteArrayPtrTuple wrapped = data.ExportWrapped(route.exportWith, route.mode);
    const StoredDataKeyHandle unwrapped = StoredDataKeyHandle::ImportWrappedKey(route.importWith, wrapped, route.mode);
    EXPECT_NE(unwrapped.GetKeyId(), data.GetKeyId());
    EXPECT_TRUE(unwrapped.IsSecret());
    EXPECT_FALSE(unwrapped.IsWrappingKey());
    EXPECT_EQ(Vec(unwrapped.Decrypt(ciphertext, BlockCipherMode::CCM)), Vec(plaintext));
  }
}

TEST_F(KeyStoreTest, FailedImportsAddNothing) {
  ksrandom::RandomSource random;
  const StoredDataKeyHandle rsaWrapping = Add(wrappingPair);
  const auto aesWrappingKey = std::make_shared<CryptoKeyAES>(true, random);
  const StoredDataKeyHandle aesWrapping = Add(aesWrappingKey);
  TByteArrayPtrTuple tampered =
      StoredDataKeyHandle::GenerateKey(false, false).ExportWrapped(rsaWrapping, BlockCipherMode::GCM);
  ksstd::ByteArrayTupleData(tampered)[10] ^= 1;
  // Header (8, 4 bytes of material, secret, type MAC) and a 4-byte MAC key.
  const TByteArrayPtrTuple macKey = Tuple(Bytes{8, 0, 4, 0, 2, 0, 7, 0, 1, 2, 3, 4});
  const TByteArrayPtrTuple wrappedMac = CreateCipher(aesWrappingKey, BlockCipherMode::GCM)->Encrypt(macKey, random);
  const std::pair<CryptoError, std::string> invalidType{CryptoError::InvalidKey,
                                                        "StoredDataKeyFactory::ImportKey: invalid keytype"};

  const StoredDataKeyId before = StoredDataKeyHandle::GenerateKey(false, false).GetKeyId();
  EXPECT_EQ(Failure([&] { StoredDataKeyHandle::ImportWrappedKey(rsaWrapping, tampered, BlockCipherMode::GCM); }).first,
            CryptoError::InvalidCipherText);
  // Only RSA and AES keys can be wrapped.
  EXPECT_EQ(Failure([&] { StoredDataKeyHandle::ImportWrappedKey(aesWrapping, wrappedMac, BlockCipherMode::GCM); }),
            invalidType);
  EXPECT_EQ(Failure([&] { store->ImportKey(macKey); }), invalidType);
  EXPECT_EQ(Failure([&] { StoredDataKeyHandle::ImportPublicKey(rsaDataPair->ExportPublicKey()); }).first,
            CryptoError::InvalidKey);
  // Ids are taken only when a key goes in: the next key follows directly.
  EXPECT_EQ(StoredDataKeyHandle::GenerateKey(false, false).GetKeyId(), before + 1);
}

TEST_F(KeyStoreTest, SignaturesAreRsaPssWithSha512) {
  const StoredDataKeyHandle signer = Add(rsaDataPair);
  const TByteArrayPtrTuple signature = signer.Sign(plaintext);
  EXPECT_TRUE(signer.Verify(plaintext, signature));
  EXPECT_TRUE(SignatureRSA_SHA2_512(PublicHalf(*rsaDataPair)).Verify(plaintext, signature));
  EXPECT_FALSE(signer.Verify(Tuple(std::string("something else")), signature));

  const StoredDataKeyHandle verifier = StoredDataKeyHandle::ImportPublicKey(wrappingPair->ExportPublicKey());
  EXPECT_TRUE(verifier.Verify(plaintext, Add(wrappingPair).Sign(plaintext)));
  EXPECT_EQ(Failure([&] { StoredDataKeyHandle::GenerateKey(false, false).Sign(plaintext); }).first,
            CryptoError::InvalidKey);
}

TEST_F(KeyStoreTest, LowLevelLookups) {
  const StoredDataKeyId id = store->GenerateAESKey(true);
  EXPECT_TRUE(store->HasKey(id));
  EXPECT_TRUE(store->IsSecret(id));
  EXPECT_TRUE(store->IsWrappingKey(id));
  EXPECT_NE(store->FindKey(id), nullptr);
  EXPECT_EQ(ksstd::ByteArrayTupleSize(store->ExportPublicKey(id)), 0u);
  // Added without a handle: stays until removed.
  store->RemoveKey(id);
  EXPECT_FALSE(store->HasKey(id));
  EXPECT_FALSE(store->IsSecret(id));
  EXPECT_FALSE(store->IsWrappingKey(id));
  EXPECT_EQ(store->FindKey(id), nullptr);
  EXPECT_NO_THROW(store->RemoveKey(id));
  EXPECT_EQ(Failure([&] { store->EncryptData(id, plaintext, BlockCipherMode::GCM); }).first, CryptoError::InvalidKey);
}

}  // namespace
}  // namespace ksencrypt
