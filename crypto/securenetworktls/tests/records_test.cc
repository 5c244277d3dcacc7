#include "crypto/securenetworktls/records.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/tests/openssl_reference.h"
#include "crypto/lowleveltls/tests/suite_cases.h"
#include "crypto/securenetworktls/error.h"

namespace kssecurenetworktls::Records {
namespace {

using Bytes = std::vector<unsigned char>;
using kslowleveltls::Crypto::CipherSuite;
using kslowleveltls::Crypto::CreateCrypto;
using kslowleveltls::Crypto::CryptoOptions;
using kslowleveltls::Crypto::ICipherSuite;
using kslowleveltls::Crypto::TrafficKeys;
using kslowleveltls::testing::kSuiteCases;
using kslowleveltls::testing::Pattern;
using kslowleveltls::testing::SuiteCase;

std::shared_ptr<const ICipherSuite> Suite(CipherSuite code) {
  return CreateCrypto(CryptoOptions(), nullptr)->CreateCipherSuite(code);
}

TrafficKeys KeysOf(const ICipherSuite& suite, const Bytes& secret) {
  return kslowleveltls::Crypto::DeriveTrafficKeys(*suite.GetHkdf(), secret, suite.GetKeyLength(),
                                                  suite.GetIvLength());
}

Bytes NonceFor(const Bytes& iv, std::uint64_t sequenceNumber) {
  Bytes nonce = iv;
  for (int i = 0; i < 8; ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<unsigned char>(sequenceNumber >> (8 * i));
  }
  return nonce;
}

// The header written out byte by byte, independently of MakeAdditionalData.
Bytes Header(std::uint32_t length, std::uint64_t sequenceNumber, const char* magic = "KS00") {
  Bytes aad(magic, magic + 4);
  for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<unsigned char>(length >> shift));
  for (int shift = 56; shift >= 0; shift -= 8) aad.push_back(static_cast<unsigned char>(sequenceNumber >> shift));
  return aad;
}

bool HasLowLevelCode(const ksresult::Error& error, kslowleveltls::ErrorCode code) {
  return kslowleveltls::HasCode(error, code);
}

class RecordSuiteTest : public ::testing::TestWithParam<SuiteCase> {
 protected:
  void SetUp() override {
    suite = Suite(GetParam().suite);
    ASSERT_TRUE(suite);
    secret = Pattern(GetParam().hashLength, 5);
    keys = KeysOf(*suite, secret);
  }

  // A record sealed by OpenSSL around an inner plaintext of our choosing.
  Bytes SealWithOpenSsl(const Bytes& inner, std::uint64_t sequenceNumber, const char* magic = "KS00") const {
    return kslowleveltls::testing::ReferenceAeadSeal(
        GetParam().cipher, keys.key, NonceFor(keys.iv, sequenceNumber), inner,
        Header(static_cast<std::uint32_t>(inner.size() + 16), sequenceNumber, magic));
  }

  std::shared_ptr<const ICipherSuite> suite;
  Bytes secret;
  TrafficKeys keys;
};

TEST_P(RecordSuiteTest, SealsLikeOpenSslAndOpensWhatItSealed) {
  auto encrypter = CreateEncrypter(*suite, secret);
  auto decrypter = CreateDecrypter(*suite, secret);
  const std::vector<Bytes> plaintexts = {Bytes{}, Pattern(1, 1), Pattern(1500, 2)};
  for (std::size_t i = 0; i < plaintexts.size(); ++i) {
    auto record = encrypter->Encrypt(plaintexts[i], kContentTypeHandshake);
    ASSERT_TRUE(record) << record.GetError();
    EXPECT_EQ(record.Value().sequenceNumber, i);
    EXPECT_EQ(record.Value().payload.contentType, kContentTypeApplicationData);
    EXPECT_EQ(record.Value().payload.fragment.size(), plaintexts[i].size() + 17);

    Bytes inner = plaintexts[i];
    inner.push_back(kContentTypeHandshake);
    EXPECT_EQ(record.Value().payload.fragment, SealWithOpenSsl(inner, i));

    auto opened = decrypter->Decrypt(i, record.Value().payload.fragment, kContentTypeApplicationData);
    ASSERT_TRUE(opened) << opened.GetError();
    EXPECT_EQ(opened.Value(), (Payload{plaintexts[i], kContentTypeHandshake}));
  }
}

TEST_P(RecordSuiteTest, DecrypterAcceptsAnyOrderAndRepeats) {
  auto encrypter = CreateEncrypter(*suite, secret);
  auto decrypter = CreateDecrypter(*suite, secret);
  std::vector<ProtectedRecord> records;
  for (unsigned char i = 0; i < 3; ++i) {
    records.push_back(encrypter->Encrypt(Bytes{i}, kContentTypeApplicationData).Value());
  }
  for (std::size_t index : {2u, 0u, 1u, 1u}) {
    auto opened = decrypter->Decrypt(records[index].sequenceNumber, records[index].payload.fragment,
                                     kContentTypeApplicationData);
    ASSERT_TRUE(opened) << index;
    EXPECT_EQ(opened.Value().fragment, Bytes{static_cast<unsigned char>(index)});
  }
}

TEST_P(RecordSuiteTest, RefusesTamperedRecords) {
  auto encrypter = CreateEncrypter(*suite, secret);
  auto decrypter = CreateDecrypter(*suite, secret);
  const Bytes good = encrypter->Encrypt(Pattern(40, 3), kContentTypeApplicationData).Value().payload.fragment;

  struct Case {
    const char* name;
    Bytes ciphertext;
    std::uint64_t sequenceNumber;
  };
  Bytes bodyFlipped = good;
  bodyFlipped[3] ^= 0x01;
  Bytes tagFlipped = good;
  tagFlipped.back() ^= 0x80;
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes extended = good;
  extended.push_back(0);
  const Case cases[] = {
      {"ciphertext byte changed", bodyFlipped, 0},
      {"tag byte changed", tagFlipped, 0},
      {"other sequence number", good, 1},
      {"last byte cut", truncated, 0},
      {"byte appended", extended, 0},
      {"other header magic", SealWithOpenSsl(Bytes{'x', kContentTypeApplicationData}, 0, "KS01"), 0},
      {"empty", Bytes{}, 0},
      {"one byte", Bytes{1}, 0},
      {"tag only", Bytes(16, 0), 0},
  };
  for (const Case& c : cases) {
    auto opened = decrypter->Decrypt(c.sequenceNumber, c.ciphertext, kContentTypeApplicationData);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(HasLowLevelCode(opened.GetError(), kslowleveltls::ErrorCode::DecryptError))
        << c.name << ": " << opened.GetError();
    EXPECT_EQ(opened.GetError().Message().rfind("decryption failed: ", 0), 0u) << c.name;
  }
}

TEST_P(RecordSuiteTest, StripsPaddingAndRefusesRecordsWithoutContentType) {
  auto decrypter = CreateDecrypter(*suite, secret);

  Bytes padded = {'h', 'i', kContentTypeHandshake};
  padded.resize(padded.size() + 1000, 0);
  auto opened = decrypter->Decrypt(7, SealWithOpenSsl(padded, 7), kContentTypeApplicationData);
  ASSERT_TRUE(opened) << opened.GetError();
  EXPECT_EQ(opened.Value(), (Payload{Bytes{'h', 'i'}, kContentTypeHandshake}));

  for (const Bytes& inner : {Bytes(50, 0), Bytes{}}) {
    auto refused = decrypter->Decrypt(8, SealWithOpenSsl(inner, 8), kContentTypeApplicationData);
    ASSERT_FALSE(refused) << inner.size();
    EXPECT_TRUE(HasLowLevelCode(refused.GetError(), kslowleveltls::ErrorCode::DecodeError));
    EXPECT_EQ(refused.GetError().Message(), "no content type in record plaintext");
  }
}

INSTANTIATE_TEST_SUITE_P(AllSuites, RecordSuiteTest, ::testing::ValuesIn(kSuiteCases),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.cipher; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

class RecordTest : public ::testing::Test {
 protected:
  std::shared_ptr<const ICipherSuite> suite = Suite(CipherSuite::TLS_AES_128_GCM_SHA256);
  TrafficKeys keys = KeysOf(*suite, Pattern(32, 9));
};

TEST_F(RecordTest, DecrypterRefusesOtherOuterTypesAndOversizedRecords) {
  Decrypter decrypter(suite->GetAead(), keys, 64);
  auto wrongType = decrypter.Decrypt(0, Bytes(20, 1), kContentTypeHandshake);
  ASSERT_FALSE(wrongType);
  EXPECT_TRUE(HasLowLevelCode(wrongType.GetError(), kslowleveltls::ErrorCode::UnexpectedMessage));
  EXPECT_EQ(wrongType.GetError().Message(), "unexpected content type: 22");

  auto oversized = decrypter.Decrypt(0, Bytes(65, 1), kContentTypeApplicationData);
  ASSERT_FALSE(oversized);
  EXPECT_TRUE(HasLowLevelCode(oversized.GetError(), kslowleveltls::ErrorCode::DecryptError));
  EXPECT_EQ(oversized.GetError().Message(), "ciphertext exceeds maximum size: 65");
}

TEST_F(RecordTest, EncrypterRefusesRecordsOverItsLimit) {
  // 47 bytes of data, the content type and the tag make exactly 64.
  Encrypter encrypter(suite->GetAead(), keys, 64);
  EXPECT_TRUE(encrypter.Encrypt(Bytes(47, 1), kContentTypeApplicationData));
  auto refused = encrypter.Encrypt(Bytes(48, 1), kContentTypeApplicationData);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasLowLevelCode(refused.GetError(), kslowleveltls::ErrorCode::InternalError));
  EXPECT_EQ(refused.GetError().Message(), "ciphertext exceeds maximum size: 65");
}

TEST_F(RecordTest, ExhaustedEncrypterFailsWithoutReusingANumber) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  Encrypter encrypter(suite->GetAead(), keys, kMaximumCiphertextLength, kMax - 1);
  auto last = encrypter.Encrypt(Bytes{1}, kContentTypeApplicationData);
  ASSERT_TRUE(last);
  EXPECT_EQ(last.Value().sequenceNumber, kMax - 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = encrypter.Encrypt(Bytes{1}, kContentTypeApplicationData);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.GetError().Code(), make_error_code(ErrorCode::InternalError));
    EXPECT_EQ(refused.GetError().Message(), "encryption sequence number reached maximum value");
  }
  Decrypter decrypter(suite->GetAead(), keys);
  EXPECT_TRUE(decrypter.Decrypt(kMax - 1, last.Value().payload.fragment, kContentTypeApplicationData));
}

TEST_F(RecordTest, ConcurrentEncryptsTakeDistinctSequenceNumbers) {
  Encrypter encrypter(suite->GetAead(), keys);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::mutex mutex;
  std::set<std::uint64_t> numbers;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        auto record = encrypter.Encrypt(Bytes{1, 2}, kContentTypeApplicationData);
        std::lock_guard<std::mutex> lock(mutex);
        numbers.insert(record.Value().sequenceNumber);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*numbers.rbegin(), static_cast<std::uint64_t>(kThreads * kPerThread - 1));
}

class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest()
      : suite(Suite(CipherSuite::TLS_CHACHA20_POLY1305_SHA256)),
        clientSecret(Pattern(32, 1)),
        serverSecret(Pattern(32, 2)),
        client(CreateProtocol(CreateDecrypter(*suite, serverSecret), CreateEncrypter(*suite, clientSecret))),
        server(CreateProtocol(CreateDecrypter(*suite, clientSecret), CreateEncrypter(*suite, serverSecret))) {}

  // A record the client sends with a content type of the test's choosing.
  ProtectedRecord RawFromClient(const Bytes& fragment, std::uint8_t type) {
    return rawClientEncrypter->Encrypt(fragment, type).Value();
  }

  std::shared_ptr<const ICipherSuite> suite;
  Bytes clientSecret;
  Bytes serverSecret;
  ksstd::nn<std::unique_ptr<IProtocol>> client;
  ksstd::nn<std::unique_ptr<IProtocol>> server;
  ksstd::nn<std::unique_ptr<IEncrypter>> rawClientEncrypter = CreateEncrypter(*suite, clientSecret);
};

TEST_F(ProtocolTest, CarriesApplicationDataBothWays) {
  auto toServer = client->EncryptApplicationData(Bytes{'p', 'i', 'n', 'g'});
  ASSERT_TRUE(toServer);
  auto received = server->DecryptApplicationData(toServer.Value().sequenceNumber, toServer.Value().payload.fragment,
                                                 toServer.Value().payload.contentType);
  ASSERT_TRUE(received) << received.GetError();
  EXPECT_EQ(received.Value(), (Bytes{'p', 'i', 'n', 'g'}));

  auto toClient = server->EncryptApplicationData(Bytes{});
  ASSERT_TRUE(toClient);
  auto answer = client->DecryptApplicationData(toClient.Value().sequenceNumber, toClient.Value().payload.fragment,
                                               kContentTypeApplicationData);
  ASSERT_TRUE(answer) << answer.GetError();
  EXPECT_TRUE(answer.Value().empty());
}

TEST_F(ProtocolTest, ReceivedAlertsBecomeErrors) {
  auto closeNotify = client->EncryptCloseNotify();
  ASSERT_TRUE(closeNotify);
  struct Case {
    const char* name;
    ProtectedRecord record;
    ErrorCode code;
    std::string text;
  };
  const Case cases[] = {
      {"close_notify", closeNotify.Value(), ErrorCode::RemoteTLSError, "alert: LowLevelTLS::CloseNotify"},
      {"fatal handshake_failure", RawFromClient(Bytes{2, 40}, kContentTypeAlert), ErrorCode::RemoteTLSError,
       "alert: LowLevelTLS::HandshakeFailure"},
      {"alert of one byte", RawFromClient(Bytes{2}, kContentTypeAlert), ErrorCode::TLSError, "invalid alert: "},
      {"unknown description", RawFromClient(Bytes{2, 255}, kContentTypeAlert), ErrorCode::TLSError,
       "invalid alert: "},
  };
  for (const Case& c : cases) {
    auto result =
        server->DecryptApplicationData(c.record.sequenceNumber, c.record.payload.fragment, kContentTypeApplicationData);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.GetError().Code(), make_error_code(c.code)) << c.name;
    EXPECT_EQ(result.GetError().Message().rfind(c.text, 0), 0u) << c.name << ": " << result.GetError();
  }
}

TEST_F(ProtocolTest, RefusesOtherInnerTypesAndPassesDecryptionFailuresOn) {
  const ProtectedRecord handshake = RawFromClient(Bytes{1}, kContentTypeHandshake);
  auto refused = server->DecryptApplicationData(handshake.sequenceNumber, handshake.payload.fragment,
                                                kContentTypeApplicationData);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasLowLevelCode(refused.GetError(), kslowleveltls::ErrorCode::UnexpectedMessage));
  EXPECT_EQ(refused.GetError().Message(), "unexpected content type: 22");

  // A record sealed with the server's own sending key does not open as one
  // from the client.
  auto own = server->EncryptApplicationData(Bytes{1});
  auto mismatch = server->DecryptApplicationData(own.Value().sequenceNumber, own.Value().payload.fragment,
                                                 kContentTypeApplicationData);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(HasLowLevelCode(mismatch.GetError(), kslowleveltls::ErrorCode::DecryptError));
}

TEST(RecordBytesTest, ByteFormRoundTripsAndReadsShortArrays) {
  const Payload payload{Bytes{1, 2, 3}, kContentTypeHandshake};
  const ksstd::ByteArrayTuple bytes = RecordToBytes(payload);
  EXPECT_EQ(ksstd::ByteArrayTupleToVector(bytes), (Bytes{22, 1, 2, 3}));
  EXPECT_EQ(RecordFromBytes(bytes), payload);

  struct Case {
    const char* name;
    ksstd::ByteArrayTuple bytes;
    Payload expected;
  };
  const Case cases[] = {
      {"empty", ksstd::ByteArrayTupleFromVector({}), Payload{}},
      {"size without buffer", ksstd::ByteArrayTuple(5, nullptr), Payload{}},
      {"type only", ksstd::ByteArrayTupleFromVector({23}), Payload{Bytes{}, 23}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecordFromBytes(c.bytes), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kssecurenetworktls::Records
