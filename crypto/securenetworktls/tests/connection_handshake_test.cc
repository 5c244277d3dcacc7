// Connection handshakes between two device IDs started from the factory, over
// a pair of in-memory handshake transports.

#include "crypto/securenetworktls/connection_handshake.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/capturing_log.h"
#include "base/testing/manual_dispatcher.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/tests/server_authentication_support.h"
#include "crypto/securenetworktls/error.h"
#include "crypto/securenetworktls/testing/fake_certificate_data_managers.h"
#include "crypto/securenetworktls/testing/fake_handshake_transport.h"
#include "crypto/x509/tests/test_certificates.h"

namespace kssecurenetworktls::Protocols {
// Named, so that the unity build keeps these helpers apart from other tests'.
namespace connection_handshake_test {
namespace {

using kslowleveltls::Endpoint;
using kslowleveltls::Handshake::ClientAuthenticationRequired;
using kslowleveltls::testing::server_authentication::Pump;
using ksstd::testing::ManualDispatcher;
using kslowlevelx509::testing::CertificateSpec;
using kslowlevelx509::testing::TestKey;
using kslowlevelx509::testing::Time;

const Certificate::PalliskIDName kServerId = Certificate::PalliskIDName::FromNumber(4242);
const Certificate::PalliskIDName kClientId = Certificate::PalliskIDName::FromNumber(123456);

CertificateSpec Root() {
  CertificateSpec certificate;
  certificate.subjectName = certificate.issuerName = "root";
  certificate.subjectKey = certificate.issuerKey = TestKey::Generate();
  certificate.properties = kslowlevelx509::testing::AuthorityProperties(
      {Time("2024-01-01 00:00:00"), Time("2035-01-01 00:00:00")});
  return certificate;
}

CertificateSpec Leaf(const Certificate::PalliskIDName& id, const CertificateSpec& issuer) {
  CertificateSpec certificate;
  certificate.subjectName = "Kestrune " + Certificate::PalliskIDToFqdn(id);
  certificate.issuerName = issuer.subjectName;
  certificate.subjectKey = TestKey::Generate();
  certificate.issuerKey = issuer.subjectKey;
  certificate.properties =
      kslowlevelx509::testing::LeafProperties({Time("2025-01-01 00:00:00"), Time("2030-01-01 00:00:00")});
  certificate.dnsNames = {Certificate::PalliskIDToFqdn(id)};
  return certificate;
}

struct Device {
  Device(const Certificate::PalliskIDName& id, const CertificateSpec& root,
         const std::shared_ptr<ManualDispatcher>& dispatcher)
      : leaf(Leaf(id, root)),
        transport(std::make_shared<testing::FakeHandshakeTransport>(dispatcher)),
        factory(ksstd::nn_checked(certificates), ksstd::nn_checked(verify)) {}

  bool AnswerCertificate() {
    return certificates->answers.AnswerOldest(Certificate::ChainAndKey{
        {leaf.Make().GetEncoded()}, {ksstd::i_promise_i_checked_for_null, leaf.subjectKey.privateKey}});
  }

  ConnectionCompletion Completion() {
    return [this](ksresult::Result<ConnectionResult> result) { outcomes.push_back(std::move(result)); };
  }

  CertificateSpec leaf;
  std::shared_ptr<testing::FakeCertificateDataManager> certificates =
      std::make_shared<testing::FakeCertificateDataManager>();
  std::shared_ptr<testing::FakeVerifyDataManager> verify = std::make_shared<testing::FakeVerifyDataManager>();
  std::shared_ptr<testing::FakeHandshakeTransport> transport;
  ConnectionHandshakeFactory factory;
  std::shared_ptr<IConnectionHandshake> handshake;
  std::vector<ksresult::Result<ConnectionResult>> outcomes;
};

class ConnectionHandshakeTest : public ::testing::Test {
 protected:
  struct Options {
    ClientAuthenticationRequired required = ClientAuthenticationRequired::No;
    // The server the client asks for.
    Certificate::PalliskIDName wantedServer = kServerId;
  };

  void Start(const Options& options) {
    testing::FakeHandshakeTransport::Link(client.transport, server.transport);
    client.handshake = client.factory
                           .StartHandshake("client", kClientId, options.wantedServer, Endpoint::Client,
                                           ClientAuthenticationRequired::No, ksstd::nn_checked(dispatcher),
                                           ksstd::nn_checked(client.transport), client.Completion())
                           .as_nullable();
    server.handshake = server.factory
                           .StartHandshake("server", kServerId, kClientId, Endpoint::Server, options.required,
                                           ksstd::nn_checked(dispatcher), ksstd::nn_checked(server.transport),
                                           server.Completion())
                           .as_nullable();
  }

  void Run() {
    const auto trust = [this] {
      return Certificate::VerifyData{
          {ksstd::i_promise_i_checked_for_null, std::make_shared<const kslowlevelx509::Certificate>(root.Make())},
          Time("2026-06-01 12:00:00")};
    };
    Pump(*dispatcher, {[&] { return server.AnswerCertificate(); }, [&] { return client.AnswerCertificate(); },
                       [&] { return client.verify->answers.AnswerOldest(trust()); },
                       [&] { return server.verify->answers.AnswerOldest(trust()); }});
  }

  std::shared_ptr<ManualDispatcher> dispatcher = std::make_shared<ManualDispatcher>();
  CertificateSpec root = Root();
  Device client{kClientId, root, dispatcher};
  Device server{kServerId, root, dispatcher};
};

TEST_F(ConnectionHandshakeTest, BothEndsConnectAndReportWhetherTheClientProvedItself) {
  for (const auto required : {ClientAuthenticationRequired::No, ClientAuthenticationRequired::Yes}) {
    const bool asked = required == ClientAuthenticationRequired::Yes;
    SCOPED_TRACE(asked ? "client authentication required" : "client authentication off");
    client.outcomes.clear();
    server.outcomes.clear();
    client.transport = std::make_shared<testing::FakeHandshakeTransport>(dispatcher);
    server.transport = std::make_shared<testing::FakeHandshakeTransport>(dispatcher);
    Options options;
    options.required = required;
    Start(options);
    Run();

    ASSERT_EQ(client.outcomes.size(), 1u);
    ASSERT_EQ(server.outcomes.size(), 1u);
    ASSERT_TRUE(client.outcomes[0].HasValue()) << client.outcomes[0].GetError();
    ASSERT_TRUE(server.outcomes[0].HasValue()) << server.outcomes[0].GetError();
    EXPECT_EQ(client.outcomes[0].Value().clientAuthentication, asked);
    EXPECT_EQ(server.outcomes[0].Value().clientAuthentication, asked);
    // Without a demand the client is never asked for its chain.
    EXPECT_EQ(client.certificates->answers.Requests(), asked ? 1u : 0u);

    auto sealed = client.outcomes[0].Value().protocol->EncryptApplicationData({'h', 'i'});
    ASSERT_TRUE(sealed.HasValue());
    auto opened = server.outcomes[0].Value().protocol->DecryptApplicationData(
        sealed.Value().sequenceNumber, sealed.Value().payload.fragment, sealed.Value().payload.contentType);
    ASSERT_TRUE(opened.HasValue()) << opened.GetError();
    EXPECT_EQ(opened.Value(), (std::vector<unsigned char>{'h', 'i'}));
  }
}

TEST_F(ConnectionHandshakeTest, CompletionNeverRunsInsideStartEvenWhenTheTransportFailsAtOnce) {
  client.transport->sendFailure = MakeError(ErrorCode::InternalError, "link down");
  Start(Options());
  EXPECT_TRUE(client.outcomes.empty());
  Run();
  ASSERT_EQ(client.outcomes.size(), 1u);
  ASSERT_TRUE(client.outcomes[0].HasError());
  EXPECT_EQ(client.outcomes[0].GetError().Code(), make_error_code(ErrorCode::InternalError))
      << client.outcomes[0].GetError();
  EXPECT_EQ(client.outcomes[0].GetError().Message().rfind("handshake failed: ", 0), 0u)
      << client.outcomes[0].GetError();
}

TEST_F(ConnectionHandshakeTest, DroppedHandleNeverCompletes) {
  Start(Options());
  dispatcher->RunAll();
  client.handshake.reset();
  server.handshake.reset();
  Run();
  EXPECT_TRUE(client.outcomes.empty());
  EXPECT_TRUE(server.outcomes.empty());
}

TEST_F(ConnectionHandshakeTest, EveryLogLineCarriesTheCallersPrefix) {
  ksstd::testing::CapturingLog log(kslogging::Verbose);
  Start(Options());
  Run();
  ASSERT_EQ(server.outcomes.size(), 1u);
  ASSERT_TRUE(server.outcomes[0].HasValue()) << server.outcomes[0].GetError();

  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_TRUE(line.message.rfind(L"client: ", 0) == 0 || line.message.rfind(L"server: ", 0) == 0)
        << std::string(line.message.begin(), line.message.end());
  }
  EXPECT_TRUE(log.Contains(L"client: start TLS handshake", kslogging::Info));
  EXPECT_TRUE(log.Contains(L"server: handshake succeeded", kslogging::Info));
  EXPECT_TRUE(log.Contains(L"server: set read secret 1 using cipher suite 4866", kslogging::Verbose));
}

// A client hello naming another device is turned away by the server before
// it proves anything, and the client hears why.
TEST_F(ConnectionHandshakeTest, ServerAnswersOnlyToItsOwnDeviceId) {
  ksstd::testing::CapturingLog log;
  Options options;
  options.wantedServer = Certificate::PalliskIDName::FromNumber(4243);
  Start(options);
  Run();

  ASSERT_EQ(server.outcomes.size(), 1u);
  ASSERT_TRUE(server.outcomes[0].HasError());
  EXPECT_EQ(server.outcomes[0].GetError().Code(), make_error_code(ErrorCode::TLSError))
      << server.outcomes[0].GetError();
  EXPECT_NE(server.outcomes[0].GetError().Message().find("LowLevelTLS::HandshakeFailure"), std::string::npos)
      << server.outcomes[0].GetError();
  EXPECT_EQ(server.certificates->answers.Requests(), 0u);
  ASSERT_EQ(client.outcomes.size(), 1u);
  ASSERT_TRUE(client.outcomes[0].HasError());
  EXPECT_TRUE(log.Contains(L"client: handshake failed: SecureNetworkTLS::RemoteTLSError: ", kslogging::Warning));
  EXPECT_EQ(client.outcomes[0].GetError().Code(), make_error_code(ErrorCode::RemoteTLSError))
      << client.outcomes[0].GetError();
}

}  // namespace
}  // namespace connection_handshake_test
}  // namespace kssecurenetworktls::Protocols
