#include "crypto/encrypt/pem_export.h"

#include <gtest/gtest.h>

#include <sstream>

#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/tests/rsa_test_support.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"

namespace ksencrypt {
namespace {

using namespace rsatest;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

class CryptoFormatPEMTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key = SharedRsaKey(2048); }

  static std::shared_ptr<CryptoKeyRSA> key;
  ksrandom::RandomSource random;
};
std::shared_ptr<CryptoKeyRSA> CryptoFormatPEMTest::key;

TEST_F(CryptoFormatPEMTest, WritesTheTraditionalEncryptedLayout) {
  const Bytes iv = FromHex("00112233445566778899aabbccddeeff");
  ReplayRandomSource fixedIv(iv);
  const std::string pem = CryptoFormatPEM::ExportPrivateKeyPEM("secret", key, fixedIv);

  ASSERT_FALSE(pem.empty());
  EXPECT_EQ(pem.back(), '\n');
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  const auto lines = Lines(pem);
  ASSERT_GT(lines.size(), 6u);
  EXPECT_EQ(lines[0], "-----BEGIN RSA PRIVATE KEY-----");
  EXPECT_EQ(lines[1], "Proc-Type: 4,ENCRYPTED");
  EXPECT_EQ(lines[2], "DEK-Info: AES-256-CBC,00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines.back(), "-----END RSA PRIVATE KEY-----");
  const std::size_t lastBody = lines.size() - 2;
  for (std::size_t i = 4; i < lastBody; ++i) {
    EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
  }
  EXPECT_GT(lines[lastBody].size(), 0u);
  EXPECT_LE(lines[lastBody].size(), 64u);
}

// openssl reads the export with the password and gets back exactly the
// private key we hold; a fresh IV makes every export different.
TEST_F(CryptoFormatPEMTest, OpenSslLoadsItWithThePassword) {
  ksstd::testing::TempDir dir("ks-rsa");
  dir.WriteText("password", "correct horse");
  const std::string first = CryptoFormatPEM::ExportPrivateKeyPEM("correct horse", key, random);
  const std::string second = CryptoFormatPEM::ExportPrivateKeyPEM("correct horse", key, random);
  EXPECT_NE(first, second);

  int index = 0;
  for (const std::string& pem : {first, second}) {
    const std::string name = "key" + std::to_string(index++);
    dir.WriteText(name + ".pem", pem);
    const ksstd::testing::ToolResult result = ksstd::testing::RunOpenSslIn(dir.Path(), "rsa -in " + name + ".pem -passin file:password -traditional -outform DER -out " +
                                             name + ".der");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(dir.ReadFile(name + ".der"), PrivateKeyDer(*key));
  }

  const ksstd::testing::ToolResult wrong = ksstd::testing::RunOpenSslIn(dir.Path(), "rsa -in key0.pem -passin pass:wrong -noout");
  EXPECT_NE(wrong.exitCode, 0);
}

TEST_F(CryptoFormatPEMTest, EmptyPasswordStillDerivesAKey) {
  ksstd::testing::TempDir dir("ks-rsa");
  dir.WriteText("key.pem", CryptoFormatPEM::ExportPrivateKeyPEM("", key, random));
  const ksstd::testing::ToolResult result = ksstd::testing::RunOpenSslIn(dir.Path(), "rsa -in key.pem -passin pass: -traditional -outform DER -out key.der");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(dir.ReadFile("key.der"), PrivateKeyDer(*key));
}

TEST_F(CryptoFormatPEMTest, RefusesAnythingButAnRSAPrivateKey) {
  ksrandom::RandomSource source;
  const struct {
    const char* name;
    std::shared_ptr<ICryptoKey> key;
  } cases[] = {
      {"null", nullptr},
      {"public RSA", PublicHalf(*key)},
      {"AES", std::make_shared<CryptoKeyAES>(false, source)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      CryptoFormatPEM::ExportPrivateKeyPEM("pw", c.key, random);
      ADD_FAILURE() << "exported";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.GetErrorCode(), CryptoError::InvalidKey);
    }
  }
  try {
    CryptoFormatPEM::ExportPrivateKeyPEM("pw", nullptr, random);
  } catch (const CryptoException& e) {
    EXPECT_STREQ(e.what(), "CryptoFormatPEM::ExportPrivateKeyPEM: Passed CryptoKey is invalid.");
  }
}

}  // namespace
}  // namespace ksencrypt
