#include "crypto/legacy/legacy_rsa.h"

#include <gtest/gtest.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/little_endian.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"

namespace kslegacyencryption {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Reversed(Bytes bytes) { return Bytes(bytes.rbegin(), bytes.rend()); }

Bytes RsaPattern(size_t length, unsigned seed = 1) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 13 + seed);
  }
  return bytes;
}

// A public-key blob as a partner would send it; the modulus takes
// `modulusBytes` bytes, least significant first.
Bytes MakeBlob(const CryptoPP::Integer& modulus, std::uint32_t exponent, size_t modulusBytes) {
  Bytes blob(20 + modulusBytes);
  blob[0] = 0x06;
  blob[1] = 0x02;
  ksstd::StoreLittleEndian<std::uint32_t>(blob.data() + 4, 0xA400);
  std::memcpy(blob.data() + 8, "RSA1", 4);
  ksstd::StoreLittleEndian<std::uint32_t>(blob.data() + 12, static_cast<std::uint32_t>(8 * modulusBytes));
  ksstd::StoreLittleEndian<std::uint32_t>(blob.data() + 16, exponent);
  modulus.Encode(blob.data() + 20, modulusBytes);
  std::reverse(blob.begin() + 20, blob.end());
  return blob;
}

Bytes ExportOwnPublic(std::uint32_t id) {
  Bytes blob(kPublicKeyBlobSize);
  std::uint32_t length = static_cast<std::uint32_t>(blob.size());
  EXPECT_TRUE(CEncryption::ExportPublicKey(id, blob.data(), &length));
  return blob;
}

Bytes ExportOwnPrivate(std::uint32_t id) {
  Bytes der(4096);
  std::uint32_t length = static_cast<std::uint32_t>(der.size());
  EXPECT_TRUE(CEncryption::ExportPrivateKey(id, der.data(), &length));
  der.resize(length);
  return der;
}

CryptoPP::RSA::PrivateKey LoadPrivate(const Bytes& der) {
  CryptoPP::RSA::PrivateKey key;
  CryptoPP::ArraySource source(der.data(), der.size(), true);
  key.Load(source);
  return key;
}

Bytes SavePrivate(const CryptoPP::RSA::PrivateKey& key) {
  CryptoPP::ByteQueue queue;
  key.Save(queue);
  Bytes der(static_cast<size_t>(queue.MaxRetrievable()));
  queue.Get(der.data(), der.size());
  return der;
}

// A signature as the legacy peers send it: PKCS #1 v1.5 with MD5, reversed.
Bytes SignReversed(const CryptoPP::RSA::PrivateKey& key, const Bytes& message) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::Weak::MD5>::Signer signer(key);
  Bytes signature(signer.MaxSignatureLength());
  signature.resize(signer.SignMessage(rng, message.data(), message.size(), signature.data()));
  return Reversed(signature);
}

// The own key pairs are process-wide; they are made once for the suite and
// every test that replaces them puts the same keys back.
class LegacyRsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CEncryption::GeneratePrivateKeys();
    s_exchangeDer = new Bytes(ExportOwnPrivate(kExchangeKeyId));
    s_signatureDer = new Bytes(ExportOwnPrivate(kSignatureKeyId));
  }
  static void TearDownTestSuite() {
    delete s_exchangeDer;
    delete s_signatureDer;
  }
  void TearDown() override { RestoreSuiteKeys(); }

  static void RestoreSuiteKeys() {
    ASSERT_TRUE(CEncryption::SetPrivateKeys(s_exchangeDer->data(), static_cast<std::uint32_t>(s_exchangeDer->size()),
                                            s_signatureDer->data(),
                                            static_cast<std::uint32_t>(s_signatureDer->size())));
  }

  // A connection whose partner is this device itself.
  static CEncryption PartnerIsSelf() {
    CEncryption encryption;
    const Bytes exchange = ExportOwnPublic(kExchangeKeyId);
    const Bytes signature = ExportOwnPublic(kSignatureKeyId);
    EXPECT_TRUE(encryption.ReadPartnersPublicKey(exchange.data(), static_cast<std::uint32_t>(exchange.size())));
    EXPECT_TRUE(encryption.ReadPartnersSignatureKey(signature.data(), static_cast<std::uint32_t>(signature.size())));
    return encryption;
  }

  static Bytes* s_exchangeDer;
  static Bytes* s_signatureDer;
};

Bytes* LegacyRsaTest::s_exchangeDer = nullptr;
Bytes* LegacyRsaTest::s_signatureDer = nullptr;

TEST_F(LegacyRsaTest, PublicBlobLayout) {
  Bytes buffer(kPublicKeyBlobSize - 1, 0xEE);
  std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
  EXPECT_FALSE(CEncryption::ExportPublicKey(kExchangeKeyId, buffer.data(), &length));
  EXPECT_EQ(length, kPublicKeyBlobSize - 1);

  struct Case {
    std::uint32_t id;
    std::uint32_t algorithm;
  };
  for (const Case& c : {Case{kExchangeKeyId, 0xA400}, Case{kSignatureKeyId, 0x2400}, Case{7, 0xA400}}) {
    SCOPED_TRACE(c.id);
    Bytes blob(200, 0xEE);
    length = static_cast<std::uint32_t>(blob.size());
    ASSERT_TRUE(CEncryption::ExportPublicKey(c.id, blob.data(), &length));
    EXPECT_EQ(length, kPublicKeyBlobSize);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{0x06, 0x02, 0x00, 0x00}));
    EXPECT_EQ(ksstd::LoadLittleEndian<std::uint32_t>(blob.data() + 4), c.algorithm);
    EXPECT_EQ(std::string(blob.begin() + 8, blob.begin() + 12), "RSA1");
    EXPECT_EQ(ksstd::LoadLittleEndian<std::uint32_t>(blob.data() + 12), 1024u);
    EXPECT_EQ(ksstd::LoadLittleEndian<std::uint32_t>(blob.data() + 16), 17u);
    // The modulus is least significant byte first: an RSA modulus is odd.
    EXPECT_EQ(blob[20] & 1, 1);
    EXPECT_EQ(blob[kPublicKeyBlobSize], 0xEE);
  }
}

TEST_F(LegacyRsaTest, EncryptedBlocksDecryptOnTheOwnerOnlyInReversedOrder) {
  CEncryption partner = PartnerIsSelf();
  struct Case {
    size_t plain;
    std::uint32_t cipher;
  };
  for (const Case& c : {Case{1, 128}, Case{117, 128}, Case{118, 256}, Case{234, 256}, Case{235, 384}}) {
    SCOPED_TRACE(c.plain);
    const Bytes plain = RsaPattern(c.plain);
    Bytes buffer(512);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    std::uint32_t length = static_cast<std::uint32_t>(plain.size());
    ASSERT_TRUE(partner.RSAEncrypt(buffer.data(), &length, static_cast<std::uint32_t>(buffer.size())));
    ASSERT_EQ(length, c.cipher);
    ASSERT_TRUE(CEncryption::RSADecrypt(buffer.data(), &length));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), plain);
  }

  ksstd::testing::CapturingLog log;
  Bytes block = RsaPattern(20);
  block.resize(128);
  std::uint32_t length = 20;
  ASSERT_TRUE(partner.RSAEncrypt(block.data(), &length, 128));
  const Bytes notReversed = Reversed(block);
  Bytes buffer = notReversed;
  EXPECT_FALSE(CEncryption::RSADecrypt(buffer.data(), &length));
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(buffer, notReversed);
  EXPECT_TRUE(log.Contains(L"Encryption.RSADecrypt", kslogging::Error));
}

TEST_F(LegacyRsaTest, EncryptFailsWhenOutputExceedsCapacity) {
  ksstd::testing::CapturingLog log;
  CEncryption partner = PartnerIsSelf();
  const Bytes plain = RsaPattern(118);
  Bytes buffer = plain;
  buffer.resize(200);
  std::uint32_t length = 118;
  EXPECT_FALSE(partner.RSAEncrypt(buffer.data(), &length, 200));
  EXPECT_EQ(length, 118u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 118), plain);
  EXPECT_TRUE(log.Contains(L"EncryptRSA: output buffer too small", kslogging::Error));
}

TEST_F(LegacyRsaTest, DecryptKeepsInputOnTruncatedBlock) {
  ksstd::testing::CapturingLog log;
  CEncryption partner = PartnerIsSelf();
  Bytes buffer = RsaPattern(10);
  buffer.resize(130);
  std::uint32_t length = 10;
  ASSERT_TRUE(partner.RSAEncrypt(buffer.data(), &length, 128));
  length = 130;
  const Bytes before = buffer;
  EXPECT_FALSE(CEncryption::RSADecrypt(buffer.data(), &length));
  EXPECT_EQ(length, 130u);
  EXPECT_EQ(buffer, before);
  EXPECT_TRUE(log.Contains(L"Encryption.RSADecrypt"));

  length = 0;
  EXPECT_TRUE(CEncryption::RSADecrypt(buffer.data(), &length));
  EXPECT_EQ(length, 0u);
}

TEST_F(LegacyRsaTest, PartnerKeyImportRefusesShortWeakAndMalformedKeys) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey weak;
  weak.Initialize(rng, 512, 17);
  const CEncryption self = PartnerIsSelf();
  const Bytes own = ExportOwnPublic(kExchangeKeyId);
  const CryptoPP::Integer ownModulus(own.data() + 20, 128, CryptoPP::Integer::UNSIGNED,
                                     CryptoPP::LITTLE_ENDIAN_ORDER);

  struct Case {
    const char* name;
    Bytes blob;
    const wchar_t* log;
  };
  Bytes hugeModulus(20 + 16384 / 8 + 1, 0xFF);
  std::memcpy(hugeModulus.data() + 16, "\x11\x00\x00\x00", 4);
  const Case cases[] = {
      {"header only", Bytes(own.begin(), own.begin() + 20), L"Failed: not enough data!"},
      {"512-bit modulus", MakeBlob(weak.GetModulus(), 17, 64), L"Key failed sanity check!"},
      {"even exponent", MakeBlob(ownModulus, 16, 128), L"Key failed sanity check!"},
      {"exponent 1", MakeBlob(ownModulus, 1, 128), L"Key failed sanity check!"},
      {"exponent 0", MakeBlob(ownModulus, 0, 128), L"Key failed sanity check!"},
      {"oversized modulus", hugeModulus, L"Key failed sanity check!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    CEncryption partner = self;
    EXPECT_FALSE(partner.ReadPartnersPublicKey(c.blob.data(), static_cast<std::uint32_t>(c.blob.size())));
    EXPECT_TRUE(log.Contains(c.log, kslogging::Error));
    EXPECT_TRUE(log.Contains(L"Reading partners public key", kslogging::Verbose));
    // The refused key replaces the one held before: nothing is encrypted to
    // a stale key after a failed exchange.
    Bytes buffer(128, 1);
    std::uint32_t length = 10;
    EXPECT_FALSE(partner.RSAEncrypt(buffer.data(), &length, 128));
  }
}

TEST_F(LegacyRsaTest, PartnerKeyImportIgnoresHeaderAndAcceptsLongerModulus) {
  Bytes blob = ExportOwnPublic(kExchangeKeyId);
  std::fill(blob.begin(), blob.begin() + 16, 0x5A);
  // Leading zero bytes at the top of the modulus do not make a key weaker.
  blob.resize(blob.size() + 8, 0);
  CEncryption partner;
  ASSERT_TRUE(partner.ReadPartnersPublicKey(blob.data(), static_cast<std::uint32_t>(blob.size())));
  Bytes buffer = RsaPattern(40);
  buffer.resize(128);
  std::uint32_t length = 40;
  ASSERT_TRUE(partner.RSAEncrypt(buffer.data(), &length, 128));
  ASSERT_TRUE(CEncryption::RSADecrypt(buffer.data(), &length));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), RsaPattern(40));
}

TEST_F(LegacyRsaTest, SignatureVerificationLeavesCallerBufferAlone) {
  const CryptoPP::RSA::PrivateKey signingKey = LoadPrivate(*s_signatureDer);
  const CEncryption partner = PartnerIsSelf();
  const Bytes message = RsaPattern(300);
  const Bytes signature = SignReversed(signingKey, message);
  Bytes received = signature;

  EXPECT_TRUE(partner.VerifySignature(message.data(), static_cast<std::uint32_t>(message.size()), received.data(),
                                      static_cast<std::uint32_t>(received.size())));
  EXPECT_EQ(received, signature);
  // Checking the same buffer again must give the same answer.
  EXPECT_TRUE(partner.VerifySignature(message.data(), static_cast<std::uint32_t>(message.size()), received.data(),
                                      static_cast<std::uint32_t>(received.size())));

  ksstd::testing::CapturingLog log;
  Bytes tampered = message;
  tampered[5] ^= 1;
  const Bytes notReversed = Reversed(signature);
  EXPECT_FALSE(partner.VerifySignature(tampered.data(), static_cast<std::uint32_t>(tampered.size()),
                                       received.data(), static_cast<std::uint32_t>(received.size())));
  EXPECT_FALSE(partner.VerifySignature(message.data(), static_cast<std::uint32_t>(message.size()),
                                       notReversed.data(), static_cast<std::uint32_t>(notReversed.size())));
  EXPECT_FALSE(partner.VerifySignature(message.data(), static_cast<std::uint32_t>(message.size()), received.data(),
                                       64));
  EXPECT_EQ(log.Count(L"Failed to verify signature!"), 3u);
}

TEST_F(LegacyRsaTest, OperationsWithoutPartnerKeysFail) {
  ksstd::testing::CapturingLog log;
  CEncryption fresh;
  Bytes buffer(128, 1);
  std::uint32_t length = 10;
  EXPECT_FALSE(fresh.RSAEncrypt(buffer.data(), &length, 128));
  EXPECT_FALSE(fresh.VerifySignature(buffer.data(), 10, buffer.data(), 128));
  EXPECT_TRUE(log.Contains(L"Invalid signature key", kslogging::Error));
}

TEST_F(LegacyRsaTest, SavedPrivateKeysRoundTripAndChecksumFollowsThem) {
  std::uint32_t expectedSum = 0;
  for (std::uint32_t id : {kExchangeKeyId, kSignatureKeyId}) {
    for (unsigned char b : ExportOwnPublic(id)) {
      expectedSum += b;
    }
  }
  const std::uint32_t before = CEncryption::GetPublicKeysChecksum();
  EXPECT_EQ(before, expectedSum);

  CEncryption::GeneratePrivateKeys();
  EXPECT_NE(CEncryption::GetPublicKeysChecksum(), before);

  RestoreSuiteKeys();
  EXPECT_EQ(CEncryption::GetPublicKeysChecksum(), before);
  EXPECT_EQ(ExportOwnPrivate(kExchangeKeyId), *s_exchangeDer);
  EXPECT_EQ(ExportOwnPrivate(kSignatureKeyId), *s_signatureDer);
}

TEST_F(LegacyRsaTest, PrivateKeyExportNeedsRoomToSpare) {
  const size_t size = s_exchangeDer->size();
  Bytes buffer(size + 1);
  std::uint32_t length = static_cast<std::uint32_t>(size);
  EXPECT_FALSE(CEncryption::ExportPrivateKey(kExchangeKeyId, buffer.data(), &length));
  EXPECT_EQ(length, size);
  length = static_cast<std::uint32_t>(size + 1);
  ASSERT_TRUE(CEncryption::ExportPrivateKey(kExchangeKeyId, buffer.data(), &length));
  EXPECT_EQ(length, size);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), *s_exchangeDer);
}

TEST_F(LegacyRsaTest, SetPrivateKeysRefusesBadKeysAndKeepsCurrentOnes) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey small;
  small.Initialize(rng, 512, 17);
  // Right size, but the public exponent does not match the private one.
  CryptoPP::RSA::PrivateKey inconsistent = LoadPrivate(*s_exchangeDer);
  inconsistent.SetPublicExponent(inconsistent.GetPublicExponent() + 2);

  const Bytes garbage = RsaPattern(50);
  struct Case {
    const char* name;
    Bytes exchange;
    Bytes signature;
    const wchar_t* log;
  };
  const Case cases[] = {
      {"not DER", garbage, *s_signatureDer, L"Encryption.SetPrivateKeys"},
      {"signature not DER", *s_exchangeDer, garbage, L"Encryption.SetPrivateKeys"},
      {"512-bit key", SavePrivate(small), *s_signatureDer, L"Validation of saved private key failed!"},
      {"inconsistent key", *s_exchangeDer, SavePrivate(inconsistent), L"Validation of saved private key failed!"},
  };
  const std::uint32_t checksum = CEncryption::GetPublicKeysChecksum();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    EXPECT_FALSE(CEncryption::SetPrivateKeys(c.exchange.data(), static_cast<std::uint32_t>(c.exchange.size()),
                                             c.signature.data(), static_cast<std::uint32_t>(c.signature.size())));
    EXPECT_TRUE(log.Contains(c.log, kslogging::Error));
    EXPECT_EQ(CEncryption::GetPublicKeysChecksum(), checksum);
  }
}

TEST_F(LegacyRsaTest, BuiltInMasterKeysLoad) {
  for (bool test : {false, true}) {
    SCOPED_TRACE(test);
    SetUseTestMasterKeys(test);
    CEncryption explicitChoice;
    CEncryption fromSetting;
    EXPECT_TRUE(explicitChoice.LoadMasterPublicKeys(test));
    EXPECT_TRUE(fromSetting.LoadMasterPublicKeys());
    Bytes buffer = RsaPattern(16);
    buffer.resize(128);
    std::uint32_t length = 16;
    EXPECT_TRUE(fromSetting.RSAEncrypt(buffer.data(), &length, 128));
    EXPECT_EQ(length, 128u);
  }
  SetUseTestMasterKeys(false);
}

// Connection threads encrypt, decrypt and check signatures at the same time;
// they all draw from the one shared random pool.
TEST_F(LegacyRsaTest, ConcurrentConnectionsShareKeysAndPool) {
  const CEncryption self = PartnerIsSelf();
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CEncryption partner = self;
      for (int round = 0; round < kRounds; ++round) {
        const Bytes plain = RsaPattern(100, static_cast<unsigned>(t * 31 + round));
        Bytes buffer = plain;
        buffer.resize(128);
        std::uint32_t length = static_cast<std::uint32_t>(plain.size());
        if (!partner.RSAEncrypt(buffer.data(), &length, 128) || !CEncryption::RSADecrypt(buffer.data(), &length) ||
            Bytes(buffer.begin(), buffer.begin() + length) != plain) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

class LegacyRsaOpensslTest : public LegacyRsaTest {
 protected:
  ksstd::testing::TempDir dir{"ks_legacy"};
};

TEST_F(LegacyRsaOpensslTest, OpensslReadsOurBlobAndEncryptsToUs) {
  const Bytes blob = ExportOwnPublic(kExchangeKeyId);
  dir.WriteFile("blob", blob);
  auto result = ksstd::testing::RunOpenSsl("rsa -pubin -inform MSBLOB -in " + dir.PathOf("blob") + " -text -noout");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("Public-Key: (1024 bit)"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Exponent: 17 (0x11)"), std::string::npos) << result.output;

  result = ksstd::testing::RunOpenSsl("rsa -pubin -inform MSBLOB -in " + dir.PathOf("blob") + " -modulus -noout");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const CryptoPP::Integer modulus(blob.data() + 20, 128, CryptoPP::Integer::UNSIGNED, CryptoPP::LITTLE_ENDIAN_ORDER);
  std::string hex = CryptoPP::IntToString(modulus, 16);
  std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
  EXPECT_EQ(result.output, "Modulus=" + hex + "\n");

  result = ksstd::testing::RunOpenSsl("rsa -pubin -inform MSBLOB -in " + dir.PathOf("blob") + " -pubout -out " +
                                    dir.PathOf("pub.pem"));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const Bytes plain = RsaPattern(117);
  dir.WriteFile("plain", plain);
  result = ksstd::testing::RunOpenSsl("pkeyutl -encrypt -pubin -inkey " + dir.PathOf("pub.pem") +
                                    " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.PathOf("plain") + " -out " +
                                    dir.PathOf("ct"));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  Bytes buffer = Reversed(dir.ReadFile("ct"));
  ASSERT_EQ(buffer.size(), 128u);
  std::uint32_t length = 128;
  ASSERT_TRUE(CEncryption::RSADecrypt(buffer.data(), &length));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), plain);
}

TEST_F(LegacyRsaOpensslTest, WeReadOpensslBlobDecryptsAndSignatures) {
  auto result = ksstd::testing::RunOpenSsl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                                         dir.PathOf("key.pem"));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  result = ksstd::testing::RunOpenSsl("rsa -in " + dir.PathOf("key.pem") + " -pubout -outform MSBLOB -out " +
                                    dir.PathOf("blob"));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const Bytes blob = dir.ReadFile("blob");
  ASSERT_EQ(blob.size(), kPublicKeyBlobSize);

  CEncryption partner;
  ASSERT_TRUE(partner.ReadPartnersPublicKey(blob.data(), static_cast<std::uint32_t>(blob.size())));
  // OpenSSL marks every public blob as a key-exchange key; the header is not
  // checked, so the same blob serves as signature key.
  ASSERT_TRUE(partner.ReadPartnersSignatureKey(blob.data(), static_cast<std::uint32_t>(blob.size())));

  // Our encryption, reversed back, is an ordinary PKCS #1 v1.5 block.
  const Bytes plain = RsaPattern(117, 9);
  Bytes buffer = plain;
  buffer.resize(128);
  std::uint32_t length = static_cast<std::uint32_t>(plain.size());
  ASSERT_TRUE(partner.RSAEncrypt(buffer.data(), &length, 128));
  ASSERT_EQ(length, 128u);
  dir.WriteFile("ct", Reversed(buffer));
  result = ksstd::testing::RunOpenSsl("pkeyutl -decrypt -inkey " + dir.PathOf("key.pem") +
                                    " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.PathOf("ct") + " -out " +
                                    dir.PathOf("pt"));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(dir.ReadFile("pt"), plain);

  const Bytes message = RsaPattern(77, 3);
  dir.WriteFile("msg", message);
  result = ksstd::testing::RunOpenSsl("dgst -md5 -sign " + dir.PathOf("key.pem") + " -out " + dir.PathOf("sig") + " " +
                                    dir.PathOf("msg"));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const Bytes signature = Reversed(dir.ReadFile("sig"));
  EXPECT_TRUE(partner.VerifySignature(message.data(), static_cast<std::uint32_t>(message.size()), signature.data(),
                                      static_cast<std::uint32_t>(signature.size())));
}

}  // namespace
}  // namespace kslegacyencryption
