#include "crypto/encrypt/password_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/tuple_bytes.h"
#include "crypto/encrypt/crypto_exception.h"
#include "wire/bcommand.h"
#include "base/testing/hex.h"
#include "base/testing/run_tool.h"

namespace ksencrypt {
namespace {

using ksstd::testing::ToolOutput;
using ksstd::testing::Hex;

using ksstd::testing::TupleOf;

using ksstd::testing::HexOf;

TEST(PasswordHashTest, PublishedVector) {
  // PBKDF2-HMAC-SHA-512, P = "password", S = "salt", c = 1, dkLen = 64.
  const PasswordHashPBKDF2 hashed = PasswordHashPBKDF2::HashPassword("password", TupleOf("salt"), 1, 64);
  EXPECT_EQ(HexOf(hashed.GetHash()),
            "867F70CF1ADE02CFF3752599A3A53DC4AF34C7A669815AE5D513554E1C8CF252"
            "C02D470A285A0501BAD999BFE943C08F050235D7D68B1DA55E63F73B60A57FCE");
  EXPECT_EQ(HexOf(hashed.GetSalt()), HexOf(TupleOf("salt")));
  EXPECT_EQ(hashed.GetIterations(), 1);
}

TEST(PasswordHashTest, MatchesOpenSSLKdf) {
  const struct {
    std::string password;
    std::string saltHex;
    std::uint32_t iterations;
    std::uint64_t keySize;
  } cases[] = {
      {"password", "73616C74", 2, 64},
      {"correct horse battery staple", "000102030405060708090A0B0C0D0E0F", 1000, 64},
      {"multi-block", "FF00FF00", 3, 150},  // past one SHA-512 block, ending mid-block
      {"", "0001", 5, 1},                    // empty password, one byte out
      {"no salt", "", 7, 32},
      {"p\xC3\xA4ss", "A5A5A5A5A5A5A5A5", 10000, 64},
  };
  for (const auto& c : cases) {
    const std::string command = "openssl kdf -keylen " + std::to_string(c.keySize) +
                                " -kdfopt digest:SHA512 -kdfopt pass:'" + c.password + "' -kdfopt " +
                                (c.saltHex.empty() ? std::string("salt:") : "hexsalt:" + c.saltHex) +
                                " -kdfopt iter:" + std::to_string(c.iterations) + " PBKDF2";
    auto output = ToolOutput(command);
    ASSERT_TRUE(output.has_value()) << command;
    std::string expected = *output;
    expected.erase(std::remove_if(expected.begin(), expected.end(), [](char ch) { return ch == ':' || ch == '\n'; }),
                   expected.end());

    std::vector<unsigned char> salt;
    for (std::size_t i = 0; i < c.saltHex.size(); i += 2) {
      salt.push_back(static_cast<unsigned char>(std::stoul(c.saltHex.substr(i, 2), nullptr, 16)));
    }
    const PasswordHashPBKDF2 hashed =
        PasswordHashPBKDF2::HashPassword(c.password, ksstd::ByteArrayTupleFromVector(salt), c.iterations, c.keySize);
    EXPECT_EQ(HexOf(hashed.GetHash()), expected) << command;
    EXPECT_TRUE(hashed.Verify(c.password)) << command;
  }
}

TEST(PasswordHashTest, DefaultsAndVerification) {
  ksrandom::RandomSource source;
  const PasswordHashPBKDF2 hashed = PasswordHashPBKDF2::HashPassword("Tr0ub4dor&3", source);
  EXPECT_EQ(ksstd::ByteArrayTupleSize(hashed.GetHash()), 64u);
  EXPECT_EQ(ksstd::ByteArrayTupleSize(hashed.GetSalt()), 16u);
  EXPECT_EQ(hashed.GetIterations(), 10000);
  EXPECT_TRUE(hashed.Verify("Tr0ub4dor&3"));
  for (const std::string& other : {std::string(), std::string("Tr0ub4dor&"), std::string("Tr0ub4dor&3 "),
                                   std::string("tr0ub4dor&3"), std::string("Xr0ub4dor&3")}) {
    EXPECT_FALSE(hashed.Verify(other)) << other;
  }
  // A fresh salt each time.
  EXPECT_NE(HexOf(PasswordHashPBKDF2::HashPassword("Tr0ub4dor&3", source).GetSalt()), HexOf(hashed.GetSalt()));
}

// A record with nothing stored must not accept anything: comparing zero bytes
// would otherwise report every password as correct.
TEST(PasswordHashTest, EmptyRecordMatchesNothing) {
  EXPECT_FALSE(PasswordHashPBKDF2().Verify(""));
  EXPECT_FALSE(PasswordHashPBKDF2().Verify("x"));
  const PasswordHashPBKDF2 valid = PasswordHashPBKDF2::HashPassword("x", TupleOf("s"), 1, 16);
  EXPECT_FALSE(PasswordHashPBKDF2(valid.GetHash(), valid.GetSalt(), -1).Verify("x"));
  EXPECT_FALSE(PasswordHashPBKDF2(valid.GetHash(), valid.GetSalt(), 0).Verify("x"));
}

TEST(PasswordHashTest, RefusesBadSizes) {
  const struct {
    std::uint32_t iterations;
    std::uint64_t keySize;
  } cases[] = {
      {1, 0},
      {1, std::uint64_t{1} << 32},
      {0, 64},
      {static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) + 1, 64},
  };
  for (const auto& c : cases) {
    try {
      PasswordHashPBKDF2::HashPassword("pw", TupleOf("salt"), c.iterations, c.keySize);
      ADD_FAILURE() << c.iterations << "/" << c.keySize;
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.GetErrorCode(), InvalidSize);
      EXPECT_STREQ(e.what(), "PasswordHashPBKDF2::HashPassword: invalid key size or number of iterations");
    }
  }
}

TEST(PasswordHashTest, StoredFormRoundTrip) {
  const PasswordHashPBKDF2 hashed = PasswordHashPBKDF2::HashPassword("pw", TupleOf("NaCl"), 3, 20);
  const TByteArrayPtrTuple stored = hashed.Serialize();

  // The record layout that stored settings rely on.
  ksbcommand::BCommand record;
  ASSERT_TRUE(record.TryDeserializeAll(stored));
  EXPECT_EQ(record.GetCommandType(), 1);
  EXPECT_EQ(HexOf(record.GetParamByteArray(1)), HexOf(hashed.GetHash()));
  EXPECT_EQ(HexOf(record.GetParamByteArray(2)), HexOf(TupleOf("NaCl")));
  EXPECT_EQ(record.GetParamInt(3), std::make_tuple(std::uint64_t{4}, std::int32_t{3}));

  const auto restored = PasswordHashPBKDF2::Deserialize(stored);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(HexOf(restored->GetHash()), HexOf(hashed.GetHash()));
  EXPECT_EQ(HexOf(restored->GetSalt()), HexOf(hashed.GetSalt()));
  EXPECT_EQ(restored->GetIterations(), 3);
  EXPECT_TRUE(restored->Verify("pw"));
  EXPECT_FALSE(restored->Verify("pW"));

  // The salt may be empty.
  const auto unsalted =
      PasswordHashPBKDF2::Deserialize(PasswordHashPBKDF2::HashPassword("pw", {}, 2, 8).Serialize());
  ASSERT_TRUE(unsalted.has_value());
  EXPECT_TRUE(unsalted->Verify("pw"));
}

TEST(PasswordHashTest, DeserializeRefusesBadRecords) {
  const auto record = [](std::int32_t iterations, bool withHash, bool emptyHash) {
    ksbcommand::BCommand command(1);
    if (withHash) {
      if (emptyHash) {
        command.SetParamEmpty(1);
      } else {
        command.SetParam(1, "0123456789", 10);
      }
    }
    command.SetParam(2, "salt", 4);
    command.SetParamInt(3, iterations);
    return command.Serialize();
  };
  TByteArrayPtrTuple trailing = record(5, true, false);
  ksstd::AppendBufferToByteArrayTuple(trailing, {1, reinterpret_cast<const unsigned char*>("x")});
  TByteArrayPtrTuple truncated = record(5, true, false);
  boost::get<0>(truncated) -= 1;

  const struct {
    const char* name;
    TByteArrayPtrTuple bytes;
  } cases[] = {
      {"empty", TByteArrayPtrTuple(0, nullptr)},
      {"garbage", TupleOf("\x01\x05")},
      {"truncated", truncated},
      {"trailing byte", trailing},
      {"zero iterations", record(0, true, false)},
      {"negative iterations", record(-1, true, false)},
      {"no hash", record(5, false, false)},
      {"empty hash", record(5, true, true)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(PasswordHashPBKDF2::Deserialize(c.bytes).has_value()) << c.name;
  }
  EXPECT_TRUE(PasswordHashPBKDF2::Deserialize(record(5, true, false)).has_value());
}

}  // namespace
}  // namespace ksencrypt
