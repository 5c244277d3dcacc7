#include "crypto/encrypt/crypto_stream.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "crypto/encrypt/authenticated_cipher.h"
#include "crypto/encrypt/symmetric_ciphers.h"
#include "crypto/encrypt/tests/cipher_test_support.h"

namespace ksencrypt {
namespace {

using testing::Bytes;
using testing::CryptoErrorOf;
using testing::Pattern;
using testing::ToBytes;
using testing::ToTuple;

// Feeds the input in uneven chunks and returns all output pieces joined.
Bytes RunStream(ICryptoStream& stream, const Bytes& input) {
  Bytes output;
  auto append = [&](const TByteArrayPtrTuple& piece) {
    const Bytes bytes = ToBytes(piece);
    output.insert(output.end(), bytes.begin(), bytes.end());
  };
  std::size_t offset = 0, chunk = 1;
  while (offset < input.size()) {
    const std::size_t length = std::min(chunk, input.size() - offset);
    append(stream.Put(ToTuple(Bytes(input.begin() + offset, input.begin() + offset + length))));
    offset += length;
    chunk = chunk * 3 + 1;
  }
  append(stream.Finish());
  return output;
}

struct StreamCipher {
  const char* name;
  std::function<std::shared_ptr<CipherSymmetricAuthenticatedBase>()> make;
};

const StreamCipher kStreamCiphers[] = {
    {"GCM", [] { return std::make_shared<CipherAESGCM>(testing::AESKey()); }},
    {"EAX", [] { return std::make_shared<CipherAESEAX>(testing::AESKey()); }},
    {"ChaCha20-Poly1305", [] { return std::make_shared<CipherChacha20Poly1305>(testing::ChachaKey(Pattern(32))); }},
};

TEST(CryptoStreamTest, StreamsProduceAndReadTheMessageFormat) {
  ksrandom::RandomSource random;
  for (const auto& c : kStreamCiphers) {
    SCOPED_TRACE(c.name);
    auto cipher = c.make();
    for (std::size_t length : {0u, 1u, 100u, 5000u}) {
      SCOPED_TRACE(length);
      const Bytes plaintext = Pattern(length);
      // A whole message, nonce length and nonce first.
      auto encrypt = cipher->CreateEncryptStream(random);
      const Bytes message = RunStream(*encrypt, plaintext);
      EXPECT_EQ(message.size(), 4 + cipher->GetNonceSize() + length + 16);
      EXPECT_EQ(ToBytes(cipher->Decrypt(ToTuple(message), random)), plaintext);

      // With a given nonce: the same bytes as EncryptWithNonce.
      const TByteArrayPtrTuple nonce = ToTuple(Pattern(cipher->GetNonceSize(), 3));
      auto withNonce = cipher->CreateEncryptStreamWithNonce(nonce);
      const Bytes sealed = RunStream(*withNonce, plaintext);
      EXPECT_EQ(sealed, ToBytes(cipher->EncryptWithNonce(ToTuple(plaintext), nonce)));

      auto decrypt = cipher->CreateDecryptStreamWithNonce(nonce);
      EXPECT_EQ(RunStream(*decrypt, sealed), plaintext);
    }
  }
}

TEST(CryptoStreamTest, AlteredTagFailsAtFinish) {
  for (const auto& c : kStreamCiphers) {
    SCOPED_TRACE(c.name);
    auto cipher = c.make();
    const TByteArrayPtrTuple nonce = ToTuple(Pattern(cipher->GetNonceSize(), 3));
    const Bytes plaintext = Pattern(64);
    Bytes sealed = ToBytes(cipher->EncryptWithNonce(ToTuple(plaintext), nonce));
    sealed.back() ^= 0x01;

    auto decrypt = cipher->CreateDecryptStreamWithNonce(nonce);
    // The plaintext comes out before the tag is seen; only Finish can tell.
    const Bytes early = ToBytes(decrypt->Put(ToTuple(sealed)));
    EXPECT_EQ(early, Bytes(plaintext.begin(), plaintext.begin() + early.size()));
    auto error = CryptoErrorOf([&] { decrypt->Finish(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InternalError);
    EXPECT_EQ(error->message.rfind("CryptoStream::Finish(): Error: \"", 0), 0u) << error->message;
  }
}

TEST(CryptoStreamTest, CCMCannotStream) {
  CipherAESCCM cipher(testing::AESKey());
  const TByteArrayPtrTuple nonce = ToTuple(Pattern(13));
  try {
    cipher.CreateDecryptStreamWithNonce(nonce);
    FAIL() << "no error";
  } catch (const std::runtime_error& ex) {
    EXPECT_STREQ(ex.what(), "Not supported");
  }
  // Encryption streams are not told the length either: they fail on use
  // rather than write a wrong message.
  auto encrypt = cipher.CreateEncryptStreamWithNonce(nonce);
  auto error = CryptoErrorOf([&] {
    encrypt->Put(ToTuple(Pattern(10)));
    encrypt->Finish();
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, CryptoError::InternalError);
}

}  // namespace
}  // namespace ksencrypt
