#include "crypto/lowleveltls/crypto_provider.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/lowleveltls/testing/fake_certificate_authentication.h"
#include "crypto/lowleveltls/tests/openssl_reference.h"
#include "crypto/lowleveltls/tests/suite_cases.h"
#include "crypto/random/random_source.h"

namespace kslowleveltls::Crypto {
namespace {

using testing::Bytes;
using testing::Pattern;
using testing::SuiteCase;

// Hands out bytes 0, 1, 2, ... across all generators and counts them.
class CountingRandomSource : public ksrandom::IRandomSource {
 public:
  std::unique_ptr<ksrandom::IRandomNumberGenerator> CreateRandomNumberGenerator() override {
    ++generators;
    return std::make_unique<Generator>(*this);
  }

  int generators = 0;
  std::uint64_t bytesDrawn = 0;

 private:
  class Generator : public ksrandom::IRandomNumberGenerator {
   public:
    explicit Generator(CountingRandomSource& source) : m_Source(source) {}
    void GenerateBlock(unsigned char* output, std::uint64_t size) override {
      for (std::uint64_t i = 0; i < size; ++i) {
        output[i] = static_cast<unsigned char>(m_Source.bytesDrawn++);
      }
    }

   private:
    CountingRandomSource& m_Source;
  };
};

std::shared_ptr<const ICrypto> MakeCrypto(bool preferChaCha20 = false,
                                          std::shared_ptr<ksrandom::IRandomSource> random = nullptr) {
  CryptoOptions options;
  options.preferChaCha20 = preferChaCha20;
  if (random) {
    options.random = std::move(random);
  }
  return CreateCrypto(std::move(options), std::make_shared<testing::FakeCertificateAuthentication>());
}

TEST(CryptoProviderTest, SupportedSetsAndPreferenceOrder) {
  using enum CipherSuite;
  EXPECT_EQ(MakeCrypto()->GetCipherSuites(),
            (std::vector<CipherSuite>{TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256, TLS_AES_128_GCM_SHA256}));
  EXPECT_EQ(MakeCrypto(true)->GetCipherSuites(),
            (std::vector<CipherSuite>{TLS_CHACHA20_POLY1305_SHA256, TLS_AES_256_GCM_SHA384, TLS_AES_128_GCM_SHA256}));

  const auto crypto = MakeCrypto();
  EXPECT_EQ(crypto->GetNamedGroups(), std::vector<NamedGroup>{NamedGroup::x25519});
  EXPECT_EQ(crypto->GetSignatureSchemes(), std::vector<SignatureScheme>{SignatureScheme::ed25519});

  for (int code : {0, 0x1300, 0x1304, 0x1305, 0x00FF}) {
    EXPECT_EQ(crypto->CreateCipherSuite(static_cast<CipherSuite>(code)), nullptr) << code;
  }
  EXPECT_EQ(crypto->CreateCipherSuite(TLS_AES_128_GCM_SHA256), crypto->CreateCipherSuite(TLS_AES_128_GCM_SHA256));
  // Suites are shared process-wide, not per provider.
  EXPECT_EQ(MakeCrypto()->CreateCipherSuite(TLS_AES_256_GCM_SHA384), crypto->CreateCipherSuite(TLS_AES_256_GCM_SHA384));

  for (int group : {0x0017, 0x0018, 0x001e, 0}) {
    EXPECT_EQ(crypto->CreateKeyAgreement(static_cast<NamedGroup>(group)), nullptr) << group;
  }
  EXPECT_NE(crypto->CreateKeyAgreement(NamedGroup::x25519), crypto->CreateKeyAgreement(NamedGroup::x25519));
}

TEST(CryptoProviderTest, HandsOutTheCertificateAuthenticationItWasGiven) {
  auto authentication = std::make_shared<testing::FakeCertificateAuthentication>();
  const auto crypto = CreateCrypto(CryptoOptions(), authentication);
  EXPECT_EQ(crypto->GetCertificateAuthentication(), authentication);
}

TEST(CryptoProviderTest, RandomIsOneRequestOf32Bytes) {
  auto random = std::make_shared<CountingRandomSource>();
  const auto crypto = MakeCrypto(false, random);
  Bytes expected(32);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i] = static_cast<unsigned char>(i);
  }
  EXPECT_EQ(crypto->GenerateRandom(), expected);
  EXPECT_EQ(random->generators, 1);
  EXPECT_EQ(random->bytesDrawn, 32u);
}

// Each suite must pair the right hash with the right AEAD and key length:
// checked against OpenSSL's primitives of the suite's name.
TEST(CryptoProviderTest, SuitesMatchTheirNamedPrimitives) {
  const auto crypto = MakeCrypto();
  for (const SuiteCase& c : testing::kSuiteCases) {
    SCOPED_TRACE(c.cipher);
    const auto suite = crypto->CreateCipherSuite(c.suite);
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->GetHashLength(), c.hashLength);
    EXPECT_EQ(suite->GetKeyLength(), c.keyLength);
    EXPECT_EQ(suite->GetIvLength(), 12);

    const Bytes data = Pattern(100, 3);
    auto hash = suite->CreateHash();
    EXPECT_EQ(hash->GetDigest(), testing::ReferenceDigest(c.digest, {}));
    hash->Update(data);
    EXPECT_EQ(hash->GetDigest(), testing::ReferenceDigest(c.digest, data));
    // Each call gives a fresh hash.
    EXPECT_EQ(suite->CreateHash()->GetDigest(), testing::ReferenceDigest(c.digest, {}));

    const Bytes key = Pattern(c.hashLength, 9);
    auto hmac = suite->CreateHmac(key);
    hmac->Update(data);
    EXPECT_EQ(hmac->GetDigest(), testing::ReferenceHmac(c.digest, key, data));

    const Bytes hkdfKey = suite->GetHkdf()->Extract(data, key);
    EXPECT_EQ(hkdfKey, testing::ReferenceHmac(c.digest, key, data));

    const Bytes aeadKey = Pattern(suite->GetKeyLength(), 1);
    const Bytes nonce = Pattern(suite->GetIvLength(), 2);
    const Bytes aad{0x17, 0x03, 0x03, 0x00, 0x74};
    const auto sealed = suite->GetAead()->Encrypt(aeadKey, nonce, data, aad);
    ASSERT_TRUE(sealed.HasValue()) << sealed.GetError();
    EXPECT_EQ(sealed.Value(), testing::ReferenceAeadSeal(c.cipher, aeadKey, nonce, data, aad));
  }
}

TEST(KeyAgreementTest, AgreesWithOpenSSLX25519) {
  const auto crypto = MakeCrypto();
  const auto agreement = crypto->CreateKeyAgreement(NamedGroup::x25519);
  ASSERT_NE(agreement, nullptr);
  for (int round = 0; round < 3; ++round) {
    const KeyPair own = agreement->GenerateKeyPair();
    ASSERT_EQ(own.publicKey.size(), 32u);
    ASSERT_EQ(own.privateKey.size(), 32u);
    EXPECT_EQ(own.publicKey, testing::ReferenceX25519PublicKey(own.privateKey));

    const auto peer = testing::ReferenceX25519KeyPair();
    const Bytes secret = agreement->ComputeSharedSecret(KeyPair{peer.publicKey, own.privateKey});
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret, testing::ReferenceX25519(peer.privateKey, own.publicKey));
    EXPECT_EQ(secret, testing::ReferenceX25519(own.privateKey, peer.publicKey));
  }
}

TEST(KeyAgreementTest, KeysComeFromTheProvidersRandomSource) {
  auto random = std::make_shared<CountingRandomSource>();
  const auto agreement = MakeCrypto(false, random)->CreateKeyAgreement(NamedGroup::x25519);
  agreement->GenerateKeyPair();
  EXPECT_GE(random->bytesDrawn, 32u);
}

TEST(KeyAgreementTest, RefusedInputsGiveAnEmptySecret) {
  const auto agreement = MakeCrypto()->CreateKeyAgreement(NamedGroup::x25519);
  const KeyPair own = agreement->GenerateKeyPair();
  const Bytes peer = testing::ReferenceX25519KeyPair().publicKey;
  struct Case {
    const char* name;
    Bytes peerPublic;
    Bytes ownPrivate;
  };
  const Case cases[] = {
      {"peer key of 31 bytes", Bytes(peer.begin(), peer.end() - 1), own.privateKey},
      {"peer key of 33 bytes", [&] { Bytes b = peer; b.push_back(0); return b; }(), own.privateKey},
      {"empty peer key", {}, own.privateKey},
      {"own key of 31 bytes", peer, Bytes(own.privateKey.begin(), own.privateKey.end() - 1)},
      // Small-order points give an all-zero secret, which must not be used.
      {"peer key zero", Bytes(32, 0), own.privateKey},
      {"peer key one", [] { Bytes b(32, 0); b[0] = 1; return b; }(), own.privateKey},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(agreement->ComputeSharedSecret(KeyPair{c.peerPublic, c.ownPrivate}).empty()) << c.name;
  }
}

}  // namespace
}  // namespace kslowleveltls::Crypto
