// The engine's callbacks against a scripted handshake transport: what goes
// out in the clear and what sealed, how received records become handshake
// bytes or errors, the read sequence numbers, and what the owner gets when
// the engine finishes.

#include "crypto/securenetworktls/tls_callbacks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/manual_dispatcher.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/securenetworktls/error.h"
#include "crypto/securenetworktls/testing/fake_handshake_transport.h"

namespace kssecurenetworktls::Protocols {
// Named, so that the unity build keeps these helpers apart from other tests'.
namespace tls_callbacks_test {
namespace {

using kslowleveltls::Crypto::CipherSuite;
using Records::Payload;
using LowLevelCode = kslowleveltls::ErrorCode;

constexpr CipherSuite kSuite = CipherSuite::TLS_AES_128_GCM_SHA256;
const Bytes kMessage{8, 0, 0, 2, 0, 0};
const Bytes kReadSecret(32, 0x52);
const Bytes kWriteSecret(32, 0x57);
const Bytes kApplicationReadSecret(32, 0x72);
const Bytes kApplicationWriteSecret(32, 0x77);

struct LogLine {
  kslogging::LogLevel level;
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

class FailingEncrypter final : public Records::IEncrypter {
 public:
  ksresult::Result<Records::ProtectedRecord> Encrypt(const std::vector<unsigned char>&, std::uint8_t) override {
    return MakeError(ErrorCode::InternalError, "encryption sequence number reached maximum value");
  }
};

class TLSCallbacksTest : public ::testing::Test {
 public:
  void SetUp() override { Make(); }

  void Make() {
    callbacks = std::make_shared<TLSCallbacks>(
        ksstd::nn_checked(crypto), ksstd::nn_checked(transport),
        [this](kslogging::LogLevel level, std::string text) { logs.push_back({level, std::move(text)}); },
        [this](ksresult::Result<TLSResult> result) { outcomes.push_back(std::move(result)); },
        &Records::CreateDecrypter, encrypterFactory, &Records::CreateProtocol);
  }

  const kslowleveltls::Crypto::ICipherSuite& Suite() const { return *suite; }

  // What the peer seals under `secret`.
  std::unique_ptr<Records::IEncrypter> PeerEncrypter(const Bytes& secret) const {
    return Records::CreateEncrypter(Suite(), secret).as_nullable();
  }
  Payload Seal(Records::IEncrypter& encrypter, const Bytes& bytes, std::uint8_t type) const {
    auto record = encrypter.Encrypt(bytes, type);
    EXPECT_TRUE(record.HasValue()) << record.GetError();
    return record.HasValue() ? record.Value().payload : Payload{};
  }

  // Delivers `arriving`, then receives; nullopt when no answer came.
  std::optional<ksresult::Result<Bytes>> ReceiveAfter(ksresult::Result<Payload> arriving) {
    transport->Deliver(std::move(arriving));
    std::optional<ksresult::Result<Bytes>> answer;
    auto connection = callbacks->ReceiveHandshakeRecord([&](ksresult::Result<Bytes> got) { answer.emplace(got); });
    return answer;
  }

  std::shared_ptr<ksstd::testing::ManualDispatcher> network = std::make_shared<ksstd::testing::ManualDispatcher>();
  std::shared_ptr<testing::FakeHandshakeTransport> transport =
      std::make_shared<testing::FakeHandshakeTransport>(network);
  std::shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto =
      kslowleveltls::Crypto::CreateCrypto(kslowleveltls::Crypto::CryptoOptions(), nullptr);
  std::shared_ptr<const kslowleveltls::Crypto::ICipherSuite> suite = crypto->CreateCipherSuite(kSuite);
  TLSCallbacks::EncrypterFactory encrypterFactory = &Records::CreateEncrypter;
  std::vector<LogLine> logs;
  std::vector<ksresult::Result<TLSResult>> outcomes;
  std::shared_ptr<TLSCallbacks> callbacks;
};

TEST_F(TLSCallbacksTest, ReceivedRecordsBecomeHandshakeBytesOrTheMatchingError) {
  const ksresult::Error linkDown = MakeError(ErrorCode::InternalError, "link down");
  struct Case {
    const char* name;
    bool keyed;
    // What arrives; `peer` seals under the read key of a keyed case.
    std::function<ksresult::Result<Payload>(TLSCallbacksTest&, Records::IEncrypter& peer)> arrives;
    // Empty code: kMessage is expected.
    boost::system::error_code code;
    std::string textPrefix;
  };
  const Case cases[] = {
      {"clear handshake record", false, [](auto&, auto&) { return Payload{kMessage, 22}; }, {}, ""},
      {"clear application data", false, [](auto&, auto&) { return Payload{kMessage, 23}; },
       kslowleveltls::make_error_code(LowLevelCode::UnexpectedMessage), "unexpected message type: 23"},
      {"clear alert", false, [](auto&, auto&) { return Payload{{2, 40}, 21}; },
       make_error_code(ErrorCode::RemoteTLSError), "alert: LowLevelTLS::HandshakeFailure"},
      {"clear undecodable alert", false, [](auto&, auto&) { return Payload{{2}, 21}; },
       make_error_code(ErrorCode::TLSError), "invalid alert: LowLevelTLS::DecodeError"},
      {"transport failure", true, [&](auto&, auto&) { return ksresult::Result<Payload>(linkDown); },
       make_error_code(ErrorCode::InternalError), "link down"},
      {"sealed handshake record", true, [](auto& t, auto& peer) { return t.Seal(peer, kMessage, 22); }, {}, ""},
      {"sealed alert", true, [](auto& t, auto& peer) { return t.Seal(peer, {2, 51}, 21); },
       make_error_code(ErrorCode::RemoteTLSError), "alert: LowLevelTLS::DecryptError"},
      {"sealed undecodable alert", true, [](auto& t, auto& peer) { return t.Seal(peer, {2, 51, 0x41}, 21); },
       make_error_code(ErrorCode::TLSError), "invalid alert: LowLevelTLS::DecodeError"},
      {"sealed application data", true, [](auto& t, auto& peer) { return t.Seal(peer, kMessage, 23); },
       kslowleveltls::make_error_code(LowLevelCode::UnexpectedMessage), "unexpected message type: 23"},
      {"sealed record altered", true,
       [](auto& t, auto& peer) {
         Payload record = t.Seal(peer, kMessage, 22);
         record.fragment[0] ^= 1;
         return record;
       },
       kslowleveltls::make_error_code(LowLevelCode::DecryptError), "decryption failed: "},
      {"sealed under the other direction's key", true,
       [](auto& t, auto&) { return t.Seal(*t.PeerEncrypter(kWriteSecret), kMessage, 22); },
       kslowleveltls::make_error_code(LowLevelCode::DecryptError), "decryption failed: "},
      {"clear handshake record once keys are in force", true, [](auto&, auto&) { return Payload{kMessage, 22}; },
       kslowleveltls::make_error_code(LowLevelCode::UnexpectedMessage),
       "decryption failed: unexpected content type: 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    if (c.keyed) {
      callbacks->SetReadSecret(0, kSuite, kReadSecret);
    }
    auto peer = PeerEncrypter(kReadSecret);
    auto answer = ReceiveAfter(c.arrives(*this, *peer));
    ASSERT_TRUE(answer.has_value());
    if (!c.code) {
      ASSERT_TRUE(answer->HasValue()) << answer->GetError();
      EXPECT_EQ(answer->Value(), kMessage);
      continue;
    }
    ASSERT_TRUE(answer->HasError());
    EXPECT_EQ(answer->GetError().Code(), c.code) << answer->GetError();
    EXPECT_EQ(answer->GetError().Message().substr(0, c.textPrefix.size()), c.textPrefix) << answer->GetError();
  }
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(TLSCallbacksTest, EveryKeyedRecordUsesUpOneSequenceNumber) {
  struct Case {
    const char* name;
    // Indexes of the peer's sealed records 0, 1, 2 in arrival order; -1 an
    // altered copy of the next one.
    std::vector<int> arrival;
    std::vector<bool> accepted;
  };
  const Case cases[] = {
      {"in order", {0, 1, 2}, {true, true, true}},
      {"a failed record still counts", {-1, 1, 2}, {false, true, true}},
      {"swapped", {1, 0, 2}, {false, false, true}},
      {"one missing", {0, 2}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    callbacks->SetReadSecret(0, kSuite, kReadSecret);
    auto peer = PeerEncrypter(kReadSecret);
    std::vector<Payload> sealed;
    for (int i = 0; i < 3; ++i) {
      sealed.push_back(Seal(*peer, Bytes{static_cast<unsigned char>(i)}, 22));
    }
    for (std::size_t i = 0; i < c.arrival.size(); ++i) {
      Payload record = c.arrival[i] < 0 ? sealed[i] : sealed[static_cast<std::size_t>(c.arrival[i])];
      if (c.arrival[i] < 0) {
        record.fragment.back() ^= 0x80;
      }
      auto answer = ReceiveAfter(record);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->HasValue(), c.accepted[i]) << "record " << i << ": " << answer->GetError();
      if (answer->HasValue()) {
        EXPECT_EQ(answer->Value(), Bytes{static_cast<unsigned char>(c.arrival[i])});
      }
    }
  }
}

TEST_F(TLSCallbacksTest, ApplicationReadKeyStartsAgainAtSequenceNumberZero) {
  callbacks->SetReadSecret(0, kSuite, kReadSecret);
  auto handshakePeer = PeerEncrypter(kReadSecret);
  for (int i = 0; i < 2; ++i) {
    auto answer = ReceiveAfter(Seal(*handshakePeer, kMessage, 22));
    ASSERT_TRUE(answer && answer->HasValue());
  }
  callbacks->SetReadSecret(1, kSuite, kApplicationReadSecret);
  auto applicationPeer = PeerEncrypter(kApplicationReadSecret);
  auto answer = ReceiveAfter(Seal(*applicationPeer, kMessage, 22));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->HasValue()) << answer->GetError();
  EXPECT_EQ(answer->Value(), kMessage);
  // The handshake key is gone with its epoch.
  answer = ReceiveAfter(Seal(*handshakePeer, kMessage, 22));
  ASSERT_TRUE(answer && answer->HasError());
  EXPECT_TRUE(kslowleveltls::HasCode(answer->GetError(), LowLevelCode::DecryptError)) << answer->GetError();
}

TEST_F(TLSCallbacksTest, RecordsGoOutInTheClearUntilAWriteKeyIsInstalledThenSealed) {
  std::vector<ksresult::Error> sendResults;
  int alertsDone = 0;
  const auto sendBoth = [&] {
    auto first = callbacks->SendHandshakeRecord(kMessage, [&](const ksresult::Error& e) { sendResults.push_back(e); });
    auto second = callbacks->SendAlertRecord(LowLevelCode::HandshakeFailure, [&] { ++alertsDone; });
  };
  sendBoth();
  ASSERT_EQ(transport->sent.size(), 2u);
  EXPECT_EQ(transport->sent[0], (Payload{kMessage, 22}));
  EXPECT_EQ(transport->sent[1], (Payload{{2, 40}, 21}));

  callbacks->SetWriteSecret(0, kSuite, kWriteSecret);
  sendBoth();
  ASSERT_EQ(transport->sent.size(), 4u);
  auto peer = Records::CreateDecrypter(Suite(), kWriteSecret);
  const Payload expected[] = {{kMessage, 22}, {{2, 40}, 21}};
  for (std::uint64_t i = 0; i < 2; ++i) {
    const Payload& onWire = transport->sent[2 + i];
    EXPECT_EQ(onWire.contentType, 23);
    auto opened = peer->Decrypt(i, onWire.fragment, onWire.contentType);
    ASSERT_TRUE(opened.HasValue()) << opened.GetError();
    EXPECT_EQ(opened.Value(), expected[i]);
  }
  EXPECT_EQ(sendResults, std::vector<ksresult::Error>(2));
  EXPECT_EQ(alertsDone, 2);
}

TEST_F(TLSCallbacksTest, EncryptionFailureReachesTheSenderAndNothingGoesOut) {
  encrypterFactory = [](const kslowleveltls::Crypto::ICipherSuite&, const Bytes&) {
    return ksstd::nn<std::unique_ptr<Records::IEncrypter>>(ksstd::i_promise_i_checked_for_null,
                                                           std::make_unique<FailingEncrypter>());
  };
  Make();
  callbacks->SetWriteSecret(0, kSuite, kWriteSecret);
  std::vector<ksresult::Error> sendResults;
  auto connection =
      callbacks->SendHandshakeRecord(kMessage, [&](const ksresult::Error& e) { sendResults.push_back(e); });
  EXPECT_FALSE(connection.IsConnected());
  ASSERT_EQ(sendResults.size(), 1u);
  EXPECT_EQ(sendResults[0], MakeError(ErrorCode::InternalError,
                                      "encryption failed: encryption sequence number reached maximum value"));

  int alertsDone = 0;
  auto alert = callbacks->SendAlertRecord(LowLevelCode::InternalError, [&] { ++alertsDone; });
  EXPECT_EQ(alertsDone, 1);
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_EQ(logs.back(), (LogLine{kslogging::Info,
                                  "send alert record failed: SecureNetworkTLS::InternalError: encryption failed: "
                                  "encryption sequence number reached maximum value"}));
}

TEST_F(TLSCallbacksTest, AlertDoneRunsOnceWhetherTheSendWorkedOrTheCallbacksWentAway) {
  const ksresult::Error linkDown = MakeError(ErrorCode::InternalError, "link down");
  struct Case {
    const char* name;
    bool sendFails;
    bool callbacksGone;
    std::optional<LogLine> logged;
  };
  const Case cases[] = {
      {"sent", false, false, std::nullopt},
      {"send failed", true, false, LogLine{kslogging::Info, "send alert record failed: " + linkDown.ToString()}},
      {"sent after the callbacks went away", false, true, std::nullopt},
      {"failed after the callbacks went away", true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<testing::FakeHandshakeTransport>(network);
    transport->holdSends = true;
    Make();
    logs.clear();
    int done = 0;
    auto connection = callbacks->SendAlertRecord(LowLevelCode::HandshakeFailure, [&] { ++done; });
    if (c.callbacksGone) {
      callbacks.reset();
    }
    logs.clear();
    EXPECT_EQ(done, 0);
    transport->AnswerHeldSends(c.sendFails ? linkDown : ksresult::Error());
    EXPECT_EQ(done, 1);
    if (c.logged) {
      EXPECT_EQ(logs, std::vector<LogLine>{*c.logged});
    } else {
      EXPECT_TRUE(logs.empty());
    }
  }
}

TEST_F(TLSCallbacksTest, RecordArrivingAfterTheCallbacksWentAwayReachesNobody) {
  int answers = 0;
  auto connection = callbacks->ReceiveHandshakeRecord([&](ksresult::Result<Bytes>) { ++answers; });
  ASSERT_TRUE(connection.IsConnected());
  callbacks.reset();
  transport->Deliver(Payload{kMessage, 22});
  EXPECT_EQ(answers, 0);
}

TEST_F(TLSCallbacksTest, EngineFailureReachesTheOwnerWithItsCodeKeptInside) {
  struct Case {
    const char* name;
    ksresult::Error failure;
    ksresult::Error expected;
  };
  const ksresult::Error remote =
      ksresult::Error::WithContext(MakeError(ErrorCode::RemoteTLSError, "alert: LowLevelTLS::DecryptError"),
                                   "client: server authentication: receive");
  const Case cases[] = {
      {"engine error", kslowleveltls::MakeError(LowLevelCode::BadCertificate, "client: server authentication"),
       MakeError(ErrorCode::TLSError, "handshake failed: LowLevelTLS::BadCertificate: client: server authentication")},
      {"alert from the peer", remote,
       ksresult::Error::WithContext(remote, "handshake failed")},
      {"transport error", MakeError(ErrorCode::InternalError, "link down"),
       MakeError(ErrorCode::InternalError, "handshake failed: link down")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes.clear();
    Make();
    callbacks->HandshakeFinished(c.failure);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0].HasError());
    EXPECT_EQ(outcomes[0].GetError(), c.expected);
  }
}

TEST_F(TLSCallbacksTest, FinishedHandshakeHandsTheApplicationKeysToTheRecordProtocol) {
  callbacks->SetReadSecret(0, kSuite, kReadSecret);
  callbacks->SetWriteSecret(0, kSuite, kWriteSecret);
  callbacks->SetWriteSecret(1, kSuite, kApplicationWriteSecret);
  callbacks->SetReadSecret(1, kSuite, kApplicationReadSecret);
  kslowleveltls::Handshake::HandshakeResult outcome;
  outcome.clientAuthentication = true;
  outcome.handshakeHash = Bytes(32, 0x48);
  outcome.exporterMasterSecret = Bytes(32, 0x45);
  outcome.applicationProtocol = "ksc0";
  outcome.certificateChain = {Bytes{1}, Bytes{2}};
  outcome.peerCertificateChain = {Bytes{3}};
  callbacks->HandshakeFinished(outcome);

  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].HasValue()) << outcomes[0].GetError();
  const TLSResult& result = outcomes[0].Value();
  EXPECT_TRUE(result.clientAuthentication);
  EXPECT_EQ(result.transcriptHash, outcome.handshakeHash);
  EXPECT_EQ(result.exporterMasterSecret, outcome.exporterMasterSecret);
  EXPECT_EQ(result.applicationProtocol, "ksc0");
  EXPECT_EQ(result.certificateChain, outcome.certificateChain);
  EXPECT_EQ(result.peerCertificateChain, outcome.peerCertificateChain);
  ASSERT_NE(result.protocol, nullptr);

  // Sealed with the application write key from sequence number 0 on.
  auto sealed = result.protocol->EncryptApplicationData(kMessage);
  ASSERT_TRUE(sealed.HasValue()) << sealed.GetError();
  EXPECT_EQ(sealed.Value().sequenceNumber, 0u);
  auto opened = Records::CreateDecrypter(Suite(), kApplicationWriteSecret)
                    ->Decrypt(0, sealed.Value().payload.fragment, sealed.Value().payload.contentType);
  ASSERT_TRUE(opened.HasValue()) << opened.GetError();
  EXPECT_EQ(opened.Value(), (Payload{kMessage, 23}));
  // Opened with the application read key.
  auto peer = PeerEncrypter(kApplicationReadSecret);
  const Payload incoming = Seal(*peer, kMessage, 23);
  auto data = result.protocol->DecryptApplicationData(0, incoming.fragment, incoming.contentType);
  ASSERT_TRUE(data.HasValue()) << data.GetError();
  EXPECT_EQ(data.Value(), kMessage);
}

TEST_F(TLSCallbacksTest, SecretLogLinesNameOnlyEpochAndSuite) {
  callbacks->SetReadSecret(0, kSuite, kReadSecret);
  callbacks->SetWriteSecret(1, CipherSuite::TLS_CHACHA20_POLY1305_SHA256, kWriteSecret);
  EXPECT_EQ(logs, (std::vector<LogLine>{{kslogging::Verbose, "set read secret 0 using cipher suite 4865"},
                                        {kslogging::Verbose, "set write secret 1 using cipher suite 4867"}}));
}

// Broken promises of the engine end the process rather than run on with
// keys in an unknown state.
TEST_F(TLSCallbacksTest, EngineContractViolationsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(TLSCallbacks&)> violate;
  };
  const Case cases[] = {
      {"read epoch installed twice",
       [](TLSCallbacks& c) {
         c.SetReadSecret(0, kSuite, kReadSecret);
         c.SetReadSecret(0, kSuite, kReadSecret);
       }},
      {"write epoch going back",
       [](TLSCallbacks& c) {
         c.SetWriteSecret(1, kSuite, kWriteSecret);
         c.SetWriteSecret(0, kSuite, kWriteSecret);
       }},
      {"suite the provider does not know",
       [](TLSCallbacks& c) { c.SetReadSecret(0, static_cast<CipherSuite>(0x1305), kReadSecret); }},
      {"success with handshake keys only",
       [](TLSCallbacks& c) {
         c.SetReadSecret(0, kSuite, kReadSecret);
         c.SetWriteSecret(0, kSuite, kWriteSecret);
         c.HandshakeFinished(kslowleveltls::Handshake::HandshakeResult());
       }},
      {"success without a read key",
       [](TLSCallbacks& c) {
         c.SetWriteSecret(1, kSuite, kWriteSecret);
         c.HandshakeFinished(kslowleveltls::Handshake::HandshakeResult());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    EXPECT_DEATH(c.violate(*callbacks), "");
  }
}

}  // namespace
}  // namespace tls_callbacks_test
}  // namespace kssecurenetworktls::Protocols
