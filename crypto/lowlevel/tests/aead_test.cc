#include "crypto/lowlevel/aead.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/testing/bytes.h"
#include "crypto/lowlevel/lowlevel_error.h"
#include "crypto/testing/vector_file.h"

namespace kslowlevelcrypto {
namespace {

using kscryptotesting::Bytes;
using kscryptotesting::FromHex;
using kscryptotesting::ReadVectorFile;
using Buffer = std::vector<unsigned char>;

using ksstd::testing::Concat;

// The NIST groups hold 15 vectors each for every combination of lengths; the
// first few of each group cover every length while keeping the run short.
constexpr int kVectorsPerGroup = 3;

// The TLS record layer uses only 96-bit nonces and full 128-bit tags.
bool TlsGcmGroup(const std::map<std::string, std::string>& headers) {
  auto iv = headers.find("IVlen");
  auto tag = headers.find("Taglen");
  return iv != headers.end() && iv->second == "96" && tag != headers.end() && tag->second == "128";
}

bool UsableGcmVector(const kscryptotesting::VectorRecord& record) {
  return std::stoi(record.Field("Count")) < kVectorsPerGroup;
}

TEST(CipherAESGCMTest, MatchesNistEncryptionVectors) {
  CipherAESGCM cipher;
  for (const char* file : {"gcmEncryptExtIV128.rsp", "gcmEncryptExtIV192.rsp", "gcmEncryptExtIV256.rsp"}) {
    int checked = 0;
    for (const auto& record : ReadVectorFile(std::string("ciphers/AES/GCM/") + file, TlsGcmGroup)) {
      if (!UsableGcmVector(record)) {
        continue;
      }
      SCOPED_TRACE(std::string(file) + " PTlen " + record.Header("PTlen") + " AADlen " + record.Header("AADlen") +
                   " Count " + record.Field("Count"));
      const auto result = cipher.Encrypt(FromHex(record.Field("Key")), FromHex(record.Field("IV")),
                                         FromHex(record.Field("PT")), FromHex(record.Field("AAD")));
      ASSERT_TRUE(result.HasValue()) << result.GetError();
      EXPECT_EQ(result.Value(), Concat(FromHex(record.Field("CT")), FromHex(record.Field("Tag"))));
      ++checked;
    }
    EXPECT_GT(checked, 0) << file;
  }
}

TEST(CipherAESGCMTest, MatchesNistDecryptionVectorsIncludingForgeries) {
  CipherAESGCM cipher;
  for (const char* file : {"gcmDecrypt128.rsp", "gcmDecrypt192.rsp", "gcmDecrypt256.rsp"}) {
    int forgeries = 0;
    for (const auto& record : ReadVectorFile(std::string("ciphers/AES/GCM/") + file, TlsGcmGroup)) {
      if (!UsableGcmVector(record)) {
        continue;
      }
      SCOPED_TRACE(std::string(file) + " PTlen " + record.Header("PTlen") + " AADlen " + record.Header("AADlen") +
                   " Count " + record.Field("Count"));
      const auto result = cipher.Decrypt(FromHex(record.Field("Key")), FromHex(record.Field("IV")),
                                         Concat(FromHex(record.Field("CT")), FromHex(record.Field("Tag"))),
                                         FromHex(record.Field("AAD")));
      if (record.Has("FAIL")) {
        ++forgeries;
        ASSERT_TRUE(result.HasError());
        EXPECT_EQ(result.GetError().Code(), LowLevelCryptoError::DataIntegrityError);
      } else {
        ASSERT_TRUE(result.HasValue()) << result.GetError();
        EXPECT_EQ(result.Value(), FromHex(record.Field("PT")));
      }
    }
    EXPECT_GT(forgeries, 0) << file;
  }
}

TEST(CipherChaCha20Poly1305Test, MatchesRfc8439AeadVector) {
  // RFC 8439 section 2.8.2.
  const Buffer key = FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Buffer nonce = FromHex("070000004041424344454647");
  const Buffer aad = FromHex("50515253c0c1c2c3c4c5c6c7");
  const Buffer plaintext = Bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.");
  const Buffer sealed = Concat(
      FromHex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a"
          "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a"
          "9de576d26586cec64b6116"),
      FromHex("1ae10b594f09e26a7e902ecbd0600691"));

  CipherChaCha20Poly1305 cipher;
  const auto encrypted = cipher.Encrypt(key, nonce, plaintext, aad);
  ASSERT_TRUE(encrypted.HasValue()) << encrypted.GetError();
  EXPECT_EQ(encrypted.Value(), sealed);
  const auto decrypted = cipher.Decrypt(key, nonce, sealed, aad);
  ASSERT_TRUE(decrypted.HasValue()) << decrypted.GetError();
  EXPECT_EQ(decrypted.Value(), plaintext);
}

TEST(CipherChaCha20Poly1305Test, MatchesPublishedVectorsIncludingForgeries) {
  CipherChaCha20Poly1305 cipher;
  int checked = 0;
  int forgeries = 0;
  for (const auto& record : ReadVectorFile("ciphers/ChaCha20Poly1305/openssl.txt")) {
    const Buffer nonce = FromHex(record.Field("IV"));
    const Buffer tag = FromHex(record.Field("Tag"));
    if (nonce.size() != 12 || tag.size() != 16) {
      continue;
    }
    SCOPED_TRACE("COUNT " + record.Field("COUNT"));
    const Buffer key = FromHex(record.Field("Key"));
    const Buffer aad = FromHex(record.Field("AAD"));
    const Buffer plaintext = FromHex(record.Field("Plaintext"));
    const Buffer sealed = Concat(FromHex(record.Field("Ciphertext")), tag);
    const auto decrypted = cipher.Decrypt(key, nonce, sealed, aad);
    if (record.Has("Result")) {
      ++forgeries;
      ASSERT_TRUE(decrypted.HasError());
      EXPECT_EQ(decrypted.GetError().Code(), LowLevelCryptoError::DataIntegrityError);
      continue;
    }
    ASSERT_TRUE(decrypted.HasValue()) << decrypted.GetError();
    EXPECT_EQ(decrypted.Value(), plaintext);
    const auto encrypted = cipher.Encrypt(key, nonce, plaintext, aad);
    ASSERT_TRUE(encrypted.HasValue()) << encrypted.GetError();
    EXPECT_EQ(encrypted.Value(), sealed);
    ++checked;
  }
  EXPECT_GT(checked, 0);
  EXPECT_GT(forgeries, 0);
}

struct CipherCase {
  const char* name;
  std::function<std::shared_ptr<IAEAD>()> make;
  std::size_t keySize;
};

class AeadTest : public ::testing::TestWithParam<CipherCase> {
 protected:
  std::shared_ptr<IAEAD> cipher = GetParam().make();
  Buffer key = Buffer(GetParam().keySize, 0x42);
  Buffer nonce = FromHex("000102030405060708090a0b");
  Buffer aad = Bytes("header");
  Buffer plaintext = Bytes("record body");
};

TEST_P(AeadTest, EmptyPlaintextIsTheTagAlone) {
  EXPECT_EQ(cipher->GetTagSize(), 16u);
  const auto sealed = cipher->Encrypt(key, nonce, {}, aad);
  ASSERT_TRUE(sealed.HasValue()) << sealed.GetError();
  EXPECT_EQ(sealed.Value().size(), 16u);
  const auto opened = cipher->Decrypt(key, nonce, sealed.Value(), aad);
  ASSERT_TRUE(opened.HasValue()) << opened.GetError();
  EXPECT_TRUE(opened.Value().empty());
}

TEST_P(AeadTest, AnyFlippedBitFailsVerification) {
  const auto sealed = cipher->Encrypt(key, nonce, plaintext, aad);
  ASSERT_TRUE(sealed.HasValue()) << sealed.GetError();
  ASSERT_EQ(sealed.Value().size(), plaintext.size() + 16);

  auto expectForgery = [&](const Buffer& n, const Buffer& data, const Buffer& a, const std::string& what) {
    const auto opened = cipher->Decrypt(key, n, data, a);
    ASSERT_TRUE(opened.HasError()) << what;
    EXPECT_EQ(opened.GetError().Code(), LowLevelCryptoError::DataIntegrityError) << what;
    EXPECT_THAT(opened.GetError().Message(), ::testing::StartsWith("verification failed: "));
  };
  // One bit per byte, a different bit each time, over ciphertext and tag.
  for (std::size_t i = 0; i < sealed.Value().size(); ++i) {
    Buffer forged = sealed.Value();
    forged[i] ^= static_cast<unsigned char>(1u << (i % 8));
    expectForgery(nonce, forged, aad, "sealed byte " + std::to_string(i));
  }
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    Buffer forged = nonce;
    forged[i] ^= static_cast<unsigned char>(0x80u >> (i % 8));
    expectForgery(forged, sealed.Value(), aad, "nonce byte " + std::to_string(i));
  }
  for (std::size_t i = 0; i < aad.size(); ++i) {
    Buffer forged = aad;
    forged[i] ^= 0x01;
    expectForgery(nonce, sealed.Value(), forged, "aad byte " + std::to_string(i));
  }
  expectForgery(nonce, sealed.Value(), {}, "aad dropped");
}

TEST_P(AeadTest, RejectsMalformedCallsWithTheirErrors) {
  struct Case {
    const char* name;
    bool encrypt;
    Buffer key;
    Buffer nonce;
    Buffer data;
    LowLevelCryptoError code;
    std::string message;
  };
  const Buffer shortNonce(11, 0);
  const Case cases[] = {
      {"encrypt, short nonce", true, key, shortNonce, plaintext, LowLevelCryptoError::InvalidArgumentError,
       "invalid nonce size: 11"},
      {"encrypt, long nonce", true, key, Buffer(16, 0), plaintext, LowLevelCryptoError::InvalidArgumentError,
       "invalid nonce size: 16"},
      {"decrypt, truncated tag", false, key, nonce, Buffer(15, 0), LowLevelCryptoError::EncryptedDataLengthError,
       "invalid data length: 15"},
      {"decrypt, empty input", false, key, nonce, {}, LowLevelCryptoError::EncryptedDataLengthError,
       "invalid data length: 0"},
      // The nonce is checked before the length.
      {"decrypt, short nonce and truncated tag", false, key, shortNonce, Buffer(15, 0),
       LowLevelCryptoError::InvalidArgumentError, "invalid nonce size: 11"},
  };
  for (const auto& c : cases) {
    const auto result = c.encrypt ? cipher->Encrypt(c.key, c.nonce, c.data, aad)
                                  : cipher->Decrypt(c.key, c.nonce, c.data, aad);
    ASSERT_TRUE(result.HasError()) << c.name;
    EXPECT_EQ(result.GetError().Code(), c.code) << c.name;
    EXPECT_EQ(result.GetError().Message(), c.message) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, AeadTest,
    ::testing::Values(CipherCase{"AES128GCM", [] { return std::make_shared<CipherAESGCM>(); }, 16},
                      CipherCase{"AES256GCM", [] { return std::make_shared<CipherAESGCM>(); }, 32},
                      CipherCase{"ChaCha20Poly1305", [] { return std::make_shared<CipherChaCha20Poly1305>(); }, 32}),
    [](const ::testing::TestParamInfo<CipherCase>& info) { return std::string(info.param.name); });

TEST(AeadKeySizeTest, EachCipherRefusesKeysOfTheWrongSize) {
  const Buffer nonce(12, 1);
  const Buffer plaintext = Bytes("payload");
  CipherAESGCM aes;
  CipherChaCha20Poly1305 chacha;

  // ChaCha20-Poly1305 checks the size itself, before the library sees the key.
  for (bool encrypt : {true, false}) {
    const auto result = encrypt ? chacha.Encrypt(Buffer(16, 1), nonce, plaintext, {})
                                : chacha.Decrypt(Buffer(16, 1), nonce, Buffer(32, 0), {});
    ASSERT_TRUE(result.HasError());
    EXPECT_EQ(result.GetError().Code(), LowLevelCryptoError::InvalidArgumentError);
    EXPECT_EQ(result.GetError().Message(), "invalid key size: 16");
  }

  // AES takes 16, 24 and 32 bytes; anything else is the library's refusal.
  for (std::size_t size : {16u, 24u, 32u}) {
    EXPECT_TRUE(aes.Encrypt(Buffer(size, 1), nonce, plaintext, {}).HasValue()) << size;
  }
  for (std::size_t size : {0u, 20u, 33u}) {
    for (bool encrypt : {true, false}) {
      const auto result = encrypt ? aes.Encrypt(Buffer(size, 1), nonce, plaintext, {})
                                  : aes.Decrypt(Buffer(size, 1), nonce, Buffer(32, 0), {});
      ASSERT_TRUE(result.HasError()) << size;
      EXPECT_EQ(result.GetError().Code(), LowLevelCryptoError::InvalidArgumentError) << size;
      EXPECT_THAT(result.GetError().Message(), ::testing::StartsWith("invalid argument: "));
    }
  }
}

}  // namespace
}  // namespace kslowlevelcrypto
