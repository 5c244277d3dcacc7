#include "crypto/lowleveltls/server_server_authentication.h"

#include <gtest/gtest.h>

#include <boost/system/errc.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/lowleveltls/message_transport.h"
#include "crypto/lowleveltls/signature_content.h"
#include "crypto/lowleveltls/testing/fake_certificate_authentication.h"
#include "crypto/lowleveltls/tests/server_authentication_support.h"

namespace kslowleveltls::testing::server_authentication {
// Named, so that the unity build keeps these helpers apart from other tests'.
namespace server_side_test {
namespace {

using Crypto::CertificateData;
using Crypto::SignatureScheme;

const std::vector<Bytes> kOwnChain{Pattern(310, 0xC1), Pattern(290, 0xD2)};
const Bytes kKeyId = Pattern(32, 0x1D);
constexpr auto kEcdsa = static_cast<SignatureScheme>(0x0403);
const std::vector<SignatureScheme> kClientSchemes{SignatureScheme::ed25519, kEcdsa};

// The fake, also keeping what signing was given, and answering chain
// requests inside the call when told to.
class RecordingAuthentication final : public FakeCertificateAuthentication {
 public:
  ksstd::SignalConnection GetCertificateChain(
      const std::vector<SignatureScheme>& acceptableSchemes,
      std::function<void(ksresult::Result<CertificateData>)> completion) override {
    if (answerInline) {
      chainRequests.push_back(acceptableSchemes);
      completion(*answerInline);
      return {};
    }
    return FakeCertificateAuthentication::GetCertificateChain(acceptableSchemes, std::move(completion));
  }
  ksresult::Result<Crypto::Signature> Sign(const Bytes& privateKeyId, const Bytes& content,
                                           const std::vector<SignatureScheme>& acceptableSchemes) override {
    signingKeys.push_back(privateKeyId);
    signingSchemes.push_back(acceptableSchemes);
    return FakeCertificateAuthentication::Sign(privateKeyId, content, acceptableSchemes);
  }

  std::optional<ksresult::Result<CertificateData>> answerInline;
  std::vector<Bytes> signingKeys;
  std::vector<std::vector<SignatureScheme>> signingSchemes;
};

class ServerServerAuthenticationTest : public ::testing::Test {
 protected:
  Data MakeData(const SuiteCase& suite) {
    Data data(suite.suite, ksstd::nn_checked(crypto->CreateCipherSuite(suite.suite)));
    data.transcript->Update(kHelloStandIn);
    data.applicationProtocol = "ksc0";
    data.peerSignatureAlgorithms = kClientSchemes;
    data.serverHandshakeTrafficSecret = ServerHandshakeSecret(suite.hashLength);
    return data;
  }

  Handshake::PhaseCompletion Collect() {
    return [this](ksresult::Result<Data> result) { results.push_back(std::move(result)); };
  }

  std::shared_ptr<Handshake::IServerParameters> StartParameters(Handshake::ClientAuthenticationRequired required,
                                                                const SuiteCase& suite = kSuiteCases[0]) {
    auto configuration =
        std::make_shared<Handshake::Configuration>("client.example", std::vector<std::string>{"ksc0"}, required);
    return Handshake::Server::ServerParameters::Create(ksstd::nn_checked(configuration), ksstd::nn_checked(crypto),
                                                       Transport(), MakeData(suite), Collect())
        .as_nullable();
  }

  std::shared_ptr<Handshake::IServerAuthentication> StartAuthentication(Data data) {
    return Handshake::Server::ServerAuthentication::Create(ksstd::nn_checked(configuration), ksstd::nn_checked(crypto),
                                                           Transport(), std::move(data), Collect())
        .as_nullable();
  }

  ksstd::nn_shared_ptr<Handshake::IMessageTransport> Transport() {
    return ksstd::nn_make_shared<Handshake::MessageTransport>(ksstd::nn_checked(records));
  }

  void AnswerChain() {
    EXPECT_TRUE(authentication->CompleteChainRequest(CertificateData{kKeyId, kOwnChain}));
    dispatcher->RunAll();
  }

  std::vector<Messages::Handshake> Sent() const {
    std::vector<Messages::Handshake> messages;
    for (const Bytes& record : records->sent) {
      messages.push_back(Decode(record));
    }
    return messages;
  }

  std::shared_ptr<ManualDispatcher> dispatcher = std::make_shared<ManualDispatcher>();
  std::shared_ptr<Records> records = std::make_shared<Records>(dispatcher);
  std::shared_ptr<RecordingAuthentication> authentication = std::make_shared<RecordingAuthentication>();
  std::shared_ptr<const Crypto::ICrypto> crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), authentication);
  std::shared_ptr<const Handshake::Configuration> configuration = std::make_shared<Handshake::Configuration>(
      "client.example", std::vector<std::string>{"ksc0"}, Handshake::ClientAuthenticationRequired::No);
  std::vector<ksresult::Result<Data>> results;
};

TEST_F(ServerServerAuthenticationTest, ParametersAskForACertificateOnlyWhenConfigured) {
  struct Case {
    Handshake::ClientAuthenticationRequired required;
    std::size_t messages;
  };
  for (const Case c :
       {Case{Handshake::ClientAuthenticationRequired::No, 1}, Case{Handshake::ClientAuthenticationRequired::Yes, 2}}) {
    SCOPED_TRACE(c.messages);
    records = std::make_shared<Records>(dispatcher);
    results.clear();
    auto phase = StartParameters(c.required);
    // Not done before the last message went out.
    dispatcher->RunQueued();
    EXPECT_EQ(results.size(), c.messages == 1 ? 1u : 0u);
    dispatcher->RunAll();

    const auto sent = Sent();
    ASSERT_EQ(sent.size(), c.messages);
    ASSERT_EQ(sent[0].GetKind(), Messages::Handshake::kEncryptedExtensions);
    EXPECT_EQ(*sent[0].Get<Messages::EncryptedExtensions>(), Messages::EncryptedExtensions{"ksc0"});
    if (c.messages == 2) {
      ASSERT_EQ(sent[1].GetKind(), Messages::Handshake::kCertificateRequest);
      // No context, and only the scheme the provider can verify.
      EXPECT_EQ(*sent[1].Get<Messages::CertificateRequest>(),
                (Messages::CertificateRequest{{}, {SignatureScheme::ed25519}, {}}));
    }
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].HasValue()) << results[0].GetError();
    std::vector<Bytes> transcript{kHelloStandIn};
    transcript.insert(transcript.end(), records->sent.begin(), records->sent.end());
    EXPECT_EQ(results[0].Value().transcript->GetDigest(), TranscriptDigest("SHA256", transcript));
    EXPECT_FALSE(results[0].Value().clientAuthentication);
  }
}

TEST_F(ServerServerAuthenticationTest, WritesCertificateSignatureAndFinishedInEverySuite) {
  for (const SuiteCase& suite : kSuiteCases) {
    SCOPED_TRACE(suite.digest + std::string(" ") + suite.cipher);
    records = std::make_shared<Records>(dispatcher);
    authentication->signedContents.clear();
    results.clear();
    auto phase = StartAuthentication(MakeData(suite));
    EXPECT_TRUE(records->sent.empty());
    AnswerChain();

    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(sent[0].GetKind(), Messages::Handshake::kCertificate);
    EXPECT_EQ(*sent[0].Get<Messages::Certificate>(), (Messages::Certificate{{}, kOwnChain}));

    // Signed: the padding, the server's context and the transcript through
    // the certificate, 64 + 34 + L bytes.
    const Bytes throughCertificate = TranscriptDigest(suite.digest, {kHelloStandIn, records->sent[0]});
    ASSERT_EQ(authentication->signedContents.size(), 1u);
    EXPECT_EQ(authentication->signedContents[0], ReferenceServerSignatureContent(throughCertificate));
    EXPECT_EQ(authentication->signedContents[0].size(), 64u + 34u + suite.hashLength);
    EXPECT_EQ(authentication->signingKeys.back(), kKeyId);

    ASSERT_EQ(sent[1].GetKind(), Messages::Handshake::kCertificateVerify);
    EXPECT_EQ(*sent[1].Get<Messages::CertificateVerify>(),
              (Messages::CertificateVerify{SignatureScheme::ed25519, authentication->signResult.Value().signature}));

    ASSERT_EQ(sent[2].GetKind(), Messages::Handshake::kFinished);
    EXPECT_EQ(sent[2].Get<Messages::Finished>()->verify_data,
              ReferenceVerifyData(suite, ServerHandshakeSecret(suite.hashLength),
                                  TranscriptDigest(suite.digest, {kHelloStandIn, records->sent[0], records->sent[1]})));

    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].HasValue()) << results[0].GetError();
    const Data& data = results[0].Value();
    EXPECT_EQ(data.privateKeyId, kKeyId);
    EXPECT_EQ(data.certificateChain, kOwnChain);
    EXPECT_EQ(data.transcript->GetDigest(),
              TranscriptDigest(suite.digest, {kHelloStandIn, records->sent[0], records->sent[1], records->sent[2]}));
  }
}

TEST_F(ServerServerAuthenticationTest, SignatureContentIsTheRfcLayout) {
  EXPECT_EQ(Handshake::BuildSignatureContent(Handshake::kServerSignatureContext, Pattern(48, 3)),
            ReferenceServerSignatureContent(Pattern(48, 3)));
  const Bytes client = Handshake::BuildSignatureContent(Handshake::kClientSignatureContext, Bytes(32, 0xEE));
  const std::string clientContext = "TLS 1.3, client CertificateVerify";
  ASSERT_EQ(client.size(), 64u + clientContext.size() + 1 + 32);
  EXPECT_EQ(Bytes(client.begin(), client.begin() + 64), Bytes(64, 0x20));
  EXPECT_EQ(std::string(client.begin() + 64, client.begin() + 64 + 33), clientContext);
  EXPECT_EQ(client[64 + 33], 0);
}

TEST_F(ServerServerAuthenticationTest, ChainFollowsCertificateSchemesWhileSigningFollowsSignatureSchemes) {
  struct Case {
    const char* name;
    std::vector<SignatureScheme> certificateSchemes;
    std::vector<SignatureScheme> expectedForChain;
  };
  const Case cases[] = {
      {"without signature_algorithms_cert", {}, kClientSchemes},
      {"with signature_algorithms_cert", {kEcdsa}, {kEcdsa}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    authentication = std::make_shared<RecordingAuthentication>();
    crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), authentication);
    Data data = MakeData(kSuiteCases[0]);
    data.peerSignatureAlgorithmsCert = c.certificateSchemes;
    auto phase = StartAuthentication(std::move(data));
    AnswerChain();
    ASSERT_EQ(authentication->chainRequests.size(), 1u);
    EXPECT_EQ(authentication->chainRequests[0], c.expectedForChain);
    ASSERT_EQ(authentication->signingSchemes.size(), 1u);
    EXPECT_EQ(authentication->signingSchemes[0], kClientSchemes);
  }
}

TEST_F(ServerServerAuthenticationTest, FailuresEndThePhaseWithTheServicesCodeUnderItsContext) {
  const ksresult::Error writeFailure(boost::system::errc::make_error_code(boost::system::errc::broken_pipe), "write");
  struct Case {
    const char* name;
    std::optional<ksresult::Result<CertificateData>> inlineChain;
    ksresult::Result<CertificateData> chain;
    ksresult::Result<Crypto::Signature> signature;
    std::size_t failingSend;
    ksresult::Error expected;
    // Records handed to the transport, the failing one included.
    std::size_t sent;
    std::size_t signatures;
  };
  const CertificateData own{kKeyId, kOwnChain};
  const Crypto::Signature signature{SignatureScheme::ed25519, Bytes(64, 0x5A)};
  const Case cases[] = {
      {"chain request fails", std::nullopt, MakeError(ErrorCode::HandshakeFailure, "no chain"), signature, 0,
       MakeError(ErrorCode::HandshakeFailure, "get certificate chain: no chain"), 0, 0},
      {"chain request fails inside the call", MakeError(ErrorCode::HandshakeFailure, "no chain"), own, signature, 0,
       MakeError(ErrorCode::HandshakeFailure, "get certificate chain: no chain"), 0, 0},
      {"signing fails", std::nullopt, own, MakeError(ErrorCode::UnsupportedCertificate, "scheme"), 0,
       MakeError(ErrorCode::UnsupportedCertificate, "sign: scheme"), 1, 1},
      // Nothing is signed once the certificate could not go out.
      {"certificate send fails", std::nullopt, own, signature, 1, ksresult::Error(writeFailure, "send"), 1, 0},
      {"finished send fails", std::nullopt, own, signature, 3, ksresult::Error(writeFailure, "send"), 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records = std::make_shared<Records>(dispatcher);
    if (c.failingSend != 0) {
      records->failSend.emplace_back(c.failingSend, writeFailure);
    }
    authentication = std::make_shared<RecordingAuthentication>();
    authentication->answerInline = c.inlineChain;
    authentication->signResult = c.signature;
    crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), authentication);
    results.clear();

    auto phase = StartAuthentication(MakeData(kSuiteCases[0]));
    if (c.inlineChain) {
      // Completed inside the call that made the phase.
      EXPECT_EQ(results.size(), 1u);
    } else {
      authentication->CompleteChainRequest(c.chain);
    }
    dispatcher->RunAll();

    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].HasError());
    EXPECT_EQ(results[0].GetError(), c.expected);
    EXPECT_EQ(records->sent.size(), c.sent);
    EXPECT_EQ(authentication->signedContents.size(), c.signatures);
  }
}

TEST_F(ServerServerAuthenticationTest, ChainAnsweredInsideTheCallGoesOnAtOnce) {
  authentication->answerInline = CertificateData{kKeyId, kOwnChain};
  auto phase = StartAuthentication(MakeData(kSuiteCases[0]));
  EXPECT_EQ(records->sent.size(), 1u);
  dispatcher->RunAll();
  EXPECT_EQ(records->sent.size(), 3u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].HasValue());
}

TEST_F(ServerServerAuthenticationTest, ParametersEndAtAFailedSendWithoutTheRequest) {
  const ksresult::Error writeFailure(boost::system::errc::make_error_code(boost::system::errc::broken_pipe), "write");
  records->failSend.emplace_back(1, writeFailure);
  auto phase = StartParameters(Handshake::ClientAuthenticationRequired::Yes);
  dispatcher->RunAll();
  EXPECT_EQ(records->sent.size(), 1u);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].HasError());
  EXPECT_EQ(results[0].GetError(), ksresult::Error(writeFailure, "send"));
}

TEST_F(ServerServerAuthenticationTest, ReleasedPhaseIgnoresAnswersThatArriveLater) {
  // While the chain request is pending.
  auto phase = StartAuthentication(MakeData(kSuiteCases[0]));
  phase.reset();
  authentication->CompleteChainRequest(CertificateData{kKeyId, kOwnChain});
  dispatcher->RunAll();
  EXPECT_TRUE(records->sent.empty());
  EXPECT_TRUE(results.empty());

  // While the certificate is on its way.
  phase = StartAuthentication(MakeData(kSuiteCases[0]));
  authentication->CompleteChainRequest(CertificateData{kKeyId, kOwnChain});
  ASSERT_EQ(records->sent.size(), 1u);
  phase.reset();
  dispatcher->RunAll();
  EXPECT_EQ(records->sent.size(), 1u);
  EXPECT_TRUE(authentication->signedContents.empty());
  EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace server_side_test
}  // namespace kslowleveltls::testing::server_authentication
