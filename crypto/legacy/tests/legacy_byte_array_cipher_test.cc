#include "crypto/legacy/legacy_byte_array_cipher.h"

#include <gtest/gtest.h>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_array.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/tuple_bytes.h"
#include "crypto/encrypt/crypto_exception.h"
#include "crypto/legacy/legacy_random_pool.h"
#include "base/testing/hex.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"

namespace kslegacyencryption {
namespace {

using Bytes = std::vector<unsigned char>;
using ksstd::testing::LowerHex;

using ksstd::testing::ToBytes;
using ksstd::testing::ToTuple;
TByteArrayPtrTuple ToTuple(const std::string& text) { return ksstd::ByteArrayTupleFromBuffer(text.data(), text.size()); }

Bytes CipherPattern(size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  return bytes;
}

// Every test leaves the process-wide legacy pair as the program starts with it.
class LegacyByteArrayCipherTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLegacyKeyAndIV(DefaultLegacyKeyAndIV()); }
};

TEST_F(LegacyByteArrayCipherTest, UnpaddedCipherRoundsUpToBlocksAndDecryptsWithZeroTail) {
  struct Case {
    unsigned long input;
    unsigned long output;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 16}, Case{15, 16}, Case{16, 16}, Case{17, 32}, Case{33, 48}}) {
    SCOPED_TRACE(c.input);
    const Bytes plain = CipherPattern(c.input);
    const TByteArrayPtrTuple encrypted = CEncryption::EnCryptByteArray(plain.data(), plain.size());
    ASSERT_EQ(ksstd::ByteArrayTupleSize(encrypted), c.output);
    const TByteArrayPtrTuple decrypted =
        CEncryption::DeCryptByteArray(ksstd::ByteArrayTupleData(encrypted), ksstd::ByteArrayTupleSize(encrypted));
    Bytes expected = plain;
    expected.resize(c.output, 0);
    EXPECT_EQ(ToBytes(decrypted), expected);
  }
}

// Values stored by earlier releases must stay readable: the delivered pair and
// the chaining (each call starts afresh at the IV) are pinned by a ciphertext
// made with the openssl tool.
TEST_F(LegacyByteArrayCipherTest, DefaultPairMatchesStoredCiphertext) {
  const std::string value = "legacy stored value";
  const Bytes stored = {0xe7, 0xec, 0x7e, 0x9f, 0x20, 0x62, 0xbe, 0x25, 0x9a, 0x99, 0x6a, 0xbd, 0x75, 0xcc, 0x42, 0x42,
                        0x59, 0x87, 0x4f, 0xbd, 0xeb, 0xe1, 0xaa, 0xeb, 0x40, 0x30, 0x18, 0x7a, 0xd4, 0x1e, 0x83, 0xc2};
  for (int call = 0; call < 2; ++call) {
    const auto* data = reinterpret_cast<const unsigned char*>(value.data());
    EXPECT_EQ(ToBytes(CEncryption::EnCryptByteArray(data, value.size())), stored);
  }
  const Bytes decrypted = ToBytes(CEncryption::DeCryptByteArray(stored.data(), stored.size()));
  ASSERT_EQ(decrypted.size(), 32u);
  EXPECT_EQ(std::string(decrypted.begin(), decrypted.begin() + value.size()), value);
}

TEST_F(LegacyByteArrayCipherTest, ConfiguredPairReplacesDefaultForNewAndStoredData) {
  const Bytes plain = CipherPattern(20);
  const Bytes underDefault = ToBytes(CEncryption::EnCryptByteArray(plain.data(), plain.size()));

  LegacyKeyAndIV other = DefaultLegacyKeyAndIV();
  other.key[0] ^= 0x01;
  SetLegacyKeyAndIV(other);
  EXPECT_NE(ToBytes(CEncryption::EnCryptByteArray(plain.data(), plain.size())), underDefault);
  Bytes readWithOther = ToBytes(CEncryption::DeCryptByteArray(underDefault.data(), underDefault.size()));
  readWithOther.resize(plain.size());
  EXPECT_NE(readWithOther, plain);

  SetLegacyKeyAndIV(DefaultLegacyKeyAndIV());
  Bytes readWithDefault = ToBytes(CEncryption::DeCryptByteArray(underDefault.data(), underDefault.size()));
  readWithDefault.resize(plain.size());
  EXPECT_EQ(readWithDefault, plain);
}

TEST_F(LegacyByteArrayCipherTest, UnpaddedDecryptRefusesPartialBlock) {
  ksstd::testing::CapturingLog log;
  const Bytes input = CipherPattern(15);
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(CEncryption::DeCryptByteArray(input.data(), input.size())));
  EXPECT_TRUE(log.Contains(L"CEncryption::DeCryptByteArray: invalid input size 15", kslogging::Error));
}

TEST_F(LegacyByteArrayCipherTest, PaddedCipherRoundTripsForEveryKeySize) {
  for (size_t keyLength : {16u, 24u, 32u}) {
    const TByteArrayPtrTuple key = ToTuple(CipherPattern(keyLength));
    for (size_t length : {1u, 15u, 16u, 17u, 100u}) {
      SCOPED_TRACE(testing::Message() << "key " << keyLength << " length " << length);
      const Bytes plain = CipherPattern(length);
      const TByteArrayPtrTuple encrypted = EncryptByteArrayWithPadding(ToTuple(plain), key);
      EXPECT_EQ(ksstd::ByteArrayTupleSize(encrypted), 16 + 16 * (length / 16 + 1));
      EXPECT_EQ(ToBytes(DecryptByteArrayWithPadding(encrypted, key)), plain);
    }
  }
}

TEST_F(LegacyByteArrayCipherTest, PaddedCipherUsesFreshIvEachTime) {
  const TByteArrayPtrTuple key = ToTuple(CipherPattern(16));
  const TByteArrayPtrTuple plain = ToTuple(CipherPattern(16));
  const Bytes first = ToBytes(EncryptByteArrayWithPadding(plain, key));
  const Bytes second = ToBytes(EncryptByteArrayWithPadding(plain, key));
  ASSERT_EQ(first.size(), 48u);
  EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
}

TEST_F(LegacyByteArrayCipherTest, PaddedCipherEmptyAndBadKeyGiveEmptyResult) {
  ksstd::testing::CapturingLog log;
  const TByteArrayPtrTuple key = ToTuple(CipherPattern(16));
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(EncryptByteArrayWithPadding(TByteArrayPtrTuple(0, nullptr), key)));
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(DecryptByteArrayWithPadding(TByteArrayPtrTuple(0, nullptr), key)));
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(EncryptByteArrayWithPadding(ToTuple(CipherPattern(5)), ToTuple(CipherPattern(20)))));
  EXPECT_THROW(DecryptByteArrayWithPadding(ToTuple(CipherPattern(48)), ToTuple(CipherPattern(20))), ksencrypt::EncryptionError);
}

TEST_F(LegacyByteArrayCipherTest, PaddedDecryptRejectsMalformedCiphertext) {
  const Bytes key = CipherPattern(16);
  // A block whose plaintext ends in 0 can never carry valid PKCS #7 padding.
  Bytes badPadding(32, 0);
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption raw(key.data(), key.size(), badPadding.data());
  raw.ProcessData(badPadding.data() + 16, badPadding.data() + 16, 16);

  struct Case {
    Bytes ciphertext;
    std::string message;
  };
  const Case cases[] = {
      {CipherPattern(31), "DecryptByteArrayWithPadding: Invalid Ciphertext, ciphertext too short"},
      {CipherPattern(40), "DecryptByteArrayWithPadding: Invalid Ciphertext length, not multiple of blocksize : 40"},
      {badPadding, "StoredDataCipherAES: Invalid Ciphertext, error: \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      DecryptByteArrayWithPadding(ToTuple(c.ciphertext), ToTuple(key));
      ADD_FAILURE() << "no exception";
    } catch (const ksencrypt::EncryptionError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST_F(LegacyByteArrayCipherTest, PaddedCiphertextIsPlainAesCbcForOpenssl) {
  ksstd::testing::TempDir dir("ks_legacy");
  const Bytes key = CipherPattern(32);
  const std::string plain = "a settings value stored with the padded flag";
  const Bytes encrypted = ToBytes(EncryptByteArrayWithPadding(ToTuple(plain), ToTuple(key)));
  dir.WriteFile("ct", Bytes(encrypted.begin() + 16, encrypted.end()));
  const auto result = ksstd::testing::RunOpenSsl("enc -d -aes-256-cbc -K " + LowerHex(key) + " -iv " +
                                               LowerHex(Bytes(encrypted.begin(), encrypted.begin() + 16)) + " -in " +
                                               dir.PathOf("ct") + " -out " + dir.PathOf("pt"));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const Bytes decrypted = dir.ReadFile("pt");
  EXPECT_EQ(std::string(decrypted.begin(), decrypted.end()), plain);
}

TEST_F(LegacyByteArrayCipherTest, DerivedKeyMatchesPbkdf2Reference) {
  // PBKDF2-HMAC-SHA1, 1000 iterations, salt SHA-1 of the little-endian number,
  // as computed by the openssl tool.
  const Bytes expectedNumber1 = {0xa0, 0xa1, 0x16, 0xe9, 0xc4, 0xaa, 0xf7, 0xbe, 0x16, 0xf5, 0x8b,
                                 0x32, 0xd5, 0xce, 0xac, 0xf9, 0xa1, 0xef, 0x97, 0xd9, 0x33, 0x26,
                                 0xd1, 0x07, 0x40, 0xae, 0xa6, 0xeb, 0x74, 0x71, 0x24, 0xd7};
  std::unique_ptr<unsigned char[]> key;
  std::uint32_t length = 0;
  DeriveKeyFromPassword(ToTuple(std::string("meeting-pw")), 1, key, &length);
  ASSERT_EQ(length, 32u);
  EXPECT_EQ(Bytes(key.get(), key.get() + length), expectedNumber1);

  std::unique_ptr<unsigned char[]> other;
  std::uint32_t otherLength = 32;
  DeriveKeyFromPassword(ToTuple(std::string("meeting-pw")), 2, other, &otherLength);
  EXPECT_NE(Bytes(other.get(), other.get() + otherLength), expectedNumber1);

  // A shorter request is a prefix of the longer one.
  std::unique_ptr<unsigned char[]> shortKey;
  std::uint32_t shortLength = 16;
  DeriveKeyFromPassword(ToTuple(std::string("meeting-pw")), 1, shortKey, &shortLength);
  EXPECT_EQ(Bytes(shortKey.get(), shortKey.get() + 16), Bytes(expectedNumber1.begin(), expectedNumber1.begin() + 16));
}

TEST_F(LegacyByteArrayCipherTest, WidePasswordIsDerivedFromUtf16LittleEndian) {
  const std::wstring password = L"Gr\u00fc\u00dfe";
  std::unique_ptr<unsigned char[]> wide;
  std::unique_ptr<unsigned char[]> bytes;
  std::uint32_t wideLength = 0;
  std::uint32_t bytesLength = 0;
  DeriveKeyFromPassword(password, 7, wide, &wideLength);
  const Bytes utf16 = {'G', 0, 'r', 0, 0xfc, 0, 0xdf, 0, 'e', 0};
  DeriveKeyFromPassword(ToTuple(utf16), 7, bytes, &bytesLength);
  ASSERT_EQ(wideLength, bytesLength);
  EXPECT_EQ(Bytes(wide.get(), wide.get() + wideLength), Bytes(bytes.get(), bytes.get() + bytesLength));

  // An empty password is an ordinary (empty) input, not an error.
  std::unique_ptr<unsigned char[]> empty;
  std::uint32_t emptyLength = 0;
  DeriveKeyFromPassword(std::wstring(), 7, empty, &emptyLength);
  EXPECT_EQ(emptyLength, 32u);
  EXPECT_NE(Bytes(empty.get(), empty.get() + 32), Bytes(wide.get(), wide.get() + 32));
}

TEST_F(LegacyByteArrayCipherTest, Md5HexTexts) {
  EXPECT_EQ(CalculateMD5Hex(TByteArrayPtrTuple(0, nullptr)), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(CalculateMD5Hex(ToTuple(std::string("abc"))), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(CalculateMD5HexOfWideString(L"abc"), "CE1473CF80C6B3FDA8E3DFC006ADC315");
  EXPECT_EQ(CalculateMD5HexOfWideString(L"Gr\u00fc\u00dfe"), "D8634E3E19167BDBE990F969AD19C65F");
}

TEST_F(LegacyByteArrayCipherTest, ClonedMd5ContinuesIndependently) {
  auto Digest = [](const std::string& text) {
    MD5Hash hash;
    hash.Update(text.data(), text.size());
    return hash.Final();
  };
  auto hash = CreateMD5();
  hash->Update("ab", 2);
  auto clone = CloneMD5(*hash);
  hash->Update("c", 1);
  clone->Update("x", 1);
  EXPECT_EQ(hash->Final(), Digest("abc"));
  EXPECT_EQ(clone->Final(), Digest("abx"));
  // Final starts over.
  hash->Update("abc", 3);
  EXPECT_EQ(hash->Final(), Digest("abc"));
}

TEST(LegacyRandomPoolTest, RefusesToRunUnseeded) {
  EXPECT_THROW(ksrandom::KSAutoSeededRandomPool(false, 0), CryptoPP::Exception);
}

// The shared pool is drawn from by every connection thread; draws must not
// corrupt it or hand two threads the same bytes.
TEST(LegacyRandomPoolTest, SharedPoolServesConcurrentThreads) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 200;
  std::vector<std::vector<Bytes>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) {
        Bytes block(16);
        ksrandom::GetSharedRandomPool().GenerateBlock(block.data(), block.size());
        drawn[t].push_back(block);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<Bytes> distinct;
  for (const auto& perThread : drawn) {
    distinct.insert(perThread.begin(), perThread.end());
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kDraws));
  EXPECT_EQ(&ksrandom::GetSharedRandomPool(), &ksrandom::GetSharedRandomPool());
}

}  // namespace
}  // namespace kslegacyencryption
