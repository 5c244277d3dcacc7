#include "crypto/encrypt/crypto_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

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

TEST(CryptoStreamTest, CCMCannotStreamDecryption) {
  CipherAESCCM cipher(testing::AESKey());
  try {
    cipher.CreateDecryptStreamWithNonce(ToTuple(Pattern(13)));
    FAIL() << "no error";
  } catch (const std::runtime_error& ex) {
    EXPECT_STREQ(ex.what(), "Not supported");
  }
}

// Puts the input cut at the given offsets (empty pieces included), then
// Finish; returns all output pieces joined.
Bytes StreamCutAt(ICryptoStream& stream, const Bytes& input, const std::vector<std::size_t>& cuts) {
  Bytes output;
  auto append = [&](const TByteArrayPtrTuple& piece) {
    const Bytes bytes = ToBytes(piece);
    output.insert(output.end(), bytes.begin(), bytes.end());
  };
  std::size_t begin = 0;
  for (std::size_t cut : cuts) {
    cut = std::min(std::max(cut, begin), input.size());
    append(stream.Put(ToTuple(Bytes(input.begin() + begin, input.begin() + cut))));
    begin = cut;
  }
  append(stream.Put(ToTuple(Bytes(input.begin() + begin, input.end()))));
  append(stream.Finish());
  return output;
}

// CCM must be told the message length before the data: its encryption
// streams keep the plaintext until Finish and then give exactly the one-shot
// message, however the plaintext arrived.
TEST(CryptoStreamTest, CCMEncryptionStreamsGiveTheOneShotMessage) {
  CipherAESCCM cipher(testing::AESKey());
  const TByteArrayPtrTuple nonce = ToTuple(Pattern(13, 5));
  const std::vector<std::vector<std::size_t>> cutsList = {{}, {0, 0}, {1}, {3, 7, 7, 16, 50}, {16, 32, 48, 64}};
  for (std::size_t length : {0u, 1u, 13u, 16u, 100u, 5000u}) {
    SCOPED_TRACE(length);
    const Bytes plaintext = Pattern(length, 9);
    const Bytes oneShot = ToBytes(cipher.EncryptWithNonce(ToTuple(plaintext), nonce));
    ASSERT_EQ(oneShot.size(), length + 16);
    for (const auto& cuts : cutsList) {
      SCOPED_TRACE(::testing::PrintToString(cuts));
      auto stream = cipher.CreateEncryptStreamWithNonce(nonce);
      const Bytes streamed = StreamCutAt(*stream, plaintext, cuts);
      EXPECT_EQ(streamed, oneShot);
      EXPECT_EQ(ToBytes(cipher.DecryptWithNonce(ToTuple(streamed), nonce)), plaintext);
    }
    auto uneven = cipher.CreateEncryptStreamWithNonce(nonce);
    EXPECT_EQ(RunStream(*uneven, plaintext), oneShot);

    // The whole message, nonce first: the same bytes as Encrypt drawing the
    // same nonce.
    const Bytes nonceBytes = Pattern(13, 77);
    testing::ReplayRandomSource streamRandom(nonceBytes), oneShotRandom(nonceBytes);
    auto whole = cipher.CreateEncryptStream(streamRandom);
    const Bytes message = StreamCutAt(*whole, plaintext, {2, 9});
    EXPECT_EQ(message, ToBytes(cipher.Encrypt(ToTuple(plaintext), oneShotRandom)));
    ASSERT_EQ(message.size(), 4 + 13 + length + 16);
    Bytes head{13, 0, 0, 0};
    head.insert(head.end(), nonceBytes.begin(), nonceBytes.end());
    EXPECT_EQ(Bytes(message.begin(), message.begin() + 17), head);
    EXPECT_EQ(ToBytes(cipher.Decrypt(ToTuple(message), streamRandom)), plaintext);
  }
}

// The empty message used to get a tag over whatever lengths the library
// object held: wrong, and different from one stream to the next.
TEST(CryptoStreamTest, CCMEmptyMessageHasTheOneShotTag) {
  CipherAESCCM cipher(testing::AESKey());
  const TByteArrayPtrTuple nonce = ToTuple(Pattern(13, 5));
  const Bytes oneShot = ToBytes(cipher.EncryptWithNonce(TByteArrayPtrTuple(0, nullptr), nonce));
  for (int round = 0; round < 3; ++round) {
    auto stream = cipher.CreateEncryptStreamWithNonce(nonce);
    EXPECT_EQ(ToBytes(stream->Finish()), oneShot);
  }
  EXPECT_TRUE(ToBytes(cipher.DecryptWithNonce(ToTuple(oneShot), nonce)).empty());
}

TEST(CryptoStreamTest, CCMEncryptionStreamHoldsOneMessageAtMost) {
  CipherAESCCM cipher(testing::AESKey());
  const TByteArrayPtrTuple nonce = ToTuple(Pattern(13, 5));
  const Bytes largest = Pattern(65535, 3);
  {
    auto stream = cipher.CreateEncryptStreamWithNonce(nonce);
    const Bytes streamed = StreamCutAt(*stream, largest, {1, 4096, 40000});
    EXPECT_EQ(streamed, ToBytes(cipher.EncryptWithNonce(ToTuple(largest), nonce)));
  }
  // One byte more fails at the Put that brings it, and the stream gives
  // nothing afterwards: no tag over a part of the message.
  for (std::size_t lastPiece : {1u, 100u}) {
    SCOPED_TRACE(lastPiece);
    auto stream = cipher.CreateEncryptStreamWithNonce(nonce);
    EXPECT_TRUE(ToBytes(stream->Put(ToTuple(Bytes(largest.begin(), largest.end() - 1)))).empty());
    auto error = CryptoErrorOf([&] { stream->Put(ToTuple(Pattern(lastPiece + 1))); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, CryptoError::InternalError);
    EXPECT_EQ(error->message.rfind("CryptoStream::Put(): Error: \"", 0), 0u) << error->message;
    EXPECT_NE(error->message.find("65535"), std::string::npos) << error->message;
    auto after = CryptoErrorOf([&] { stream->Finish(); });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->code, CryptoError::InternalError);
  }
  // With the nonce prefix the bound is the same: it counts plaintext only.
  ksrandom::RandomSource random;
  auto whole = cipher.CreateEncryptStream(random);
  const Bytes message = StreamCutAt(*whole, largest, {30000});
  EXPECT_EQ(ToBytes(cipher.Decrypt(ToTuple(message), random)), largest);
}

TEST(CryptoStreamTest, CCMEncryptionStreamEndsAtFinish) {
  CipherAESCCM cipher(testing::AESKey());
  auto stream = cipher.CreateEncryptStreamWithNonce(ToTuple(Pattern(13, 5)));
  stream->Put(ToTuple(Pattern(20)));
  EXPECT_EQ(ToBytes(stream->Finish()).size(), 36u);
  // A second message under the same nonce would give the keystream away.
  EXPECT_TRUE(CryptoErrorOf([&] { stream->Put(ToTuple(Pattern(20))); }));
  EXPECT_TRUE(CryptoErrorOf([&] { stream->Finish(); }));
}

}  // namespace
}  // namespace ksencrypt
