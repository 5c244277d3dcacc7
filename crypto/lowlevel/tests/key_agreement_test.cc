#include "crypto/lowlevel/key_agreement.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "crypto/testing/vector_file.h"
#include "crypto/random/random_source.h"

namespace kslowlevelcrypto {
namespace {

using kscryptotesting::FromHex;
using kscryptotesting::ReadVectorFile;
using Buffer = std::vector<unsigned char>;

// The u-coordinate 9 of the X25519 base point.
Buffer BasePoint() {
  Buffer u(32, 0);
  u[0] = 9;
  return u;
}

class X25519Test : public ::testing::Test {
 protected:
  std::unique_ptr<IDiffieHellman> dh = CreateDiffieHellmanX25519();
  ksrandom::RandomSource random;
};

TEST_F(X25519Test, MatchesRfc7748Vectors) {
  // Section 5.2: scalars and u-coordinates taken as given, unclamped and with
  // the top bit of u set, which the function must mask.
  const struct {
    const char* scalar;
    const char* u;
    const char* output;
  } functionCases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : functionCases) {
    const auto output = dh->Agree(FromHex(c.scalar), FromHex(c.u));
    ASSERT_TRUE(output.has_value()) << c.scalar;
    EXPECT_EQ(*output, FromHex(c.output));
  }

  // Section 6.1: both public keys from the base point, then the one secret.
  const Buffer alicePrivate = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Buffer alicePublic = FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Buffer bobPrivate = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Buffer bobPublic = FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Buffer shared = FromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(dh->Agree(alicePrivate, BasePoint()), alicePublic);
  EXPECT_EQ(dh->Agree(bobPrivate, BasePoint()), bobPublic);
  EXPECT_EQ(dh->Agree(alicePrivate, bobPublic), shared);
  EXPECT_EQ(dh->Agree(bobPrivate, alicePublic), shared);
}

TEST_F(X25519Test, GeneratedPairsAgreeBothWays) {
  const auto alice = dh->GenerateKeyPair(random);
  const auto bob = dh->GenerateKeyPair(random);
  ASSERT_EQ(alice.publicKey.size(), 32u);
  ASSERT_EQ(alice.privateKey.size(), 32u);
  // The private value comes clamped.
  EXPECT_EQ(alice.privateKey[0] & 7, 0);
  EXPECT_EQ(alice.privateKey[31] & 0xc0, 0x40);
  EXPECT_EQ(dh->Agree(alice.privateKey, BasePoint()), alice.publicKey);

  const auto fromAlice = dh->Agree(alice.privateKey, bob.publicKey);
  const auto fromBob = dh->Agree(bob.privateKey, alice.publicKey);
  ASSERT_TRUE(fromAlice.has_value());
  EXPECT_EQ(fromAlice->size(), 32u);
  EXPECT_EQ(fromAlice, fromBob);
  EXPECT_NE(dh->GenerateKeyPair(random).privateKey, alice.privateKey);
}

TEST_F(X25519Test, RefusesWrongSizesAndSmallOrderPeers) {
  const auto own = dh->GenerateKeyPair(random);
  const auto peer = dh->GenerateKeyPair(random);
  auto withTop = [](Buffer u) {
    u[31] |= 0x80;
    return u;
  };
  // p = 2^255 - 19 and p + 1 are non-canonical spellings of 0 and 1.
  Buffer p(32, 0xff);
  p[0] = 0xed;
  p[31] = 0x7f;
  Buffer pPlusOne = p;
  pPlusOne[0] = 0xee;
  Buffer one(32, 0);
  one[0] = 1;
  // A point of order 8 (RFC 7748 section 7 lists it among the values to refuse).
  const Buffer order8 = FromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");

  const struct {
    const char* name;
    Buffer privateKey;
    Buffer peerKey;
  } cases[] = {
      {"31-byte peer", own.privateKey, Buffer(peer.publicKey.begin(), peer.publicKey.end() - 1)},
      {"33-byte peer", own.privateKey, [&] {
         Buffer b = peer.publicKey;
         b.push_back(0);
         return b;
       }()},
      {"31-byte private", Buffer(own.privateKey.begin(), own.privateKey.end() - 1), peer.publicKey},
      {"33-byte private", Buffer(33, 0x42), peer.publicKey},
      {"empty peer", own.privateKey, {}},
      {"zero", own.privateKey, Buffer(32, 0)},
      {"zero with top bit", own.privateKey, withTop(Buffer(32, 0))},
      {"one", own.privateKey, one},
      {"p", own.privateKey, p},
      {"p + 1", own.privateKey, pPlusOne},
      {"order 8", own.privateKey, order8},
      {"order 8 with top bit", own.privateKey, withTop(order8)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(dh->Agree(c.privateKey, c.peerKey).has_value()) << c.name;
  }
}

class P521Test : public ::testing::Test {
 protected:
  // The NIST files write each value with leading zero bytes beyond the 66
  // bytes of the curve.
  static Buffer Value66(const std::string& hex) {
    Buffer value = FromHex(hex);
    while (value.size() > 66 && value.front() == 0) {
      value.erase(value.begin());
    }
    return value;
  }
  static Buffer Point(const std::string& x, const std::string& y) {
    Buffer point{0x04};
    const Buffer bx = Value66(x);
    const Buffer by = Value66(y);
    point.insert(point.end(), bx.begin(), bx.end());
    point.insert(point.end(), by.begin(), by.end());
    return point;
  }

  std::unique_ptr<IDiffieHellman> dh = CreateDiffieHellmanP521();
  ksrandom::RandomSource random;
};

TEST_F(P521Test, MatchesNistPrimitiveVectors) {
  auto p521Group = [](const std::map<std::string, std::string>& headers) {
    return headers.count("EE - SHA512") != 0;
  };
  // A few plain agreements, every one whose secret starts with a zero nibble,
  // and every invalid public point on either side.
  constexpr int kPlainAgreements = 4;
  int plain = 0;
  int agreed = 0;
  int refused = 0;
  const auto records =
      ReadVectorFile("asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax", p521Group);
  for (const auto& record : records) {
    const std::string& result = record.Field("Result");
    SCOPED_TRACE("COUNT " + record.Field("COUNT") + ": " + result);
    const Buffer cavsPrivate = Value66(record.Field("dsCAVS"));
    const Buffer cavsPublic = Point(record.Field("QsCAVSx"), record.Field("QsCAVSy"));
    const Buffer iutPrivate = Value66(record.Field("dsIUT"));
    const Buffer iutPublic = Point(record.Field("QsIUTx"), record.Field("QsIUTy"));
    ASSERT_EQ(cavsPrivate.size(), 66u);
    ASSERT_EQ(cavsPublic.size(), 133u);
    if (result.rfind("P ", 0) == 0) {
      if (result.find("leading 0") == std::string::npos && plain++ >= kPlainAgreements) {
        continue;
      }
      const Buffer z = Value66(record.Field("Z"));
      EXPECT_EQ(dh->Agree(iutPrivate, cavsPublic), z);
      EXPECT_EQ(dh->Agree(cavsPrivate, iutPublic), z);
      ++agreed;
    } else if (result.find("CAVS's Static public key") != std::string::npos) {
      EXPECT_FALSE(dh->Agree(iutPrivate, cavsPublic).has_value());
      ++refused;
    } else if (result.find("IUT's Static public key") != std::string::npos) {
      EXPECT_FALSE(dh->Agree(cavsPrivate, iutPublic).has_value());
      ++refused;
    }
  }
  EXPECT_EQ(agreed, kPlainAgreements + 2);
  EXPECT_EQ(refused, 8);
}

TEST_F(P521Test, GeneratedPairsAgreeAndBadPointsAreRefused) {
  const auto alice = dh->GenerateKeyPair(random);
  const auto bob = dh->GenerateKeyPair(random);
  ASSERT_EQ(alice.publicKey.size(), 133u);
  EXPECT_EQ(alice.publicKey[0], 0x04);
  ASSERT_EQ(alice.privateKey.size(), 66u);
  const auto fromAlice = dh->Agree(alice.privateKey, bob.publicKey);
  ASSERT_TRUE(fromAlice.has_value());
  EXPECT_EQ(fromAlice->size(), 66u);
  EXPECT_EQ(fromAlice, dh->Agree(bob.privateKey, alice.publicKey));

  Buffer offCurve = bob.publicKey;
  offCurve.back() ^= 0x01;
  Buffer compressedTag = bob.publicKey;
  compressedTag[0] = 0x02;
  Buffer coordinateAboveP = bob.publicKey;
  std::fill(coordinateAboveP.begin() + 1, coordinateAboveP.begin() + 67, 0xff);
  const struct {
    const char* name;
    Buffer privateKey;
    Buffer peerKey;
  } cases[] = {
      {"132-byte peer", alice.privateKey, Buffer(bob.publicKey.begin(), bob.publicKey.end() - 1)},
      {"65-byte private", Buffer(alice.privateKey.begin() + 1, alice.privateKey.end()), bob.publicKey},
      {"32-byte X25519 value", alice.privateKey, Buffer(32, 9)},
      {"off the curve", alice.privateKey, offCurve},
      {"compressed tag with full length", alice.privateKey, compressedTag},
      {"x above the field prime", alice.privateKey, coordinateAboveP},
      {"all zero", alice.privateKey, Buffer(133, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(dh->Agree(c.privateKey, c.peerKey).has_value()) << c.name;
  }
}

TEST(KeyAgreementConcurrencyTest, OneObjectServesSeveralThreads) {
  ksrandom::RandomSource random;
  for (auto make : {&CreateDiffieHellmanX25519, &CreateDiffieHellmanP521}) {
    auto dh = make();
    const auto server = dh->GenerateKeyPair(random);
    constexpr int kThreads = 4;
    constexpr int kRounds = 4;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          const auto client = dh->GenerateKeyPair(random);
          const auto a = dh->Agree(client.privateKey, server.publicKey);
          const auto b = dh->Agree(server.privateKey, client.publicKey);
          if (!a || a != b) {
            ++mismatches[t];
          }
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
  }
}

}  // namespace
}  // namespace kslowlevelcrypto
