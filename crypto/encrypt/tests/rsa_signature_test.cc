#include "crypto/encrypt/rsa_signature.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/tests/rsa_test_support.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"

namespace ksencrypt {
namespace {

using namespace rsatest;

struct Scheme {
  const char* name;
  std::uint32_t algorithm;
  const char* opensslDigest;
  int saltLength;
};
const Scheme kSchemes[] = {
    {"SHA-256", RSA_SHA2_256, "sha256", 32},
    {"SHA-512", RSA_SHA2_512, "sha512", 64},
};

// A key object of a type no key class creates.
class MasterKey : public ICryptoKey {
 public:
  KeyType GetKeyType() const override { return KeyType::Master; }
  bool IsSecret() const override { return true; }
  bool IsSymmetricCipherKey() const override { return false; }
  bool IsWrappingKey() const override { return false; }
  TByteArrayPtrTuple Export() const override { return TByteArrayPtrTuple(0, nullptr); }
  TByteArrayPtrTuple ExportPublicKey() const override { return TByteArrayPtrTuple(0, nullptr); }
  std::uint32_t GetKeySize() const override { return 0; }
};

class SignatureRSATest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key = SharedRsaKey(2048); }

  static std::shared_ptr<CryptoKeyRSA> key;
  ksrandom::RandomSource random;
  const TByteArrayPtrTuple data = Tuple(std::string("the state of device 42"));
};
std::shared_ptr<CryptoKeyRSA> SignatureRSATest::key;

TEST_F(SignatureRSATest, SignsAndVerifiesWithRandomSalt) {
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    const auto signer = SignatureFactory(scheme.algorithm, key);
    const TByteArrayPtrTuple first = signer->Sign(data, random);
    const TByteArrayPtrTuple second = signer->Sign(data, random);
    EXPECT_EQ(ksstd::ByteArrayTupleSize(first), 256u);
    EXPECT_NE(Vec(first), Vec(second));
    EXPECT_TRUE(signer->Verify(data, first));
    EXPECT_TRUE(signer->Verify(data, second));
    // Only the public half is needed to verify.
    EXPECT_TRUE(SignatureFactory(scheme.algorithm, PublicHalf(*key))->Verify(data, first));
  }
}

TEST_F(SignatureRSATest, RejectsAlteredDataSignaturesAndOtherScheme) {
  SignatureRSA_SHA2_256 sha256(key);
  SignatureRSA_SHA2_512 sha512(key);
  const Bytes signature = Vec(sha256.Sign(data, random));

  Bytes otherData = Vec(data);
  otherData[3] ^= 0x20;
  Bytes flippedFirst = signature;
  flippedFirst[0] ^= 0x01;
  Bytes flippedLast = signature;
  flippedLast.back() ^= 0x80;
  EXPECT_FALSE(sha256.Verify(Tuple(otherData), Tuple(signature)));
  EXPECT_FALSE(sha256.Verify(data, Tuple(flippedFirst)));
  EXPECT_FALSE(sha256.Verify(data, Tuple(flippedLast)));
  EXPECT_FALSE(sha512.Verify(data, Tuple(signature)));
  EXPECT_FALSE(sha256.Verify(data, Tuple(Bytes())));
}

// A signature is one modulus-length integer below n (RFC 8017 8.1.2). The
// library alone reduces the value modulo n and strips leading zeros, so
// s + n or s with a zero byte in front would verify as well as s.
TEST_F(SignatureRSATest, RejectsNonCanonicalEncodingsOfAValidSignature) {
  // A modulus a bit short of a whole number of bytes, so that s + n always
  // fits into the signature length.
  const auto shortKey = SharedRsaKey(1535);
  const CryptoPP::Integer n = shortKey->GetPublicKey()->GetModulus();
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    const auto signer = SignatureFactory(scheme.algorithm, shortKey);
    const Bytes signature = Vec(signer->Sign(data, random));
    ASSERT_EQ(signature.size(), 192u);
    Bytes plusN(signature.size());
    (CryptoPP::Integer(signature.data(), signature.size()) + n).Encode(plusN.data(), plusN.size());
    Bytes zeroPrefixed = signature;
    zeroPrefixed.insert(zeroPrefixed.begin(), 0);

    EXPECT_TRUE(signer->Verify(data, Tuple(signature)));
    EXPECT_FALSE(signer->Verify(data, Tuple(plusN)));
    EXPECT_FALSE(signer->Verify(data, Tuple(zeroPrefixed)));
  }
}

TEST_F(SignatureRSATest, RefusesKeysThatAreNotRSA) {
  ksrandom::RandomSource source;
  const std::shared_ptr<ICryptoKey> refused[] = {
      std::make_shared<CryptoKeyAES>(false, source),
      std::make_shared<MasterKey>(),
      nullptr,
  };
  for (const Scheme& scheme : kSchemes) {
    for (const auto& k : refused) {
      try {
        SignatureFactory(scheme.algorithm, k);
        ADD_FAILURE() << scheme.name << " accepted a key";
      } catch (const CryptoException& e) {
        EXPECT_EQ(e.GetErrorCode(), CryptoError::InvalidKey);
        EXPECT_STREQ(e.what(), "SignatureRSA::SignatureRSA: Non RSA Key in RSA Crypto");
      }
    }
  }
}

TEST_F(SignatureRSATest, SigningWithAPublicKeyIsAnError) {
  for (const Scheme& scheme : kSchemes) {
    const auto signer = SignatureFactory(scheme.algorithm, PublicHalf(*key));
    try {
      signer->Sign(data, random);
      ADD_FAILURE() << scheme.name << " signed";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.GetErrorCode(), CryptoError::InvalidKey);
    }
  }
}

TEST_F(SignatureRSATest, FactoryMapsIdsAndRefusesTheRest) {
  EXPECT_NE(dynamic_cast<SignatureRSA_SHA2_256*>(SignatureFactory(0, key).get()), nullptr);
  EXPECT_NE(dynamic_cast<SignatureRSA_SHA2_512*>(SignatureFactory(1, key).get()), nullptr);
  const struct {
    std::uint32_t id;
    const char* message;
  } refused[] = {
      {2, "SignatureFactory: Unknown Signature algorithm (used last as signature algorithm)"},
      {3, "SignatureFactory: Unknown Signature algorithm"},
      {0xFFFFFFFF, "SignatureFactory: Unknown Signature algorithm"},
  };
  for (const auto& c : refused) {
    try {
      SignatureFactory(c.id, key);
      ADD_FAILURE() << c.id << " accepted";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.GetErrorCode(), CryptoError::UnknownSignatureAlgorithm);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// openssl verifies what we sign and we verify what it signs, with the salt
// as long as the digest.
TEST_F(SignatureRSATest, InteroperatesWithOpenSsl) {
  ksstd::testing::TempDir dir("ks-rsa");
  dir.WriteFile("key.der", PrivateKeyDer(*key));
  dir.WriteFile("pub.der", PublicKeyDer(*key));
  dir.WriteFile("data", Vec(data));
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.name);
    const std::string digest = scheme.opensslDigest;
    const std::string pss = " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:" +
                            std::to_string(scheme.saltLength) + " -pkeyopt digest:" + digest;
    ASSERT_EQ(ksstd::testing::RunOpenSslIn(dir.Path(), "dgst -" + digest + " -binary -out hash data").exitCode, 0);
    const auto signer = SignatureFactory(scheme.algorithm, key);

    dir.WriteFile("ours.sig", Vec(signer->Sign(data, random)));
    const ksstd::testing::ToolResult verify =
        ksstd::testing::RunOpenSslIn(dir.Path(), "pkeyutl -verify -pubin -keyform DER -inkey pub.der -in hash -sigfile ours.sig" + pss);
    EXPECT_EQ(verify.exitCode, 0) << verify.output;

    const ksstd::testing::ToolResult sign = ksstd::testing::RunOpenSslIn(dir.Path(), "pkeyutl -sign -keyform DER -inkey key.der -in hash -out theirs.sig" + pss);
    ASSERT_EQ(sign.exitCode, 0) << sign.output;
    EXPECT_TRUE(signer->Verify(data, Tuple(dir.ReadFile("theirs.sig"))));
  }
}

}  // namespace
}  // namespace ksencrypt
