#include "crypto/lowlevel/signing_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/testing/bytes.h"
#include "crypto/lowlevel/lowlevel_error.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"
#include "crypto/testing/ed25519_scalar.h"
#include "crypto/testing/vector_file.h"
#include "crypto/random/random_source.h"

namespace kslowlevelcrypto {
namespace {

using kscryptotesting::Bytes;
using kscryptotesting::Ed25519GroupOrder;
using kscryptotesting::Ed25519SignatureS;
using kscryptotesting::Ed25519SignatureWithS;
using kscryptotesting::Ed25519SignatureWithSPlusL;
using kscryptotesting::FromHex;
using kscryptotesting::VectorPath;
using Buffer = std::vector<unsigned char>;

const Buffer kPKCS8Prefix = FromHex("302e020100300506032b657004220420");

Buffer Tail(const Buffer& data, std::size_t count) {
  return Buffer(data.end() - static_cast<std::ptrdiff_t>(count), data.end());
}

using ksstd::testing::Concat;

std::unique_ptr<ISigningPrivateKey> ImportSeed(const Buffer& seed) {
  auto result = ImportEd25519SigningPrivateKey(seed);
  if (!result) {
    ADD_FAILURE() << result.GetError();
    return nullptr;
  }
  return std::move(result).Value();
}

std::unique_ptr<ISigningPublicKey> ImportPublic(const Buffer& raw) {
  auto result = ImportEd25519SigningPublicKey(raw);
  if (!result) {
    ADD_FAILURE() << result.GetError();
    return nullptr;
  }
  return std::move(result).Value();
}

// Hands out a fixed byte pattern and counts what was drawn.
class CountingRandomSource : public ksrandom::IRandomSource {
 public:
  std::unique_ptr<ksrandom::IRandomNumberGenerator> CreateRandomNumberGenerator() override {
    return std::make_unique<Generator>(*this);
  }
  std::uint64_t drawn = 0;

 private:
  class Generator : public ksrandom::IRandomNumberGenerator {
   public:
    explicit Generator(CountingRandomSource& source) : m_Source(source) {}
    void GenerateBlock(unsigned char* output, std::uint64_t size) override {
      for (std::uint64_t i = 0; i < size; ++i) {
        output[i] = static_cast<unsigned char>(m_Source.drawn++ + 1);
      }
    }

   private:
    CountingRandomSource& m_Source;
  };
};

class SigningKeyTest : public ::testing::Test {
 protected:
  ksrandom::RandomSource random;
};

TEST_F(SigningKeyTest, MatchesRfc8032Vectors) {
  // RFC 8032 section 7.1, tests 1 to 3.
  const struct {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
       "be24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
       "2aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716e"
       "d28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    auto key = ImportSeed(FromHex(c.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->GetAlgorithm(), SigningAlgorithm::Ed25519);
    EXPECT_EQ(key->EncodePrivateKey(), Concat(FromHex("0420"), FromHex(c.seed)));
    auto publicKey = key->GetPublicKey();
    EXPECT_EQ(publicKey->EncodePublicKey(), Concat(FromHex("032100"), FromHex(c.publicKey)));
    EXPECT_EQ(publicKey->GetAlgorithm(), SigningAlgorithm::Ed25519);

    const Buffer signature = key->Sign(random, FromHex(c.message));
    EXPECT_EQ(signature, FromHex(c.signature));
    EXPECT_EQ(key->Sign(random, FromHex(c.message)), signature);
    auto imported = ImportPublic(FromHex(c.publicKey));
    ASSERT_TRUE(imported);
    EXPECT_TRUE(imported->Verify(FromHex(c.message), FromHex(c.signature)));
  }
}

TEST_F(SigningKeyTest, MatchesPublishedSignatureSubset) {
  // Lines of "seed+public:public:message:signature+message:"; every 50th of
  // the 1024 lines covers message lengths from 0 to about 1000 bytes.
  std::ifstream in(VectorPath("asymmetric/Ed25519/sign.input"));
  ASSERT_TRUE(in);
  std::string line;
  int index = 0;
  int checked = 0;
  while (std::getline(in, line)) {
    if (index++ % 50 != 0) {
      continue;
    }
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (std::size_t colon; (colon = line.find(':', begin)) != std::string::npos; begin = colon + 1) {
      parts.push_back(line.substr(begin, colon - begin));
    }
    ASSERT_GE(parts.size(), 4u) << index;
    const Buffer seed = FromHex(parts[0].substr(0, 64));
    const Buffer message = FromHex(parts[2]);
    const Buffer signature = FromHex(parts[3].substr(0, 128));
    auto key = ImportSeed(seed);
    ASSERT_TRUE(key);
    EXPECT_EQ(Tail(key->GetPublicKey()->EncodePublicKey(), 32), FromHex(parts[1])) << index;
    EXPECT_EQ(key->Sign(random, message), signature) << index;
    EXPECT_TRUE(ImportPublic(FromHex(parts[1]))->Verify(message, signature)) << index;
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

TEST_F(SigningKeyTest, VerifyRefusesEverythingButTheExactSignature) {
  auto key = GenerateEd25519SigningPrivateKey(random);
  auto publicKey = key->GetPublicKey();
  auto otherKey = GenerateEd25519SigningPrivateKey(random);
  const Buffer message = Bytes("certificate to be signed");
  const Buffer signature = key->Sign(random, message);
  ASSERT_EQ(signature.size(), 64u);
  ASSERT_TRUE(publicKey->Verify(message, signature));

  Buffer withTrailingByte = signature;
  withTrailingByte.push_back(0);
  Buffer flippedSignature = signature;
  flippedSignature[40] ^= 0x10;
  Buffer modifiedMessage = message;
  modifiedMessage.back() ^= 0x01;

  const struct {
    const char* name;
    Buffer message;
    Buffer signature;
  } cases[] = {
      {"63 bytes", message, Buffer(signature.begin(), signature.end() - 1)},
      {"65 bytes with a valid head", message, withTrailingByte},
      {"empty signature", message, {}},
      {"flipped signature bit", message, flippedSignature},
      {"modified message", modifiedMessage, signature},
      {"other key's signature", message, otherKey->Sign(random, message)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(publicKey->Verify(c.message, c.signature)) << c.name;
  }
}

// RFC 8032 section 5.1.7: S must be below L. S + L satisfies the
// verification equation just as S does, so without the check every
// signature would have a second, altered encoding that verifies.
TEST_F(SigningKeyTest, VerifyRefusesUnreducedS) {
  const CryptoPP::Integer order = Ed25519GroupOrder();

  // RFC 8032 section 7.1, test 1.
  auto publicKey = ImportPublic(FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  ASSERT_TRUE(publicKey);
  const Buffer message;
  const Buffer signature = FromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
      "be24655141438e7a100b");
  ASSERT_TRUE(publicKey->Verify(message, signature));
  // The helpers change only S.
  ASSERT_EQ(Ed25519SignatureWithS(signature, Ed25519SignatureS(signature)), signature);

  // S + L, worked out apart from the helper: only bytes 32..63 differ.
  const Buffer sPlusL = FromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf5f0595b"
      "be24655141438e7a101b");
  ASSERT_EQ(Ed25519SignatureWithSPlusL(signature), sPlusL);
  // Still below 2^253: the top three bits, all the library looks at, are clear.
  ASSERT_EQ(sPlusL[63] & 0xe0, 0);
  EXPECT_FALSE(publicKey->Verify(message, sPlusL));

  const Buffer sIsL = Ed25519SignatureWithS(signature, order);
  EXPECT_EQ(sIsL[63], 0x10);
  EXPECT_EQ(sIsL[32], 0xed);
  EXPECT_FALSE(publicKey->Verify(message, sIsL));

  // A fresh key and a longer message: the same.
  auto key = GenerateEd25519SigningPrivateKey(random);
  const Buffer longMessage = Bytes("certificate to be signed");
  const Buffer own = key->Sign(random, longMessage);
  ASSERT_TRUE(key->GetPublicKey()->Verify(longMessage, own));
  EXPECT_FALSE(key->GetPublicKey()->Verify(longMessage, Ed25519SignatureWithSPlusL(own)));
}

TEST_F(SigningKeyTest, ImportChecksOnlyTheLength) {
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    const auto privateResult = ImportEd25519SigningPrivateKey(Buffer(size, 7));
    ASSERT_TRUE(privateResult.HasError()) << size;
    EXPECT_EQ(privateResult.GetError().Code(), LowLevelCryptoError::InvalidKeyLengthError);
    EXPECT_EQ(privateResult.GetError().Message(), "");
    const auto publicResult = ImportEd25519SigningPublicKey(Buffer(size, 7));
    ASSERT_TRUE(publicResult.HasError()) << size;
    EXPECT_EQ(publicResult.GetError().Code(), LowLevelCryptoError::InvalidKeyLengthError);
    EXPECT_EQ(publicResult.GetError().Message(), "");
  }
  EXPECT_TRUE(ImportEd25519SigningPrivateKey(Buffer(32, 0)).HasValue());
  EXPECT_TRUE(ImportEd25519SigningPrivateKey(Buffer(32, 0xff)).HasValue());

  // y = 2 is no point of the curve (x^2 would have to be a non-square): the
  // import succeeds, and the key simply never verifies anything.
  Buffer notAPoint(32, 0);
  notAPoint[0] = 2;
  auto publicKey = ImportPublic(notAPoint);
  ASSERT_TRUE(publicKey);
  EXPECT_EQ(publicKey->EncodePublicKey(), Concat(FromHex("032100"), notAPoint));
  EXPECT_FALSE(publicKey->Verify(Bytes("message"), Buffer(64, 0)));
}

TEST_F(SigningKeyTest, GeneratedKeyUsesTheDrawnSeedAndSigningDrawsNothing) {
  CountingRandomSource counting;
  auto key = GenerateEd25519SigningPrivateKey(counting);
  EXPECT_EQ(counting.drawn, 32u);
  Buffer expectedSeed(32);
  for (std::size_t i = 0; i < expectedSeed.size(); ++i) {
    expectedSeed[i] = static_cast<unsigned char>(i + 1);
  }
  EXPECT_EQ(key->EncodePrivateKey(), Concat(FromHex("0420"), expectedSeed));
  key->Sign(counting, Bytes("message"));
  EXPECT_EQ(counting.drawn, 32u);
}

TEST_F(SigningKeyTest, PKCS8RoundTrip) {
  auto key = GenerateEd25519SigningPrivateKey(random);
  const auto encoded = EncodeSigningPrivateKeyPKCS8(*key);
  ASSERT_TRUE(encoded.HasValue()) << encoded.GetError();
  ASSERT_EQ(encoded.Value().size(), 48u);
  EXPECT_EQ(Buffer(encoded.Value().begin(), encoded.Value().begin() + 16), kPKCS8Prefix);

  auto decoded = DecodeSigningPrivateKeyPKCS8(encoded.Value());
  ASSERT_TRUE(decoded.HasValue()) << decoded.GetError();
  EXPECT_EQ(decoded.Value()->EncodePrivateKey(), key->EncodePrivateKey());
  EXPECT_EQ(decoded.Value()->GetPublicKey()->EncodePublicKey(), key->GetPublicKey()->EncodePublicKey());

  // Bytes after the outer SEQUENCE are ignored.
  EXPECT_TRUE(DecodeSigningPrivateKeyPKCS8(Concat(encoded.Value(), FromHex("0000"))).HasValue());
}

TEST_F(SigningKeyTest, PKCS8DecodingErrors) {
  const Buffer seed = FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto withHeader = [&](const char* header) { return Concat(FromHex(header), seed); };
  const struct {
    const char* name;
    Buffer der;
    // Empty: decodes.
    std::string messagePrefix;
    LowLevelCryptoError code;
  } cases[] = {
      {"version 1", withHeader("302e020101300506032b657004220420"), "", LowLevelCryptoError::Success},
      {"version 2", withHeader("302e020102300506032b657004220420"), "load key: ",
       LowLevelCryptoError::KeyDecodingError},
      {"X25519 identifier", withHeader("302e020100300506032b656e04220420"), "unsupported algorithm",
       LowLevelCryptoError::KeyDecodingError},
      {"NULL parameters", withHeader("3030020100300706032b6570050004220420"), "load key: ",
       LowLevelCryptoError::KeyDecodingError},
      {"attributes after the key", Concat(withHeader("3032020100300506032b657004220420"), FromHex("a000")),
       "load key: ", LowLevelCryptoError::KeyDecodingError},
      {"truncated", Buffer(kPKCS8Prefix.begin(), kPKCS8Prefix.end()), "load key: ",
       LowLevelCryptoError::KeyDecodingError},
      {"outer length beyond the input", withHeader("3084ffffffff020100300506032b657004220420"), "load key: ",
       LowLevelCryptoError::KeyDecodingError},
      {"empty", {}, "load key: ", LowLevelCryptoError::KeyDecodingError},
      // The inner import's errors pass through unchanged.
      {"31-byte seed", Concat(FromHex("302d020100300506032b65700421041f"), Buffer(seed.begin(), seed.end() - 1)), "",
       LowLevelCryptoError::InvalidKeyLengthError},
  };
  for (const auto& c : cases) {
    const auto result = DecodeSigningPrivateKeyPKCS8(c.der);
    if (c.code == LowLevelCryptoError::Success) {
      ASSERT_TRUE(result.HasValue()) << c.name << ": " << result.GetError();
      EXPECT_EQ(result.Value()->EncodePrivateKey(), Concat(FromHex("0420"), seed)) << c.name;
      continue;
    }
    ASSERT_TRUE(result.HasError()) << c.name;
    EXPECT_EQ(result.GetError().Code(), c.code) << c.name;
    if (c.messagePrefix.empty()) {
      EXPECT_EQ(result.GetError().Message(), "") << c.name;
    } else {
      EXPECT_THAT(result.GetError().Message(), ::testing::StartsWith(c.messagePrefix)) << c.name;
    }
  }
}

TEST_F(SigningKeyTest, CurvePrivateKeyDecoding) {
  const Buffer seed(32, 0x5a);
  auto decoded = DecodeEd25519SigningPrivateKey(Concat(Concat(FromHex("0420"), seed), FromHex("ffff")));
  ASSERT_TRUE(decoded.HasValue()) << decoded.GetError();
  EXPECT_EQ(decoded.Value()->EncodePrivateKey(), Concat(FromHex("0420"), seed));

  const auto wrongLength = DecodeEd25519SigningPrivateKey(Concat(FromHex("0421"), Buffer(33, 1)));
  ASSERT_TRUE(wrongLength.HasError());
  EXPECT_EQ(wrongLength.GetError().Code(), LowLevelCryptoError::InvalidKeyLengthError);

  for (const Buffer& der : {Concat(FromHex("0320"), seed), FromHex("0484ffffffff00"), Buffer()}) {
    const auto result = DecodeEd25519SigningPrivateKey(der);
    ASSERT_TRUE(result.HasError());
    EXPECT_EQ(result.GetError().Code(), LowLevelCryptoError::KeyDecodingError);
    EXPECT_THAT(result.GetError().Message(), ::testing::StartsWith("load key: 1: "));
  }
}

class ForeignKey : public ISigningPrivateKey {
 public:
  std::vector<unsigned char> EncodePrivateKey() const override { return Buffer(34, 0); }
  std::vector<unsigned char> Sign(ksrandom::IRandomSource&, const std::vector<unsigned char>&) const override {
    return {};
  }
  SigningAlgorithm GetAlgorithm() const override { return static_cast<SigningAlgorithm>(1); }
  std::unique_ptr<ISigningPublicKey> GetPublicKey() const override { return nullptr; }
};

TEST_F(SigningKeyTest, PKCS8EncodingRefusesAlgorithmsWithoutIdentifier) {
  const auto result = EncodeSigningPrivateKeyPKCS8(ForeignKey());
  ASSERT_TRUE(result.HasError());
  EXPECT_EQ(result.GetError().Code(), LowLevelCryptoError::KeyEncodingError);
  EXPECT_EQ(result.GetError().Message(), "invalid parameters");
}

// Keys and signatures cross over to the openssl command-line tool and back.
class OpenSSLInteropTest : public SigningKeyTest {
 protected:
  std::string Path(const std::string& name) const { return dir.PathOf(name); }
  static int Run(const std::string& command) {
    return ksstd::testing::RunTool(command, ksstd::testing::StandardError::kDiscard).exitCode;
  }
  void Write(const std::string& name, const Buffer& data) const { dir.WriteFile(name, data); }
  Buffer Read(const std::string& name) const { return dir.ReadFile(name); }

  ksstd::testing::TempDir dir{"ks_ed25519"};
};

TEST_F(OpenSSLInteropTest, OpenSSLKeyLoadsAndSignaturesVerifyBothWays) {
  ASSERT_EQ(Run("openssl genpkey -algorithm ed25519 -outform DER -out " + Path("key.der")), 0);
  ASSERT_EQ(Run("openssl pkey -inform DER -in " + Path("key.der") + " -pubout -outform DER -out " + Path("pub.der")),
            0);

  auto loaded = DecodeSigningPrivateKeyPKCS8(Read("key.der"));
  ASSERT_TRUE(loaded.HasValue()) << loaded.GetError();
  auto& key = *loaded.Value();
  const Buffer opensslPublic = Read("pub.der");
  ASSERT_EQ(opensslPublic.size(), 44u);
  EXPECT_EQ(key.GetPublicKey()->EncodePublicKey(), Tail(opensslPublic, 35));
  // Our own PKCS#8 form is byte for byte what OpenSSL wrote.
  EXPECT_EQ(EncodeSigningPrivateKeyPKCS8(key).Value(), Read("key.der"));

  const Buffer message = Bytes("signed by one side, checked by the other");
  Write("message", message);
  Write("ours.sig", key.Sign(random, message));
  EXPECT_EQ(Run("openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " + Path("pub.der") + " -in " +
                Path("message") + " -sigfile " + Path("ours.sig")),
            0);

  ASSERT_EQ(Run("openssl pkeyutl -sign -rawin -keyform DER -inkey " + Path("key.der") + " -in " + Path("message") +
                " -out " + Path("theirs.sig")),
            0);
  auto publicKey = ImportPublic(Tail(opensslPublic, 32));
  ASSERT_TRUE(publicKey);
  EXPECT_TRUE(publicKey->Verify(message, Read("theirs.sig")));
  EXPECT_FALSE(publicKey->Verify(Bytes("another message"), Read("theirs.sig")));
}

// The tool refuses S + L as well; Verify agrees with it both ways.
TEST_F(OpenSSLInteropTest, OpenSSLAgreesOnUnreducedS) {
  auto key = GenerateEd25519SigningPrivateKey(random);
  Write("key.der", EncodeSigningPrivateKeyPKCS8(*key).Value());
  ASSERT_EQ(Run("openssl pkey -inform DER -in " + Path("key.der") + " -pubout -outform DER -out " + Path("pub.der")),
            0);
  const Buffer message = Bytes("one signature, two encodings of S");
  const Buffer signature = key->Sign(random, message);
  const Buffer altered = Ed25519SignatureWithSPlusL(signature);
  Write("message", message);
  Write("good.sig", signature);
  Write("altered.sig", altered);
  const std::string verify = "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " + Path("pub.der") +
                             " -in " + Path("message") + " -sigfile ";
  EXPECT_EQ(Run(verify + Path("good.sig")), 0);
  EXPECT_NE(Run(verify + Path("altered.sig")), 0);
  EXPECT_TRUE(key->GetPublicKey()->Verify(message, signature));
  EXPECT_FALSE(key->GetPublicKey()->Verify(message, altered));
}

TEST_F(OpenSSLInteropTest, OpenSSLReadsOurPKCS8) {
  auto key = GenerateEd25519SigningPrivateKey(random);
  Write("key.der", EncodeSigningPrivateKeyPKCS8(*key).Value());
  ASSERT_EQ(Run("openssl pkey -inform DER -in " + Path("key.der") + " -pubout -outform DER -out " + Path("pub.der")),
            0);
  EXPECT_EQ(Tail(Read("pub.der"), 35), key->GetPublicKey()->EncodePublicKey());
}

TEST_F(SigningKeyTest, DecodesThirdPartyPKCS8File) {
  std::ifstream in(VectorPath("asymmetric/Ed25519/ed25519-pkcs8.der"), std::ios::binary);
  const Buffer der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto key = DecodeSigningPrivateKeyPKCS8(der);
  ASSERT_TRUE(key.HasValue()) << key.GetError();
  EXPECT_EQ(key.Value()->GetPublicKey()->EncodePublicKey(),
            FromHex("032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
}

}  // namespace
}  // namespace kslowlevelcrypto
