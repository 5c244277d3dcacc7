#include "crypto/lowlevel/hash.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "crypto/testing/vector_file.h"

namespace kslowlevelcrypto {
namespace {

using kscryptotesting::Bytes;
using kscryptotesting::FromHex;
using kscryptotesting::ReadVectorFile;
using Buffer = std::vector<unsigned char>;

Buffer Slice(const Buffer& data, std::size_t begin, std::size_t end) {
  return Buffer(data.begin() + static_cast<std::ptrdiff_t>(begin), data.begin() + static_cast<std::ptrdiff_t>(end));
}

struct HashCase {
  const char* name;
  std::function<std::unique_ptr<IHash>()> make;
  std::size_t digestSize;
  const char* shortVectors;
  const char* longVectors;
};

class HashTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashTest, MatchesNistVectors) {
  int index = 0;
  for (const auto& record : ReadVectorFile(GetParam().shortVectors)) {
    const int bits = std::stoi(record.Field("Len"));
    // Every fourth message still spans both block boundaries and the empty one.
    if (bits % 8 != 0 || index++ % 4 != 0) {
      continue;
    }
    auto hash = GetParam().make();
    // "Msg = 00" stands for the empty message when Len is 0.
    hash->Update(bits == 0 ? Buffer() : FromHex(record.Field("Msg")));
    EXPECT_EQ(hash->GetDigest(), FromHex(record.Field("MD"))) << "Len " << bits;
  }
  const auto longRecords = ReadVectorFile(GetParam().longVectors);
  ASSERT_FALSE(longRecords.empty());
  auto hash = GetParam().make();
  hash->Update(FromHex(longRecords.front().Field("Msg")));
  EXPECT_EQ(hash->GetDigest(), FromHex(longRecords.front().Field("MD")));
}

TEST_P(HashTest, DigestLeavesTheRunningHashUntouched) {
  const Buffer first = Bytes("ClientHello");
  const Buffer second = Bytes("ServerHello and the rest of the flight, longer than one hash block of input bytes...");

  auto running = GetParam().make();
  const Buffer emptyDigest = running->GetDigest();
  EXPECT_EQ(emptyDigest.size(), GetParam().digestSize);
  EXPECT_EQ(running->GetDigest(), emptyDigest);

  running->Update(first);
  const Buffer afterFirst = running->GetDigest();
  EXPECT_EQ(running->GetDigest(), afterFirst);
  running->Update(second);
  const Buffer afterBoth = running->GetDigest();

  // A hash fed everything at once, never asked in between.
  auto whole = GetParam().make();
  Buffer both = first;
  both.insert(both.end(), second.begin(), second.end());
  whole->Update(both);
  EXPECT_EQ(whole->GetDigest(), afterBoth);

  auto partial = GetParam().make();
  partial->Update(first);
  EXPECT_EQ(partial->GetDigest(), afterFirst);
  EXPECT_NE(afterFirst, afterBoth);
  EXPECT_NE(afterFirst, emptyDigest);
}

INSTANTIATE_TEST_SUITE_P(
    Hashes, HashTest,
    ::testing::Values(HashCase{"SHA256", &CreateHashSHA256, 32, "hashes/SHA2/SHA256ShortMsg.rsp",
                               "hashes/SHA2/SHA256LongMsg.rsp"},
                      HashCase{"SHA384", &CreateHashSHA384, 48, "hashes/SHA2/SHA384ShortMsg.rsp",
                               "hashes/SHA2/SHA384LongMsg.rsp"}),
    [](const ::testing::TestParamInfo<HashCase>& info) { return std::string(info.param.name); });

TEST(HashTest, EmptySHA256DigestIsTheKnownValue) {
  EXPECT_EQ(CreateHashSHA256()->GetDigest(),
            FromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

struct HMACCase {
  const char* name;
  std::function<std::unique_ptr<IHMAC>(const Buffer&)> make;
  const char* vectors;
};

class HMACTest : public ::testing::TestWithParam<HMACCase> {};

TEST_P(HMACTest, MatchesRfc4231Vectors) {
  int checked = 0;
  for (const auto& record : ReadVectorFile(GetParam().vectors)) {
    auto hmac = GetParam().make(FromHex(record.Field("Key")));
    hmac->Update(FromHex(record.Field("Msg")));
    EXPECT_EQ(hmac->GetDigest(), FromHex(record.Field("MD"))) << "Len " << record.Field("Len");
    ++checked;
  }
  // Cases 1 to 4, 6 and 7: short, long and larger-than-block keys.
  EXPECT_EQ(checked, 6);
}

TEST_P(HMACTest, DigestLeavesTheRunningMacUntouched) {
  const Buffer key = Bytes("finished key");
  auto running = GetParam().make(key);
  running->Update(Bytes("transcript part one"));
  const Buffer partial = running->GetDigest();
  EXPECT_EQ(running->GetDigest(), partial);
  running->Update(Bytes(", part two"));

  auto whole = GetParam().make(key);
  whole->Update(Bytes("transcript part one, part two"));
  EXPECT_EQ(running->GetDigest(), whole->GetDigest());
  EXPECT_NE(running->GetDigest(), partial);

  // The empty key is a valid HMAC key, distinct from a non-empty one.
  auto unkeyed = GetParam().make({});
  unkeyed->Update(Bytes("transcript part one, part two"));
  EXPECT_EQ(unkeyed->GetDigest().size(), whole->GetDigest().size());
  EXPECT_NE(unkeyed->GetDigest(), whole->GetDigest());
}

INSTANTIATE_TEST_SUITE_P(Macs, HMACTest,
                         ::testing::Values(HMACCase{"SHA256", &CreateHMACSHA256, "HMAC/rfc-4231-sha256.txt"},
                                           HMACCase{"SHA384", &CreateHMACSHA384, "HMAC/rfc-4231-sha384.txt"}),
                         [](const ::testing::TestParamInfo<HMACCase>& info) { return std::string(info.param.name); });

TEST(HKDFTest, MatchesRfc5869AndLongOutputVectors) {
  auto hkdf = CreateHKDFSHA256();
  int checked = 0;
  for (const char* file : {"KDF/rfc-5869-HKDF-SHA256.txt", "KDF/hkdf-generated.txt"}) {
    // A blank line inside one of the RFC cases splits it in two blocks: gather
    // fields until the output is known.
    std::map<std::string, std::string> fields;
    for (const auto& record : ReadVectorFile(file)) {
      fields.insert(record.fields.begin(), record.fields.end());
      if (fields.count("OKM") == 0) {
        continue;
      }
      ASSERT_EQ(fields.at("Hash"), "SHA-256");
      SCOPED_TRACE(std::string(file) + " COUNT " + fields.at("COUNT"));
      const Buffer ikm = FromHex(fields.at("IKM"));
      const Buffer salt = FromHex(fields.at("salt"));
      const Buffer info = FromHex(fields.at("info"));
      const std::size_t length = std::stoul(fields.at("L"));
      const Buffer okm = FromHex(fields.at("OKM"));
      if (fields.count("PRK") != 0) {
        const Buffer prk = hkdf->Extract(ikm, salt);
        EXPECT_EQ(prk, FromHex(fields.at("PRK")));
        EXPECT_EQ(hkdf->Expand(prk, info, length), okm);
      }
      EXPECT_EQ(hkdf->DeriveKey(ikm, salt, info, length), okm);
      ++checked;
      fields.clear();
    }
  }
  EXPECT_EQ(checked, 4);
}

TEST(HKDFTest, ExpandChainsBlocksAndCutsToLength) {
  auto hkdf = CreateHKDFSHA256();
  const Buffer prk = hkdf->Extract(Bytes("shared secret"), Bytes("salt"));
  const Buffer info = Bytes("tls13 key");

  // T(1) = HMAC(PRK, info | 1), T(2) = HMAC(PRK, T(1) | info | 2), computed
  // independently of the HKDF code.
  auto mac = CreateHMACSHA256(prk);
  mac->Update(info);
  mac->Update({0x01});
  const Buffer t1 = mac->GetDigest();
  mac = CreateHMACSHA256(prk);
  mac->Update(t1);
  mac->Update(info);
  mac->Update({0x02});
  const Buffer t2 = mac->GetDigest();

  EXPECT_TRUE(hkdf->Expand(prk, info, 0).empty());
  EXPECT_EQ(hkdf->Expand(prk, info, 1), Slice(t1, 0, 1));
  EXPECT_EQ(hkdf->Expand(prk, info, 32), t1);
  Buffer t1AndOne = t1;
  t1AndOne.push_back(t2[0]);
  EXPECT_EQ(hkdf->Expand(prk, info, 33), t1AndOne);

  // 255 blocks is the most RFC 5869 allows; its head is the short output.
  const Buffer longest = hkdf->Expand(prk, info, 255 * 32);
  ASSERT_EQ(longest.size(), 255u * 32u);
  EXPECT_EQ(Slice(longest, 0, 32), t1);
  EXPECT_EQ(Slice(longest, 32, 64), t2);
}

TEST(HKDFTest, Sha384UsesItsOwnDigestLength) {
  auto hkdf = CreateHKDFSHA384();
  const Buffer prk = hkdf->Extract(Bytes("input keying material"), {});
  ASSERT_EQ(prk.size(), 48u);
  // An empty salt means a digest-long run of zero bytes.
  EXPECT_EQ(prk, hkdf->Extract(Bytes("input keying material"), Buffer(48, 0)));
  auto mac = CreateHMACSHA384(prk);
  mac->Update(Bytes("info"));
  mac->Update({0x01});
  EXPECT_EQ(hkdf->Expand(prk, Bytes("info"), 48), mac->GetDigest());
  EXPECT_EQ(hkdf->Expand(prk, Bytes("info"), 255 * 48).size(), 255u * 48u);
}

TEST(HKDFTest, ExpandRefusesBrokenPreconditions) {
  const struct {
    const char* name;
    std::unique_ptr<IHKDF> hkdf;
    std::size_t digestSize;
  } cases[] = {{"SHA256", CreateHKDFSHA256(), 32}, {"SHA384", CreateHKDFSHA384(), 48}};
  for (const auto& c : cases) {
    const Buffer prk(c.digestSize, 0x0b);
    EXPECT_THROW(c.hkdf->Expand(Buffer(c.digestSize - 1, 0x0b), {}, 16), std::invalid_argument) << c.name;
    EXPECT_THROW(c.hkdf->Expand(prk, {}, 255 * c.digestSize + 1), std::invalid_argument) << c.name;
    EXPECT_NO_THROW(c.hkdf->Expand(prk, {}, 255 * c.digestSize)) << c.name;
  }
}

}  // namespace
}  // namespace kslowlevelcrypto
