#include "crypto/encrypt/rsa_cipher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/tests/rsa_test_support.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"

namespace ksencrypt {
namespace {

using namespace rsatest;

// One key of the PKCS #1 OAEP vector file with its messages.
struct OaepVectorKey {
  Bytes n, e, d;
  struct Case {
    Bytes message, seed, encryption;
  };
  std::vector<Case> cases;
};

// The file's layout: "# Example N" starts a key, "# Public key" and
// "# Private key" its two halves, "# OAEP Example N.M" a case; a "# Label:"
// line is followed by hex lines.
std::vector<OaepVectorKey> ReadOaepVectors(const std::string& path) {
  std::ifstream in(path);
  std::vector<OaepVectorKey> keys;
  std::string line;
  std::string label;
  bool inPrivate = false;
  while (std::getline(in, line)) {
    if (line.rfind("# Example", 0) == 0) {
      keys.emplace_back();
      inPrivate = false;
      label.clear();
      continue;
    }
    if (keys.empty()) {
      continue;
    }
    OaepVectorKey& key = keys.back();
    if (line.rfind("# Private key", 0) == 0) {
      inPrivate = true;
    } else if (line.rfind("# OAEP Example", 0) == 0) {
      key.cases.emplace_back();
    } else if (line.rfind("# ", 0) == 0 && line.find(':') != std::string::npos) {
      label = line.substr(2, line.find(':') - 2);
    } else if (!line.empty() && line[0] != '#') {
      const Bytes bytes = FromHex(line);
      Bytes* target = nullptr;
      if (!key.cases.empty()) {
        auto& c = key.cases.back();
        target = label == "Message" ? &c.message : label == "Seed" ? &c.seed : label == "Encryption" ? &c.encryption : nullptr;
      } else if (!inPrivate) {
        target = label == "Modulus" ? &key.n : label == "Exponent" ? &key.e : nullptr;
      } else if (label == "Exponent") {
        target = &key.d;
      }
      if (target != nullptr) {
        target->insert(target->end(), bytes.begin(), bytes.end());
      }
    }
  }
  return keys;
}

class CipherRSATest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key = SharedRsaKey(2048); }

  static std::shared_ptr<CryptoKeyRSA> key;
  ksrandom::RandomSource random;
};
std::shared_ptr<CryptoKeyRSA> CipherRSATest::key;

TEST_F(CipherRSATest, MatchesPublishedOaepVectorsBothWays) {
  const auto keys = ReadOaepVectors(std::string(KS_VECTOR_DIR) + "/asymmetric/RSA/pkcs-1v2-1d2-vec/oaep-vect.txt");
  // Ten keys from 1024 to 2048 bits, several of them not a whole number of
  // bytes long: the chunk size must follow the modulus, not a table.
  ASSERT_EQ(keys.size(), 10u);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const OaepVectorKey& vectors = keys[k];
    ASSERT_EQ(vectors.cases.size(), 6u);
    CipherRSA cipher(ImportRsa(ExportedRsa(vectors.n, vectors.e, vectors.d, false)));
    for (std::size_t c = 0; c < vectors.cases.size(); ++c) {
      SCOPED_TRACE("key " + std::to_string(k + 1) + " case " + std::to_string(c + 1));
      const auto& v = vectors.cases[c];
      ReplayRandomSource seed(v.seed);
      EXPECT_EQ(Vec(cipher.Encrypt(Tuple(v.message), seed)), v.encryption);
      EXPECT_EQ(Vec(cipher.Decrypt(Tuple(v.encryption), random)), v.message);
    }
  }
}

TEST_F(CipherRSATest, CutsPlaintextIntoChunksOfModulusLengthLess42) {
  CipherRSA cipher(key);
  const struct {
    std::size_t plaintext;
    std::size_t ciphertext;
  } cases[] = {{0, 0}, {1, 256}, {214, 256}, {215, 512}, {428, 512}, {429, 768}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    Bytes plain(c.plaintext);
    for (std::size_t i = 0; i < plain.size(); ++i) {
      plain[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    const TByteArrayPtrTuple encrypted = cipher.Encrypt(Tuple(plain), random);
    EXPECT_EQ(ksstd::ByteArrayTupleSize(encrypted), c.ciphertext);
    EXPECT_EQ(Vec(cipher.Decrypt(encrypted, random)), plain);
  }
}

TEST_F(CipherRSATest, EncryptionIsRandomised) {
  CipherRSA cipher(key);
  const Bytes plain(50, 0x5A);
  const TByteArrayPtrTuple first = cipher.Encrypt(Tuple(plain), random);
  const TByteArrayPtrTuple second = cipher.Encrypt(Tuple(plain), random);
  EXPECT_NE(Vec(first), Vec(second));
  EXPECT_EQ(Vec(cipher.Decrypt(first, random)), plain);
  EXPECT_EQ(Vec(cipher.Decrypt(second, random)), plain);
}

TEST_F(CipherRSATest, MalformedCiphertextIsCode2) {
  CipherRSA cipher(key);
  const Bytes good = Vec(cipher.Encrypt(Tuple(Bytes(300, 1)), random));  // two blocks
  ASSERT_EQ(good.size(), 512u);

  Bytes flipped = good;
  flipped[300] ^= 0x01;
  Bytes aboveModulus(good.begin(), good.begin() + 256);
  std::fill(aboveModulus.begin(), aboveModulus.end(), 0xFF);
  const struct {
    const char* name;
    Bytes ciphertext;
  } cases[] = {
      {"second chunk of 44 bytes", Bytes(good.begin(), good.begin() + 300)},
      {"one flipped byte in the second block", flipped},
      {"block not below the modulus", aboveModulus},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      cipher.Decrypt(Tuple(c.ciphertext), random);
      ADD_FAILURE() << "no exception";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.GetErrorCode(), CryptoError::InvalidCipherText);
      EXPECT_EQ(std::string(e.what()).rfind("StoredDataCipherRSA: Invalid Ciphertext, error: \"", 0), 0u) << e.what();
    }
  }
}

TEST_F(CipherRSATest, PublicKeyEncryptsButCannotDecrypt) {
  CipherRSA publicCipher(PublicHalf(*key));
  const Bytes plain(20, 0x33);
  const TByteArrayPtrTuple encrypted = publicCipher.Encrypt(Tuple(plain), random);
  EXPECT_EQ(Vec(CipherRSA(key).Decrypt(encrypted, random)), plain);

  // The key check comes first, also for nothing to decrypt.
  for (const Bytes& input : {Vec(encrypted), Bytes()}) {
    try {
      publicCipher.Decrypt(Tuple(input), random);
      ADD_FAILURE() << "no exception";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.GetErrorCode(), CryptoError::InvalidKey);
      EXPECT_STREQ(e.what(), "StoredDataCipherRSA: key is not decryption key!");
    }
  }
}

TEST_F(CipherRSATest, RefusesKeysThatAreNotRSA) {
  ksrandom::RandomSource source;
  const std::shared_ptr<ICryptoKey> refused[] = {
      std::make_shared<CryptoKeyAES>(false, source),
      std::make_shared<CryptoKeyPassword>(L"pw"),
      nullptr,
  };
  for (const auto& k : refused) {
    try {
      CipherRSA cipher(k);
      ADD_FAILURE() << "accepted";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.GetErrorCode(), CryptoError::InternalError);
      EXPECT_STREQ(e.what(), "StoredDataCipherRSA: Non RSA key in RSA crypto");
    }
  }
}

TEST_F(CipherRSATest, WrapperFormsGiveIndependentCopies) {
  CipherRSA cipher(key);
  const ksstd::ByteArrayWrapper plain(std::string("wrapped").data(), 7);
  const ksstd::ByteArrayWrapper encrypted = cipher.Encrypt(plain, random);
  EXPECT_EQ(encrypted.Size(), 256u);
  EXPECT_EQ(cipher.Decrypt(encrypted, random), plain);
}

// Our ciphertext block by block through openssl, and openssl's through us.
TEST_F(CipherRSATest, InteroperatesWithOpenSsl) {
  ksstd::testing::TempDir dir("ks-rsa");
  dir.WriteFile("key.der", PrivateKeyDer(*key));
  dir.WriteFile("pub.der", PublicKeyDer(*key));
  const std::string oaep = " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1";

  CipherRSA cipher(key);
  Bytes plain(300);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    plain[i] = static_cast<unsigned char>(i);
  }
  const Bytes encrypted = Vec(cipher.Encrypt(Tuple(plain), random));
  ASSERT_EQ(encrypted.size(), 512u);
  Bytes decrypted;
  for (int block = 0; block < 2; ++block) {
    const std::string name = "block" + std::to_string(block);
    dir.WriteFile(name, Bytes(encrypted.begin() + block * 256, encrypted.begin() + (block + 1) * 256));
    const ksstd::testing::ToolResult result =
        ksstd::testing::RunOpenSslIn(dir.Path(), "pkeyutl -decrypt -keyform DER -inkey key.der -in " + name + " -out " + name + ".out" + oaep);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const Bytes part = dir.ReadFile(name + ".out");
    decrypted.insert(decrypted.end(), part.begin(), part.end());
  }
  EXPECT_EQ(decrypted, plain);

  const Bytes message(214, 0xA5);  // the most one block holds
  dir.WriteFile("message", message);
  const ksstd::testing::ToolResult result =
      ksstd::testing::RunOpenSslIn(dir.Path(), "pkeyutl -encrypt -pubin -keyform DER -inkey pub.der -in message -out message.enc" + oaep);
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(Vec(cipher.Decrypt(Tuple(dir.ReadFile("message.enc")), random)), message);
}

}  // namespace
}  // namespace ksencrypt
