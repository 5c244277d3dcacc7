#include "crypto/encrypt/crypto_utils.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "crypto/encrypt/random_adapter.h"
#include "base/testing/hex.h"
#include "base/testing/run_tool.h"

namespace ksencrypt {
namespace {

using ksstd::testing::ToolOutput;
using ksstd::testing::Hex;

TEST(RandomHelpersTest, AlphanumericStrings) {
  EXPECT_TRUE(RandomAlphanumericString(0).empty());
  const std::wstring text = RandomAlphanumericString(5000);
  ASSERT_EQ(text.size(), 5000u);
  std::set<wchar_t> seen(text.begin(), text.end());
  for (wchar_t c : seen) {
    EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) << int(c);
  }
  // With 5000 draws a missing character means the alphabet is cut short.
  EXPECT_EQ(seen.size(), 62u);
}

TEST(RandomHelpersTest, SaltsAndUuidsAreFresh) {
  const TByteArrayPtrTuple first = GenerateRandom8Bytes();
  const TByteArrayPtrTuple second = GenerateRandom8Bytes();
  ASSERT_EQ(ksstd::ByteArrayTupleSize(first), 8u);
  EXPECT_TRUE(ksstd::ByteArrayTupleNotEqual(first, second));

  UuidGenerator generator;
  IUuidGenerator& uuids = generator;
  const boost::uuids::uuid a = uuids.Generate();
  EXPECT_EQ(a.version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_NE(a, uuids.Generate());
}

// A source whose generators write a counting pattern, so draws through the
// adapter can be traced back to it.
class PatternSource : public ksrandom::IRandomSource {
 public:
  class Generator : public ksrandom::IRandomNumberGenerator {
   public:
    explicit Generator(unsigned char& next) : next_(next) {}
    void GenerateBlock(unsigned char* output, std::uint64_t size) override {
      for (std::uint64_t i = 0; i < size; ++i) output[i] = next_++;
    }

   private:
    unsigned char& next_;
  };

  std::unique_ptr<ksrandom::IRandomNumberGenerator> CreateRandomNumberGenerator() override {
    ++created;
    return std::make_unique<Generator>(next);
  }

  int created = 0;
  unsigned char next = 0;
};

TEST(RandomAdapterTest, LibraryDrawsGoThroughTheSource) {
  PatternSource source;
  RandomAdapter adapter(source);
  EXPECT_EQ(source.created, 1);
  unsigned char block[5] = {};
  adapter.GenerateBlock(block, sizeof block);
  EXPECT_EQ(std::vector<unsigned char>(block, block + 5), (std::vector<unsigned char>{0, 1, 2, 3, 4}));
  // Inherited operations draw through GenerateBlock too.
  EXPECT_EQ(adapter.GenerateByte(), 5);
  EXPECT_GE(source.next, 6);
  EXPECT_EQ(source.created, 1);
}

struct BytesToKeyCase {
  const char* cipher;  // decides the key length for the tool
  std::size_t keyLength;
  const char* digest;
  bool salted;
  const char* password;
};

// The tool prints "key=<hex>" and "iv =<hex>" for -P.
void ParseToolOutput(const std::string& output, std::string& key, std::string& iv) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("key=", 0) == 0) key = line.substr(4);
    if (line.rfind("iv =", 0) == 0) iv = line.substr(4);
  }
}

TEST(OpenSSLBytesToKeyTest, MatchesTheOpenSSLTool) {
  const BytesToKeyCase cases[] = {
      {"aes-128-cbc", 16, "md5", false, "secret"},
      {"aes-128-cbc", 16, "md5", true, "correct horse"},
      {"aes-192-cbc", 24, "md5", true, "secret"},  // key = D1 + 8 bytes of D2, IV starts in D2
      {"aes-256-cbc", 32, "md5", true, "x"},       // three MD5 blocks
      {"aes-256-cbc", 32, "sha256", true, "secret"},
      {"aes-128-cbc", 16, "sha256", false, "p4ss"},
  };
  const unsigned char salt[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  for (const auto& c : cases) {
    std::string command = std::string("openssl enc -") + c.cipher + " -P -md " + c.digest + " -pass pass:'" +
                          c.password + "' " + (c.salted ? "-S " + Hex(salt, 8) : std::string("-nosalt"));
    const auto output = ToolOutput(command);
    ASSERT_TRUE(output.has_value()) << command;
    std::string expectedKey;
    std::string expectedIv;
    ParseToolOutput(*output, expectedKey, expectedIv);

    CryptoPP::Weak::MD5 md5;
    CryptoPP::SHA256 sha256;
    CryptoPP::HashTransformation& hash =
        std::strcmp(c.digest, "md5") == 0 ? static_cast<CryptoPP::HashTransformation&>(md5) : sha256;
    std::vector<unsigned char> key(c.keyLength);
    std::vector<unsigned char> iv(16);
    const std::size_t result =
        OpenSSLBytesToKey(hash, c.salted ? salt : nullptr, reinterpret_cast<const unsigned char*>(c.password),
                          std::strlen(c.password), 1, key.data(), key.size(), iv.data(), iv.size());
    EXPECT_EQ(result, c.keyLength);
    EXPECT_EQ(Hex(key.data(), key.size()), expectedKey) << command;
    EXPECT_EQ(Hex(iv.data(), iv.size()), expectedIv) << command;
  }
}

TEST(OpenSSLBytesToKeyTest, IterationsNullOutputsAndMissingData) {
  const unsigned char data[] = {'p', 'w'};
  CryptoPP::Weak::MD5 md5;

  // Three iterations: D1 = MD5(MD5(MD5(data))), the key's first 16 bytes.
  unsigned char expected[16];
  md5.CalculateDigest(expected, data, sizeof data);
  md5.CalculateDigest(expected, expected, sizeof expected);
  md5.CalculateDigest(expected, expected, sizeof expected);
  unsigned char key[16];
  EXPECT_EQ(OpenSSLBytesToKey(md5, nullptr, data, sizeof data, 3, key, sizeof key, nullptr, 16), 16u);
  EXPECT_EQ(Hex(key, 16), Hex(expected, 16));

  // Only an IV: it starts at D1, as the key takes nothing.
  unsigned char iv[16];
  OpenSSLBytesToKey(md5, nullptr, data, sizeof data, 3, nullptr, 0, iv, sizeof iv);
  EXPECT_EQ(Hex(iv, 16), Hex(expected, 16));

  unsigned char untouched[4] = {9, 9, 9, 9};
  EXPECT_EQ(OpenSSLBytesToKey(md5, nullptr, nullptr, 0, 1, untouched, 4, nullptr, 0), 0u);
  EXPECT_EQ(Hex(untouched, 4), "09090909");
}

}  // namespace
}  // namespace ksencrypt
