#include "crypto/encrypt/crypto_hash.h"

#include <gtest/gtest.h>

#include "crypto/encrypt/tests/cipher_test_support.h"
#include "crypto/testing/vector_file.h"
#include "base/testing/hex.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"

namespace ksencrypt {
namespace {

using testing::Bytes;
using testing::CryptoErrorOf;
using testing::ToBytes;
using testing::ToTuple;

// The message of a hash vector: "Len" counts bits, and a zero length comes
// with a placeholder byte.
Bytes Message(const kscryptotesting::VectorRecord& record) {
  Bytes message = record.Bytes("Msg");
  message.resize(record.Number("Len") / 8);
  return message;
}

// Feeds the message through each Update form in turn, in uneven pieces, so
// a form that drops or repeats bytes shows up as a wrong digest.
void FeedInPieces(ICryptoHash& hash, const Bytes& message) {
  std::size_t offset = 0, piece = 1, form = 0;
  while (offset < message.size()) {
    const std::size_t length = std::min(piece, message.size() - offset);
    const unsigned char* data = message.data() + offset;
    switch (form++ % 4) {
      case 0:
        hash.Update(std::string_view(reinterpret_cast<const char*>(data), length));
        break;
      case 1:
        hash.Update(ByteBuffer(length, data));
        break;
      case 2:
        hash.Update(ksstd::ByteArrayTupleFromBuffer(data, length));
        break;
      default:
        hash.UpdateRaw(data, length);
    }
    offset += length;
    piece = piece * 2 + 1;
  }
}

TEST(CryptoHashTest, PublishedVectors) {
  const struct {
    const char* file;
    std::function<ICryptoHashPtr()> make;
  } suites[] = {
      {"hashes/SHA2/SHA256ShortMsg.rsp", [] { return std::make_shared<CryptoHashSHA2_256>(); }},
      {"hashes/SHA2/SHA384ShortMsg.rsp", [] { return std::make_shared<CryptoHashSHA2_384>(); }},
      {"hashes/SHA2/SHA512ShortMsg.rsp", [] { return std::make_shared<CryptoHashSHA2_512>(); }},
      {"hashes/SHA2/SHA512LongMsg.rsp", [] { return std::make_shared<CryptoHashSHA2_512>(); }},
      {"hashes/MD5/rfc-1321.txt", [] { return std::make_shared<broken::CryptoHashMD5>(); }},
  };
  for (const auto& suite : suites) {
    SCOPED_TRACE(suite.file);
    std::vector<kscryptotesting::VectorRecord> records;
    for (auto& record : kscryptotesting::ReadVectorFile(suite.file, kscryptotesting::kCarryValues))
      if (record.Has("Msg")) records.push_back(std::move(record));
    ASSERT_FALSE(records.empty());
    std::size_t checked = 0;
    for (std::size_t i = 0; i < records.size() && checked < 12; i += 1 + records.size() / 12, ++checked) {
      SCOPED_TRACE(i);
      const Bytes message = Message(records[i]);
      auto whole = suite.make();
      whole->UpdateRaw(message.data(), message.size());
      EXPECT_EQ(ToBytes(whole->GetDigest()), records[i].Bytes("MD"));
      auto pieces = suite.make();
      FeedInPieces(*pieces, message);
      EXPECT_EQ(ToBytes(pieces->GetDigest()), records[i].Bytes("MD"));
    }
  }
}

TEST(CryptoHashTest, DigestIsFinalAndHandedOutAsACopy) {
  CryptoHashSHA2_256 hash;
  hash.Update(std::string_view("a"));
  hash.Update(std::string_view("bc"));
  const TByteArrayPtrTuple first = hash.GetDigest();
  EXPECT_EQ(ToBytes(first), ksstd::testing::FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

  hash.UpdateRaw(reinterpret_cast<const unsigned char*>("more"), 4);
  ksstd::ByteArrayTupleData(first)[0] ^= 0xFF;
  EXPECT_EQ(ToBytes(hash.GetDigestCopy()),
            ksstd::testing::FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(CryptoHashTest, VerifyNeedsTheWholeDigest) {
  CryptoHashSHA2_512 reference;
  reference.Update(std::string_view("message"));
  const Bytes digest = ToBytes(reference.GetDigest());

  Bytes flipped = digest;
  flipped[40] ^= 0x01;
  Bytes truncated(digest.begin(), digest.end() - 1);
  Bytes extended = digest;
  extended.push_back(0);
  const struct {
    const char* name;
    Bytes expected;
    bool result;
  } cases[] = {{"right", digest, true},
               {"one bit off", flipped, false},
               {"one byte short", truncated, false},
               {"one byte long", extended, false},
               {"empty", {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CryptoHashSHA2_512 viaTuple;
    viaTuple.Update(std::string_view("message"));
    EXPECT_EQ(viaTuple.Verify(ToTuple(c.expected)), c.result);
    CryptoHashSHA2_512 viaWrapper;
    viaWrapper.Update(std::string_view("message"));
    EXPECT_EQ(viaWrapper.Verify(ksstd::ByteArrayWrapper(ToTuple(c.expected))), c.result);
  }
}

TEST(CryptoHashTest, Factory) {
  const std::pair<CryptoHashAlgorithm, std::size_t> known[] = {
      {CryptoHashAlgorithm::SHA2_256, 32}, {CryptoHashAlgorithm::SHA2_512, 64}, {CryptoHashAlgorithm::SHA2_384, 48}};
  for (const auto& [id, length] : known) EXPECT_EQ(ksstd::ByteArrayTupleSize(CryptoHashFactory(id)->GetDigest()), length);

  auto last = CryptoErrorOf([] { CryptoHashFactory(CryptoHashAlgorithm::Last); });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->code, CryptoError::UnknownHashAlgorithm);
  EXPECT_EQ(last->message, "CryptoHashFactory: Unknown Hash algorithm (used last as hash algorithm)");
  auto other = CryptoErrorOf([] { CryptoHashFactory(static_cast<CryptoHashAlgorithm>(7)); });
  ASSERT_TRUE(other);
  EXPECT_EQ(other->code, CryptoError::UnknownHashAlgorithm);
  EXPECT_EQ(other->message, "CryptoHashFactory: Unknown Hash algorithm");
}

TEST(CryptoHashTest, ChainedHash) {
  const TByteArrayPtrTuple first = ToTuple(std::string("first")), second = ToTuple(std::string("second"));
  CryptoHashSHA2_256 inner;
  inner.Update(first);
  CryptoHashSHA2_256 outer;
  outer.Update(inner.GetDigest());
  outer.Update(second);
  EXPECT_EQ(ToBytes(ChainedHashSHA256(first, second)), ToBytes(outer.GetDigest()));

  const TByteArrayPtrTuple empty(0, nullptr);
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(ChainedHashSHA256(empty, second)));
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(ChainedHashSHA256(first, empty)));
}

TEST(CryptoMACTest, RFC4231Vectors) {
  for (const auto& record : kscryptotesting::ReadVectorFile("HMAC/rfc-4231-sha512.txt", kscryptotesting::kCarryValues)) {
    SCOPED_TRACE(record.Text("Key").substr(0, 16));
    CryptoMAC_HMAC_SHA2_512 mac(testing::MACKey(record.Bytes("Key")));
    const Bytes message = record.Bytes("Msg");
    mac.Update(ToTuple(Bytes(message.begin(), message.begin() + message.size() / 2)));
    mac.Update(ByteBuffer(message.size() - message.size() / 2, message.data() + message.size() / 2));
    EXPECT_EQ(ToBytes(mac.GetMac()), record.Bytes("MD"));
  }
}

TEST(CryptoMACTest, AgreesWithOpenSSL) {
  ksstd::testing::TempDir dir("ks-hmac");
  const Bytes key = testing::Pattern(100, 3);  // longer than a block: hashed first
  const Bytes message = testing::Pattern(1000, 5);
  dir.WriteFile("message", message);
  auto expected = ksstd::testing::ToolOutput("openssl mac -digest SHA512 -macopt hexkey:" +
                                             ksstd::testing::Hex(key.data(), key.size()) + " -in " +
                                             dir.PathOf("message") + " HMAC");
  ASSERT_TRUE(expected);

  CryptoMAC_HMAC_SHA2_512 mac(testing::MACKey(key));
  mac.Update(message.data(), message.size());
  const TByteArrayPtrTuple& value = mac.GetMac();
  EXPECT_EQ(ksstd::testing::Hex(ksstd::ByteArrayTupleData(value), ksstd::ByteArrayTupleSize(value)) + "\n", *expected);
}

TEST(CryptoMACTest, VerifyAndFinalisation) {
  const auto key = testing::MACKey(testing::Pattern(32));
  CryptoMAC_HMAC_SHA2_512 reference(key);
  reference.Update(std::string_view("payload"));
  const Bytes good = ToBytes(reference.GetMac());
  Bytes wrong = good;
  wrong[63] ^= 0x80;
  const struct {
    const char* name;
    Bytes tag;
    bool result;
  } cases[] = {{"right", good, true},
               {"last bit", wrong, false},
               {"truncated", Bytes(good.begin(), good.begin() + 32), false},
               {"empty", {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CryptoMAC_HMAC_SHA2_512 mac(key);
    mac.Update(std::string_view("payload"));
    EXPECT_EQ(mac.Verify(ToTuple(c.tag)), c.result);
    // Once computed, the value stays: later data does not change it.
    mac.Update(std::string_view("late"));
    EXPECT_EQ(ToBytes(mac.GetMac()), good);
  }
}

TEST(CryptoMACTest, KeyChecks) {
  // An empty key is valid HMAC and the same as one zero byte (keys are
  // padded with zeros to the block).
  CryptoMAC_HMAC_SHA2_512 empty(testing::MACKey({}));
  CryptoMAC_HMAC_SHA2_512 zero(testing::MACKey({0}));
  empty.Update(std::string_view("x"));
  zero.Update(std::string_view("x"));
  EXPECT_EQ(ToBytes(empty.GetMac()), ToBytes(zero.GetMac()));

  for (const ICryptoKeyPtr& key : {testing::AESKey(), ICryptoKeyPtr()}) {
    auto error = CryptoErrorOf([&] { CryptoMAC_HMAC_SHA2_512 mac(key); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InvalidKey);
    EXPECT_EQ(error->message, "CryptoMAC::CryptoMAC: Key is of the wrong type");
  }
}

}  // namespace
}  // namespace ksencrypt
