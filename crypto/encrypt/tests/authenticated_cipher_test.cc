#include "crypto/encrypt/authenticated_cipher.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/bytes.h"
#include "crypto/encrypt/symmetric_ciphers.h"
#include "crypto/encrypt/tests/cipher_test_support.h"
#include "crypto/testing/vector_file.h"
#include "crypto/random/random_source.h"
#include "base/testing/hex.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"

namespace ksencrypt {
namespace {

using testing::Bytes;
using testing::CryptoErrorOf;
using testing::Pattern;
using testing::ToBytes;
using testing::ToTuple;

using ksstd::testing::Concat;

Bytes Message(const Bytes& nonce, const Bytes& ciphertextAndTag) {
  Bytes message(4);
  ksstd::StoreLittleEndian<std::uint32_t>(message.data(), static_cast<std::uint32_t>(nonce.size()));
  return Concat(Concat(message, nonce), ciphertextAndTag);
}

// Every n-th record, so that a subset still spans the whole file (all
// nonce and plaintext lengths) without running thousands of records.
template <typename Keep>
std::vector<kscryptotesting::VectorRecord> Spread(const std::string& file, std::size_t wanted, Keep keep) {
  std::vector<kscryptotesting::VectorRecord> all;
  for (auto& record : kscryptotesting::ReadVectorFile(file, kscryptotesting::kCarryValues))
    if (keep(record)) all.push_back(std::move(record));
  std::vector<kscryptotesting::VectorRecord> subset;
  const std::size_t step = std::max<std::size_t>(1, all.size() / wanted);
  for (std::size_t i = 0; i < all.size(); i += step) subset.push_back(all[i]);
  return subset;
}

using CipherMaker = std::function<std::shared_ptr<CipherSymmetricAuthenticatedBase>(const ICryptoKeyPtr&)>;

struct Mode {
  const char* name;
  CipherMaker make;
  std::uint32_t nonceSize;
};

const Mode kModes[] = {
    {"CipherAESGCM", [](const ICryptoKeyPtr& k) { return std::make_shared<CipherAESGCM>(k); }, 12},
    {"CipherAESCCM", [](const ICryptoKeyPtr& k) { return std::make_shared<CipherAESCCM>(k); }, 13},
    {"CipherAESEAX", [](const ICryptoKeyPtr& k) { return std::make_shared<CipherAESEAX>(k); }, 16},
};

class AuthenticatedCipherTest : public ::testing::Test {
 protected:
  ksrandom::RandomSource random;
};

TEST_F(AuthenticatedCipherTest, GCMVectors) {
  const auto plainOnly = [](const kscryptotesting::VectorRecord& r) {
    return r.Text("AADlen") == "0" && r.Text("Taglen") == "128";
  };
  const auto standardNonce = [&](const kscryptotesting::VectorRecord& r) { return plainOnly(r) && r.Text("IVlen") == "96"; };
  for (const auto& r : Spread("ciphers/AES/GCM/gcmEncryptExtIV256.rsp", 16, standardNonce)) {
    SCOPED_TRACE(r.Text("Count") + " PTlen " + r.Text("PTlen"));
    CipherAESGCM cipher(testing::AESKeyBytes(r.Bytes("Key")));
    const TByteArrayPtrTuple sealed = cipher.EncryptWithNonce(ToTuple(r.Bytes("PT")), ToTuple(r.Bytes("IV")));
    EXPECT_EQ(ToBytes(sealed), Concat(r.Bytes("CT"), r.Bytes("Tag")));
  }
  // The decryption file has nonces of 1, 12 and 128 bytes: the nonce length
  // is taken from the message, not from the cipher.
  for (const auto& r : Spread("ciphers/AES/GCM/gcmDecrypt256.rsp", 30, plainOnly)) {
    SCOPED_TRACE(r.Text("Count") + " IVlen " + r.Text("IVlen"));
    CipherAESGCM cipher(testing::AESKeyBytes(r.Bytes("Key")));
    const Bytes message = Message(r.Bytes("IV"), Concat(r.Bytes("CT"), r.Bytes("Tag")));
    if (r.HasFlag("FAIL")) {
      auto error = CryptoErrorOf([&] { cipher.Decrypt(ToTuple(message), random); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, CryptoError::VerificationError);
    } else {
      EXPECT_EQ(ToBytes(cipher.Decrypt(ToTuple(message), random)), r.Bytes("PT"));
    }
  }
}

TEST_F(AuthenticatedCipherTest, CCMVectors) {
  const auto plainOnly = [](const kscryptotesting::VectorRecord& r) {
    return r.Text("Alen") == "0" && r.Text("Nlen") == "13" && r.Text("Tlen") == "16";
  };
  for (const auto& r : Spread("ciphers/AES/CCM/DVPT256.rsp", 24, plainOnly)) {
    SCOPED_TRACE(r.Text("Count"));
    CipherAESCCM cipher(testing::AESKeyBytes(r.Bytes("Key")));
    const Bytes ciphertext = r.Bytes("CT");
    if (r.Text("Result") == "Pass") {
      Bytes payload = r.Bytes("Payload");
      payload.resize(r.Number("Plen"));
      EXPECT_EQ(ToBytes(cipher.EncryptWithNonce(ToTuple(payload), ToTuple(r.Bytes("Nonce")))), ciphertext);
      EXPECT_EQ(ToBytes(cipher.DecryptWithNonce(ToTuple(ciphertext), ToTuple(r.Bytes("Nonce")))), payload);
    } else {
      auto error = CryptoErrorOf([&] { cipher.DecryptWithNonce(ToTuple(ciphertext), ToTuple(r.Bytes("Nonce"))); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, CryptoError::VerificationError);
    }
  }
}

// EAX without associated data, built from OpenSSL's CMAC and CTR:
// N' = OMAC(0 || nonce), H' = OMAC(1 || ""), C = CTR(N', P),
// tag = N' ^ H' ^ OMAC(2 || C), where OMAC(t || x) is CMAC over a block
// holding t, then x. The collection has no EAX vectors without a header.
TEST_F(AuthenticatedCipherTest, EAXMatchesTheConstructionFromOpenSSLPrimitives) {
  ksstd::testing::TempDir dir("ks-cipher");
  const Bytes key = Pattern(32, 21), nonce = Pattern(16, 22);
  const std::string hexKey = ksstd::testing::Hex(key.data(), key.size());
  auto omac = [&](unsigned char t, const Bytes& data) -> Bytes {
    Bytes input(16, 0);
    input[15] = t;
    input.insert(input.end(), data.begin(), data.end());
    dir.WriteFile("omac", input);
    auto out = ksstd::testing::ToolOutput("openssl mac -cipher AES-256-CBC -macopt hexkey:" + hexKey + " -in " +
                                      dir.PathOf("omac") + " CMAC");
    if (!out) return {};
    return ksstd::testing::FromHex(*out);
  };
  for (std::size_t length : {0u, 37u}) {
    SCOPED_TRACE(length);
    const Bytes plaintext = Pattern(length, 23);
    const Bytes n = omac(0, nonce), h = omac(1, {});
    ASSERT_EQ(n.size(), 16u);
    dir.WriteFile("plain", plaintext);
    ASSERT_EQ(ksstd::testing::RunOpenSsl("enc -aes-256-ctr -K " + hexKey + " -iv " + ksstd::testing::Hex(n.data(), n.size()) + " -in " +
                        dir.PathOf("plain") + " -out " + dir.PathOf("ctr")).exitCode, 0);
    const Bytes ciphertext = dir.ReadFile("ctr");
    const Bytes c = omac(2, ciphertext);
    ASSERT_EQ(c.size(), 16u);
    Bytes expected = ciphertext;
    for (int i = 0; i < 16; ++i) expected.push_back(n[i] ^ h[i] ^ c[i]);

    // A new cipher and a used one (objects must not carry state over).
    CipherAESEAX cipher(testing::AESKeyBytes(key));
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(ToBytes(cipher.EncryptWithNonce(ToTuple(plaintext), ToTuple(nonce))), expected);
      EXPECT_EQ(ToBytes(cipher.DecryptWithNonce(ToTuple(expected), ToTuple(nonce))), plaintext);
    }
    auto stream = cipher.CreateEncryptStreamWithNonce(ToTuple(nonce));
    Bytes streamed = ToBytes(stream->Put(ToTuple(plaintext)));
    const Bytes rest = ToBytes(stream->Finish());
    streamed.insert(streamed.end(), rest.begin(), rest.end());
    EXPECT_EQ(streamed, expected);
  }
}

TEST_F(AuthenticatedCipherTest, MessageLayoutAndRoundTrip) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto cipher = mode.make(testing::AESKey());
    EXPECT_EQ(cipher->GetName(), mode.name);
    EXPECT_EQ(cipher->GetNonceSize(), mode.nonceSize);
    for (std::size_t length : {0u, 5u, 16u, 1000u}) {
      SCOPED_TRACE(length);
      const Bytes plaintext = Pattern(length);
      const Bytes message = ToBytes(cipher->Encrypt(ToTuple(plaintext), random));
      ASSERT_EQ(message.size(), 4 + mode.nonceSize + length + 16);
      EXPECT_EQ(ksstd::LoadLittleEndian<std::uint32_t>(message.data()), mode.nonceSize);
      EXPECT_EQ(ToBytes(cipher->Decrypt(ToTuple(message), random)), plaintext);

      // The same plaintext again: a fresh nonce, so a different message.
      const Bytes again = ToBytes(cipher->Encrypt(ToTuple(plaintext), random));
      EXPECT_NE(again, message);
      EXPECT_EQ(ToBytes(cipher->Decrypt(ToTuple(again), random)), plaintext);

      // The body of the message is what EncryptWithNonce gives for its nonce.
      const Bytes nonce(message.begin() + 4, message.begin() + 4 + mode.nonceSize);
      EXPECT_EQ(ToBytes(cipher->EncryptWithNonce(ToTuple(plaintext), ToTuple(nonce))),
                Bytes(message.begin() + 4 + mode.nonceSize, message.end()));
    }
  }
}

TEST_F(AuthenticatedCipherTest, WrapperFormsGiveIndependentCopies) {
  CipherAESGCM cipher(testing::AESKey());
  const ksstd::ByteArrayWrapper plaintext(ToTuple(Pattern(20)));
  const ksstd::ByteArrayWrapper message = cipher.Encrypt(plaintext, random);
  const ksstd::ByteArrayWrapper decrypted = cipher.Decrypt(message, random);
  EXPECT_EQ(decrypted, plaintext);
  EXPECT_NE(decrypted.Data(), plaintext.Data());
}

TEST_F(AuthenticatedCipherTest, TruncatedMessagesAreRefused) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto cipher = mode.make(testing::AESKey());
    Bytes hugeNonce = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    Bytes nonceOnly = Message(Pattern(mode.nonceSize), {});
    Bytes cut = ToBytes(cipher->Encrypt(ToTuple(Pattern(3)), random));
    cut.resize(4 + mode.nonceSize + 10);
    // Nothing in an empty message is authentic: it is refused like any
    // other message too short to hold a tag.
    const struct {
      const char* name;
      Bytes message;
      int code;
      const char* text;
    } cases[] = {
        {"empty", {}, CryptoError::InvalidCipherText, "Ciphertext too short"},
        {"three bytes", {12, 0, 0}, CryptoError::InvalidCipherText, "Ciphertext too short"},
        {"nonce length beyond the end", hugeNonce, CryptoError::InvalidCipherText, "Ciphertext too short"},
        {"nonce length one too many", Bytes{4, 0, 0, 0, 1, 2, 3}, CryptoError::InvalidCipherText,
         "Ciphertext too short"},
        // Shorter than a tag: the modes that fix the message length up
        // front refuse the length, the others find no valid tag.
        {"no tag", nonceOnly, mode.nonceSize == 13 ? CryptoError::InternalError : CryptoError::VerificationError,
         mode.nonceSize == 13 ? "Error Decrypting ciphertext" : "Verification Failed!"},
        {"part of a tag", cut, mode.nonceSize == 13 ? CryptoError::InternalError : CryptoError::VerificationError,
         mode.nonceSize == 13 ? "Error Decrypting ciphertext" : "Verification Failed!"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto error = CryptoErrorOf([&] { cipher->Decrypt(ToTuple(c.message), random); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, c.code);
      EXPECT_EQ(error->message.rfind(std::string(mode.name) + ": ", 0), 0u) << error->message;
      EXPECT_NE(error->message.find(c.text), std::string::npos) << error->message;
    }
  }
}

TEST_F(AuthenticatedCipherTest, AnyChangedBitFailsVerification) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto cipher = mode.make(testing::AESKey());
    const Bytes message = ToBytes(cipher->Encrypt(ToTuple(Pattern(40)), random));
    // A bit in the nonce, the ciphertext and the tag.
    for (std::size_t offset : {std::size_t{4}, std::size_t{4 + mode.nonceSize + 20}, message.size() - 1}) {
      SCOPED_TRACE(offset);
      Bytes altered = message;
      altered[offset] ^= 0x10;
      auto error = CryptoErrorOf([&] { cipher->Decrypt(ToTuple(altered), random); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, CryptoError::VerificationError);
      EXPECT_EQ(error->message, std::string(mode.name) +
                                    ": Verification Failed!, error: \"HashVerificationFilter: message hash or MAC "
                                    "not valid\"");
    }
    // Another key of the same kind.
    auto other = mode.make(testing::AESKey(32, 77));
    auto error = CryptoErrorOf([&] { other->Decrypt(ToTuple(message), random); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::VerificationError);
  }
}

TEST_F(AuthenticatedCipherTest, CCMLimits) {
  CipherAESCCM cipher(testing::AESKey());
  const Bytes largest = Pattern(65535);
  EXPECT_EQ(ToBytes(cipher.Decrypt(cipher.Encrypt(ToTuple(largest), random), random)), largest);

  auto tooLong = CryptoErrorOf([&] { cipher.Encrypt(ToTuple(Pattern(65536)), random); });
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->code, CryptoError::InternalError);
  EXPECT_EQ(tooLong->message.rfind("CipherAESCCM: Error Encrypting plaintext, error: ", 0), 0u);

  // Nonce lengths outside 7..13 are the library's to refuse.
  for (std::size_t nonceLength : {6u, 14u}) {
    auto error = CryptoErrorOf(
        [&] { cipher.Decrypt(ToTuple(Message(Pattern(nonceLength), Pattern(40))), random); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InternalError);
  }
}

TEST_F(AuthenticatedCipherTest, NonceOfTheWrongLengthProducesNothing) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto cipher = mode.make(testing::AESKey());
    for (std::size_t length : {std::size_t{0}, std::size_t{mode.nonceSize - 1}, std::size_t{mode.nonceSize + 1}}) {
      auto error = CryptoErrorOf([&] { cipher->EncryptWithNonce(ToTuple(Pattern(8)), ToTuple(Pattern(length))); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, CryptoError::InternalError);
      EXPECT_FALSE(CryptoErrorOf([&] { cipher->CreateEncryptor(ToTuple(Pattern(mode.nonceSize))); }));
      EXPECT_TRUE(CryptoErrorOf([&] { cipher->CreateEncryptStreamWithNonce(ToTuple(Pattern(length))); }));
    }
  }
}

// A key that claims to be a token key but is no AES key object.
class ForeignTokenKey : public CryptoKey {
 public:
  ForeignTokenKey() : CryptoKey(KeyType::Token, false) {}
  bool IsSymmetricCipherKey() const override { return true; }
  TByteArrayPtrTuple Export() const override { return TByteArrayPtrTuple(0, nullptr); }
  TByteArrayPtrTuple ExportPublicKey() const override { return TByteArrayPtrTuple(0, nullptr); }
  std::uint32_t GetKeySize() const override { return 32; }
};

TEST_F(AuthenticatedCipherTest, KeysOfTheWrongKindAreRefused) {
  const struct {
    const char* name;
    ICryptoKeyPtr key;
    const char* message;
  } cases[] = {
      {"RSA", std::make_shared<CryptoKeyRSA>(false, random, 512),
       "CipherSymmetricAuthenticatedBase: Non symmetric key in symmetrtic cipher"},
      {"MAC", testing::MACKey(Pattern(32)), "CipherSymmetricAuthenticatedBase: Non symmetric key in symmetrtic cipher"},
      {"password", std::make_shared<CryptoKeyPassword>(L"pw"),
       "CipherSymmetricAuthenticatedBase: Non symmetric key in symmetrtic cipher"},
      {"none", nullptr, "CipherSymmetricAuthenticatedBase: Non symmetric key in symmetrtic cipher"},
      {"ChaCha20-Poly1305", testing::ChachaKey(Pattern(32)), "CipherAESAuthenticatedBase: Non AES key in AES crypto"},
      {"foreign token", std::make_shared<ForeignTokenKey>(), "CipherAESAuthenticatedBase: Non AES key in AES crypto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Mode& mode : kModes) {
      auto error = CryptoErrorOf([&] { mode.make(c.key); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, CryptoError::InternalError);
      EXPECT_EQ(error->message, c.message);
    }
  }
  // AES keys of every length, with or without a mode.
  for (const ICryptoKeyPtr& key :
       {testing::AESKey(16), testing::AESKey(24), testing::CipherModeKey(CipherMode::AESEAX, Pattern(32))}) {
    CipherAESGCM cipher(key);
    EXPECT_EQ(ToBytes(cipher.Decrypt(cipher.Encrypt(ToTuple(Pattern(9)), random), random)), Pattern(9));
  }
}

TEST_F(AuthenticatedCipherTest, OneCipherServesSeveralThreads) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto cipher = mode.make(testing::AESKey());
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        ksrandom::RandomSource threadRandom;
        for (int i = 0; i < 25; ++i) {
          const Bytes plaintext = Pattern(100 + i, static_cast<unsigned char>(t));
          try {
            if (ToBytes(cipher->Decrypt(cipher->Encrypt(ToTuple(plaintext), threadRandom), threadRandom)) != plaintext)
              ++failures[t];
          } catch (const CryptoException&) {
            ++failures[t];
          }
          // A failed check must not leave a broken object behind for others.
          try {
            Bytes bad = ToBytes(cipher->Encrypt(ToTuple(plaintext), threadRandom));
            bad.back() ^= 1;
            cipher->Decrypt(ToTuple(bad), threadRandom);
            ++failures[t];
          } catch (const CryptoException&) {
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
  }
}

}  // namespace
}  // namespace ksencrypt
