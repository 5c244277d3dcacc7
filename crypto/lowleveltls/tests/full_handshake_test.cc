// Whole handshakes started with CreateHandshake on both sides, records carried
// in memory, each side authenticating with the secure network's
// device-certificate authentication.

#include "crypto/lowleveltls/phases.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/lowleveltls/tests/server_authentication_support.h"
#include "crypto/securenetworktls/certificate_authentication.h"
#include "crypto/securenetworktls/device_id.h"
#include "crypto/securenetworktls/testing/fake_certificate_data_managers.h"
#include "crypto/x509/tests/test_certificates.h"

namespace kslowleveltls::testing::server_authentication {
// Named, so that the unity build keeps these helpers apart from other tests'.
namespace full_handshake_test {
namespace {

using Crypto::SignatureScheme;
using Handshake::ClientAuthenticationRequired;
using kslowlevelx509::testing::CertificateSpec;
using kslowlevelx509::testing::TestKey;
using kslowlevelx509::testing::Time;
namespace Certificate = kssecurenetworktls::Certificate;

const std::string kServerName = Certificate::PalliskIDToFqdn(4242);
const std::string kClientName = Certificate::PalliskIDToFqdn(123456);
const std::string kOtherClientName = Certificate::PalliskIDToFqdn(654321);

const boost::posix_time::ptime kNow = Time("2026-06-01 12:00:00");
const kslowlevelx509::Validity kCaValidity{Time("2024-01-01 00:00:00"), Time("2035-01-01 00:00:00")};
const kslowlevelx509::Validity kLeafValidity{Time("2025-01-01 00:00:00"), Time("2030-01-01 00:00:00")};

CertificateSpec Authority(const std::string& name, const CertificateSpec* issuer) {
  CertificateSpec certificate;
  certificate.subjectName = name;
  certificate.subjectKey = TestKey::Generate();
  certificate.issuerName = issuer != nullptr ? issuer->subjectName : name;
  certificate.issuerKey = issuer != nullptr ? issuer->subjectKey : certificate.subjectKey;
  certificate.properties = kslowlevelx509::testing::AuthorityProperties(kCaValidity);
  return certificate;
}

CertificateSpec Leaf(const std::string& dnsName, const CertificateSpec& issuer) {
  CertificateSpec certificate;
  certificate.subjectName = "Kestrune " + dnsName;
  certificate.issuerName = issuer.subjectName;
  certificate.subjectKey = TestKey::Generate();
  certificate.issuerKey = issuer.subjectKey;
  certificate.properties = kslowlevelx509::testing::LeafProperties(kLeafValidity);
  certificate.dnsNames = {dnsName};
  return certificate;
}

// A device's chain, leaf and intermediate, with the leaf's key.
struct DeviceChain {
  std::vector<Bytes> der;
  std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey> key;
  Bytes leafPublicKey;

  DeviceChain(const CertificateSpec& leaf, const CertificateSpec& intermediate)
      : der{leaf.Make().GetEncoded(), intermediate.Make().GetEncoded()}, key(leaf.subjectKey.privateKey) {
    const Bytes encoded = leaf.subjectKey.publicKey->EncodePublicKey();
    leafPublicKey.assign(encoded.end() - 32, encoded.end());
  }
};

Certificate::VerifyData Trust(const CertificateSpec& root, boost::posix_time::ptime time) {
  return Certificate::VerifyData{
      {ksstd::i_promise_i_checked_for_null, std::make_shared<const kslowlevelx509::Certificate>(root.Make())}, time};
}

// One side: its records, its managers and its provider narrowed to one suite.
struct Side {
  Side(std::shared_ptr<ManualDispatcher> dispatcher, Crypto::CipherSuite suite, bool withCertificate)
      : records(std::make_shared<Records>(dispatcher)) {
    auto authentication = std::make_shared<Certificate::CertificateAuthentication>(
        withCertificate ? certificates : nullptr,
        ksstd::nn<std::shared_ptr<Certificate::IVerifyDataManager>>(ksstd::i_promise_i_checked_for_null, verify));
    crypto = std::make_shared<SingleSuiteCrypto>(Crypto::CreateCrypto(Crypto::CryptoOptions(), authentication), suite);
  }

  std::shared_ptr<Records> records;
  std::shared_ptr<kssecurenetworktls::testing::FakeCertificateDataManager> certificates =
      std::make_shared<kssecurenetworktls::testing::FakeCertificateDataManager>();
  std::shared_ptr<kssecurenetworktls::testing::FakeVerifyDataManager> verify =
      std::make_shared<kssecurenetworktls::testing::FakeVerifyDataManager>();
  std::shared_ptr<const Crypto::ICrypto> crypto;
  std::shared_ptr<Handshake::IHandshake> handshake;
};

class FullHandshakeTest : public ::testing::Test {
 protected:
  struct Options {
    Crypto::CipherSuite suite = kSuiteCases[0].suite;
    ClientAuthenticationRequired required = ClientAuthenticationRequired::Yes;
    bool clientHasCertificate = true;
    // The client chain; the one issued under the common root when empty.
    const DeviceChain* clientChain = nullptr;
    std::string expectedClientName = kClientName;
    std::string expectedServerName = kServerName;
    boost::posix_time::ptime serverTime = kNow;
    std::function<void(Bytes&)> tamperClientRecords;
  };

  void Run(const Options& options) {
    dispatcher = std::make_shared<ManualDispatcher>();
    client = std::make_unique<Side>(dispatcher, options.suite, options.clientHasCertificate);
    server = std::make_unique<Side>(dispatcher, options.suite, true);
    Records::Link(client->records, server->records);
    client->records->tamper = options.tamperClientRecords;

    client->handshake =
        Handshake::CreateHandshake(
            Endpoint::Client, ksstd::nn_checked(dispatcher),
            ksstd::nn_make_shared<const Handshake::Configuration>(
                options.expectedServerName, std::vector<std::string>{"ksc0"}, ClientAuthenticationRequired::No),
            ksstd::nn_checked(client->crypto), ksstd::nn_checked(client->records), {})
            .as_nullable();
    server->handshake = Handshake::CreateHandshake(
                            Endpoint::Server, ksstd::nn_checked(dispatcher),
                            ksstd::nn_make_shared<const Handshake::Configuration>(
                                options.expectedClientName, std::vector<std::string>{"ksc0"}, options.required),
                            ksstd::nn_checked(server->crypto), ksstd::nn_checked(server->records), kServerName)
                            .as_nullable();

    const DeviceChain& clientChain = options.clientChain != nullptr ? *options.clientChain : clientDevice;
    Pump(*dispatcher,
         {[&] {
            return server->certificates->answers.AnswerOldest(
                Certificate::ChainAndKey{serverDevice.der, {ksstd::i_promise_i_checked_for_null, serverDevice.key}});
          },
          [&] {
            return client->certificates->answers.AnswerOldest(
                Certificate::ChainAndKey{clientChain.der, {ksstd::i_promise_i_checked_for_null, clientChain.key}});
          },
          [&] { return client->verify->answers.AnswerOldest(Trust(root, kNow)); },
          [&] { return server->verify->answers.AnswerOldest(Trust(root, options.serverTime)); }});
  }

  CertificateSpec root = Authority("root", nullptr);
  CertificateSpec intermediate = Authority("intermediate", &root);
  DeviceChain serverDevice{Leaf(kServerName, intermediate), intermediate};
  DeviceChain clientDevice{Leaf(kClientName, intermediate), intermediate};

  std::shared_ptr<ManualDispatcher> dispatcher;
  std::unique_ptr<Side> client;
  std::unique_ptr<Side> server;
};

std::vector<std::uint8_t> Epochs(const std::vector<std::pair<std::uint8_t, Bytes>>& secrets) {
  std::vector<std::uint8_t> epochs;
  for (const auto& secret : secrets) {
    epochs.push_back(secret.first);
  }
  return epochs;
}

TEST_F(FullHandshakeTest, BothSidesAgreeWithAndWithoutClientCertificateInEverySuite) {
  for (const SuiteCase& suite : kSuiteCases) {
    for (const auto required : {ClientAuthenticationRequired::No, ClientAuthenticationRequired::Yes}) {
      const bool asked = required == ClientAuthenticationRequired::Yes;
      SCOPED_TRACE(std::string(suite.cipher) + (asked ? " with client certificate" : " without client certificate"));
      Options options;
      options.suite = suite.suite;
      options.required = required;
      Run(options);

      ASSERT_EQ(client->records->outcomes.size(), 1u);
      ASSERT_EQ(server->records->outcomes.size(), 1u);
      ASSERT_TRUE(client->records->outcomes[0].HasValue()) << client->records->outcomes[0].GetError();
      ASSERT_TRUE(server->records->outcomes[0].HasValue()) << server->records->outcomes[0].GetError();
      const Handshake::HandshakeResult& ours = client->records->outcomes[0].Value();
      const Handshake::HandshakeResult& theirs = server->records->outcomes[0].Value();
      EXPECT_TRUE(client->records->alerts.empty());
      EXPECT_TRUE(server->records->alerts.empty());

      EXPECT_EQ(ours.handshakeHash, theirs.handshakeHash);
      EXPECT_EQ(ours.handshakeHash.size(), suite.hashLength);
      EXPECT_EQ(ours.exporterMasterSecret, theirs.exporterMasterSecret);
      EXPECT_EQ(ours.exporterMasterSecret.size(), suite.hashLength);
      EXPECT_EQ(ours.applicationProtocol, "ksc0");
      EXPECT_EQ(theirs.applicationProtocol, "ksc0");
      // Handshake then application keys in each direction, each the key the
      // other side uses the other way.
      EXPECT_EQ(Epochs(client->records->readSecrets), (std::vector<std::uint8_t>{0, 1}));
      EXPECT_EQ(Epochs(client->records->writeSecrets), (std::vector<std::uint8_t>{0, 1}));
      EXPECT_EQ(client->records->readSecrets, server->records->writeSecrets);
      EXPECT_EQ(client->records->writeSecrets, server->records->readSecrets);
      EXPECT_NE(client->records->readSecrets[1].second, client->records->writeSecrets[1].second);

      EXPECT_EQ(ours.peerCertificateChain, serverDevice.der);
      EXPECT_EQ(theirs.certificateChain, serverDevice.der);
      EXPECT_EQ(ours.clientAuthentication, asked);
      EXPECT_EQ(theirs.clientAuthentication, asked);
      EXPECT_EQ(ours.certificateChain, asked ? clientDevice.der : std::vector<Bytes>{});
      EXPECT_EQ(theirs.peerCertificateChain, asked ? clientDevice.der : std::vector<Bytes>{});
      // Client hello, then certificate and certificate verify when asked,
      // then finished.
      EXPECT_EQ(client->records->sent.size(), asked ? 4u : 2u);
      EXPECT_EQ(client->certificates->answers.Requests(), asked ? 1u : 0u);
      EXPECT_EQ(server->verify->answers.Requests(), asked ? 1u : 0u);
    }
  }
}

// The client's signature and finished, read by OpenSSL: a context or a
// transcript wrong on both sides alike would still let the sides agree.
TEST_F(FullHandshakeTest, ClientProofsMatchWhatOpenSslComputes) {
  for (const SuiteCase& suite : kSuiteCases) {
    SCOPED_TRACE(suite.cipher);
    Options options;
    options.suite = suite.suite;
    Run(options);
    ASSERT_EQ(server->records->outcomes.size(), 1u);
    ASSERT_TRUE(server->records->outcomes[0].HasValue()) << server->records->outcomes[0].GetError();

    const auto& mine = client->records->sent;
    const auto& theirs = server->records->sent;
    // Server hello, encrypted extensions, certificate request, certificate,
    // certificate verify, finished.
    ASSERT_EQ(theirs.size(), 6u);
    ASSERT_EQ(mine.size(), 4u);
    std::vector<Bytes> transcript{mine[0]};
    transcript.insert(transcript.end(), theirs.begin(), theirs.end());
    transcript.push_back(mine[1]);

    const Messages::Handshake verify = Decode(mine[2]);
    ASSERT_NE(verify.Get<Messages::CertificateVerify>(), nullptr);
    EXPECT_EQ(verify.Get<Messages::CertificateVerify>()->algorithm, SignatureScheme::ed25519);
    Bytes content(64, ' ');
    const std::string context = "TLS 1.3, client CertificateVerify";
    content.insert(content.end(), context.begin(), context.end());
    content.push_back(0);
    const Bytes hash = TranscriptDigest(suite.digest, transcript);
    content.insert(content.end(), hash.begin(), hash.end());
    EXPECT_TRUE(ReferenceEd25519Verify(clientDevice.leafPublicKey, content,
                                       verify.Get<Messages::CertificateVerify>()->signature));

    transcript.push_back(mine[2]);
    const Messages::Handshake finished = Decode(mine[3]);
    ASSERT_NE(finished.Get<Messages::Finished>(), nullptr);
    ASSERT_FALSE(client->records->writeSecrets.empty());
    EXPECT_EQ(finished.Get<Messages::Finished>()->verify_data,
              ReferenceVerifyData(suite, client->records->writeSecrets[0].second,
                                  TranscriptDigest(suite.digest, transcript)));
  }
}

// A client that has a certificate but is not asked proves nothing, and the
// server names no client although the client hello carried a name.
TEST_F(FullHandshakeTest, ServerNotAskingReportsTheClientUnauthenticated) {
  Options options;
  options.required = ClientAuthenticationRequired::No;
  Run(options);

  ASSERT_EQ(server->records->outcomes.size(), 1u);
  ASSERT_TRUE(server->records->outcomes[0].HasValue()) << server->records->outcomes[0].GetError();
  EXPECT_FALSE(server->records->outcomes[0].Value().clientAuthentication);
  EXPECT_TRUE(server->records->outcomes[0].Value().peerCertificateChain.empty());
  EXPECT_EQ(client->certificates->answers.Requests(), 0u);
}

TEST_F(FullHandshakeTest, ClientWithoutCertificateGivesUpWhenOneIsDemanded) {
  Options options;
  options.clientHasCertificate = false;
  Run(options);

  ASSERT_EQ(client->records->outcomes.size(), 1u);
  ASSERT_TRUE(client->records->outcomes[0].HasError());
  EXPECT_EQ(client->records->outcomes[0].GetError(),
            MakeError(ErrorCode::HandshakeFailure,
                      "client: client authentication: get certificate chain: certificate data not available"));
  ASSERT_EQ(client->records->alerts.size(), 1u);
  EXPECT_EQ(AlertForError(client->records->alerts[0]), (Bytes{2, 40}));
  // Neither an empty certificate nor a finished went out; the server still
  // waits for the certificate.
  EXPECT_EQ(client->records->sent.size(), 1u);
  EXPECT_TRUE(server->records->outcomes.empty());
}

// The server's own name reaches its key exchange: a client looking for
// another server is turned away before anything is signed.
TEST_F(FullHandshakeTest, ServerAnswersOnlyToItsOwnName) {
  Options options;
  options.expectedServerName = Certificate::PalliskIDToFqdn(4243);
  Run(options);

  ASSERT_EQ(server->records->outcomes.size(), 1u);
  ASSERT_TRUE(server->records->outcomes[0].HasError());
  EXPECT_EQ(server->records->outcomes[0].GetError(),
            MakeError(ErrorCode::HandshakeFailure, "server: key exchange: client hello with foreign server name"));
  EXPECT_EQ(server->records->alerts, std::vector<ErrorCode>{ErrorCode::HandshakeFailure});
  EXPECT_EQ(server->certificates->answers.Requests(), 0u);
}

Bytes EmptyCertificate() { return Wire(Messages::Handshake::Create(Messages::Certificate{})); }

TEST_F(FullHandshakeTest, ServerRefusesClientProofsWithTheCodeAndAlert) {
  CertificateSpec foreignRoot = Authority("root", nullptr);
  CertificateSpec foreignIntermediate = Authority("intermediate", &foreignRoot);
  const DeviceChain foreign{Leaf(kClientName, foreignIntermediate), foreignIntermediate};
  CertificateSpec serverOnlyLeaf = Leaf(kClientName, intermediate);
  serverOnlyLeaf.properties.extendedKeyUsage = {kslowlevelx509::serverAuth};
  const DeviceChain serverOnly{serverOnlyLeaf, intermediate};

  const auto rewrite = [](unsigned char type, std::function<void(Bytes&)> change) {
    return [type, change](Bytes& record) {
      if (record[0] == type) {
        change(record);
      }
    };
  };
  const auto flipLast = [](Bytes& record) { record.back() ^= 1; };

  const std::string chainFailure = "server: client authentication: verify certificate chain: ";
  struct Case {
    const char* name;
    const DeviceChain* clientChain;
    std::string expectedClientName;
    boost::posix_time::ptime serverTime;
    std::function<void(Bytes&)> tamper;
    ErrorCode code;
    std::string text;
    unsigned char alert;
  };
  const Case cases[] = {
      {"empty certificate in place of the chain", nullptr, kClientName, kNow,
       rewrite(11, [](Bytes& record) { record = EmptyCertificate(); }), ErrorCode::IllegalParameter,
       "server: client authentication: certificate chain empty", 47},
      {"chain from a foreign root", &foreign, kClientName, kNow, nullptr, ErrorCode::UnknownCA, chainFailure, 48},
      {"expired chain", nullptr, kClientName, Time("2030-01-01 00:00:01"), nullptr, ErrorCode::CertificateExpired,
       chainFailure, 45},
      {"chain naming another device", nullptr, kOtherClientName, kNow, nullptr, ErrorCode::BadCertificate,
       chainFailure, 42},
      {"chain only for servers", &serverOnly, kClientName, kNow, nullptr, ErrorCode::BadCertificate, chainFailure, 42},
      {"signature altered", nullptr, kClientName, kNow, rewrite(15, flipLast), ErrorCode::DecryptError,
       "server: client authentication: certificate verify signature: invalid signature", 51},
      {"finished altered", nullptr, kClientName, kNow, rewrite(20, flipLast), ErrorCode::DecryptError,
       "server: client authentication: finished verify data", 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.clientChain = c.clientChain;
    options.expectedClientName = c.expectedClientName;
    options.serverTime = c.serverTime;
    options.tamperClientRecords = c.tamper;
    Run(options);

    ASSERT_EQ(server->records->outcomes.size(), 1u);
    const auto& outcome = server->records->outcomes[0];
    ASSERT_TRUE(outcome.HasError());
    EXPECT_TRUE(HasCode(outcome.GetError(), c.code)) << outcome.GetError();
    EXPECT_EQ(outcome.GetError().Message().substr(0, c.text.size()), c.text) << outcome.GetError();
    ASSERT_EQ(server->records->alerts.size(), 1u);
    EXPECT_EQ(AlertForError(server->records->alerts[0]), (Bytes{2, c.alert}));
    // The server switched to application keys for writing only.
    EXPECT_EQ(Epochs(server->records->readSecrets), std::vector<std::uint8_t>{0});
  }
}

// Without a finished keyed from the client's handshake secret the server
// never reads with application keys, also when no certificate is demanded.
TEST_F(FullHandshakeTest, AlteredFinishedFailsWithoutClientAuthenticationToo) {
  for (const SuiteCase& suite : kSuiteCases) {
    SCOPED_TRACE(suite.cipher);
    Options options;
    options.suite = suite.suite;
    options.required = ClientAuthenticationRequired::No;
    options.tamperClientRecords = [](Bytes& record) {
      if (record[0] == 20) {
        record[record.size() / 2] ^= 0x80;
      }
    };
    Run(options);

    ASSERT_EQ(server->records->outcomes.size(), 1u);
    ASSERT_TRUE(server->records->outcomes[0].HasError());
    EXPECT_EQ(server->records->outcomes[0].GetError(),
              MakeError(ErrorCode::DecryptError, "server: client authentication: finished verify data"));
    EXPECT_EQ(server->records->alerts, std::vector<ErrorCode>{ErrorCode::DecryptError});
    EXPECT_EQ(Epochs(server->records->readSecrets), std::vector<std::uint8_t>{0});
  }
}

}  // namespace
}  // namespace full_handshake_test
}  // namespace kslowleveltls::testing::server_authentication
