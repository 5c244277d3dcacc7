#include "crypto/lowleveltls/client_key_exchange.h"

#include <gtest/gtest.h>

#include <boost/system/errc.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/manual_dispatcher.h"
#include "crypto/lowleveltls/message_transport.h"
#include "crypto/lowleveltls/tests/openssl_reference.h"
#include "crypto/lowleveltls/tests/suite_cases.h"

namespace kslowleveltls::Handshake {
namespace {

using Client::KeyExchange;
using Crypto::CipherSuite;
using Crypto::NamedGroup;
using ksstd::testing::ManualDispatcher;
using kslowleveltls::testing::SuiteCase;

// The records of a server that answers from a script: each receive takes the
// next scripted record, and every answer is posted, never given inside the
// call that asked for it.
class ScriptedRecords final : public ICallbacks {
 public:
  explicit ScriptedRecords(std::shared_ptr<ManualDispatcher> dispatcher) : m_Dispatcher(std::move(dispatcher)) {}

  void SetReadSecret(std::uint8_t, CipherSuite, const Bytes&) override { ADD_FAILURE() << "no secrets here"; }
  void SetWriteSecret(std::uint8_t, CipherSuite, const Bytes&) override { ADD_FAILURE() << "no secrets here"; }
  ksstd::SignalConnection SendAlertRecord(ErrorCode, std::function<void()>) override {
    ADD_FAILURE() << "the phase sends no alert";
    return {};
  }
  ksstd::SignalConnection SendHandshakeRecord(Bytes bytes,
                                              std::function<void(const ksresult::Error&)> completion) override {
    sent.push_back(std::move(bytes));
    m_Dispatcher->Post(ksstd::MakeDispatcherFunction([completion, error = sendError] { completion(error); }));
    return {};
  }
  ksstd::SignalConnection ReceiveHandshakeRecord(std::function<void(ksresult::Result<Bytes>)> completion) override {
    ++receives;
    if (replies.empty()) {
      waiting.push_back(std::move(completion));
      return {};
    }
    auto reply = std::move(replies.front());
    replies.pop_front();
    m_Dispatcher->Post(ksstd::MakeDispatcherFunction([completion, reply] { completion(reply); }));
    return {};
  }
  // Answers the oldest receive that found no scripted record.
  void Answer(ksresult::Result<Bytes> reply) {
    ASSERT_FALSE(waiting.empty());
    auto completion = std::move(waiting.front());
    waiting.pop_front();
    m_Dispatcher->Post(ksstd::MakeDispatcherFunction([completion, reply] { completion(reply); }));
  }
  void HandshakeFinished(ksresult::Result<HandshakeResult>) override { ADD_FAILURE() << "not the driver"; }

  std::deque<ksresult::Result<Bytes>> replies;
  ksresult::Error sendError;
  std::vector<Bytes> sent;
  int receives = 0;
  std::deque<std::function<void(ksresult::Result<Bytes>)>> waiting;

 private:
  std::shared_ptr<ManualDispatcher> m_Dispatcher;
};

std::shared_ptr<const Crypto::ICrypto> Provider() { return Crypto::CreateCrypto(Crypto::CryptoOptions(), nullptr); }

// The server side of the test: its own x25519 key pair and the messages it
// answers with.
struct TestServer {
  std::shared_ptr<const Crypto::ICrypto> crypto = Provider();
  Crypto::KeyPair keys = crypto->CreateKeyAgreement(NamedGroup::x25519)->GenerateKeyPair();

  Bytes Hello(CipherSuite suite, NamedGroup group = NamedGroup::x25519, Bytes sessionId = {},
              std::optional<Bytes> share = std::nullopt) const {
    Messages::ServerHello hello;
    std::fill(hello.random.begin(), hello.random.end(), 0x42);
    hello.legacy_session_id_echo = std::move(sessionId);
    hello.cipher_suite = suite;
    hello.key_share = LowLevel::KeyShareEntry{group, share ? *share : keys.publicKey};
    return Messages::Handshake::Create(hello).Value().GetBytes();
  }

  static Bytes Retry(CipherSuite suite, Bytes cookie, std::optional<NamedGroup> group = std::nullopt,
                     Bytes sessionId = {}) {
    Messages::HelloRetryRequest retry;
    retry.legacy_session_id_echo = std::move(sessionId);
    retry.cipher_suite = suite;
    retry.selected_group = group;
    retry.cookie = std::move(cookie);
    return Messages::Handshake::Create(retry).Value().GetBytes();
  }
};

// A server hello whose supported_versions extension selects TLS 1.2.
Bytes SelectingTls12(Bytes hello) {
  const Bytes selected13{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  auto at = std::search(hello.begin(), hello.end(), selected13.begin(), selected13.end());
  EXPECT_NE(at, hello.end());
  at[5] = 0x03;
  return hello;
}

Bytes EncryptedExtensions() {
  return Messages::Handshake::Create(Messages::EncryptedExtensions{"ksc0"}).Value().GetBytes();
}

Messages::ClientHello DecodeClientHello(const Bytes& bytes) {
  auto decoded = Messages::Handshake::Deserialize(bytes);
  EXPECT_TRUE(decoded.HasValue()) << decoded.GetError();
  if (decoded.HasError() || decoded.Value().Get<Messages::ClientHello>() == nullptr) {
    return {};
  }
  return *decoded.Value().Get<Messages::ClientHello>();
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

class ClientKeyExchangeTest : public ::testing::Test {
 protected:
  void Start() {
    m_Phase = KeyExchange::Create(ksstd::nn_checked(m_Configuration), ksstd::nn_checked(m_Server.crypto),
                                  ksstd::nn_checked(m_Transport),
                                  [this](ksresult::Result<Data> result) { m_Results.push_back(std::move(result)); })
                  .as_nullable();
  }

  // Runs the exchange to its end and returns its one result.
  const ksresult::Result<Data>& Run() {
    Start();
    m_Dispatcher->RunAll();
    EXPECT_EQ(m_Results.size(), 1u);
    if (m_Results.empty()) {
      m_Results.push_back(MakeError(ErrorCode::InternalError, "no result"));
    }
    return m_Results.back();
  }

  // The shared secret as the server computes it from the client's share.
  Bytes ServerSideSecret(const Bytes& clientHello) {
    const Messages::ClientHello hello = DecodeClientHello(clientHello);
    if (hello.key_shares.empty()) {
      return {};
    }
    return m_Server.crypto->CreateKeyAgreement(NamedGroup::x25519)
        ->ComputeSharedSecret(Crypto::KeyPair{hello.key_shares[0].key_exchange, m_Server.keys.privateKey});
  }

  TestServer m_Server;
  std::shared_ptr<const Configuration> m_Configuration = std::make_shared<const Configuration>(
      "server.example", std::vector<std::string>{"ksc0", "kss0"}, ClientAuthenticationRequired::No);
  std::shared_ptr<ManualDispatcher> m_Dispatcher = std::make_shared<ManualDispatcher>();
  std::shared_ptr<ScriptedRecords> m_Records = std::make_shared<ScriptedRecords>(m_Dispatcher);
  std::shared_ptr<MessageTransport> m_Transport = std::make_shared<MessageTransport>(ksstd::nn_checked(m_Records));
  std::shared_ptr<KeyExchange> m_Phase;
  std::vector<ksresult::Result<Data>> m_Results;
};

TEST_F(ClientKeyExchangeTest, OffersEverythingTheProviderSupportsAndNoSessionId) {
  Start();
  ASSERT_EQ(m_Records->sent.size(), 1u) << "the hello goes out when the phase is created";
  const Messages::ClientHello hello = DecodeClientHello(m_Records->sent[0]);
  EXPECT_TRUE(hello.legacy_session_id.empty());
  EXPECT_EQ(hello.cipher_suites, m_Server.crypto->GetCipherSuites());
  EXPECT_EQ(hello.signature_algorithms, m_Server.crypto->GetSignatureSchemes());
  EXPECT_TRUE(hello.signature_algorithms_cert.empty());
  EXPECT_EQ(hello.supported_groups, std::vector<NamedGroup>{NamedGroup::x25519});
  ASSERT_EQ(hello.key_shares.size(), 1u);
  EXPECT_EQ(hello.key_shares[0].group, NamedGroup::x25519);
  EXPECT_EQ(hello.key_shares[0].key_exchange.size(), 32u);
  EXPECT_EQ(hello.server_name, "server.example");
  EXPECT_EQ(hello.application_protocols, (std::vector<std::string>{"ksc0", "kss0"}));
  EXPECT_TRUE(hello.cookie.empty());
  EXPECT_NE(hello.random, LowLevel::Random{});
  EXPECT_TRUE(m_Results.empty());
}

class ClientKeyExchangeSuiteTest : public ClientKeyExchangeTest, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(ClientKeyExchangeSuiteTest, ServerHelloDirectlyGivesTheSuiteGroupSecretAndTranscript) {
  const SuiteCase& c = GetParam();
  m_Records->replies.push_back(m_Server.Hello(c.suite));
  const auto& result = Run();
  ASSERT_TRUE(result.HasValue()) << result.GetError();
  const Data& data = result.Value();
  ASSERT_EQ(m_Records->sent.size(), 1u);
  EXPECT_EQ(data.cipherSuite, c.suite);
  EXPECT_EQ(data.suite, m_Server.crypto->CreateCipherSuite(c.suite));
  EXPECT_EQ(data.group, NamedGroup::x25519);
  EXPECT_EQ(data.sharedSecret.size(), 32u);
  EXPECT_EQ(data.sharedSecret, ServerSideSecret(m_Records->sent[0]));
  EXPECT_EQ(data.transcript->GetDigest(),
            testing::ReferenceDigest(c.digest, Concat({m_Records->sent[0], m_Server.Hello(c.suite)})));
  EXPECT_TRUE(data.serverName.empty());
  EXPECT_TRUE(data.clientHandshakeTrafficSecret.empty());
}

// After a retry the transcript starts with the synthetic message_hash of the
// first hello (RFC 8446 section 4.4.1), computed here independently.
TEST_P(ClientKeyExchangeSuiteTest, CookieRetryResendsTheHelloWithTheCookieAndHashesTheFirstOne) {
  const SuiteCase& c = GetParam();
  const Bytes cookie{'c', 'o', 'o', 'k', 'i', 'e', 0x00, 0xFF};
  const Bytes retry = TestServer::Retry(c.suite, cookie);
  m_Records->replies.push_back(retry);
  m_Records->replies.push_back(m_Server.Hello(c.suite));
  const auto& result = Run();
  ASSERT_TRUE(result.HasValue()) << result.GetError();
  ASSERT_EQ(m_Records->sent.size(), 2u);
  const Bytes& first = m_Records->sent[0];
  const Bytes& second = m_Records->sent[1];

  // The same hello, only with the cookie extension appended to the
  // extension block (and the lengths that cover it grown).
  Messages::ClientHello resent = DecodeClientHello(second);
  EXPECT_EQ(resent.cookie, cookie);
  resent.cookie.clear();
  EXPECT_EQ(resent, DecodeClientHello(first));
  const Bytes cookieExtension = Concat({{0x00, 0x2c, 0x00, static_cast<unsigned char>(cookie.size() + 2), 0x00,
                                         static_cast<unsigned char>(cookie.size())},
                                        cookie});
  ASSERT_GT(second.size(), cookieExtension.size());
  EXPECT_TRUE(std::equal(cookieExtension.begin(), cookieExtension.end(), second.end() - cookieExtension.size()));
  EXPECT_EQ(second.size(), first.size() + cookieExtension.size());

  const Bytes firstHash = testing::ReferenceDigest(c.digest, first);
  const Bytes messageHash = Concat({{254, 0, 0, static_cast<unsigned char>(firstHash.size())}, firstHash});
  const Data& data = result.Value();
  EXPECT_EQ(data.transcript->GetDigest(),
            testing::ReferenceDigest(c.digest, Concat({messageHash, retry, second, m_Server.Hello(c.suite)})));
  EXPECT_EQ(data.cipherSuite, c.suite);
  EXPECT_EQ(data.sharedSecret, ServerSideSecret(second));
}

INSTANTIATE_TEST_SUITE_P(EverySuite, ClientKeyExchangeSuiteTest, ::testing::ValuesIn(testing::kSuiteCases),
                         [](const ::testing::TestParamInfo<SuiteCase>& info) {
                           return "Suite" + std::to_string(static_cast<int>(info.param.suite));
                         });

TEST(MakeMessageHashTest, FramesTheDigestOfTheWholeMessage) {
  const auto suite = Provider()->CreateCipherSuite(CipherSuite::TLS_AES_256_GCM_SHA384);
  const Messages::Handshake message = Messages::Handshake::Create(Messages::Finished{Bytes(48, 9)}).Value();
  const Bytes digest = testing::ReferenceDigest("SHA384", message.GetBytes());
  EXPECT_EQ(MakeMessageHash([&suite] { return suite->CreateHash(); }, message),
            Concat({{254, 0, 0, 48}, digest}));
}

const ksresult::Error kReset(boost::system::errc::make_error_code(boost::system::errc::connection_reset), "closed");
const ksresult::Error kBrokenPipe(boost::system::errc::make_error_code(boost::system::errc::broken_pipe), "pipe");

struct BadServerCase {
  const char* name;
  std::function<std::vector<ksresult::Result<Bytes>>(const TestServer&)> replies;
  boost::system::error_code code;
  std::string text;
};

constexpr auto k128 = CipherSuite::TLS_AES_128_GCM_SHA256;
constexpr auto k256 = CipherSuite::TLS_AES_256_GCM_SHA384;
constexpr auto kUnoffered = static_cast<CipherSuite>(0x1304);
const Bytes kCookie{1, 2, 3};

class ClientKeyExchangeRefusalTest : public ClientKeyExchangeTest,
                                     public ::testing::WithParamInterface<BadServerCase> {};

TEST_P(ClientKeyExchangeRefusalTest, EndsWithTheExactCodeAndText) {
  const BadServerCase& c = GetParam();
  for (auto& reply : c.replies(m_Server)) {
    m_Records->replies.push_back(std::move(reply));
  }
  const auto& result = Run();
  ASSERT_TRUE(result.HasError());
  EXPECT_EQ(result.GetError().Code(), c.code);
  EXPECT_EQ(result.GetError().Message(), c.text);
  // Nothing is read past the failing message.
  EXPECT_TRUE(m_Records->replies.empty());
}

std::vector<ksresult::Result<Bytes>> Replies(std::initializer_list<Bytes> messages) {
  return std::vector<ksresult::Result<Bytes>>(messages.begin(), messages.end());
}

INSTANTIATE_TEST_SUITE_P(
    BadServers, ClientKeyExchangeRefusalTest,
    ::testing::Values(
        BadServerCase{"WrongVersion", [](const TestServer& s) { return Replies({SelectingTls12(s.Hello(k128))}); },
                      make_error_code(ErrorCode::ProtocolVersion), "receive: server hello: invalid TLS version: 771"},
        BadServerCase{"UnofferedSuite", [](const TestServer& s) { return Replies({s.Hello(kUnoffered)}); },
                      make_error_code(ErrorCode::IllegalParameter), "server hello cipher suite: 4868"},
        BadServerCase{"UnofferedGroup",
                      [](const TestServer& s) { return Replies({s.Hello(k128, static_cast<NamedGroup>(23))}); },
                      make_error_code(ErrorCode::IllegalParameter), "server hello key share group: 23"},
        BadServerCase{"SessionIdEchoed",
                      [](const TestServer& s) { return Replies({s.Hello(k128, NamedGroup::x25519, Bytes(32, 7))}); },
                      make_error_code(ErrorCode::IllegalParameter), "server hello legacy session id"},
        BadServerCase{"LowOrderShare",
                      [](const TestServer& s) {
                        return Replies({s.Hello(k128, NamedGroup::x25519, {}, Bytes(32, 0))});
                      },
                      make_error_code(ErrorCode::DecryptError), "key exchange agreement failed"},
        BadServerCase{"ShortShare",
                      [](const TestServer& s) {
                        return Replies({s.Hello(k128, NamedGroup::x25519, {}, Bytes(31, 9))});
                      },
                      make_error_code(ErrorCode::DecryptError), "key exchange agreement failed"},
        BadServerCase{"EncryptedExtensionsFirst", [](const TestServer&) { return Replies({EncryptedExtensions()}); },
                      make_error_code(ErrorCode::UnexpectedMessage), "send client hello: 4"},
        BadServerCase{"RetryEchoesSessionId",
                      [](const TestServer&) {
                        return Replies({TestServer::Retry(k128, kCookie, std::nullopt, Bytes(32, 7))});
                      },
                      make_error_code(ErrorCode::IllegalParameter), "hello retry request legacy session id"},
        BadServerCase{"RetryAsksForTheOfferedGroup",
                      [](const TestServer&) { return Replies({TestServer::Retry(k128, kCookie, NamedGroup::x25519)}); },
                      make_error_code(ErrorCode::IllegalParameter), "hello retry request selected group: 29"},
        // A retry without cookie would not change the hello; its suite is
        // not even looked at.
        BadServerCase{"RetryWithoutChange",
                      [](const TestServer&) { return Replies({TestServer::Retry(kUnoffered, {})}); },
                      make_error_code(ErrorCode::IllegalParameter), "hello retry request without cookie"},
        BadServerCase{"RetryUnofferedSuite",
                      [](const TestServer&) { return Replies({TestServer::Retry(kUnoffered, kCookie)}); },
                      make_error_code(ErrorCode::IllegalParameter), "hello retry request cipher: 4868"},
        BadServerCase{"SecondRetry",
                      [](const TestServer&) {
                        return Replies({TestServer::Retry(k128, kCookie), TestServer::Retry(k128, kCookie)});
                      },
                      make_error_code(ErrorCode::UnexpectedMessage), "retry client hello: 3"},
        BadServerCase{"SuiteChangedAfterRetry",
                      [](const TestServer& s) { return Replies({TestServer::Retry(k128, kCookie), s.Hello(k256)}); },
                      make_error_code(ErrorCode::IllegalParameter), "server hello cipher suite after retry: 4866"},
        BadServerCase{"ReceiveFails",
                      [](const TestServer&) { return std::vector<ksresult::Result<Bytes>>{kReset}; },
                      kReset.Code(), "receive: closed"}),
    [](const ::testing::TestParamInfo<BadServerCase>& info) { return info.param.name; });

TEST_F(ClientKeyExchangeTest, FailedSendEndsThePhaseWithoutReceiving) {
  m_Records->sendError = kBrokenPipe;
  const auto& result = Run();
  ASSERT_TRUE(result.HasError());
  EXPECT_EQ(result.GetError(), ksresult::Error(kBrokenPipe.Code(), "send: pipe"));
  EXPECT_EQ(m_Records->receives, 0);
}

TEST_F(ClientKeyExchangeTest, DestroyedBeforeTheServerAnswersNeverCompletes) {
  Start();
  m_Dispatcher->RunAll();
  EXPECT_EQ(m_Records->receives, 1);
  m_Phase.reset();
  m_Records->Answer(m_Server.Hello(k128));
  m_Dispatcher->RunAll();
  EXPECT_TRUE(m_Results.empty());
}

TEST_F(ClientKeyExchangeTest, DestroyedWhileTheAnswerIsOnItsWayNeverCompletes) {
  m_Records->replies.push_back(m_Server.Hello(k128));
  Start();
  m_Dispatcher->RunQueued();  // the send completes and the receive is asked
  EXPECT_EQ(m_Dispatcher->Pending(), 1u);
  m_Phase.reset();
  m_Dispatcher->RunAll();
  EXPECT_TRUE(m_Results.empty());
}

}  // namespace
}  // namespace kslowleveltls::Handshake
