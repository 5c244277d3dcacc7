#include "crypto/encrypt/cipher_factory.h"

#include <gtest/gtest.h>

#include "crypto/encrypt/rsa_cipher.h"
#include "crypto/encrypt/symmetric_ciphers.h"
#include "crypto/encrypt/tests/cipher_test_support.h"

namespace ksencrypt {
namespace {

using testing::CryptoErrorOf;
using testing::Pattern;

// The concrete class behind a cipher, as a readable name.
std::string KindOf(const ICipherPtr& cipher) {
  if (auto* aead = dynamic_cast<CipherSymmetricAuthenticatedBase*>(cipher.get())) return aead->GetName();
  if (dynamic_cast<CipherPassword*>(cipher.get())) return "CipherPassword";
  if (dynamic_cast<CipherAESCBC*>(cipher.get())) return "CipherAESCBC";
  if (dynamic_cast<CipherRSA*>(cipher.get())) return "CipherRSA";
  return "?";
}

// A key of one of the types that no key class creates.
class BareKey : public CryptoKey {
 public:
  explicit BareKey(KeyType type) : CryptoKey(type, false) {}
  bool IsSymmetricCipherKey() const override { return false; }
  TByteArrayPtrTuple Export() const override { return TByteArrayPtrTuple(0, nullptr); }
  TByteArrayPtrTuple ExportPublicKey() const override { return TByteArrayPtrTuple(0, nullptr); }
  std::uint32_t GetKeySize() const override { return 0; }
};

class CipherFactoryTest : public ::testing::Test {
 protected:
  static ICryptoKeyPtr RSAKey() {
    static ksrandom::RandomSource random;
    static const ICryptoKeyPtr key = std::make_shared<CryptoKeyRSA>(false, random, 1024);
    return key;
  }
};

TEST_F(CipherFactoryTest, KeysThatCarryTheirCipher) {
  const std::pair<CipherMode, const char*> modes[] = {{CipherMode::AESGCM, "CipherAESGCM"},
                                                      {CipherMode::AESCCM, "CipherAESCCM"},
                                                      {CipherMode::AESCBC, "CipherAESCBC"},
                                                      {CipherMode::AESEAX, "CipherAESEAX"}};
  for (const auto& [mode, name] : modes) {
    const ICryptoKeyPtr key = CryptoKeyFactory::ImportKey(testing::ToTuple(testing::ExportedKey(
        KeyType::AESCipherMode, testing::CipherModeMaterial(static_cast<std::uint16_t>(mode), Pattern(32)))));
    EXPECT_EQ(KindOf(CreateCipher(key)), name);
  }
  EXPECT_EQ(KindOf(CreateCipher(testing::ChachaKey(Pattern(32)))), "CipherChacha20Poly1305");
  EXPECT_EQ(KindOf(CreateCipher(RSAKey())), "CipherRSA");

  const struct {
    const char* name;
    ICryptoKeyPtr key;
    int code;
    const char* message;
  } refused[] = {
      {"AES", testing::AESKey(), CryptoError::InvalidKey,
       "CreateCipher: This key cannot be used in this factory, as it doesn't contain block cipher mode configuration"},
      {"password", std::make_shared<CryptoKeyPassword>(L"pw"), CryptoError::InvalidKey, "CreateCipher: Unknown KeyType"},
      {"MAC", testing::MACKey(Pattern(8)), CryptoError::InvalidKey, "CreateCipher: Unknown KeyType"},
      {"master", std::make_shared<BareKey>(KeyType::Master), CryptoError::InvalidKey, "CreateCipher: Unknown KeyType"},
      {"token", std::make_shared<BareKey>(KeyType::Token), CryptoError::InvalidKey, "CreateCipher: Unknown KeyType"},
      {"none", nullptr, CryptoError::InvalidKey, "CreateCipher: Unknown KeyType"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto error = CryptoErrorOf([&] { CreateCipher(c.key); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, c.message);
  }
}

TEST_F(CipherFactoryTest, KeysWhoseCipherTheCallerChooses) {
  const std::pair<BlockCipherMode, const char*> modes[] = {{BlockCipherMode::CBC, "CipherAESCBC"},
                                                           {BlockCipherMode::CCM, "CipherAESCCM"},
                                                           {BlockCipherMode::EAX, "CipherAESEAX"},
                                                           {BlockCipherMode::GCM, "CipherAESGCM"}};
  const ICryptoKeyPtr aes = testing::AESKey();
  ksrandom::RandomSource random;
  for (const auto& [mode, name] : modes) {
    const ICipherPtr cipher = CreateCipher(aes, mode);
    EXPECT_EQ(KindOf(cipher), name);
    const TByteArrayPtrTuple plaintext = testing::ToTuple(Pattern(21));
    EXPECT_TRUE(ksstd::ByteArrayTupleEqual(cipher->Decrypt(cipher->Encrypt(plaintext, random), random), plaintext));
  }
  EXPECT_EQ(KindOf(CreateCipher(RSAKey(), static_cast<BlockCipherMode>(99))), "CipherRSA");
  EXPECT_EQ(KindOf(CreateCipher(std::make_shared<CryptoKeyPassword>(L"pw"), static_cast<BlockCipherMode>(0))),
            "CipherPassword");

  for (int mode : {0, 5}) {
    auto error = CryptoErrorOf([&] { CreateCipher(aes, static_cast<BlockCipherMode>(mode)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InvalidKey);
    EXPECT_EQ(error->message, "CreateCipher: Unknown BlockCipherMode");
  }
  const ICryptoKeyPtr unknown[] = {testing::ChachaKey(Pattern(32)), testing::MACKey(Pattern(8)),
                                   testing::CipherModeKey(CipherMode::AESGCM, Pattern(32)), nullptr};
  for (const auto& key : unknown) {
    auto error = CryptoErrorOf([&] { CreateCipher(key, BlockCipherMode::GCM); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InvalidKey);
    EXPECT_EQ(error->message, "CreateCipher: Unknown KeyType");
  }
}

}  // namespace
}  // namespace ksencrypt
