#include "crypto/lowleveltls/client_server_authentication.h"

#include <gtest/gtest.h>

#include <boost/system/errc.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/lowleveltls/message_transport.h"
#include "crypto/lowleveltls/testing/fake_certificate_authentication.h"
#include "crypto/lowleveltls/tests/server_authentication_support.h"

namespace kslowleveltls::testing::server_authentication {
// Named, so that the unity build keeps these helpers apart from other tests'.
namespace client_side_test {
namespace {

using Crypto::SignatureScheme;

const std::vector<Bytes> kChain{Pattern(300, 0xA1), Pattern(280, 0xB2)};
const Bytes kSignature = Pattern(64, 0x5A);
constexpr auto kEcdsa = static_cast<SignatureScheme>(0x0403);

// The fake, also keeping what each signature check was given.
class RecordingAuthentication final : public FakeCertificateAuthentication {
 public:
  ksresult::Error VerifySignature(SignatureScheme scheme, const Bytes& leafCertificate, const Bytes& content,
                                  const Bytes& signature) const override {
    checkedSchemes.push_back(scheme);
    checkedLeaves.push_back(leafCertificate);
    checkedContents.push_back(content);
    return FakeCertificateAuthentication::VerifySignature(scheme, leafCertificate, content, signature);
  }

  mutable std::vector<SignatureScheme> checkedSchemes;
  mutable std::vector<Bytes> checkedLeaves;
  mutable std::vector<Bytes> checkedContents;
};

// A server that writes its messages by hand. `transcript` follows what the
// client appends, so that Finished() carries the verify data OpenSSL
// computes for it.
struct ScriptedServer {
  explicit ScriptedServer(const SuiteCase& suiteCase) : suite(suiteCase) {}

  Bytes Add(Bytes message) {
    transcript.push_back(message);
    return message;
  }
  Bytes EncryptedExtensions(const std::string& protocol) {
    return Add(Wire(Messages::Handshake::Create(Messages::EncryptedExtensions{protocol})));
  }
  Bytes CertificateRequest(Bytes context = {}, std::vector<SignatureScheme> schemes = {SignatureScheme::ed25519},
                           std::vector<SignatureScheme> certificateSchemes = {}) {
    return Add(Wire(Messages::Handshake::Create(
        Messages::CertificateRequest{std::move(context), std::move(schemes), std::move(certificateSchemes)})));
  }
  Bytes Certificate(std::vector<Bytes> chain = kChain, Bytes context = {}) {
    return Add(Wire(Messages::Handshake::Create(Messages::Certificate{std::move(context), std::move(chain)})));
  }
  Bytes CertificateVerify(SignatureScheme scheme = SignatureScheme::ed25519) {
    return Add(Wire(Messages::Handshake::Create(Messages::CertificateVerify{scheme, kSignature})));
  }
  Bytes VerifyData(const Bytes& secret) const {
    return ReferenceVerifyData(suite, secret, TranscriptDigest(suite.digest, transcript));
  }
  Bytes Finished() { return FinishedWith(VerifyData(ServerHandshakeSecret(suite.hashLength))); }
  Bytes FinishedWith(Bytes verifyData) {
    return Add(Wire(Messages::Handshake::Create(Messages::Finished{std::move(verifyData)})));
  }

  SuiteCase suite;
  std::vector<Bytes> transcript{kHelloStandIn};
};

using Script = std::vector<ksresult::Result<Bytes>>;

class ClientServerAuthenticationTest : public ::testing::Test {
 protected:
  // A fresh client, for one more case in a loop.
  void Reset() {
    handshake.reset();
    dispatcher = std::make_shared<ManualDispatcher>();
    records = std::make_shared<Records>(dispatcher);
    authentication = std::make_shared<RecordingAuthentication>();
    crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), authentication);
    log = std::make_shared<PhaseLog>();
  }

  void Start(Crypto::CipherSuite suite) {
    auto phases =
        ksstd::nn_make_unique<ServerPhasesUnderTest>(Endpoint::Client, configuration, crypto, suite, nullptr, log);
    handshake = Handshake::Handshake::Start(ksstd::nn_checked(dispatcher), std::move(phases),
                                            ksstd::nn_checked(records), FixedKeys)
                    .as_nullable();
  }

  // Delivers the server's records and runs until nothing moves; each chain
  // verification gets `chainVerdict`.
  void Run(const Script& script, const ksresult::Error& chainVerdict = {}) {
    for (const auto& record : script) {
      records->Deliver(record);
    }
    Pump(*dispatcher, {[&] { return authentication->CompleteVerification(chainVerdict); }});
  }

  const ksresult::Result<Handshake::HandshakeResult>& Outcome() {
    static const ksresult::Result<Handshake::HandshakeResult> kNone(MakeError(ErrorCode::InternalError, "none"));
    EXPECT_EQ(records->outcomes.size(), 1u);
    return records->outcomes.empty() ? kNone : records->outcomes.front();
  }

  std::shared_ptr<ManualDispatcher> dispatcher = std::make_shared<ManualDispatcher>();
  std::shared_ptr<Records> records = std::make_shared<Records>(dispatcher);
  std::shared_ptr<RecordingAuthentication> authentication = std::make_shared<RecordingAuthentication>();
  std::shared_ptr<const Crypto::ICrypto> crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), authentication);
  std::shared_ptr<const Handshake::Configuration> configuration = std::make_shared<Handshake::Configuration>(
      "server.example", std::vector<std::string>{"kss0", "ksc0"}, Handshake::ClientAuthenticationRequired::No);
  std::shared_ptr<PhaseLog> log = std::make_shared<PhaseLog>();
  std::shared_ptr<Handshake::IHandshake> handshake;
};

TEST_F(ClientServerAuthenticationTest, AcceptsAServerThatAsksNothingInEverySuite) {
  for (const SuiteCase& suite : kSuiteCases) {
    SCOPED_TRACE(suite.digest + std::string(" ") + suite.cipher);
    Reset();

    ScriptedServer server(suite);
    Start(suite.suite);
    Run({server.EncryptedExtensions("ksc0"), server.Certificate(), server.CertificateVerify(), server.Finished()});

    const auto& outcome = Outcome();
    ASSERT_TRUE(outcome.HasValue()) << outcome.GetError();
    EXPECT_TRUE(records->alerts.empty());
    // The second configured protocol, the one the server named.
    EXPECT_EQ(outcome.Value().applicationProtocol, "ksc0");
    EXPECT_FALSE(outcome.Value().clientAuthentication);
    EXPECT_EQ(outcome.Value().peerCertificateChain, kChain);
    // Every message went into the transcript once, whole and in order.
    EXPECT_EQ(outcome.Value().handshakeHash, TranscriptDigest(suite.digest, server.transcript));
    // The certificate seen by the look-ahead was not read from the records
    // a second time.
    EXPECT_EQ(records->receives, 4);
    EXPECT_EQ(records->Unread(), 0u);

    ASSERT_EQ(authentication->verifyRequests.size(), 1u);
    EXPECT_EQ(authentication->verifyRequests[0].peerEndpoint, Endpoint::Server);
    EXPECT_EQ(authentication->verifyRequests[0].expectedName, "server.example");
    EXPECT_EQ(authentication->verifyRequests[0].certificateChain, kChain);

    // The signature is checked against the leaf over the transcript through
    // the certificate.
    ASSERT_EQ(authentication->checkedContents.size(), 1u);
    EXPECT_EQ(authentication->checkedSchemes[0], SignatureScheme::ed25519);
    EXPECT_EQ(authentication->checkedLeaves[0], kChain[0]);
    EXPECT_EQ(authentication->verifiedSignatures[0], kSignature);
    const std::vector<Bytes> throughCertificate(server.transcript.begin(), server.transcript.begin() + 3);
    EXPECT_EQ(authentication->checkedContents[0],
              ReferenceServerSignatureContent(TranscriptDigest(suite.digest, throughCertificate)));
  }
}

TEST_F(ClientServerAuthenticationTest, TakesTheCertificateRequestForClientAuthentication) {
  ScriptedServer server(kSuiteCases[1]);
  Start(kSuiteCases[1].suite);
  Run({server.EncryptedExtensions("kss0"),
       server.CertificateRequest({1, 2}, {kEcdsa, SignatureScheme::ed25519}, {SignatureScheme::ed25519}),
       server.Certificate(), server.CertificateVerify(), server.Finished()});

  const auto& outcome = Outcome();
  ASSERT_TRUE(outcome.HasValue()) << outcome.GetError();
  EXPECT_TRUE(outcome.Value().clientAuthentication);
  EXPECT_EQ(outcome.Value().applicationProtocol, "kss0");
  EXPECT_EQ(outcome.Value().handshakeHash, TranscriptDigest(kSuiteCases[1].digest, server.transcript));
  ASSERT_TRUE(log->afterServerAuthentication);
  const Data& data = *log->afterServerAuthentication;
  EXPECT_EQ(data.certificateRequestContext, (Bytes{1, 2}));
  EXPECT_EQ(data.peerSignatureAlgorithms, (std::vector<SignatureScheme>{kEcdsa, SignatureScheme::ed25519}));
  EXPECT_EQ(data.peerSignatureAlgorithmsCert, std::vector<SignatureScheme>{SignatureScheme::ed25519});
}

// Encrypted extensions carrying server_name beside the protocol.
Bytes EncryptedExtensionsWithServerName() {
  LowLevel::Extensions extensions{{LowLevel::ExtensionType::ApplicationLayerProtocolNegotiation,
                                   LowLevel::ProtocolNameList{{"ksc0"}}.Serialize().Value()},
                                  {LowLevel::ExtensionType::ServerName, Bytes{}}};
  const Bytes body = LowLevel::EncryptedExtensions{extensions}.Serialize().Value();
  return LowLevel::Handshake::Serialize(LowLevel::HandshakeType::EncryptedExtensions, body).Value();
}

Bytes FlipLastBit(Bytes bytes) {
  bytes.back() ^= 0x01;
  return bytes;
}

TEST_F(ClientServerAuthenticationTest, RefusesWhatAServerMustNotSendWithTheCodeAndAlertForIt) {
  const ksresult::Error readFailure(boost::system::errc::make_error_code(boost::system::errc::connection_reset),
                                    "read");
  struct Case {
    const char* name;
    std::function<Script(ScriptedServer&)> script;
    ksresult::Error chainVerdict;
    ksresult::Error signatureVerdict;
    // The outcome's text, and its code in the engine's category (none: the
    // record layer's code, without an alert).
    std::string text;
    std::optional<ErrorCode> code;
    // The alert description that goes out (RFC 8446 section 6).
    unsigned char alert;
  };
  const Case cases[] = {
      {"certificate in place of encrypted extensions",
       [](ScriptedServer& s) { return Script{s.Certificate()}; },
       {},
       {},
       "client: server parameters: receive encrypted extensions: 6",
       ErrorCode::UnexpectedMessage,
       10},
      {"encrypted extensions with a foreign extension",
       [](ScriptedServer&) { return Script{EncryptedExtensionsWithServerName()}; },
       {},
       {},
       "client: server parameters: receive: encrypted extensions: not whitelisted: 0",
       ErrorCode::UnsupportedExtension,
       110},
      {"protocol in other letter case",
       [](ScriptedServer& s) { return Script{s.EncryptedExtensions("KSC0")}; },
       {},
       {},
       "client: server parameters: encrypted extensions application layer protocol",
       ErrorCode::IllegalParameter,
       47},
      {"protocol not offered",
       [](ScriptedServer& s) { return Script{s.EncryptedExtensions("ksc1")}; },
       {},
       {},
       "client: server parameters: encrypted extensions application layer protocol",
       ErrorCode::IllegalParameter,
       47},
      {"undecodable record",
       [](ScriptedServer&) {
         return Script{Bytes{8, 0, 0, 9, 0}};
       },
       {},
       {},
       "client: server parameters: receive: data",
       ErrorCode::DecodeError,
       50},
      {"record layer failure while looking ahead",
       [&](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), readFailure};
       },
       {},
       {},
       "client: server parameters: receive: read",
       std::nullopt,
       0},
      {"second certificate request in place of the certificate",
       [](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), s.CertificateRequest(), s.CertificateRequest()};
       },
       {},
       {},
       "client: server authentication: receive certificate: 5",
       ErrorCode::UnexpectedMessage,
       10},
      {"certificate with a request context",
       [](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), s.Certificate({kChain[0]}, {7})};
       },
       {},
       {},
       "client: server authentication: certificate context",
       ErrorCode::IllegalParameter,
       47},
      {"empty certificate chain",
       [](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), s.Certificate({})};
       },
       {},
       {},
       "client: server authentication: certificate chain empty",
       ErrorCode::IllegalParameter,
       47},
      {"chain from a foreign root",
       [](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), s.Certificate()};
       },
       MakeError(ErrorCode::UnknownCA, "foreign root"),
       {},
       "client: server authentication: verify certificate chain: foreign root",
       ErrorCode::UnknownCA,
       48},
      {"expired chain",
       [](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), s.Certificate()};
       },
       MakeError(ErrorCode::CertificateExpired, "expired"),
       {},
       "client: server authentication: verify certificate chain: expired",
       ErrorCode::CertificateExpired,
       45},
      {"chain naming another server",
       [](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), s.Certificate()};
       },
       MakeError(ErrorCode::BadCertificate, "name"),
       {},
       "client: server authentication: verify certificate chain: name",
       ErrorCode::BadCertificate,
       42},
      {"finished in place of certificate verify",
       [](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), s.Certificate(), s.FinishedWith(Bytes(32, 0))};
       },
       {},
       {},
       "client: server authentication: receive certificate verify: 8",
       ErrorCode::UnexpectedMessage,
       10},
      {"signature scheme refused",
       [](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), s.Certificate(), s.CertificateVerify(kEcdsa), s.Finished()};
       },
       {},
       MakeError(ErrorCode::UnsupportedCertificate, "scheme"),
       "client: server authentication: certificate verify signature: scheme",
       ErrorCode::UnsupportedCertificate,
       43},
      {"bad signature",
       [](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), s.Certificate(), s.CertificateVerify(), s.Finished()};
       },
       {},
       MakeError(ErrorCode::DecryptError, "invalid signature"),
       "client: server authentication: certificate verify signature: invalid signature",
       ErrorCode::DecryptError,
       51},
      {"certificate verify in place of finished",
       [](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), s.Certificate(), s.CertificateVerify(), s.CertificateVerify()};
       },
       {},
       {},
       "client: server authentication: receive finished: 7",
       ErrorCode::UnexpectedMessage,
       10},
      {"finished with one bit flipped",
       [](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), s.Certificate(), s.CertificateVerify(),
                       s.FinishedWith(FlipLastBit(s.VerifyData(ServerHandshakeSecret(32))))};
       },
       {},
       {},
       "client: server authentication: finished verify data",
       ErrorCode::DecryptError,
       51},
      {"finished one byte short",
       [](ScriptedServer& s) {
         Script script{s.EncryptedExtensions("ksc0"), s.Certificate(), s.CertificateVerify()};
         Bytes verifyData = s.VerifyData(ServerHandshakeSecret(32));
         verifyData.pop_back();
         script.push_back(s.FinishedWith(verifyData));
         return script;
       },
       {},
       {},
       "client: server authentication: finished verify data",
       ErrorCode::DecryptError,
       51},
      {"finished made with the client's secret",
       [](ScriptedServer& s) {
         return Script{s.EncryptedExtensions("ksc0"), s.Certificate(), s.CertificateVerify(),
                       s.FinishedWith(s.VerifyData(ClientHandshakeSecret(32)))};
       },
       {},
       {},
       "client: server authentication: finished verify data",
       ErrorCode::DecryptError,
       51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    authentication->verifySignatureResult = c.signatureVerdict;
    crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), authentication);

    ScriptedServer server(kSuiteCases[0]);
    Start(kSuiteCases[0].suite);
    Run(c.script(server), c.chainVerdict);

    const auto& outcome = Outcome();
    ASSERT_TRUE(outcome.HasError());
    EXPECT_EQ(outcome.GetError().Message(), c.text);
    if (c.code) {
      EXPECT_TRUE(HasCode(outcome.GetError(), *c.code)) << outcome.GetError();
      ASSERT_EQ(records->alerts.size(), 1u);
      EXPECT_EQ(records->alerts[0], *c.code);
      EXPECT_EQ(AlertForError(records->alerts[0]), (Bytes{2, c.alert}));
    } else {
      EXPECT_EQ(outcome.GetError().Code(), readFailure.Code());
      EXPECT_TRUE(records->alerts.empty());
    }
  }
}

TEST_F(ClientServerAuthenticationTest, ReleasedHandshakeNeverCompletesOnALateChainVerdict) {
  ScriptedServer server(kSuiteCases[0]);
  Start(kSuiteCases[0].suite);
  records->Deliver(server.EncryptedExtensions("ksc0"));
  records->Deliver(server.Certificate());
  dispatcher->RunAll();
  ASSERT_EQ(authentication->PendingVerifications(), 1u);

  handshake.reset();
  records->Deliver(server.CertificateVerify());
  records->Deliver(server.Finished());
  Pump(*dispatcher, {[&] { return authentication->CompleteVerification({}); }});

  EXPECT_TRUE(records->outcomes.empty());
  EXPECT_TRUE(records->alerts.empty());
  EXPECT_TRUE(authentication->checkedContents.empty());
}

// The phase on its own, with every pending point at which it can be dropped.
TEST_F(ClientServerAuthenticationTest, ReleasedPhaseIgnoresAnswersThatArriveLater) {
  enum class DropWhile { Receiving, VerifyingChain };
  for (const DropWhile point : {DropWhile::Receiving, DropWhile::VerifyingChain}) {
    SCOPED_TRACE(point == DropWhile::Receiving ? "receiving" : "verifying chain");
    Reset();
    ScriptedServer server(kSuiteCases[0]);

    Data data(kSuiteCases[0].suite, ksstd::nn_checked(crypto->CreateCipherSuite(kSuiteCases[0].suite)));
    data.serverHandshakeTrafficSecret = ServerHandshakeSecret(32);
    int completions = 0;
    auto transport = ksstd::nn_make_shared<Handshake::MessageTransport>(ksstd::nn_checked(records));
    auto phase = Handshake::Client::ServerAuthentication::Create(ksstd::nn_checked(configuration),
                                                                 ksstd::nn_checked(crypto), transport, std::move(data),
                                                                 [&](ksresult::Result<Data>) { ++completions; })
                     .as_nullable();
    if (point == DropWhile::VerifyingChain) {
      records->Deliver(server.Certificate());
      dispatcher->RunAll();
      ASSERT_EQ(authentication->PendingVerifications(), 1u);
    }
    phase.reset();
    records->Deliver(server.Certificate());
    records->Deliver(server.CertificateVerify());
    Pump(*dispatcher, {[&] { return authentication->CompleteVerification({}); }});

    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(authentication->checkedContents.empty());
    EXPECT_EQ(authentication->verifyRequests.size(), point == DropWhile::VerifyingChain ? 1u : 0u);
  }
}

}  // namespace
}  // namespace client_side_test
}  // namespace kslowleveltls::testing::server_authentication
