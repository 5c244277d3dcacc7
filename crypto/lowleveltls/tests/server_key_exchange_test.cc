#include "crypto/lowleveltls/server_key_exchange.h"

#include <gtest/gtest.h>

#include <boost/system/errc.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/manual_dispatcher.h"
#include "crypto/lowleveltls/client_key_exchange.h"
#include "crypto/lowleveltls/key_schedule.h"
#include "crypto/lowleveltls/message_transport.h"
#include "crypto/lowleveltls/tests/openssl_reference.h"
#include "crypto/lowleveltls/tests/suite_cases.h"

// A named namespace of its own: the test sources are built as one unit.
namespace kslowleveltls::Handshake::server_side_tests {
namespace {

using Crypto::CipherSuite;
using Crypto::NamedGroup;
using Crypto::SignatureScheme;
using ksstd::testing::ManualDispatcher;
using kslowleveltls::testing::SuiteCase;

constexpr auto k128 = CipherSuite::TLS_AES_128_GCM_SHA256;
constexpr auto k256 = CipherSuite::TLS_AES_256_GCM_SHA384;
constexpr auto kChaCha = CipherSuite::TLS_CHACHA20_POLY1305_SHA256;
constexpr auto kP256 = static_cast<NamedGroup>(23);
constexpr auto kX25519 = NamedGroup::x25519;
const std::string kOwnName = "1234.server.example";

// One end of a handshake record stream. Whatever is sent is recorded and,
// when the end is linked to a peer, delivered to the peer's receives; a
// receive takes the next scripted or delivered record. Every completion is
// posted, never run inside the call that registered it.
class RecordEnd final : public ICallbacks {
 public:
  explicit RecordEnd(std::shared_ptr<ManualDispatcher> dispatcher) : m_Dispatcher(std::move(dispatcher)) {}

  void SetReadSecret(std::uint8_t, CipherSuite, const Bytes&) override { ADD_FAILURE() << "no secrets here"; }
  void SetWriteSecret(std::uint8_t, CipherSuite, const Bytes&) override { ADD_FAILURE() << "no secrets here"; }
  ksstd::SignalConnection SendAlertRecord(ErrorCode, std::function<void()>) override {
    ADD_FAILURE() << "phases send no alert";
    return {};
  }
  ksstd::SignalConnection SendHandshakeRecord(Bytes bytes,
                                              std::function<void(const ksresult::Error&)> completion) override {
    sent.push_back(bytes);
    if (auto peer = m_Peer.lock(); peer && !sendError.Code().failed()) {
      peer->Deliver(std::move(bytes));
    }
    Post([completion, error = sendError] { completion(error); });
    return {};
  }
  ksstd::SignalConnection ReceiveHandshakeRecord(std::function<void(ksresult::Result<Bytes>)> completion) override {
    ++receives;
    m_Waiting.push_back(std::move(completion));
    Serve();
    return {};
  }
  void HandshakeFinished(ksresult::Result<HandshakeResult>) override { ADD_FAILURE() << "not the driver"; }

  void Deliver(ksresult::Result<Bytes> record) {
    inbox.push_back(std::move(record));
    Serve();
  }
  void LinkTo(const std::shared_ptr<RecordEnd>& peer) { m_Peer = peer; }

  std::deque<ksresult::Result<Bytes>> inbox;
  ksresult::Error sendError;
  std::vector<Bytes> sent;
  int receives = 0;

 private:
  void Serve() {
    while (!m_Waiting.empty() && !inbox.empty()) {
      auto completion = std::move(m_Waiting.front());
      m_Waiting.pop_front();
      auto record = std::move(inbox.front());
      inbox.pop_front();
      Post([completion, record] { completion(record); });
    }
  }
  void Post(std::function<void()> function) { m_Dispatcher->Post(ksstd::MakeDispatcherFunction(std::move(function))); }

  std::shared_ptr<ManualDispatcher> m_Dispatcher;
  std::weak_ptr<RecordEnd> m_Peer;
  std::deque<std::function<void(ksresult::Result<Bytes>)>> m_Waiting;
};

// The real provider with its own preference lists in place of the built-in
// ones; only groups the real provider can create may be used for an
// agreement.
class PreferenceCrypto final : public Crypto::ICrypto {
 public:
  PreferenceCrypto(std::vector<CipherSuite> suites, std::vector<NamedGroup> groups)
      : m_Suites(std::move(suites)), m_Groups(std::move(groups)) {}

  Bytes GenerateRandom() const override { return m_Inner->GenerateRandom(); }
  const std::vector<CipherSuite>& GetCipherSuites() const override { return m_Suites; }
  std::shared_ptr<const Crypto::ICipherSuite> CreateCipherSuite(CipherSuite suite) const override {
    return m_Inner->CreateCipherSuite(suite);
  }
  const std::vector<NamedGroup>& GetNamedGroups() const override { return m_Groups; }
  std::shared_ptr<Crypto::IKeyAgreement> CreateKeyAgreement(NamedGroup group) const override {
    return m_Inner->CreateKeyAgreement(group);
  }
  const std::vector<SignatureScheme>& GetSignatureSchemes() const override { return m_Inner->GetSignatureSchemes(); }
  std::shared_ptr<Crypto::ICertificateAuthentication> GetCertificateAuthentication() const override {
    return nullptr;
  }

 private:
  std::shared_ptr<const Crypto::ICrypto> m_Inner = Crypto::CreateCrypto(Crypto::CryptoOptions(), nullptr);
  std::vector<CipherSuite> m_Suites;
  std::vector<NamedGroup> m_Groups;
};

std::shared_ptr<const Crypto::ICrypto> Provider(bool preferChaCha20 = false) {
  Crypto::CryptoOptions options;
  options.preferChaCha20 = preferChaCha20;
  return Crypto::CreateCrypto(options, nullptr);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

Bytes Encode(const Messages::ClientHello& hello) {
  auto record = Messages::Handshake::Create(hello);
  EXPECT_TRUE(record.HasValue()) << record.GetError();
  return record.HasValue() ? record.Value().GetBytes() : Bytes{};
}

// Rewrites the wire form of a hello through its low-level structure, for
// faults the typed message cannot express.
Bytes Rewrite(const Messages::ClientHello& hello, const std::function<void(LowLevel::ClientHello&)>& change) {
  auto wire = LowLevel::ClientHello::Deserialize(hello.Serialize().Value()).Value();
  change(wire);
  return LowLevel::Handshake::Serialize(LowLevel::HandshakeType::ClientHello, wire.Serialize().Value()).Value();
}

// The compression method list is always written as 01 00; this makes it
// 01 <method>.
Bytes WithCompressionMethod(const Messages::ClientHello& hello, unsigned char method) {
  Bytes bytes = Encode(hello);
  const std::size_t at = 4 + 2 + 32 + 1 + hello.legacy_session_id.size() + 2 + 2 * hello.cipher_suites.size();
  EXPECT_EQ(bytes.at(at), 1);
  bytes.at(at + 1) = method;
  return bytes;
}

Messages::Handshake Decode(const Bytes& bytes) {
  auto decoded = Messages::Handshake::Deserialize(bytes);
  EXPECT_TRUE(decoded.HasValue()) << decoded.GetError();
  return decoded.HasValue() ? std::move(decoded).Value() : Messages::Handshake();
}

// The client of the unit tests: its own x25519 keys and the hellos it sends.
struct TestClient {
  std::shared_ptr<const Crypto::ICrypto> crypto = Provider();
  Crypto::KeyPair keys = crypto->CreateKeyAgreement(kX25519)->GenerateKeyPair();

  Messages::ClientHello Hello() const {
    Messages::ClientHello hello;
    std::fill(hello.random.begin(), hello.random.end(), 0x24);
    hello.legacy_session_id = Bytes(32, 0x5A);
    hello.cipher_suites = {k128, k256, kChaCha};
    hello.signature_algorithms = {SignatureScheme::ed25519, static_cast<SignatureScheme>(0x0804)};
    hello.signature_algorithms_cert = {SignatureScheme::ed25519};
    hello.supported_groups = {kX25519};
    hello.key_shares = {{kX25519, keys.publicKey}};
    hello.server_name = kOwnName;
    hello.application_protocols = {"ksc0"};
    return hello;
  }
  // Lists x25519 but offers a share for P-256 only, as a client preferring
  // P-256 would.
  Messages::ClientHello HelloWithoutShare() const {
    Messages::ClientHello hello = Hello();
    hello.supported_groups = {kP256, kX25519};
    hello.key_shares = {{kP256, Bytes(65, 4)}};
    return hello;
  }
  template <typename Change>
  Bytes Changed(Messages::ClientHello hello, Change change) const {
    change(hello);
    return Encode(hello);
  }

  Bytes SecretFromServerHello(const Bytes& serverHello) const {
    const Messages::Handshake record = Decode(serverHello);
    const auto* hello = record.Get<Messages::ServerHello>();
    if (hello == nullptr) {
      ADD_FAILURE() << "no server hello";
      return {};
    }
    return crypto->CreateKeyAgreement(kX25519)->ComputeSharedSecret(
        Crypto::KeyPair{hello->key_share.key_exchange, keys.privateKey});
  }
};

class ServerKeyExchangeTest : public ::testing::Test {
 protected:
  void Start() {
    m_Phase = Server::KeyExchange::Create(
                  ksstd::nn_checked(m_Configuration), ksstd::nn_checked(m_Crypto), ksstd::nn_checked(m_Transport),
                  [this](ksresult::Result<Data> result) { m_Results.push_back(std::move(result)); }, kOwnName)
                  .as_nullable();
  }

  // Runs the phase on the scripted hellos to its end and returns its one
  // result.
  const ksresult::Result<Data>& Run(std::vector<ksresult::Result<Bytes>> hellos) {
    for (auto& hello : hellos) {
      m_Records->inbox.push_back(std::move(hello));
    }
    Start();
    m_Dispatcher->RunAll();
    EXPECT_EQ(m_Results.size(), 1u);
    if (m_Results.empty()) {
      m_Results.push_back(MakeError(ErrorCode::InternalError, "no result"));
    }
    return m_Results.back();
  }

  TestClient m_Client;
  std::shared_ptr<const Configuration> m_Configuration = std::make_shared<const Configuration>(
      "5678.client.example", std::vector<std::string>{"ksc0", "kss0"}, ClientAuthenticationRequired::No);
  std::shared_ptr<const Crypto::ICrypto> m_Crypto = Provider();
  std::shared_ptr<ManualDispatcher> m_Dispatcher = std::make_shared<ManualDispatcher>();
  std::shared_ptr<RecordEnd> m_Records = std::make_shared<RecordEnd>(m_Dispatcher);
  std::shared_ptr<MessageTransport> m_Transport = std::make_shared<MessageTransport>(ksstd::nn_checked(m_Records));
  std::shared_ptr<Server::KeyExchange> m_Phase;
  std::vector<ksresult::Result<Data>> m_Results;
};

TEST_F(ServerKeyExchangeTest, AnswersASuitableHelloWithAServerHelloAndFillsTheData) {
  const Bytes hello = Encode(m_Client.Hello());
  const auto& result = Run({hello});
  ASSERT_TRUE(result.HasValue()) << result.GetError();
  ASSERT_EQ(m_Records->sent.size(), 1u);
  const Messages::Handshake answer = Decode(m_Records->sent[0]);
  const auto* serverHello = answer.Get<Messages::ServerHello>();
  ASSERT_NE(serverHello, nullptr);
  EXPECT_EQ(serverHello->legacy_session_id_echo, Bytes(32, 0x5A));
  EXPECT_EQ(serverHello->cipher_suite, k256) << "the provider's first suite";
  EXPECT_EQ(serverHello->key_share.group, kX25519);
  EXPECT_NE(serverHello->random, LowLevel::Random{});

  const Data& data = result.Value();
  EXPECT_EQ(data.cipherSuite, k256);
  EXPECT_EQ(data.suite, m_Crypto->CreateCipherSuite(k256));
  EXPECT_EQ(data.group, kX25519);
  EXPECT_EQ(data.sharedSecret.size(), 32u);
  EXPECT_EQ(data.sharedSecret, m_Client.SecretFromServerHello(m_Records->sent[0]));
  EXPECT_EQ(data.transcript->GetDigest(), testing::ReferenceDigest("SHA384", Concat({hello, m_Records->sent[0]})));
  EXPECT_EQ(data.serverName, kOwnName);
  EXPECT_EQ(data.applicationProtocol, "ksc0");
  EXPECT_EQ(data.peerSignatureAlgorithms, m_Client.Hello().signature_algorithms);
  EXPECT_EQ(data.peerSignatureAlgorithmsCert, m_Client.Hello().signature_algorithms_cert);
  EXPECT_TRUE(data.clientHandshakeTrafficSecret.empty());
  EXPECT_EQ(m_Records->receives, 1);
}

// What the server picks is decided by its own lists, never by the client's
// order.
struct ChoiceCase {
  const char* name;
  bool preferChaCha20;
  std::vector<CipherSuite> offeredSuites;
  std::vector<std::string> serverProtocols;
  std::vector<std::string> offeredProtocols;
  std::string serverName;
  CipherSuite suite;
  std::string protocol;
};

class ServerKeyExchangeChoiceTest : public ServerKeyExchangeTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ServerKeyExchangeChoiceTest, TakesTheFirstOfTheServersListsTheClientOffers) {
  const ChoiceCase& c = GetParam();
  m_Crypto = Provider(c.preferChaCha20);
  m_Configuration = std::make_shared<const Configuration>("peer", c.serverProtocols, ClientAuthenticationRequired::No);
  const auto& result = Run({m_Client.Changed(m_Client.Hello(), [&c](Messages::ClientHello& hello) {
    hello.cipher_suites = c.offeredSuites;
    hello.application_protocols = c.offeredProtocols;
    hello.server_name = c.serverName;
  })});
  ASSERT_TRUE(result.HasValue()) << result.GetError();
  EXPECT_EQ(result.Value().cipherSuite, c.suite);
  EXPECT_EQ(result.Value().applicationProtocol, c.protocol);
  EXPECT_EQ(result.Value().serverName, c.serverName);
}

INSTANTIATE_TEST_SUITE_P(
    Preferences, ServerKeyExchangeChoiceTest,
    ::testing::Values(
        ChoiceCase{"AesFirstProvider", false, {k128, kChaCha}, {"ksc0"}, {"ksc0"}, kOwnName, kChaCha, "ksc0"},
        ChoiceCase{"ChaChaFirstProvider", true, {k128, kChaCha}, {"ksc0"}, {"ksc0"}, kOwnName, kChaCha, "ksc0"},
        ChoiceCase{"OnlyTheLeastPreferred", false, {static_cast<CipherSuite>(0x1304), k128},
                   {"ksc0"}, {"ksc0"}, kOwnName, k128, "ksc0"},
        ChoiceCase{"ServerProtocolOrder", false, {k256}, {"kss0", "ksc0"}, {"ksc0", "kss0"}, kOwnName, k256, "kss0"},
        ChoiceCase{"ProtocolPrefixIsNoMatch", false, {k256}, {"ksc0"}, {"ksc", "ksc00", "ksc0"}, kOwnName, k256,
                   "ksc0"},
        ChoiceCase{"NameInOtherCase", false, {k256}, {"ksc0"}, {"ksc0"}, "1234.SERVER.Example", k256, "ksc0"},
        ChoiceCase{"EmptyServerName", false, {k256}, {"ksc0"}, {"ksc0"}, "", k256, "ksc0"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

const ksresult::Error kReset(boost::system::errc::make_error_code(boost::system::errc::connection_reset), "closed");
const ksresult::Error kBrokenPipe(boost::system::errc::make_error_code(boost::system::errc::broken_pipe), "pipe");

Bytes EncryptedExtensions() {
  return Messages::Handshake::Create(Messages::EncryptedExtensions{"ksc0"}).Value().GetBytes();
}

// Each case is a client whose hellos end the phase with one exact code and
// text. `retried` says whether a hello retry request went out first.
struct BadClientCase {
  const char* name;
  std::function<std::vector<ksresult::Result<Bytes>>(const TestClient&)> hellos;
  boost::system::error_code code;
  std::string text;
  bool retried;
};

class ServerKeyExchangeRefusalTest : public ServerKeyExchangeTest,
                                     public ::testing::WithParamInterface<BadClientCase> {};

TEST_P(ServerKeyExchangeRefusalTest, EndsWithTheExactCodeAndText) {
  const BadClientCase& c = GetParam();
  const auto& result = Run(c.hellos(m_Client));
  ASSERT_TRUE(result.HasError());
  EXPECT_EQ(result.GetError().Code(), c.code);
  EXPECT_EQ(result.GetError().Message(), c.text);
  // Nothing is read past the failing hello, and no server hello went out.
  EXPECT_TRUE(m_Records->inbox.empty());
  ASSERT_EQ(m_Records->sent.size(), c.retried ? 1u : 0u);
  if (c.retried) {
    EXPECT_EQ(Decode(m_Records->sent[0]).GetKind(), Messages::Handshake::kHelloRetryRequest);
  }
}

std::vector<ksresult::Result<Bytes>> Hellos(std::initializer_list<Bytes> hellos) {
  return std::vector<ksresult::Result<Bytes>>(hellos.begin(), hellos.end());
}

// After a retry request: the first hello without a usable share, then
// `second` as the answer.
template <typename Change>
std::vector<ksresult::Result<Bytes>> Retried(const TestClient& client, Change change) {
  Messages::ClientHello second = client.Hello();
  second.supported_groups = {kP256, kX25519};
  change(second);
  return Hellos({Encode(client.HelloWithoutShare()), Encode(second)});
}

const Bytes kCookie{1, 2, 3};

INSTANTIATE_TEST_SUITE_P(
    BadClients, ServerKeyExchangeRefusalTest,
    ::testing::Values(
        BadClientCase{"NoCommonSuite",
                      [](const TestClient& c) {
                        return Hellos({c.Changed(c.Hello(), [](auto& h) {
                          h.cipher_suites = {static_cast<CipherSuite>(0x1304), static_cast<CipherSuite>(0xC02F)};
                        })});
                      },
                      make_error_code(ErrorCode::HandshakeFailure), "client hello without suitable cipher suite",
                      false},
        // A share for the server's group does not stand in for listing it.
        BadClientCase{"NoCommonGroupDespiteShare",
                      [](const TestClient& c) {
                        return Hellos({c.Changed(c.Hello(), [](auto& h) { h.supported_groups = {kP256}; })});
                      },
                      make_error_code(ErrorCode::HandshakeFailure),
                      "client hello without suitable key exchange group", false},
        BadClientCase{"NoCommonProtocol",
                      [](const TestClient& c) {
                        return Hellos({c.Changed(c.Hello(), [](auto& h) { h.application_protocols = {"h2"}; })});
                      },
                      make_error_code(ErrorCode::NoApplicationProtocol), "", false},
        BadClientCase{"NoProtocolOffered",
                      [](const TestClient& c) {
                        return Hellos({c.Changed(c.Hello(), [](auto& h) { h.application_protocols.clear(); })});
                      },
                      make_error_code(ErrorCode::NoApplicationProtocol), "", false},
        BadClientCase{"ForeignServerName",
                      [](const TestClient& c) {
                        return Hellos({c.Changed(c.Hello(), [](auto& h) { h.server_name = "999.server.example"; })});
                      },
                      make_error_code(ErrorCode::HandshakeFailure), "client hello with foreign server name", false},
        BadClientCase{"OwnNameAsPrefix",
                      [](const TestClient& c) {
                        return Hellos({c.Changed(c.Hello(), [](auto& h) { h.server_name = kOwnName + ".evil"; })});
                      },
                      make_error_code(ErrorCode::HandshakeFailure), "client hello with foreign server name", false},
        BadClientCase{"MissingServerName",
                      [](const TestClient& c) {
                        return Hellos({Rewrite(c.Hello(), [](LowLevel::ClientHello& h) {
                          std::erase_if(h.extensions, [](const LowLevel::Extension& e) {
                            return e.extension_type == LowLevel::ExtensionType::ServerName;
                          });
                        })});
                      },
                      make_error_code(ErrorCode::MissingExtension), "receive: client hello: server name: not found: 0",
                      false},
        BadClientCase{"DuplicateExtension",
                      [](const TestClient& c) {
                        return Hellos({Rewrite(c.Hello(), [](LowLevel::ClientHello& h) {
                          h.extensions.push_back(h.extensions.front());
                        })});
                      },
                      make_error_code(ErrorCode::DecodeError),
                      "receive: client hello: extensions: duplicate extension: 43", false},
        BadClientCase{"LegacyVersionNotTls12",
                      [](const TestClient& c) {
                        return Hellos({Rewrite(c.Hello(), [](LowLevel::ClientHello& h) {
                          h.legacy_version = static_cast<LowLevel::ProtocolVersion>(0x0301);
                        })});
                      },
                      make_error_code(ErrorCode::ProtocolVersion), "receive: client hello: invalid legacy version: 769",
                      false},
        BadClientCase{"CompressionOffered",
                      [](const TestClient& c) { return Hellos({WithCompressionMethod(c.Hello(), 1)}); },
                      make_error_code(ErrorCode::IllegalParameter),
                      "receive: client hello: invalid legacy compression methods value", false},
        BadClientCase{"LongSessionId",
                      [](const TestClient& c) {
                        return Hellos({c.Changed(c.Hello(), [](auto& h) { h.legacy_session_id = Bytes(33, 1); })});
                      },
                      make_error_code(ErrorCode::IllegalParameter),
                      "receive: client hello: invalid legacy session id length: 33", false},
        BadClientCase{"OversizedHello",
                      [](const TestClient& c) {
                        return Hellos({Rewrite(c.Hello(), [](LowLevel::ClientHello& h) {
                          h.extensions.push_back({static_cast<LowLevel::ExtensionType>(0xFA00), Bytes(16300, 7)});
                        })});
                      },
                      make_error_code(ErrorCode::DecodeError), "client hello too long", false},
        BadClientCase{"CookieInFirstHello",
                      [](const TestClient& c) {
                        return Hellos({c.Changed(c.Hello(), [](auto& h) { h.cookie = kCookie; })});
                      },
                      make_error_code(ErrorCode::IllegalParameter), "client hello cookie", false},
        BadClientCase{"NotAClientHello", [](const TestClient&) { return Hellos({EncryptedExtensions()}); },
                      make_error_code(ErrorCode::UnexpectedMessage), "receive client hello: 4", false},
        BadClientCase{"ReceiveFails",
                      [](const TestClient&) { return std::vector<ksresult::Result<Bytes>>{kReset}; }, kReset.Code(),
                      "receive: closed", false},
        BadClientCase{"LowOrderShare",
                      [](const TestClient& c) {
                        return Hellos({c.Changed(c.Hello(), [](auto& h) { h.key_shares = {{kX25519, Bytes(32, 0)}}; })});
                      },
                      make_error_code(ErrorCode::DecryptError), "key exchange agreement failed", false},
        BadClientCase{"OversizedShare",
                      [](const TestClient& c) {
                        return Hellos(
                            {c.Changed(c.Hello(), [](auto& h) { h.key_shares = {{kX25519, Bytes(4000, 9)}}; })});
                      },
                      make_error_code(ErrorCode::DecryptError), "key exchange agreement failed", false},
        BadClientCase{"RetryStillWithoutShare",
                      [](const TestClient& c) { return Retried(c, [](auto& h) { h.key_shares.clear(); }); },
                      make_error_code(ErrorCode::IllegalParameter),
                      "client hello retry with invalid number of key shares: 0", true},
        BadClientCase{"RetryWithTwoShares",
                      [](const TestClient& c) {
                        return Retried(c, [](auto& h) { h.key_shares.push_back(h.key_shares.front()); });
                      },
                      make_error_code(ErrorCode::IllegalParameter),
                      "client hello retry with invalid number of key shares: 2", true},
        BadClientCase{"RetryShareForOtherGroup",
                      [](const TestClient& c) {
                        return Retried(c, [](auto& h) { h.key_shares = {{kP256, Bytes(65, 4)}}; });
                      },
                      make_error_code(ErrorCode::IllegalParameter), "client hello retry with key share for wrong group",
                      true},
        BadClientCase{"RetryDropsChosenSuite",
                      [](const TestClient& c) { return Retried(c, [](auto& h) { h.cipher_suites = {k128}; }); },
                      make_error_code(ErrorCode::IllegalParameter), "client hello retry without chosen cipher suite",
                      true},
        BadClientCase{"RetryDropsChosenGroup",
                      [](const TestClient& c) { return Retried(c, [](auto& h) { h.supported_groups = {kP256}; }); },
                      make_error_code(ErrorCode::IllegalParameter),
                      "client hello retry without chosen key exchange group", true},
        BadClientCase{"RetryWithCookie",
                      [](const TestClient& c) { return Retried(c, [](auto& h) { h.cookie = kCookie; }); },
                      make_error_code(ErrorCode::IllegalParameter), "client hello cookie", true},
        BadClientCase{"RetryNamesAnotherServer",
                      [](const TestClient& c) { return Retried(c, [](auto& h) { h.server_name = "other"; }); },
                      make_error_code(ErrorCode::HandshakeFailure), "client hello with foreign server name", true},
        BadClientCase{"RetryWithProtocolNoLongerOffered",
                      [](const TestClient& c) {
                        return Retried(c, [](auto& h) { h.application_protocols = {"x"}; });
                      },
                      make_error_code(ErrorCode::NoApplicationProtocol), "", true},
        BadClientCase{"RetryAnsweredWithOtherMessage",
                      [](const TestClient& c) {
                        return Hellos({Encode(c.HelloWithoutShare()), EncryptedExtensions()});
                      },
                      make_error_code(ErrorCode::UnexpectedMessage), "receive client hello: 4", true}),
    [](const ::testing::TestParamInfo<BadClientCase>& info) { return info.param.name; });

TEST_F(ServerKeyExchangeTest, NoConfiguredProtocolRefusesEveryClient) {
  m_Configuration = std::make_shared<const Configuration>("peer", std::vector<std::string>{},
                                                          ClientAuthenticationRequired::No);
  const auto& result = Run({Encode(m_Client.Hello())});
  ASSERT_TRUE(result.HasError());
  EXPECT_EQ(result.GetError(), MakeError(ErrorCode::NoApplicationProtocol));
}

TEST_F(ServerKeyExchangeTest, WithoutOwnNameOnlyHellosWithoutServerNamePass) {
  std::vector<ksresult::Result<Data>> results;
  auto phaseFor = [&](const std::string& serverName) {
    m_Records->inbox.push_back(m_Client.Changed(m_Client.Hello(), [&](auto& h) { h.server_name = serverName; }));
    auto phase = Server::KeyExchange::Create(
        ksstd::nn_checked(m_Configuration), ksstd::nn_checked(m_Crypto), ksstd::nn_checked(m_Transport),
        [&results](ksresult::Result<Data> result) { results.push_back(std::move(result)); }, "");
    m_Dispatcher->RunAll();
    return phase;
  };
  const auto named = phaseFor(kOwnName);
  const auto unnamed = phaseFor("");
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].HasError());
  EXPECT_EQ(results[0].GetError(), MakeError(ErrorCode::HandshakeFailure, "client hello with foreign server name"));
  EXPECT_TRUE(results[1].HasValue()) << results[1].GetError();
}

TEST_F(ServerKeyExchangeTest, FailedSendOfTheRetryRequestEndsThePhase) {
  m_Records->sendError = kBrokenPipe;
  const auto& result = Run({Encode(m_Client.HelloWithoutShare())});
  ASSERT_TRUE(result.HasError());
  EXPECT_EQ(result.GetError(), ksresult::Error(kBrokenPipe.Code(), "send: pipe"));
  EXPECT_EQ(m_Records->receives, 1);
}

TEST_F(ServerKeyExchangeTest, FailedSendOfTheServerHelloEndsThePhase) {
  m_Records->sendError = kBrokenPipe;
  const auto& result = Run({Encode(m_Client.Hello())});
  ASSERT_TRUE(result.HasError());
  EXPECT_EQ(result.GetError(), ksresult::Error(kBrokenPipe.Code(), "send: pipe"));
}

TEST_F(ServerKeyExchangeTest, DestroyedBeforeTheClientSpeaksNeverCompletes) {
  Start();
  m_Dispatcher->RunAll();
  EXPECT_EQ(m_Records->receives, 1);
  m_Phase.reset();
  m_Records->Deliver(Encode(m_Client.Hello()));
  m_Dispatcher->RunAll();
  EXPECT_TRUE(m_Results.empty());
  EXPECT_TRUE(m_Records->sent.empty());
}

TEST_F(ServerKeyExchangeTest, DestroyedWhileTheServerHelloIsSentNeverCompletes) {
  m_Records->inbox.push_back(Encode(m_Client.Hello()));
  Start();
  m_Dispatcher->RunQueued();  // the hello arrives and the answer is sent
  ASSERT_EQ(m_Records->sent.size(), 1u);
  m_Phase.reset();
  m_Dispatcher->RunAll();
  EXPECT_TRUE(m_Results.empty());
}

// Both sides of the key exchange over one in-memory record stream.
class KeyExchangePairTest : public ::testing::TestWithParam<SuiteCase> {
 protected:
  std::shared_ptr<ManualDispatcher> m_Dispatcher = std::make_shared<ManualDispatcher>();
  std::shared_ptr<RecordEnd> m_ClientEnd = std::make_shared<RecordEnd>(m_Dispatcher);
  std::shared_ptr<RecordEnd> m_ServerEnd = std::make_shared<RecordEnd>(m_Dispatcher);
  std::shared_ptr<const Configuration> m_ServerConfiguration = std::make_shared<const Configuration>(
      "5678.client.example", std::vector<std::string>{"kss0", "ksc0"}, ClientAuthenticationRequired::No);
  std::vector<ksresult::Result<Data>> m_ServerResults;

  void SetUp() override {
    m_ClientEnd->LinkTo(m_ServerEnd);
    m_ServerEnd->LinkTo(m_ClientEnd);
  }

  // The server offers only the suite under test, so that it must be the
  // one chosen.
  std::shared_ptr<Server::KeyExchange> StartServer() {
    return Server::KeyExchange::Create(
               ksstd::nn_checked(m_ServerConfiguration),
               ksstd::nn_make_shared<PreferenceCrypto>(std::vector<CipherSuite>{GetParam().suite},
                                                       std::vector<NamedGroup>{kX25519}),
               ksstd::nn_make_shared<MessageTransport>(ksstd::nn_checked(m_ServerEnd)),
               [this](ksresult::Result<Data> result) { m_ServerResults.push_back(std::move(result)); }, kOwnName)
        .as_nullable();
  }
};

std::pair<Bytes, Bytes> HandshakeSecrets(const Data& data, const Bytes& transcriptDigest) {
  const auto keys = Crypto::CreateKeyDerivation(*data.suite, data.sharedSecret);
  return {keys->DeriveHandshakeTrafficSecret(Endpoint::Client, transcriptDigest),
          keys->DeriveHandshakeTrafficSecret(Endpoint::Server, transcriptDigest)};
}

TEST_P(KeyExchangePairTest, OurClientAndServerDeriveTheSameHandshakeSecrets) {
  const SuiteCase& c = GetParam();
  std::vector<ksresult::Result<Data>> clientResults;
  const auto server = StartServer();
  const auto client = Client::KeyExchange::Create(
      ksstd::nn_make_shared<const Configuration>(kOwnName, std::vector<std::string>{"ksc0", "kss0"},
                                                 ClientAuthenticationRequired::No),
      ksstd::nn_checked(Provider()), ksstd::nn_make_shared<MessageTransport>(ksstd::nn_checked(m_ClientEnd)),
      [&clientResults](ksresult::Result<Data> result) { clientResults.push_back(std::move(result)); });
  m_Dispatcher->RunAll();

  ASSERT_EQ(clientResults.size(), 1u);
  ASSERT_EQ(m_ServerResults.size(), 1u);
  ASSERT_TRUE(clientResults[0].HasValue()) << clientResults[0].GetError();
  ASSERT_TRUE(m_ServerResults[0].HasValue()) << m_ServerResults[0].GetError();
  const Data& ours = m_ServerResults[0].Value();
  const Data& theirs = clientResults[0].Value();
  EXPECT_EQ(ours.cipherSuite, c.suite);
  EXPECT_EQ(theirs.cipherSuite, c.suite);
  EXPECT_EQ(ours.group, theirs.group);
  EXPECT_EQ(ours.sharedSecret, theirs.sharedSecret);
  const Bytes digest = ours.transcript->GetDigest();
  EXPECT_EQ(digest, theirs.transcript->GetDigest());
  EXPECT_EQ(digest.size(), c.hashLength);
  EXPECT_EQ(HandshakeSecrets(ours, digest), HandshakeSecrets(theirs, digest));
  EXPECT_EQ(ours.applicationProtocol, "kss0") << "the server's order decides";
  EXPECT_EQ(ours.serverName, kOwnName);
  EXPECT_EQ(m_ClientEnd->sent.size(), 1u);
  EXPECT_EQ(m_ServerEnd->sent.size(), 1u);
}

// The client lists x25519 but sends a share for P-256 only; the retry
// request must ask for x25519 and the transcript must begin with the
// message_hash of the first hello (RFC 8446 section 4.4.1). The client side
// here is computed independently of the engine's transcript code.
TEST_P(KeyExchangePairTest, RetryForTheServersGroupGivesTheSameHandshakeSecrets) {
  const SuiteCase& c = GetParam();
  const TestClient client;
  Messages::ClientHello first = client.HelloWithoutShare();
  first.application_protocols = {"ksc0"};
  const Bytes firstBytes = Encode(first);
  Messages::ClientHello second = first;
  second.key_shares = {{kX25519, client.keys.publicKey}};
  const Bytes secondBytes = Encode(second);

  const auto server = StartServer();
  m_ClientEnd->SendHandshakeRecord(firstBytes, [](const ksresult::Error&) {});
  m_Dispatcher->RunAll();
  ASSERT_EQ(m_ServerEnd->sent.size(), 1u);
  const Bytes retryBytes = m_ServerEnd->sent[0];
  const Messages::Handshake retry = Decode(retryBytes);
  ASSERT_EQ(retry.GetKind(), Messages::Handshake::kHelloRetryRequest);
  EXPECT_EQ(*retry.Get<Messages::HelloRetryRequest>(),
            (Messages::HelloRetryRequest{first.legacy_session_id, c.suite, kX25519, {}}));
  EXPECT_TRUE(m_ServerResults.empty());

  m_ClientEnd->SendHandshakeRecord(secondBytes, [](const ksresult::Error&) {});
  m_Dispatcher->RunAll();
  ASSERT_EQ(m_ServerEnd->sent.size(), 2u);
  ASSERT_EQ(m_ServerResults.size(), 1u);
  ASSERT_TRUE(m_ServerResults[0].HasValue()) << m_ServerResults[0].GetError();
  const Bytes serverHelloBytes = m_ServerEnd->sent[1];
  const Messages::Handshake serverHelloRecord = Decode(serverHelloBytes);
  const auto* serverHello = serverHelloRecord.Get<Messages::ServerHello>();
  ASSERT_NE(serverHello, nullptr);
  EXPECT_EQ(serverHello->cipher_suite, c.suite);
  EXPECT_EQ(serverHello->key_share.group, kX25519);

  const Bytes firstHash = testing::ReferenceDigest(c.digest, firstBytes);
  const Bytes messageHash = Concat({{254, 0, 0, static_cast<unsigned char>(firstHash.size())}, firstHash});
  const Bytes clientDigest =
      testing::ReferenceDigest(c.digest, Concat({messageHash, retryBytes, secondBytes, serverHelloBytes}));
  const Bytes clientSecret = client.SecretFromServerHello(serverHelloBytes);
  const Data& ours = m_ServerResults[0].Value();
  EXPECT_EQ(ours.transcript->GetDigest(), clientDigest);
  EXPECT_EQ(ours.sharedSecret, clientSecret);
  EXPECT_EQ(ours.group, kX25519);

  const auto clientKeys = Crypto::CreateKeyDerivation(*Provider()->CreateCipherSuite(c.suite), clientSecret);
  EXPECT_EQ(HandshakeSecrets(ours, ours.transcript->GetDigest()),
            std::make_pair(clientKeys->DeriveHandshakeTrafficSecret(Endpoint::Client, clientDigest),
                           clientKeys->DeriveHandshakeTrafficSecret(Endpoint::Server, clientDigest)));
}

INSTANTIATE_TEST_SUITE_P(EverySuite, KeyExchangePairTest, ::testing::ValuesIn(testing::kSuiteCases),
                         [](const ::testing::TestParamInfo<SuiteCase>& info) {
                           return "Suite" + std::to_string(static_cast<int>(info.param.suite));
                         });

}  // namespace
}  // namespace kslowleveltls::Handshake::server_side_tests
