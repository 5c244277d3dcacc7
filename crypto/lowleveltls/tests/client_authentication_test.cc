// The client-authentication phases of both sides alone, over a message
// transport whose records the test writes and reads; the finished and the
// signed content are computed by OpenSSL.

#include "crypto/lowleveltls/client_authentication.h"

#include <gtest/gtest.h>

#include <boost/system/errc.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/lowleveltls/message_transport.h"
#include "crypto/lowleveltls/testing/fake_certificate_authentication.h"
#include "crypto/lowleveltls/tests/server_authentication_support.h"

namespace kslowleveltls::testing::server_authentication {
// Named, so that the unity build keeps these helpers apart from other tests'.
namespace client_authentication_test {
namespace {

using Crypto::SignatureScheme;

const std::vector<Bytes> kClientChain{Pattern(310, 0xC1), Pattern(290, 0xD2)};
const Bytes kKeyId = Pattern(32, 0x4B);
const Bytes kSignature = Pattern(64, 0x5A);
constexpr auto kEcdsa = static_cast<SignatureScheme>(0x0403);
// What the earlier phases left in the transcript.
const Bytes kEarlierMessages = Pattern(150, 0x21);

// RFC 8446 section 4.4.3 for the client, written out here.
Bytes ReferenceClientSignatureContent(const Bytes& transcriptHash) {
  Bytes content(64, ' ');
  const std::string context = "TLS 1.3, client CertificateVerify";
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());
  return content;
}

class RecordingAuthentication final : public FakeCertificateAuthentication {
 public:
  ksresult::Result<Signature> Sign(const Bytes& privateKeyId, const Bytes& content,
                                   const std::vector<SignatureScheme>& acceptableSchemes) override {
    signingKeys.push_back(privateKeyId);
    signingSchemes.push_back(acceptableSchemes);
    return FakeCertificateAuthentication::Sign(privateKeyId, content, acceptableSchemes);
  }
  ksresult::Error VerifySignature(SignatureScheme scheme, const Bytes& leafCertificate, const Bytes& content,
                                  const Bytes& signature) const override {
    checkedLeaves.push_back(leafCertificate);
    checkedContents.push_back(content);
    return FakeCertificateAuthentication::VerifySignature(scheme, leafCertificate, content, signature);
  }

  std::vector<Bytes> signingKeys;
  std::vector<std::vector<SignatureScheme>> signingSchemes;
  mutable std::vector<Bytes> checkedLeaves;
  mutable std::vector<Bytes> checkedContents;
};

class ClientAuthenticationTest : public ::testing::Test {
 protected:
  void Reset() {
    phase.reset();
    results.clear();
    dispatcher = std::make_shared<ManualDispatcher>();
    records = std::make_shared<Records>(dispatcher);
    authentication = std::make_shared<RecordingAuthentication>();
    crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), authentication);
  }

  Data MakeData(const SuiteCase& suite) const {
    Data data(suite.suite, ksstd::nn_checked(crypto->CreateCipherSuite(suite.suite)));
    data.transcript->Update(kEarlierMessages);
    data.clientHandshakeTrafficSecret = ClientHandshakeSecret(suite.hashLength);
    data.serverHandshakeTrafficSecret = ServerHandshakeSecret(suite.hashLength);
    return data;
  }

  std::shared_ptr<const Handshake::Configuration> MakeConfiguration(Handshake::ClientAuthenticationRequired required) {
    return std::make_shared<Handshake::Configuration>("123456.client.example", std::vector<std::string>{"ksc0"},
                                                      required);
  }

  template <typename Phase>
  void Start(Data data,
             Handshake::ClientAuthenticationRequired required = Handshake::ClientAuthenticationRequired::No) {
    auto transport = ksstd::nn_make_shared<Handshake::MessageTransport>(ksstd::nn_checked(records));
    auto completion = [this](ksresult::Result<Data> result) { results.push_back(std::move(result)); };
    phase = Phase::Create(ksstd::nn_checked(MakeConfiguration(required)), ksstd::nn_checked(crypto),
                          std::move(transport), std::move(data), std::move(completion))
                .as_nullable();
  }

  void Run(const std::optional<ksresult::Result<CertificateData>>& chain = std::nullopt,
           const ksresult::Error& chainVerdict = {}) {
    Pump(*dispatcher, {[&] { return chain && authentication->CompleteChainRequest(*chain); },
                       [&] { return authentication->CompleteVerification(chainVerdict); }});
  }

  const ksresult::Result<Data>& Result() {
    static const ksresult::Result<Data> kNone(MakeError(ErrorCode::InternalError, "none"));
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? kNone : results.front();
  }

  std::shared_ptr<ManualDispatcher> dispatcher = std::make_shared<ManualDispatcher>();
  std::shared_ptr<Records> records = std::make_shared<Records>(dispatcher);
  std::shared_ptr<RecordingAuthentication> authentication = std::make_shared<RecordingAuthentication>();
  std::shared_ptr<const Crypto::ICrypto> crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), authentication);
  std::shared_ptr<Handshake::IClientAuthentication> phase;
  std::vector<ksresult::Result<Data>> results;
};

// Client side

TEST_F(ClientAuthenticationTest, ClientNotAskedSendsOnlyItsFinishedInEverySuite) {
  for (const SuiteCase& suite : kSuiteCases) {
    SCOPED_TRACE(suite.cipher);
    Reset();
    Start<Handshake::Client::ClientAuthentication>(MakeData(suite));
    Run();

    ASSERT_TRUE(Result().HasValue()) << Result().GetError();
    EXPECT_FALSE(Result().Value().clientAuthentication);
    EXPECT_TRUE(authentication->chainRequests.empty());
    ASSERT_EQ(records->sent.size(), 1u);
    const Messages::Handshake finished = Decode(records->sent[0]);
    ASSERT_NE(finished.Get<Messages::Finished>(), nullptr);
    EXPECT_EQ(finished.Get<Messages::Finished>()->verify_data,
              ReferenceVerifyData(suite, ClientHandshakeSecret(suite.hashLength),
                                  TranscriptDigest(suite.digest, {kEarlierMessages})));
    EXPECT_EQ(Result().Value().transcript->GetDigest(),
              TranscriptDigest(suite.digest, {kEarlierMessages, records->sent[0]}));
  }
}

TEST_F(ClientAuthenticationTest, ClientAskedSendsChainSignatureAndFinished) {
  struct Case {
    const char* name;
    std::vector<SignatureScheme> certificateSchemes;
    std::vector<SignatureScheme> expectedChainSchemes;
  };
  const std::vector<SignatureScheme> signatureSchemes{kEcdsa, SignatureScheme::ed25519};
  const Case cases[] = {
      {"certificate schemes given", {SignatureScheme::ed25519}, {SignatureScheme::ed25519}},
      {"only signature schemes given", {}, signatureSchemes},
  };
  for (const SuiteCase& suite : kSuiteCases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(suite.cipher) + " " + c.name);
      Reset();
      Data data = MakeData(suite);
      data.clientAuthentication = true;
      data.certificateRequestContext = {7, 8};
      data.peerSignatureAlgorithms = signatureSchemes;
      data.peerSignatureAlgorithmsCert = c.certificateSchemes;
      authentication->signResult = Signature{kEcdsa, kSignature};
      Start<Handshake::Client::ClientAuthentication>(std::move(data));
      Run(CertificateData{kKeyId, kClientChain});

      ASSERT_TRUE(Result().HasValue()) << Result().GetError();
      EXPECT_EQ(authentication->chainRequests, std::vector<std::vector<SignatureScheme>>{c.expectedChainSchemes});
      ASSERT_EQ(records->sent.size(), 3u);

      const Messages::Handshake certificate = Decode(records->sent[0]);
      ASSERT_NE(certificate.Get<Messages::Certificate>(), nullptr);
      EXPECT_EQ(certificate.Get<Messages::Certificate>()->certificate_request_context, (Bytes{7, 8}));
      EXPECT_EQ(certificate.Get<Messages::Certificate>()->certificate_list, kClientChain);

      // Signed with the key handed out with the chain, for the schemes the
      // server accepts in signatures, over the transcript through the
      // certificate.
      EXPECT_EQ(authentication->signingKeys, std::vector<Bytes>{kKeyId});
      EXPECT_EQ(authentication->signingSchemes, std::vector<std::vector<SignatureScheme>>{signatureSchemes});
      ASSERT_EQ(authentication->signedContents.size(), 1u);
      EXPECT_EQ(authentication->signedContents[0],
                ReferenceClientSignatureContent(TranscriptDigest(suite.digest, {kEarlierMessages, records->sent[0]})));
      const Messages::Handshake verify = Decode(records->sent[1]);
      ASSERT_NE(verify.Get<Messages::CertificateVerify>(), nullptr);
      // As the service chose it.
      EXPECT_EQ(verify.Get<Messages::CertificateVerify>()->algorithm, kEcdsa);
      EXPECT_EQ(verify.Get<Messages::CertificateVerify>()->signature, kSignature);

      const Messages::Handshake finished = Decode(records->sent[2]);
      ASSERT_NE(finished.Get<Messages::Finished>(), nullptr);
      EXPECT_EQ(finished.Get<Messages::Finished>()->verify_data,
                ReferenceVerifyData(suite, ClientHandshakeSecret(suite.hashLength),
                                    TranscriptDigest(suite.digest, {kEarlierMessages, records->sent[0],
                                                                    records->sent[1]})));

      const Data& result = Result().Value();
      EXPECT_TRUE(result.clientAuthentication);
      EXPECT_EQ(result.privateKeyId, kKeyId);
      EXPECT_EQ(result.certificateChain, kClientChain);
    }
  }
}

TEST_F(ClientAuthenticationTest, ClientFailuresKeepTheCodeUnderTheirContext) {
  const ksresult::Error reset(boost::system::errc::make_error_code(boost::system::errc::connection_reset), "peer gone");
  struct Case {
    const char* name;
    ksresult::Result<CertificateData> chain;
    ksresult::Result<Signature> signature;
    std::size_t failingSend;
    ksresult::Error expected;
    std::size_t expectedSent;
  };
  const Case cases[] = {
      {"no chain", MakeError(ErrorCode::HandshakeFailure, "certificate data not available"), Signature{}, 0,
       MakeError(ErrorCode::HandshakeFailure, "get certificate chain: certificate data not available"), 0},
      // Never an empty certificate list in answer to a request.
      {"empty chain", CertificateData{kKeyId, {}}, Signature{}, 0,
       MakeError(ErrorCode::CertificateRequired, "get certificate chain: certificate chain empty"), 0},
      {"signing refused", CertificateData{kKeyId, kClientChain},
       MakeError(ErrorCode::UnsupportedCertificate, "signature scheme not supported"), 0,
       MakeError(ErrorCode::UnsupportedCertificate, "sign: signature scheme not supported"), 1},
      {"certificate not sent", CertificateData{kKeyId, kClientChain},
       Signature{SignatureScheme::ed25519, kSignature}, 1, ksresult::Error(reset, "send"), 1},
      {"certificate verify not sent", CertificateData{kKeyId, kClientChain},
       Signature{SignatureScheme::ed25519, kSignature}, 2, ksresult::Error(reset, "send"), 2},
      {"finished not sent", CertificateData{kKeyId, kClientChain}, Signature{SignatureScheme::ed25519, kSignature},
       3, ksresult::Error(reset, "send"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    authentication->signResult = c.signature;
    if (c.failingSend != 0) {
      records->failSend.emplace_back(c.failingSend, reset);
    }
    Data data = MakeData(kSuiteCases[0]);
    data.clientAuthentication = true;
    data.peerSignatureAlgorithms = {SignatureScheme::ed25519};
    Start<Handshake::Client::ClientAuthentication>(std::move(data));
    Run(c.chain);

    ASSERT_TRUE(Result().HasError());
    EXPECT_EQ(Result().GetError(), c.expected);
    EXPECT_EQ(records->sent.size(), c.expectedSent);
  }
}

// Server side

// Records as they arrive from the client, failures included.
using Script = std::vector<ksresult::Result<Bytes>>;

// A client whose messages the test writes; the transcript follows what the
// server appends.
struct ScriptedClient {
  explicit ScriptedClient(const SuiteCase& suiteCase) : suite(suiteCase) {}

  Bytes Add(Bytes message) {
    transcript.push_back(message);
    return message;
  }
  Bytes Certificate(std::vector<Bytes> chain = kClientChain, Bytes context = {}) {
    return Add(Wire(Messages::Handshake::Create(Messages::Certificate{std::move(context), std::move(chain)})));
  }
  Bytes CertificateVerify() {
    return Add(Wire(Messages::Handshake::Create(Messages::CertificateVerify{SignatureScheme::ed25519, kSignature})));
  }
  Bytes Finished() {
    return Add(Wire(Messages::Handshake::Create(Messages::Finished{ReferenceVerifyData(
        suite, ClientHandshakeSecret(suite.hashLength), TranscriptDigest(suite.digest, transcript))})));
  }

  SuiteCase suite;
  std::vector<Bytes> transcript{kEarlierMessages};
};

TEST_F(ClientAuthenticationTest, ServerDemandingACertificateVerifiesChainSignatureAndFinished) {
  for (const SuiteCase& suite : kSuiteCases) {
    SCOPED_TRACE(suite.cipher);
    Reset();
    ScriptedClient client(suite);
    records->Deliver(client.Certificate());
    records->Deliver(client.CertificateVerify());
    records->Deliver(client.Finished());
    Start<Handshake::Server::ClientAuthentication>(MakeData(suite), Handshake::ClientAuthenticationRequired::Yes);
    Run();

    ASSERT_TRUE(Result().HasValue()) << Result().GetError();
    EXPECT_TRUE(records->sent.empty());
    ASSERT_EQ(authentication->verifyRequests.size(), 1u);
    EXPECT_EQ(authentication->verifyRequests[0].peerEndpoint, Endpoint::Client);
    EXPECT_EQ(authentication->verifyRequests[0].expectedName, "123456.client.example");
    EXPECT_EQ(authentication->verifyRequests[0].certificateChain, kClientChain);
    EXPECT_EQ(authentication->checkedLeaves, std::vector<Bytes>{kClientChain[0]});
    EXPECT_EQ(authentication->checkedContents,
              std::vector<Bytes>{ReferenceClientSignatureContent(
                  TranscriptDigest(suite.digest, {kEarlierMessages, client.transcript[1]}))});
    const Data& result = Result().Value();
    EXPECT_TRUE(result.clientAuthentication);
    EXPECT_EQ(result.peerCertificateChain, kClientChain);
    EXPECT_EQ(result.transcript->GetDigest(), TranscriptDigest(suite.digest, client.transcript));
  }
}

// Nothing a client claimed is taken as its identity when no certificate was
// demanded and verified, not even what an earlier step may have left behind.
TEST_F(ClientAuthenticationTest, ServerNotDemandingACertificateNamesNoClient) {
  for (const SuiteCase& suite : kSuiteCases) {
    SCOPED_TRACE(suite.cipher);
    Reset();
    ScriptedClient client(suite);
    records->Deliver(client.Finished());
    Data data = MakeData(suite);
    data.serverName = "123456.client.example";
    data.clientAuthentication = true;
    data.peerCertificateChain = kClientChain;
    Start<Handshake::Server::ClientAuthentication>(std::move(data));
    Run();

    ASSERT_TRUE(Result().HasValue()) << Result().GetError();
    EXPECT_FALSE(Result().Value().clientAuthentication);
    EXPECT_TRUE(Result().Value().peerCertificateChain.empty());
    EXPECT_TRUE(authentication->verifyRequests.empty());
    EXPECT_TRUE(authentication->checkedContents.empty());
  }
}

TEST_F(ClientAuthenticationTest, ServerRefusesWhatTheClientMustNotSend) {
  using Required = Handshake::ClientAuthenticationRequired;
  const ksresult::Error reset(boost::system::errc::make_error_code(boost::system::errc::connection_reset), "peer gone");
  const auto flipLast = [](Bytes bytes) {
    bytes.back() ^= 0x01;
    return bytes;
  };
  struct Case {
    const char* name;
    Required required;
    std::function<Script(ScriptedClient&)> messages;
    ksresult::Error chainVerdict;
    ksresult::Error signatureVerdict;
    ksresult::Error expected;
    std::size_t expectedVerifyRequests;
  };
  const Case cases[] = {
      {"finished where a certificate is demanded", Required::Yes,
       [](ScriptedClient& c) { return Script{c.Finished()}; }, {}, {},
       MakeError(ErrorCode::UnexpectedMessage, "receive certificate: 8"), 0},
      {"certificate nobody asked for", Required::No,
       [](ScriptedClient& c) {
         return Script{c.Certificate(), c.CertificateVerify(), c.Finished()};
       },
       {}, {}, MakeError(ErrorCode::UnexpectedMessage, "receive finished: 6"), 0},
      {"certificate context not requested", Required::Yes,
       [](ScriptedClient& c) { return Script{c.Certificate(kClientChain, {1})}; }, {}, {},
       MakeError(ErrorCode::IllegalParameter, "certificate context"), 0},
      {"empty certificate list", Required::Yes,
       [](ScriptedClient& c) { return Script{c.Certificate({})}; }, {}, {},
       MakeError(ErrorCode::IllegalParameter, "certificate chain empty"), 0},
      {"chain refused", Required::Yes,
       [](ScriptedClient& c) { return Script{c.Certificate(), c.CertificateVerify()}; },
       MakeError(ErrorCode::UnknownCA, "chain not from the root"), {},
       MakeError(ErrorCode::UnknownCA, "verify certificate chain: chain not from the root"), 1},
      {"finished in place of the certificate verify", Required::Yes,
       [](ScriptedClient& c) { return Script{c.Certificate(), c.Finished()}; }, {}, {},
       MakeError(ErrorCode::UnexpectedMessage, "receive certificate verify: 8"), 1},
      {"signature refused", Required::Yes,
       [](ScriptedClient& c) {
         return Script{c.Certificate(), c.CertificateVerify(), c.Finished()};
       },
       {}, MakeError(ErrorCode::DecryptError, "invalid signature"),
       MakeError(ErrorCode::DecryptError, "certificate verify signature: invalid signature"), 1},
      {"finished altered after a certificate", Required::Yes,
       [&](ScriptedClient& c) {
         return Script{c.Certificate(), c.CertificateVerify(), flipLast(c.Finished())};
       },
       {}, {}, MakeError(ErrorCode::DecryptError, "finished verify data"), 1},
      {"finished altered", Required::No,
       [&](ScriptedClient& c) { return Script{flipLast(c.Finished())}; }, {}, {},
       MakeError(ErrorCode::DecryptError, "finished verify data"), 0},
      // Keyed with the server's secret: a reflected server finished.
      {"server's finished sent back", Required::No,
       [](ScriptedClient& c) {
         return Script{Wire(Messages::Handshake::Create(Messages::Finished{
             ReferenceVerifyData(c.suite, ServerHandshakeSecret(c.suite.hashLength),
                                 TranscriptDigest(c.suite.digest, c.transcript))}))};
       },
       {}, {}, MakeError(ErrorCode::DecryptError, "finished verify data"), 0},
      {"record layer failure", Required::Yes,
       [&](ScriptedClient&) { return Script{ksresult::Result<Bytes>(reset)}; }, {}, {},
       ksresult::Error(reset, "receive"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    authentication->verifySignatureResult = c.signatureVerdict;
    ScriptedClient client(kSuiteCases[1]);
    for (auto& record : c.messages(client)) {
      records->Deliver(std::move(record));
    }
    Start<Handshake::Server::ClientAuthentication>(MakeData(kSuiteCases[1]), c.required);
    Run(std::nullopt, c.chainVerdict);

    ASSERT_TRUE(Result().HasError());
    EXPECT_EQ(Result().GetError(), c.expected);
    EXPECT_EQ(authentication->verifyRequests.size(), c.expectedVerifyRequests);
  }
}

TEST_F(ClientAuthenticationTest, PhaseReleasedWhileTheServiceWorksNeverCompletes) {
  Data clientData = MakeData(kSuiteCases[0]);
  clientData.clientAuthentication = true;
  Start<Handshake::Client::ClientAuthentication>(std::move(clientData));
  dispatcher->RunAll();
  phase.reset();
  authentication->CompleteChainRequest(CertificateData{kKeyId, kClientChain});
  dispatcher->RunAll();

  ScriptedClient client(kSuiteCases[0]);
  records->Deliver(client.Certificate());
  Start<Handshake::Server::ClientAuthentication>(MakeData(kSuiteCases[0]),
                                                 Handshake::ClientAuthenticationRequired::Yes);
  dispatcher->RunAll();
  ASSERT_EQ(authentication->PendingVerifications(), 1u);
  phase.reset();
  authentication->CompleteVerification({});
  dispatcher->RunAll();

  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(records->sent.empty());
}

}  // namespace
}  // namespace client_authentication_test
}  // namespace kslowleveltls::testing::server_authentication
