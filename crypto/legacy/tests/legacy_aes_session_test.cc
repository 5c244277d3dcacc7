#include "crypto/legacy/legacy_aes_session.h"

#include <gtest/gtest.h>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/hex.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"
#include "base/testing/tuple_bytes.h"

namespace kslegacyencryption {
namespace {

using Bytes = std::vector<unsigned char>;
using ksstd::testing::LowerHex;

Bytes SessionPattern(size_t length, unsigned seed = 1) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 11 + seed);
  }
  return bytes;
}

using ksstd::testing::ToBytes;
using ksstd::testing::ToTuple;

// The bare CRC-32C register (reflected 0x82F63B78, from 0, no inversions),
// written out here so the command tests do not lean on the code under test.
std::uint32_t Crc32cRegister(const Bytes& bytes) {
  std::uint32_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
  }
  return crc;
}

Bytes KeyBlob(unsigned seed) { return SessionPattern(kAesSessionKeyBlobSize, seed); }

CAESEncryption Keyed(const Bytes& encryption, const Bytes& decryption) {
  CAESEncryption aes;
  EXPECT_TRUE(aes.SetEncryptionSessionKey(encryption.data(), static_cast<std::uint32_t>(encryption.size())));
  EXPECT_TRUE(aes.SetDecryptionSessionKey(decryption.data(), static_cast<std::uint32_t>(decryption.size())));
  return aes;
}

TEST(LegacyAesSessionTest, KeyStreamContinuesAcrossCallsWithSequenceZero) {
  CAESEncryption split = Keyed(KeyBlob(1), KeyBlob(2));
  CAESEncryption whole = Keyed(KeyBlob(1), KeyBlob(2));
  const Bytes plain = SessionPattern(6);
  const Bytes first = ToBytes(split.Encrypt(ToTuple(Bytes(plain.begin(), plain.begin() + 3)), 0));
  const Bytes second = ToBytes(split.Encrypt(ToTuple(Bytes(plain.begin() + 3, plain.end())), 0));
  Bytes joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_EQ(joined, ToBytes(whole.Encrypt(ToTuple(plain), 0)));
  EXPECT_EQ(ToBytes(whole.Encrypt(ToTuple(SessionPattern(5)), 0)).size(), 5u);
  EXPECT_EQ(whole.GetCiphertextOverhead(), 0u);
}

TEST(LegacyAesSessionTest, NonZeroSequenceMakesEachCallIndependent) {
  CAESEncryption aes = Keyed(KeyBlob(1), KeyBlob(2));
  const TByteArrayPtrTuple plain = ToTuple(SessionPattern(40));
  const Bytes five = ToBytes(aes.Encrypt(plain, 5));
  EXPECT_EQ(ToBytes(aes.Encrypt(plain, 5)), five);
  aes.Encrypt(ToTuple(SessionPattern(7)), 0);
  aes.Encrypt(plain, 9);
  EXPECT_EQ(ToBytes(aes.Encrypt(plain, 5)), five);
  EXPECT_NE(ToBytes(aes.Encrypt(plain, 1)), ToBytes(aes.Encrypt(plain, 2)));
}

// The per-call IV is the direction's IV with its first 8 bytes replaced by the
// little-endian sequence value; any OFB implementation must agree.
TEST(LegacyAesSessionTest, SequencedCallIsAes256OfbWithPerCallIv) {
  const Bytes blob = KeyBlob(3);
  CAESEncryption aes = Keyed(blob, blob);
  const std::uint64_t sequence = 0x0102030405060708ull;
  const Bytes plain = SessionPattern(50);
  const Bytes ours = ToBytes(aes.Encrypt(ToTuple(plain), sequence));

  Bytes iv(blob.begin() + 32, blob.end());
  ksstd::StoreLittleEndian<std::uint64_t>(iv.data(), sequence);
  ksstd::testing::TempDir dir("ks_legacy");
  dir.WriteFile("plain", plain);
  const auto result = ksstd::testing::RunOpenSsl("enc -aes-256-ofb -K " + LowerHex(Bytes(blob.begin(), blob.begin() + 32)) +
                                               " -iv " + LowerHex(iv) + " -in " + dir.PathOf("plain") + " -out " +
                                               dir.PathOf("ct"));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(dir.ReadFile("ct"), ours);
}

TEST(LegacyAesSessionTest, PartnerDecryptsWithExchangedSessionKey) {
  CAESEncryption sender;
  sender.GenerateSessionKeys();
  Bytes blob(64);
  std::uint32_t length = static_cast<std::uint32_t>(blob.size());
  ASSERT_TRUE(sender.GetEncryptionSessionKey(blob.data(), &length));
  ASSERT_EQ(length, kAesSessionKeyBlobSize);

  CAESEncryption receiver;
  ASSERT_TRUE(receiver.SetDecryptionSessionKey(blob.data(), length));
  for (size_t size : {1u, 16u, 33u, 500u}) {
    const Bytes plain = SessionPattern(size, static_cast<unsigned>(size));
    const TByteArrayPtrTuple wire = sender.Encrypt(ToTuple(plain), 0);
    EXPECT_NE(ToBytes(wire), plain);
    EXPECT_EQ(ToBytes(receiver.Decrypt(wire, 0)), plain);
  }

  // Generated directions are independent of each other.
  Bytes decryptionBlob(kAesSessionKeyBlobSize);
  length = kAesSessionKeyBlobSize;
  ASSERT_TRUE(sender.GetDecryptionSessionKey(decryptionBlob.data(), &length));
  EXPECT_NE(decryptionBlob, Bytes(blob.begin(), blob.begin() + kAesSessionKeyBlobSize));
}

TEST(LegacyAesSessionTest, SessionKeyBlobMustBeExactlyFortyEightBytes) {
  CAESEncryption aes = Keyed(KeyBlob(1), KeyBlob(2));
  const Bytes plain = SessionPattern(20);
  const Bytes before = ToBytes(Keyed(KeyBlob(1), KeyBlob(2)).Encrypt(ToTuple(plain), 4));
  for (size_t size : {0u, 47u, 49u}) {
    SCOPED_TRACE(size);
    ksstd::testing::CapturingLog log;
    const Bytes wrong = SessionPattern(size, 99);
    EXPECT_FALSE(aes.SetEncryptionSessionKey(wrong.data(), static_cast<std::uint32_t>(size)));
    EXPECT_TRUE(log.Contains(L"Reading session key failed: not enough data", kslogging::Info));
  }
  EXPECT_EQ(ToBytes(aes.Encrypt(ToTuple(plain), 4)), before);
}

TEST(LegacyAesSessionTest, UnkeyedDirectionsGiveNothing) {
  CAESEncryption fresh;
  Bytes out(kAesSessionKeyBlobSize);
  std::uint32_t length = kAesSessionKeyBlobSize;
  EXPECT_FALSE(fresh.GetDecryptionSessionKey(out.data(), &length));
  EXPECT_FALSE(fresh.GetEncryptionSessionKey(out.data(), &length));
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(fresh.Encrypt(ToTuple(SessionPattern(8)), 0)));
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(fresh.Decrypt(ToTuple(SessionPattern(8)), 3)));

  CAESEncryption keyed = Keyed(KeyBlob(1), KeyBlob(2));
  length = kAesSessionKeyBlobSize - 1;
  EXPECT_FALSE(keyed.GetEncryptionSessionKey(out.data(), &length));
  EXPECT_EQ(length, kAesSessionKeyBlobSize - 1);
  length = kAesSessionKeyBlobSize;
  ASSERT_TRUE(keyed.GetDecryptionSessionKey(out.data(), &length));
  EXPECT_EQ(out, KeyBlob(2));
}

// Both ends derive from the shared secret; legacy peers then use the same key
// stream in both directions, so one object's two directions are identical.
TEST(LegacyAesSessionTest, DerivedKeysAgreeOnBothEndsAndBothDirections) {
  const Bytes secret = SessionPattern(64, 5);
  CAESEncryption local;
  CAESEncryption remote;
  ASSERT_TRUE(local.DeriveSessionKeys(secret.data(), static_cast<std::uint32_t>(secret.size())));
  // Only the first 48 bytes count.
  ASSERT_TRUE(remote.DeriveSessionKeys(secret.data(), kAesSessionKeyBlobSize));

  Bytes keys[4];
  for (Bytes& k : keys) {
    k.resize(kAesSessionKeyBlobSize);
  }
  std::uint32_t length = kAesSessionKeyBlobSize;
  ASSERT_TRUE(local.GetEncryptionSessionKey(keys[0].data(), &length));
  ASSERT_TRUE(local.GetDecryptionSessionKey(keys[1].data(), &length));
  ASSERT_TRUE(remote.GetEncryptionSessionKey(keys[2].data(), &length));
  ASSERT_TRUE(remote.GetDecryptionSessionKey(keys[3].data(), &length));
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(keys[0], keys[2]);
  EXPECT_EQ(keys[0], keys[3]);
  EXPECT_NE(keys[0], Bytes(secret.begin(), secret.begin() + kAesSessionKeyBlobSize));

  const Bytes plain = SessionPattern(30);
  EXPECT_EQ(ToBytes(remote.Decrypt(local.Encrypt(ToTuple(plain), 0), 0)), plain);
}

TEST(LegacyAesSessionTest, ShortDerivationInputChangesNothing) {
  CAESEncryption aes = Keyed(KeyBlob(1), KeyBlob(2));
  const Bytes secret = SessionPattern(47);
  EXPECT_FALSE(aes.DeriveSessionKeys(secret.data(), static_cast<std::uint32_t>(secret.size())));
  Bytes out(kAesSessionKeyBlobSize);
  std::uint32_t length = kAesSessionKeyBlobSize;
  ASSERT_TRUE(aes.GetEncryptionSessionKey(out.data(), &length));
  EXPECT_EQ(out, KeyBlob(1));
}

TEST(LegacyAesSessionTest, ClonesShareTheKeyStream) {
  CAESEncryption original = Keyed(KeyBlob(1), KeyBlob(2));
  CAESEncryption reference = Keyed(KeyBlob(1), KeyBlob(2));
  std::shared_ptr<CSymmetricEncryption> clone = original.Clone();
  EXPECT_EQ(clone->GetKeySize(), 32u);
  const Bytes plain = SessionPattern(6);
  const Bytes first = ToBytes(clone->Encrypt(ToTuple(Bytes(plain.begin(), plain.begin() + 3)), 0));
  const Bytes second = ToBytes(original.Encrypt(ToTuple(Bytes(plain.begin() + 3, plain.end())), 0));
  Bytes joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_EQ(joined, ToBytes(reference.Encrypt(ToTuple(plain), 0)));

  // Re-keying the original does not re-key the clone.
  ASSERT_TRUE(original.SetEncryptionSessionKey(KeyBlob(7).data(), kAesSessionKeyBlobSize));
  Bytes out(kAesSessionKeyBlobSize);
  std::uint32_t length = kAesSessionKeyBlobSize;
  ASSERT_TRUE(clone->GetEncryptionSessionKey(out.data(), &length));
  EXPECT_EQ(out, KeyBlob(1));
}

TEST(LegacyAesSessionTest, CommandSessionKeysAreFreshSixteenBytes) {
  const TByteArrayPtrTuple a = CreateCommandSessionKey();
  const TByteArrayPtrTuple b = CreateCommandSessionKey();
  EXPECT_EQ(ksstd::ByteArrayTupleSize(a), 16u);
  EXPECT_NE(ToBytes(a), ToBytes(b));
}

// Encrypted buddy commands: the own key pairs serve the RSA form.
class BuddyCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CEncryption::GeneratePrivateKeys(); }

  // CRC-32C of the plaintext, then AES-128-CBC with a zero IV, as a sender
  // builds it.
  static Bytes AesCommand(const Bytes& plain, const Bytes& key, std::uint32_t checksum) {
    Bytes command(4 + plain.size());
    ksstd::StoreLittleEndian<std::uint32_t>(command.data(), checksum);
    const unsigned char zeroIv[16] = {};
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), 16, zeroIv);
    cipher.ProcessData(command.data() + 4, plain.data(), plain.size());
    return command;
  }

  const Bytes key = SessionPattern(16, 42);
  const TByteArrayPtrTuple sessionKey = ToTuple(key);
};

TEST_F(BuddyCommandTest, AesCommandDecryptsInPlaceAfterChecksum) {
  const Bytes plain = SessionPattern(48, 8);
  Bytes command = AesCommand(plain, key, Crc32cRegister(plain));
  unsigned char* data = command.data();
  std::uint32_t length = static_cast<std::uint32_t>(command.size());
  CEncryption encryption;
  ASSERT_TRUE(encryption.DeCryptBCommand(&data, &length, sessionKey));
  EXPECT_EQ(data, command.data() + 4);
  EXPECT_EQ(Bytes(data, data + length), plain);
}

TEST_F(BuddyCommandTest, WrongChecksumIsRefusedWithPointerAdvanced) {
  ksstd::testing::CapturingLog log;
  const Bytes plain = SessionPattern(16, 8);
  const std::uint32_t right = Crc32cRegister(plain);
  Bytes command = AesCommand(plain, key, right + 1);
  unsigned char* data = command.data();
  std::uint32_t length = 20;
  CEncryption encryption;
  EXPECT_FALSE(encryption.DeCryptBCommand(&data, &length, sessionKey));
  EXPECT_EQ(data, command.data() + 4);
  EXPECT_EQ(length, 16u);
  const std::wstring expected = L"CEncryption::DeCryptBCommand(): decrypt checksum error, dataChecksum = " +
                                std::to_wstring(right) + L" checksum = " + std::to_wstring(right + 1);
  EXPECT_TRUE(log.Contains(expected, kslogging::Error));
}

TEST_F(BuddyCommandTest, MalformedCommandsAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::uint32_t length;
    bool withKey;
    const wchar_t* log;
    int level;
  };
  const Case cases[] = {
      {"empty", 0, true, L"CEncryption::DeCryptBCommand(): not enough data, len = 0", kslogging::Error},
      {"no key", 20, false, L"CEncryption::DeCryptBCommand(): sessionKey is NULL", kslogging::Critical},
      {"three bytes", 3, true, L"CEncryption::DeCryptBCommand(): not enough data, len = 3", kslogging::Error},
      {"checksum only", 4, true, L"CEncryption::DeCryptBCommand(): not enough data, len = 4", kslogging::Error},
      {"partial block", 19, true, L"CEncryption::DeCryptBCommand(): invalid data length, len = 19",
       kslogging::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    // A zero checksum matches the CRC of no data: nothing may pass as an
    // empty command.
    Bytes command(32, 0);
    const Bytes original = command;
    unsigned char* data = command.data();
    std::uint32_t length = c.length;
    CEncryption encryption;
    EXPECT_FALSE(
        encryption.DeCryptBCommand(&data, &length, c.withKey ? sessionKey : TByteArrayPtrTuple(0, nullptr)));
    EXPECT_EQ(data, command.data());
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(command, original);
    EXPECT_TRUE(log.Contains(c.log, c.level));
  }
}

TEST_F(BuddyCommandTest, BlockMultipleGoesTheRsaWay) {
  Bytes blob(kPublicKeyBlobSize);
  std::uint32_t blobLength = kPublicKeyBlobSize;
  ASSERT_TRUE(CEncryption::ExportPublicKey(kExchangeKeyId, blob.data(), &blobLength));
  CEncryption sender;
  ASSERT_TRUE(sender.ReadPartnersPublicKey(blob.data(), blobLength));

  const Bytes plain = SessionPattern(100, 4);
  Bytes command = plain;
  command.resize(128);
  std::uint32_t length = static_cast<std::uint32_t>(plain.size());
  ASSERT_TRUE(sender.RSAEncrypt(command.data(), &length, 128));

  CEncryption receiver;
  unsigned char* data = command.data();
  ASSERT_TRUE(receiver.DeCryptBCommand(&data, &length, sessionKey));
  EXPECT_EQ(data, command.data());
  EXPECT_EQ(Bytes(data, data + length), plain);

  ksstd::testing::CapturingLog log;
  Bytes garbage = SessionPattern(128, 77);
  data = garbage.data();
  length = 128;
  EXPECT_FALSE(receiver.DeCryptBCommand(&data, &length, sessionKey));
  EXPECT_TRUE(log.Contains(L"CEncryption::DeCryptBCommand(): decrypt CMD_BUDDY_ENCRYPTED failed!",
                           kslogging::Critical));
}

TEST(CommandSessionKeyTest, DecryptsWholeBlocksOnly) {
  const Bytes key = SessionPattern(16, 42);
  const Bytes plain = SessionPattern(32, 6);
  Bytes data(plain.size() + 5);
  const unsigned char zeroIv[16] = {};
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), 16, zeroIv);
  cipher.ProcessData(data.data(), plain.data(), plain.size());
  std::memcpy(data.data() + 32, "tail!", 5);

  ASSERT_TRUE(DecryptWithCommandSessionKey(data.data(), static_cast<std::uint32_t>(data.size()), ToTuple(key)));
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 32), plain);
  EXPECT_EQ(std::string(data.begin() + 32, data.end()), "tail!");
  EXPECT_FALSE(DecryptWithCommandSessionKey(data.data(), 16, ToTuple(SessionPattern(15))));
}

}  // namespace
}  // namespace kslegacyencryption
