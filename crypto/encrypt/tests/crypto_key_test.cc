#include "crypto/encrypt/crypto_key.h"

#include <cryptopp/integer.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/string_conversion.h"
#include "crypto/encrypt/tests/cipher_test_support.h"
#include "crypto/random/random_source.h"
#include "base/testing/hex.h"
#include "base/testing/run_tool.h"

namespace ksencrypt {
namespace {

using testing::Bytes;
using testing::CryptoErrorOf;
using testing::ExportedKey;
using testing::Pattern;
using testing::ToBytes;
using testing::ToTuple;

Bytes RSAMaterial(const Bytes& n, const Bytes& e, const Bytes& d) {
  Bytes material(8);
  ksstd::StoreLittleEndian<std::uint16_t>(material.data(), 8);
  ksstd::StoreLittleEndian<std::uint16_t>(material.data() + 2, static_cast<std::uint16_t>(n.size()));
  ksstd::StoreLittleEndian<std::uint16_t>(material.data() + 4, static_cast<std::uint16_t>(e.size()));
  ksstd::StoreLittleEndian<std::uint16_t>(material.data() + 6, static_cast<std::uint16_t>(d.size()));
  for (const Bytes* part : {&n, &e, &d}) material.insert(material.end(), part->begin(), part->end());
  return material;
}

Bytes EncodeInteger(const CryptoPP::Integer& value) {
  Bytes bytes(value.ByteCount());
  value.Encode(bytes.data(), bytes.size());
  return bytes;
}

// One key pair for the whole executable: generation is the slow part.
const CryptoKeyRSA& SharedRSAKey() {
  static ksrandom::RandomSource random;
  static const CryptoKeyRSA key(true, random, 1024);
  return key;
}

TEST(CryptoKeyTest, AESImportTakesFlagsAndOffsetFromTheHeader) {
  // Flags 1: wrapping, no secret bit; the class does not override them.
  CryptoKeyAES key(ToTuple(ExportedKey(KeyType::AES, Pattern(24), 0x1)));
  EXPECT_EQ(key.GetKeyType(), KeyType::AES);
  EXPECT_FALSE(key.IsSecret());
  EXPECT_TRUE(key.IsWrappingKey());
  EXPECT_TRUE(key.IsSymmetricCipherKey());
  EXPECT_EQ(key.GetKeySize(), 24u);
  EXPECT_EQ(ToBytes(key.Export()), ExportedKey(KeyType::AES, Pattern(24), 0x1));

  // A longer header: the key starts at the stored header length.
  CryptoKeyAES padded(ToTuple(ExportedKey(KeyType::AES, Pattern(16), 0x2, 12)));
  EXPECT_EQ(ToBytes(padded.GetKeyData()), Pattern(16));
  EXPECT_TRUE(padded.IsSecret());
  EXPECT_FALSE(padded.IsWrappingKey());
  EXPECT_EQ(ToBytes(padded.Export()), ExportedKey(KeyType::AES, Pattern(16), 0x2));
}

TEST(CryptoKeyTest, SymmetricImportsRefuseMalformedKeys) {
  struct Case {
    const char* name;
    Bytes exported;
    std::function<void(const TByteArrayPtrTuple&)> import;
    std::string message;
  };
  const auto aes = [](const TByteArrayPtrTuple& b) { CryptoKeyAES key(b); };
  const auto chacha = [](const TByteArrayPtrTuple& b) { CryptoKeyChacha20Poly1305 key(b); };
  const auto withMode = [](const TByteArrayPtrTuple& b) { CryptoKeyAESCipherMode key(b); };
  Bytes mismatch = ExportedKey(KeyType::AES, Pattern(32));
  mismatch.push_back(0);
  const Case cases[] = {
      {"empty", {}, aes, "StoredDataKey::GetKeyType: invalid key (no header)"},
      {"seven bytes", Bytes(7, 0), aes, "StoredDataKey::GetKeyType: invalid key (no header)"},
      {"length mismatch", mismatch, aes, "StoredDataKey::GetKeyType: invalid key (header missmatch)"},
      {"wrong type", ExportedKey(KeyType::MAC, Pattern(32)), aes, "StoredDataKey::GetKeyType: invalid keytype"},
      {"aes 20", ExportedKey(KeyType::AES, Pattern(20)), aes, "CryptoKeyAES: Invalid Keylength for AES Key: 20"},
      {"chacha 24", ExportedKey(KeyType::Chacha20Poly1305, Pattern(24)), chacha,
       "CryptoKeyChacha20Poly1305: Invalid Keylength for ChaCha Key: 24"},
      {"mode without sub-header", ExportedKey(KeyType::AESCipherMode, Bytes(3, 0)), withMode,
       "StoredDataKey::GetKeyType: invalid key (no header)"},
      {"mode key 20", ExportedKey(KeyType::AESCipherMode, testing::CipherModeMaterial(1, Pattern(20))), withMode,
       "CryptoKeyAESCipherMode: Invalid Keylength for AES Key: 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = CryptoErrorOf([&] { c.import(ToTuple(c.exported)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InvalidKey);
    EXPECT_EQ(error->message, c.message);
  }
}

TEST(CryptoKeyTest, AESKeyLengthsAndChachaLengths) {
  for (std::size_t length : {16u, 24u, 32u}) {
    CryptoKeyAES key(ToTuple(ExportedKey(KeyType::AES, Pattern(length))));
    EXPECT_EQ(key.GetKeySize(), length);
  }
  for (std::size_t length : {16u, 32u}) {
    CryptoKeyChacha20Poly1305 key(ToTuple(ExportedKey(KeyType::Chacha20Poly1305, Pattern(length))));
    EXPECT_EQ(key.GetKeySize(), length);
    EXPECT_EQ(ToBytes(key.Export()), ExportedKey(KeyType::Chacha20Poly1305, Pattern(length)));
  }
}

TEST(CryptoKeyTest, CipherModeKeyAcceptsOnlyTheFourModes) {
  for (std::uint16_t mode : {1, 2, 4, 8}) {
    const Bytes exported = ExportedKey(KeyType::AESCipherMode, testing::CipherModeMaterial(mode, Pattern(32)), 0x3);
    CryptoKeyAESCipherMode key(ToTuple(exported));
    EXPECT_EQ(static_cast<std::uint16_t>(key.GetCipherMode()), mode);
    EXPECT_EQ(ToBytes(key.GetKeyData()), Pattern(32));
    EXPECT_EQ(ToBytes(key.Export()), exported);
  }
  for (std::uint16_t mode : {0, 3, 16}) {
    SCOPED_TRACE(mode);
    auto error = CryptoErrorOf([&] {
      CryptoKeyAESCipherMode key(
          ToTuple(ExportedKey(KeyType::AESCipherMode, testing::CipherModeMaterial(mode, Pattern(32)))));
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InvalidCipherMode);
    EXPECT_EQ(error->message,
              "CryptoKeyAESCipherMode: Invalid ciphermode provided with value: " + std::to_string(mode));
  }
}

TEST(CryptoKeyTest, NewAESKeys) {
  ksrandom::RandomSource random;
  CryptoKeyAES first(false, random);
  CryptoKeyAES second(true, random);
  EXPECT_EQ(first.GetKeySize(), 32u);
  EXPECT_TRUE(first.IsSecret());
  EXPECT_TRUE(second.IsWrappingKey());
  EXPECT_NE(ToBytes(first.GetKeyData()), ToBytes(second.GetKeyData()));

  auto tooShort = CryptoErrorOf([] { CryptoKeyAES key(false, ToTuple(Pattern(31))); });
  ASSERT_TRUE(tooShort);
  EXPECT_EQ(tooShort->code, CryptoError::InvalidKey);
  EXPECT_EQ(tooShort->message, "CryptoKeyAES: randomData too short for AES Key: 31 (needs at least 32)");

  // The key takes the first 32 bytes, and the caller's later writes to its
  // buffer do not reach the key.
  TByteArrayPtrTuple data = ToTuple(Pattern(40));
  CryptoKeyAES fromData(false, data);
  std::fill_n(ksstd::ByteArrayTupleData(data), 40, 0);
  EXPECT_EQ(ToBytes(fromData.GetKeyData()), Pattern(32));
}

TEST(CryptoKeyTest, OnlyRSAKeysHaveAPublicForm) {
  ksrandom::RandomSource random;
  const std::vector<std::shared_ptr<ICryptoKey>> keys = {
      testing::AESKey(),
      testing::ChachaKey(Pattern(32)),
      testing::MACKey(Pattern(10)),
      std::make_shared<CryptoKeyPassword>(L"secret"),
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(static_cast<int>(key->GetKeyType()));
    EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(key->ExportPublicKey()));
  }
  CryptoKeyPassword password(L"secret");
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(password.Export()));
  EXPECT_TRUE(password.IsSecret());
  EXPECT_TRUE(password.IsWrappingKey());
  EXPECT_FALSE(password.IsSymmetricCipherKey());
  EXPECT_EQ(password.GetKeySize(), 0u);
}

TEST(CryptoKeyTest, MACKeysRoundTripAndAreLimitedByTheLengthField) {
  ksrandom::RandomSource random;
  for (std::size_t length : {0u, 1u, 100u, 65535u}) {
    SCOPED_TRACE(length);
    CryptoKeyMAC key(length, random);
    EXPECT_EQ(key.GetKeySize(), length);
    EXPECT_FALSE(key.IsSymmetricCipherKey());
    const TByteArrayPtrTuple exported = key.Export();
    EXPECT_EQ(ksstd::ByteArrayTupleSize(exported), 8 + length);
    CryptoKeyMAC imported(exported);
    EXPECT_EQ(ToBytes(imported.GetKeyData()), ToBytes(key.GetKeyData()));
  }
  CryptoKeyMAC tooLarge(65536, random);
  auto error = CryptoErrorOf([&] { tooLarge.Export(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, CryptoError::InvalidSize);
}

TEST(CryptoKeyTest, FactoryImportsTheCipherKeyTypesOnly) {
  const struct {
    Bytes exported;
    KeyType type;
  } accepted[] = {
      {ExportedKey(KeyType::AES, Pattern(16)), KeyType::AES},
      {ExportedKey(KeyType::AESCipherMode, testing::CipherModeMaterial(2, Pattern(32))), KeyType::AESCipherMode},
      {ExportedKey(KeyType::Chacha20Poly1305, Pattern(32)), KeyType::Chacha20Poly1305},
      {ToBytes(SharedRSAKey().ExportPublicKey()), KeyType::RSA},
  };
  for (const auto& c : accepted) {
    EXPECT_EQ(GetExportedKeyType(ToTuple(c.exported)), c.type);
    EXPECT_EQ(CryptoKeyFactory::ImportKey(ToTuple(c.exported))->GetKeyType(), c.type);
  }
  for (KeyType type : {KeyType::MAC, KeyType::Password, KeyType::Token, KeyType::Undefined}) {
    auto error = CryptoErrorOf([&] { CryptoKeyFactory::ImportKey(ToTuple(ExportedKey(type, Pattern(32)))); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InvalidKey);
    EXPECT_EQ(error->message, "CryptoKeyFactory::ImportKey: invalid keytype");
  }
  auto noHeader = CryptoErrorOf([] { GetExportedKeyType(ToTuple(Bytes(7, 2))); });
  ASSERT_TRUE(noHeader);
  EXPECT_EQ(noHeader->message, "StoredDataKey::GetKeyType: invalid key (no header)");
}

TEST(CryptoKeyTest, PasswordKeyDerivation) {
  const TByteArrayPtrTuple salt = ToTuple(Pattern(16, 9));
  CryptoKeyPassword key(L"p\u00e4ssword");

  // PBKDF2-HMAC-SHA-512 whose password is the SHA-512 of the UTF-8 text,
  // as OpenSSL computes it.
  const std::string utf8 = "p\xc3\xa4ssword";
  unsigned char passwordHash[64];
  CryptoPP::SHA512().CalculateDigest(passwordHash, reinterpret_cast<const CryptoPP::byte*>(utf8.data()), utf8.size());
  const Bytes saltBytes = Pattern(16, 9);
  auto expected = ksstd::testing::ToolOutput(
      "openssl kdf -keylen 20 -kdfopt digest:SHA512 -kdfopt hexpass:" + ksstd::testing::Hex(passwordHash, 64) +
      " -kdfopt hexsalt:" + ksstd::testing::Hex(saltBytes.data(), saltBytes.size()) + " -kdfopt iter:3 PBKDF2");
  ASSERT_TRUE(expected);
  expected->erase(std::remove_if(expected->begin(), expected->end(), [](char c) { return c == ':' || c == '\n'; }),
                  expected->end());
  const TByteArrayPtrTuple derived = key.DeriveKey(salt, 20, 3);
  EXPECT_EQ(ksstd::testing::Hex(ksstd::ByteArrayTupleData(derived), ksstd::ByteArrayTupleSize(derived)), *expected);

  EXPECT_EQ(ToBytes(key.DeriveKey(salt, 16, 0)), ToBytes(key.DeriveKey(salt, 16, 1)));

  auto error = CryptoErrorOf([&] { key.DeriveKey(salt, 0, 1); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, CryptoError::InvalidCipherText);
  EXPECT_EQ(error->message, "StoredDataKeyPassword:: invalid requested keylength");

  // A lone surrogate is not Unicode: the key is that of the empty password.
  CryptoKeyPassword invalid(std::wstring(1, static_cast<wchar_t>(0xD800)));
  CryptoKeyPassword empty(L"");
  EXPECT_EQ(ToBytes(invalid.DeriveKey(salt, 16, 1)), ToBytes(empty.DeriveKey(salt, 16, 1)));
  EXPECT_NE(ToBytes(key.DeriveKey(salt, 16, 1)), ToBytes(empty.DeriveKey(salt, 16, 1)));
}

TEST(CryptoKeyTest, RSAExportAndImport) {
  ksrandom::RandomSource random;
  const CryptoKeyRSA& original = SharedRSAKey();
  EXPECT_TRUE(original.IsSecret());
  EXPECT_TRUE(original.IsWrappingKey());
  EXPECT_EQ(original.GetKeySize(), 128u);
  EXPECT_EQ(original.GetPublicKey()->GetPublicExponent(), CryptoPP::Integer(17));

  for (int validation : {0, CryptoKeyRSA::kQuickValidation}) {
    CryptoKeyRSA imported(original.Export(), validation, random);
    ASSERT_TRUE(imported.HasPrivateKey());
    EXPECT_TRUE(imported.IsSecret());
    EXPECT_TRUE(imported.IsWrappingKey());
    EXPECT_EQ(imported.GetPrivateKey()->GetPrivateExponent(), original.GetPrivateKey()->GetPrivateExponent());
    EXPECT_EQ(ToBytes(imported.Export()), ToBytes(original.Export()));
  }

  const TByteArrayPtrTuple publicForm = original.ExportPublicKey();
  EXPECT_EQ(ksstd::LoadLittleEndian<std::uint16_t>(ksstd::ByteArrayTupleData(publicForm) + 4), 0x1);
  CryptoKeyRSA publicKey(publicForm, 0, random);
  EXPECT_FALSE(publicKey.IsSecret());
  EXPECT_FALSE(publicKey.HasPrivateKey());
  EXPECT_EQ(publicKey.GetKeySize(), 128u);
  EXPECT_EQ(ToBytes(publicKey.Export()), ToBytes(publicForm));
}

TEST(CryptoKeyTest, RSAImportRefusesInconsistentKeys) {
  ksrandom::RandomSource random;
  const auto& priv = *SharedRSAKey().GetPrivateKey();
  const Bytes n = EncodeInteger(priv.GetModulus()), e = EncodeInteger(priv.GetPublicExponent()),
              d = EncodeInteger(priv.GetPrivateExponent());
  Bytes shortLength = RSAMaterial(n, e, d);
  shortLength.pop_back();
  Bytes wrongD = d;
  wrongD.back() ^= 0x02;  // stays odd

  const struct {
    const char* name;
    Bytes exported;
    std::string message;
  } cases[] = {
      {"empty", {}, "StoredDataKeyRSA: empty key import"},
      {"no sub-header", ExportedKey(KeyType::RSA, Bytes(7, 0)), "UnpackKey: not enought data"},
      {"wrong length", ExportedKey(KeyType::RSA, shortLength), "UnpackKey: wrong length"},
      {"secret without d", ExportedKey(KeyType::RSA, RSAMaterial(n, e, {}), 0x2), "UnpackKey: invalid header"},
      {"public with d", ExportedKey(KeyType::RSA, RSAMaterial(n, e, d), 0x0), "UnpackKey: invalid header"},
      {"wrong d", ExportedKey(KeyType::RSA, RSAMaterial(n, e, wrongD), 0x2), "Could not load PrivateKey"},
      {"even modulus", ExportedKey(KeyType::RSA, RSAMaterial(Bytes{0x10, 0x00}, e, {}), 0x0),
       "StoredDataKeyRSA: invalid public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = CryptoErrorOf([&] { CryptoKeyRSA key(ToTuple(c.exported), 0, random); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InvalidKey);
    EXPECT_EQ(error->message.rfind(c.message, 0), 0u) << error->message;
  }
}

TEST(CryptoKeyTest, RSAPrivateKeyWithPrimeModulusIsRefusedNotLoopedOn) {
  // With a prime "modulus" the usual factor recovery never finds a factor;
  // the import must give up instead of hanging.
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::Integer p, e(65537), d;
  do {
    p = CryptoPP::Integer(rng, CryptoPP::Integer::Power2(255), CryptoPP::Integer::Power2(256) - 1,
                          CryptoPP::Integer::PRIME);
    d = e.InverseMod(p - 1);
  } while (d.IsZero() || d.IsEven());
  ksrandom::RandomSource random;
  auto error = CryptoErrorOf([&] {
    CryptoKeyRSA key(ToTuple(ExportedKey(KeyType::RSA, RSAMaterial(EncodeInteger(p), EncodeInteger(e), EncodeInteger(d)), 0x2)), 0,
                     random);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, CryptoError::InvalidKey);
  EXPECT_EQ(error->message.rfind("Could not load PrivateKey, error: ", 0), 0u) << error->message;
}

TEST(CryptoKeyTest, KeyTypeTexts) {
  const std::pair<KeyType, const char*> texts[] = {
      {KeyType::Undefined, "Undefined"}, {KeyType::RSA, "RSA"},         {KeyType::AES, "AES"},
      {KeyType::Password, "Password"},   {KeyType::Legacy, "Legacy"},   {KeyType::Master, "Master"},
      {KeyType::Token, "Token"},         {KeyType::MAC, "MAC"},         {KeyType::AESCipherMode, "AES cipher mode"},
      {KeyType::Chacha20Poly1305, "Chacha20Poly1305"},
  };
  for (const auto& [type, text] : texts) {
    std::ostringstream out;
    out << type;
    EXPECT_EQ(out.str(), text);
    EXPECT_EQ(KeyTypeToString(type), ksstd::Utf8ToWide(text));
  }
}

}  // namespace
}  // namespace ksencrypt
