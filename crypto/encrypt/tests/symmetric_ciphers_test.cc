#include "crypto/encrypt/symmetric_ciphers.h"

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
using testing::Pattern;
using testing::ReplayRandomSource;
using testing::ToBytes;
using testing::ToTuple;

std::string Hex(const Bytes& bytes) { return ksstd::testing::Hex(bytes.data(), bytes.size()); }

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t length = std::string::npos) {
  length = std::min(length, bytes.size() - from);
  return Bytes(bytes.begin() + from, bytes.begin() + from + length);
}

void StoreLE64(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

TEST(ChachaCipherTest, MatchesRFC8439AsBuiltFromOpenSSLPrimitives) {
  // The published vectors all carry associated data, which only changes the
  // tag: their ciphertexts still check the keystream. The tag is built here
  // the RFC 8439 way from OpenSSL's raw ChaCha20 and Poly1305.
  const auto records = kscryptotesting::ReadVectorFile("ciphers/ChaCha20Poly1305/boringssl.txt", kscryptotesting::kCarryValues);
  ASSERT_GT(records.size(), 3u);
  ksstd::testing::TempDir dir("ks-cipher");
  std::size_t checked = 0;
  for (std::size_t i = 0; i < records.size(); i += records.size() / 4) {
    const auto& r = records[i];
    SCOPED_TRACE(r.Text("COUNT"));
    const Bytes key = r.Bytes("KEY"), nonce = r.Bytes("NONCE");
    if (nonce.size() != 12 || r.Text("IN").front() == '"') continue;
    const Bytes plaintext = r.Bytes("IN");
    CipherChacha20Poly1305 cipher(testing::ChachaKey(key));
    const Bytes sealed = ToBytes(cipher.EncryptWithNonce(ToTuple(plaintext), ToTuple(nonce)));
    ASSERT_EQ(sealed.size(), plaintext.size() + 16);
    const Bytes ciphertext = Slice(sealed, 0, plaintext.size());
    EXPECT_EQ(ciphertext, r.Bytes("CT"));

    // Poly1305 key: the first 32 bytes of block 0; MAC input: ciphertext
    // padded to 16, then the two lengths (no associated data here).
    dir.WriteFile("zeros", Bytes(32, 0));
    ASSERT_EQ(ksstd::testing::RunOpenSsl("enc -chacha20 -K " + Hex(key) + " -iv 00000000" + Hex(nonce) + " -in " + dir.PathOf("zeros") +
                        " -out " + dir.PathOf("polykey")).exitCode, 0);
    Bytes macInput = ciphertext;
    macInput.resize((macInput.size() + 15) / 16 * 16, 0);
    StoreLE64(macInput, 0);
    StoreLE64(macInput, ciphertext.size());
    dir.WriteFile("macinput", macInput);
    auto tag = ksstd::testing::ToolOutput("openssl mac -macopt hexkey:" + Hex(dir.ReadFile("polykey")) + " -in " +
                                      dir.PathOf("macinput") + " Poly1305");
    ASSERT_TRUE(tag);
    EXPECT_EQ(Hex(Slice(sealed, plaintext.size())) + "\n", *tag);
    EXPECT_EQ(ToBytes(cipher.DecryptWithNonce(ToTuple(sealed), ToTuple(nonce))), plaintext);
    ++checked;
  }
  EXPECT_GE(checked, 2u);
}

TEST(ChachaCipherTest, MessagesAndKeys) {
  ksrandom::RandomSource random;
  CipherChacha20Poly1305 cipher(testing::ChachaKey(Pattern(32)));
  EXPECT_EQ(cipher.GetName(), "CipherChacha20Poly1305");
  const Bytes message = ToBytes(cipher.Encrypt(ToTuple(Pattern(5)), random));
  ASSERT_EQ(message.size(), 4u + 12 + 5 + 16);
  EXPECT_EQ(Slice(message, 0, 4), (Bytes{12, 0, 0, 0}));
  EXPECT_EQ(ToBytes(cipher.Decrypt(ToTuple(message), random)), Pattern(5));
  Bytes altered = message;
  altered[20] ^= 1;
  auto tampered = CryptoErrorOf([&] { cipher.Decrypt(ToTuple(altered), random); });
  ASSERT_TRUE(tampered);
  EXPECT_EQ(tampered->code, CryptoError::VerificationError);
  auto empty = CryptoErrorOf([&] { cipher.Decrypt(TByteArrayPtrTuple(0, nullptr), random); });
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->code, CryptoError::InvalidCipherText);

  const struct {
    const char* name;
    ICryptoKeyPtr key;
    int code;
  } refused[] = {
      {"AES", testing::AESKey(), CryptoError::InternalError},
      {"MAC", testing::MACKey(Pattern(32)), CryptoError::InternalError},
      {"16-byte ChaCha20-Poly1305", testing::ChachaKey(Pattern(16)), CryptoError::InvalidKey},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto error = CryptoErrorOf([&] { CipherChacha20Poly1305 refusedCipher(c.key); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
  }
}

TEST(AESCBCCipherTest, NISTVectorsWithPadding) {
  std::size_t checked = 0;
  for (const auto& r : kscryptotesting::ReadVectorFile("ciphers/AES/CBC/CBCMMT256.rsp", kscryptotesting::kCarryValues)) {
    SCOPED_TRACE(r.Text("COUNT"));
    const Bytes iv = r.Bytes("IV"), plaintext = r.Bytes("PLAINTEXT"), ciphertext = r.Bytes("CIPHERTEXT");
    CipherAESCBC cipher(testing::AESKeyBytes(r.Bytes("KEY")));
    ReplayRandomSource random(iv);
    const Bytes output = ToBytes(cipher.Encrypt(ToTuple(plaintext), random));
    // IV, the vector's blocks, then one block of padding.
    ASSERT_EQ(output.size(), 16 + plaintext.size() + 16);
    EXPECT_EQ(Slice(output, 0, 16), iv);
    EXPECT_EQ(Slice(output, 16, ciphertext.size()), ciphertext);
    EXPECT_EQ(ToBytes(cipher.Decrypt(ToTuple(output), random)), plaintext);
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

TEST(AESCBCCipherTest, OpenSSLReadsOursAndWeReadItsOutput) {
  ksstd::testing::TempDir dir("ks-cipher");
  const Bytes key = Pattern(32, 11);
  const Bytes plaintext = Pattern(37, 4);
  CipherAESCBC cipher(testing::AESKeyBytes(key));
  ksrandom::RandomSource random;

  const Bytes ours = ToBytes(cipher.Encrypt(ToTuple(plaintext), random));
  dir.WriteFile("ours", Slice(ours, 16));
  ASSERT_EQ(ksstd::testing::RunOpenSsl("enc -d -aes-256-cbc -K " + Hex(key) + " -iv " + Hex(Slice(ours, 0, 16)) + " -in " +
                      dir.PathOf("ours") + " -out " + dir.PathOf("ours.plain")).exitCode, 0);
  EXPECT_EQ(dir.ReadFile("ours.plain"), plaintext);

  const Bytes iv = Pattern(16, 99);
  dir.WriteFile("plain", plaintext);
  ASSERT_EQ(ksstd::testing::RunOpenSsl("enc -aes-256-cbc -K " + Hex(key) + " -iv " + Hex(iv) + " -in " + dir.PathOf("plain") + " -out " +
                      dir.PathOf("theirs")).exitCode, 0);
  Bytes theirs = iv;
  const Bytes body = dir.ReadFile("theirs");
  theirs.insert(theirs.end(), body.begin(), body.end());
  EXPECT_EQ(ToBytes(cipher.Decrypt(ToTuple(theirs), random)), plaintext);
}

TEST(AESCBCCipherTest, SizesAndMalformedCiphertexts) {
  ksrandom::RandomSource random;
  CipherAESCBC cipher(testing::AESKey(16));
  for (const auto& [plain, total] : {std::pair<std::size_t, std::size_t>{15, 32}, {16, 48}, {1, 32}}) {
    const Bytes first = ToBytes(cipher.Encrypt(ToTuple(Pattern(plain)), random));
    const Bytes second = ToBytes(cipher.Encrypt(ToTuple(Pattern(plain)), random));
    EXPECT_EQ(first.size(), total);
    EXPECT_NE(first, second);
    EXPECT_EQ(ToBytes(cipher.Decrypt(ToTuple(second), random)), Pattern(plain));
  }
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(cipher.Encrypt(TByteArrayPtrTuple(0, nullptr), random)));
  EXPECT_TRUE(ksstd::IsByteArrayTupleEmpty(cipher.Decrypt(TByteArrayPtrTuple(0, nullptr), random)));

  Bytes badPadding = ToBytes(cipher.Encrypt(ToTuple(Pattern(15)), random));
  badPadding[15] ^= 0x0E;  // the IV byte above the single padding byte
  const struct {
    const char* name;
    Bytes ciphertext;
    std::string message;
  } cases[] = {
      {"31 bytes", Pattern(31), "StoredDataCipherAES: Invalid Ciphertext, ciphertext too short"},
      {"40 bytes", Pattern(40), "StoredDataCipherAES: Invalid Ciphertext length, not multiple of blocksize : 40"},
      {"bad padding", badPadding, "StoredDataCipherAES: Invalid Ciphertext, error: \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = CryptoErrorOf([&] { cipher.Decrypt(ToTuple(c.ciphertext), random); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InvalidCipherText);
    EXPECT_EQ(error->message.rfind(c.message, 0), 0u) << error->message;
  }

  for (const ICryptoKeyPtr& key : {testing::MACKey(Pattern(32)), testing::ChachaKey(Pattern(32)), ICryptoKeyPtr()}) {
    auto error = CryptoErrorOf([&] { CipherAESCBC refused(key); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InternalError);
    EXPECT_EQ(error->message, "StoredDataCipherAES: Non AES key in AES crypto");
  }
}

class PasswordCipherTest : public ::testing::Test {
 protected:
  std::shared_ptr<CryptoKeyPassword> key = std::make_shared<CryptoKeyPassword>(L"correct horse");
  CipherPassword cipher{key};
  ksrandom::RandomSource random;
};

TEST_F(PasswordCipherTest, LayoutAndRoundTrip) {
  const Bytes output = ToBytes(cipher.Encrypt(ToTuple(Pattern(11)), random));
  ASSERT_EQ(output.size(), 56u);
  EXPECT_EQ(Slice(output, 0, 8), (Bytes{8, 0, 0x00, 0x08, 16, 0, 16, 0}));
  EXPECT_EQ(ToBytes(cipher.Decrypt(ToTuple(output), random)), Pattern(11));
  // The AES-CBC part is under PBKDF2(password hash, salt, 2048) of 16 bytes.
  const TByteArrayPtrTuple derived = key->DeriveKey(ToTuple(Slice(output, 8, 16)), 16, 2048);
  CipherAESCBC aes(std::make_shared<CryptoKeyAES>(ToTuple(testing::ExportedKey(KeyType::AES, ToBytes(derived)))));
  EXPECT_EQ(ToBytes(aes.Decrypt(ToTuple(Slice(output, 24)), random)), Pattern(11));
}

TEST_F(PasswordCipherTest, TheStoredHeaderDrivesDecryption) {
  // Written with other parameters: 3 iterations, a 32-byte key, 5 salt
  // bytes and a 10-byte header.
  const Bytes salt = Pattern(5, 40);
  const TByteArrayPtrTuple derived = key->DeriveKey(ToTuple(salt), 32, 3);
  CipherAESCBC aes(std::make_shared<CryptoKeyAES>(ToTuple(testing::ExportedKey(KeyType::AES, Pattern(16)))));
  const Bytes body = ToBytes(aes.EncryptWithKey(ToTuple(Pattern(20)), derived, random));
  Bytes stored = {10, 0, 3, 0, 32, 0, 5, 0, 0xEE, 0xEE};
  stored.insert(stored.end(), salt.begin(), salt.end());
  stored.insert(stored.end(), body.begin(), body.end());
  EXPECT_EQ(ToBytes(cipher.Decrypt(ToTuple(stored), random)), Pattern(20));
}

TEST_F(PasswordCipherTest, MalformedCiphertexts) {
  Bytes saltTooLong = Pattern(30);
  saltTooLong[0] = 8, saltTooLong[1] = 0, saltTooLong[6] = 40, saltTooLong[7] = 0;
  const Bytes zeroKeyLength = {8, 0, 1, 0, 0, 0, 0, 0};
  // A forged key length would otherwise ask PBKDF2 for 64 KiB per attempt.
  const Bytes hugeKeyLength = {8, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
  const struct {
    const char* name;
    Bytes ciphertext;
    std::string message;
  } cases[] = {
      {"empty", {}, "StoredDataCipherPassword::Decrypt: invalid ciphertext"},
      {"seven bytes", Bytes(7, 8), "StoredDataCipherPassword::Decrypt: invalid ciphertext"},
      {"salt beyond the end", saltTooLong, "StoredDataCipherPassword::Decrypt: invalid ciphertext (too small)"},
      {"zero key length", zeroKeyLength, "StoredDataKeyPassword:: invalid requested keylength"},
      {"key length no AES key has", hugeKeyLength, "StoredDataCipherPassword::Decrypt: invalid ciphertext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = CryptoErrorOf([&] { cipher.Decrypt(ToTuple(c.ciphertext), random); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InvalidCipherText);
    EXPECT_EQ(error->message, c.message);
  }

  auto refused = CryptoErrorOf([] { CipherPassword aes(testing::AESKey()); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, CryptoError::InternalError);
  EXPECT_EQ(refused->message, "StoredDataCipherPassword: Non Password key in Password crypto");
}

}  // namespace
}  // namespace ksencrypt
