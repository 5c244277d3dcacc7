// Both sides' server-parameter and server-authentication phases against each
// other, each under its own handshake driver, with records carried in memory.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/capturing_log.h"
#include "crypto/lowleveltls/testing/fake_certificate_authentication.h"
#include "crypto/lowleveltls/tests/server_authentication_support.h"
#include "crypto/securenetworktls/certificate_authentication.h"
#include "crypto/securenetworktls/device_id.h"
#include "crypto/securenetworktls/testing/fake_certificate_data_managers.h"
#include "crypto/x509/tests/test_certificates.h"

namespace kslowleveltls::testing::server_authentication {
// Named, so that the unity build keeps these helpers apart from other tests'.
namespace pair_test {
namespace {

using Crypto::SignatureScheme;
using kslowlevelx509::testing::CertificateSpec;
using kslowlevelx509::testing::TestKey;
using kslowlevelx509::testing::Time;

constexpr std::int64_t kServerDevice = 100001;
constexpr std::int64_t kOtherDevice = 100002;

// Two drivers on one strand, their records linked.
struct Sides {
  Sides() { Records::Link(client, server); }

  void Start(Crypto::CipherSuite suite, std::shared_ptr<const Crypto::ICrypto> clientCrypto,
             std::shared_ptr<const Crypto::ICrypto> serverCrypto, const std::string& expectedServerName,
             Handshake::ClientAuthenticationRequired clientAuthentication, bool realKeyExchange = false) {
    auto clientConfiguration = std::make_shared<Handshake::Configuration>(
        expectedServerName, std::vector<std::string>{"ksc0", "kss0"}, Handshake::ClientAuthenticationRequired::No);
    auto serverConfiguration = std::make_shared<Handshake::Configuration>(
        "client.example", std::vector<std::string>{"kss0", "ksc0"}, clientAuthentication);
    // What the server's key exchange would have taken from the client hello.
    const auto fromClientHello = [](Data& data) {
      data.applicationProtocol = "ksc0";
      data.peerSignatureAlgorithms = {SignatureScheme::ed25519};
    };
    auto clientPhases = ksstd::nn_make_unique<ServerPhasesUnderTest>(Endpoint::Client, clientConfiguration,
                                                                     clientCrypto, suite, nullptr, clientLog);
    auto serverPhases = ksstd::nn_make_unique<ServerPhasesUnderTest>(Endpoint::Server, serverConfiguration,
                                                                     serverCrypto, suite, fromClientHello, serverLog);
    Crypto::KeyDerivationFactory keys = FixedKeys;
    if (realKeyExchange) {
      clientPhases->UseRealKeyExchange({});
      serverPhases->UseRealKeyExchange(expectedServerName);
      keys = Crypto::CreateKeyDerivation;
    }
    clientHandshake = Handshake::Handshake::Start(ksstd::nn_checked(dispatcher), std::move(clientPhases),
                                                  ksstd::nn_checked(client), keys)
                          .as_nullable();
    serverHandshake = Handshake::Handshake::Start(ksstd::nn_checked(dispatcher), std::move(serverPhases),
                                                  ksstd::nn_checked(server), keys)
                          .as_nullable();
  }

  std::shared_ptr<ManualDispatcher> dispatcher = std::make_shared<ManualDispatcher>();
  std::shared_ptr<Records> client = std::make_shared<Records>(dispatcher);
  std::shared_ptr<Records> server = std::make_shared<Records>(dispatcher);
  std::shared_ptr<PhaseLog> clientLog = std::make_shared<PhaseLog>();
  std::shared_ptr<PhaseLog> serverLog = std::make_shared<PhaseLog>();
  std::shared_ptr<Handshake::IHandshake> clientHandshake;
  std::shared_ptr<Handshake::IHandshake> serverHandshake;
};

TEST(ServerAuthenticationPairTest, EachSideAcceptsWhatTheOtherWritesInEverySuite) {
  const std::vector<Bytes> chain{Pattern(320, 0xE1), Pattern(300, 0xF2)};
  for (const SuiteCase& suite : kSuiteCases) {
    for (const auto required :
         {Handshake::ClientAuthenticationRequired::No, Handshake::ClientAuthenticationRequired::Yes}) {
      const bool askForCertificate = required == Handshake::ClientAuthenticationRequired::Yes;
      SCOPED_TRACE(suite.digest + std::string(" ") + suite.cipher +
                   (askForCertificate ? " asking for a certificate" : ""));
      auto clientAuthentication = std::make_shared<FakeCertificateAuthentication>();
      auto serverAuthentication = std::make_shared<FakeCertificateAuthentication>();
      Sides sides;
      sides.Start(suite.suite, Crypto::CreateCrypto(Crypto::CryptoOptions(), clientAuthentication),
                  Crypto::CreateCrypto(Crypto::CryptoOptions(), serverAuthentication), "server.example", required);
      Pump(*sides.dispatcher,
           {[&] {
              return serverAuthentication->CompleteChainRequest(Crypto::CertificateData{Pattern(32, 9), chain});
            },
            [&] { return clientAuthentication->CompleteVerification({}); }});

      ASSERT_EQ(sides.client->outcomes.size(), 1u);
      ASSERT_EQ(sides.server->outcomes.size(), 1u);
      ASSERT_TRUE(sides.client->outcomes[0].HasValue()) << sides.client->outcomes[0].GetError();
      ASSERT_TRUE(sides.server->outcomes[0].HasValue()) << sides.server->outcomes[0].GetError();
      const auto& client = sides.client->outcomes[0].Value();
      const auto& server = sides.server->outcomes[0].Value();
      EXPECT_TRUE(sides.client->alerts.empty());
      EXPECT_TRUE(sides.server->alerts.empty());
      // Both transcripts took the same bytes in the same order.
      EXPECT_EQ(client.handshakeHash, server.handshakeHash);
      EXPECT_EQ(client.applicationProtocol, "ksc0");
      EXPECT_EQ(server.certificateChain, chain);
      EXPECT_EQ(client.peerCertificateChain, chain);
      EXPECT_EQ(client.clientAuthentication, askForCertificate);
      EXPECT_EQ(sides.server->sent.size(), askForCertificate ? 5u : 4u);
      EXPECT_EQ(sides.client->Unread(), 0u);
      ASSERT_TRUE(sides.clientLog->afterServerAuthentication);
      EXPECT_EQ(
          sides.clientLog->afterServerAuthentication->peerSignatureAlgorithms,
          askForCertificate ? std::vector<SignatureScheme>{SignatureScheme::ed25519} : std::vector<SignatureScheme>{});
    }
  }
}

// With the real key exchanges in front, the finished is keyed from secrets
// both sides derived on their own.
TEST(ServerAuthenticationPairTest, FollowsTheRealKeyExchangesOnBothSides) {
  const std::vector<Bytes> chain{Pattern(320, 0xE1)};
  for (const SuiteCase& suite : kSuiteCases) {
    SCOPED_TRACE(suite.digest + std::string(" ") + suite.cipher);
    auto clientAuthentication = std::make_shared<FakeCertificateAuthentication>();
    auto serverAuthentication = std::make_shared<FakeCertificateAuthentication>();
    const auto narrowed = [&](std::shared_ptr<FakeCertificateAuthentication> authentication) {
      return std::make_shared<SingleSuiteCrypto>(Crypto::CreateCrypto(Crypto::CryptoOptions(), authentication),
                                                 suite.suite);
    };
    Sides sides;
    sides.Start(suite.suite, narrowed(clientAuthentication), narrowed(serverAuthentication), "server.example",
                Handshake::ClientAuthenticationRequired::No, true);
    Pump(*sides.dispatcher,
         {[&] {
            return serverAuthentication->CompleteChainRequest(Crypto::CertificateData{Pattern(32, 9), chain});
          },
          [&] { return clientAuthentication->CompleteVerification({}); }});

    ASSERT_EQ(sides.client->outcomes.size(), 1u);
    ASSERT_EQ(sides.server->outcomes.size(), 1u);
    ASSERT_TRUE(sides.client->outcomes[0].HasValue()) << sides.client->outcomes[0].GetError();
    ASSERT_TRUE(sides.server->outcomes[0].HasValue()) << sides.server->outcomes[0].GetError();
    EXPECT_EQ(sides.client->outcomes[0].Value().handshakeHash, sides.server->outcomes[0].Value().handshakeHash);
    // The server's preference among the protocols both offer.
    EXPECT_EQ(sides.client->outcomes[0].Value().applicationProtocol, "kss0");
    // What one side reads with, the other writes with, epoch by epoch.
    EXPECT_EQ(sides.client->readSecrets, sides.server->writeSecrets);
    EXPECT_EQ(sides.client->writeSecrets, sides.server->readSecrets);
    ASSERT_FALSE(sides.client->readSecrets.empty());
    EXPECT_EQ(sides.client->readSecrets[0].second.size(), suite.hashLength);
  }
}

// A root, an intermediate and the server's device certificate, as the secure
// network issues them.
struct DeviceChain {
  DeviceChain() {
    root.subjectName = root.issuerName = "root";
    root.subjectKey = root.issuerKey = TestKey::Generate();
    root.properties = kslowlevelx509::testing::AuthorityProperties(kCaValidity);
    intermediate.subjectName = "intermediate";
    intermediate.issuerName = "root";
    intermediate.subjectKey = TestKey::Generate();
    intermediate.issuerKey = root.subjectKey;
    intermediate.properties = kslowlevelx509::testing::AuthorityProperties(kCaValidity);
    leaf.subjectName = "Kestrune Server 100001";
    leaf.issuerName = "intermediate";
    leaf.subjectKey = TestKey::Generate();
    leaf.issuerKey = intermediate.subjectKey;
    leaf.properties = kslowlevelx509::testing::LeafProperties(kLeafValidity);
    leaf.dnsNames = {kssecurenetworktls::Certificate::PalliskIDToFqdn(kServerDevice)};
  }

  std::vector<Bytes> Der() const { return {leaf.Make().GetEncoded(), intermediate.Make().GetEncoded()}; }
  // The 32 raw bytes of the leaf's public key.
  Bytes LeafPublicKey() const {
    const Bytes encoded = leaf.subjectKey.publicKey->EncodePublicKey();
    return Bytes(encoded.end() - 32, encoded.end());
  }

  static inline const kslowlevelx509::Validity kCaValidity{Time("2024-01-01 00:00:00"), Time("2035-01-01 00:00:00")};
  static inline const kslowlevelx509::Validity kLeafValidity{Time("2025-01-01 00:00:00"), Time("2030-01-01 00:00:00")};
  CertificateSpec root;
  CertificateSpec intermediate;
  CertificateSpec leaf;
};

ksstd::nn<std::shared_ptr<const kslowlevelx509::ICertificate>> Shared(kslowlevelx509::Certificate certificate) {
  return {ksstd::i_promise_i_checked_for_null,
          std::make_shared<const kslowlevelx509::Certificate>(std::move(certificate))};
}

// The server signs with the device key from its certificate data manager; the
// client checks against the root and time from its verify data manager.
class DeviceCertificateTest : public ::testing::Test {
 protected:
  using Managers = kssecurenetworktls::testing::FakeCertificateDataManager;
  using VerifyManager = kssecurenetworktls::testing::FakeVerifyDataManager;

  std::shared_ptr<const Crypto::ICrypto> ServerCrypto(bool withCertificate = true) {
    return Crypto::CreateCrypto(Crypto::CryptoOptions(),
                                std::make_shared<kssecurenetworktls::Certificate::CertificateAuthentication>(
                                    withCertificate ? serverCertificates : nullptr,
                                    ksstd::nn<std::shared_ptr<kssecurenetworktls::Certificate::IVerifyDataManager>>(
                                        ksstd::i_promise_i_checked_for_null, std::make_shared<VerifyManager>())));
  }
  std::shared_ptr<const Crypto::ICrypto> ClientCrypto() {
    return Crypto::CreateCrypto(
        Crypto::CryptoOptions(),
        std::make_shared<kssecurenetworktls::Certificate::CertificateAuthentication>(
            nullptr, ksstd::nn<std::shared_ptr<kssecurenetworktls::Certificate::IVerifyDataManager>>(
                         ksstd::i_promise_i_checked_for_null, clientVerify)));
  }

  // Runs both sides; the managers answer with the server's chain and key and
  // with `trusted` at `time`.
  void Run(Sides& sides, const CertificateSpec& trusted, boost::posix_time::ptime time) {
    const std::vector<Bytes> der = chain.Der();
    Pump(*sides.dispatcher,
         {[&] {
            return serverCertificates->answers.AnswerOldest(kssecurenetworktls::Certificate::ChainAndKey{
                der, {ksstd::i_promise_i_checked_for_null, chain.leaf.subjectKey.privateKey}});
          },
          [&] {
            return clientVerify->answers.AnswerOldest(
                kssecurenetworktls::Certificate::VerifyData{Shared(trusted.Make()), time});
          }});
  }

  const boost::posix_time::ptime kNow = Time("2026-06-01 12:00:00");
  const std::string kServerName = kssecurenetworktls::Certificate::PalliskIDToFqdn(kServerDevice);
  DeviceChain chain;
  std::shared_ptr<Managers> serverCertificates = std::make_shared<Managers>();
  std::shared_ptr<VerifyManager> clientVerify = std::make_shared<VerifyManager>();
};

std::wstring Hex(const Bytes& bytes) {
  static const wchar_t* const kDigits = L"0123456789abcdef";
  std::wstring text;
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

TEST_F(DeviceCertificateTest, ClientAcceptsTheDeviceSignatureWhichOpenSslConfirms) {
  ksstd::testing::CapturingLog log;
  for (const SuiteCase& suite : kSuiteCases) {
    SCOPED_TRACE(suite.digest + std::string(" ") + suite.cipher);
    Sides sides;
    sides.Start(suite.suite, ClientCrypto(), ServerCrypto(), kServerName, Handshake::ClientAuthenticationRequired::No);
    Run(sides, chain.root, kNow);

    ASSERT_EQ(sides.client->outcomes.size(), 1u);
    ASSERT_TRUE(sides.client->outcomes[0].HasValue()) << sides.client->outcomes[0].GetError();
    ASSERT_EQ(sides.server->outcomes.size(), 1u);
    ASSERT_TRUE(sides.server->outcomes[0].HasValue()) << sides.server->outcomes[0].GetError();
    EXPECT_EQ(sides.client->outcomes[0].Value().peerCertificateChain, chain.Der());

    // OpenSSL's own reading of the certificate verify: the padding, the
    // server context and the transcript through the certificate, signed by
    // the leaf's key.
    const auto& sent = sides.server->sent;
    ASSERT_EQ(sent.size(), 4u);
    const Messages::Handshake verify = Decode(sent[2]);
    ASSERT_NE(verify.Get<Messages::CertificateVerify>(), nullptr);
    EXPECT_EQ(static_cast<std::uint16_t>(verify.Get<Messages::CertificateVerify>()->algorithm), 0x0807);
    const Bytes content =
        ReferenceServerSignatureContent(TranscriptDigest(suite.digest, {kHelloStandIn, sent[0], sent[1]}));
    EXPECT_TRUE(
        ReferenceEd25519Verify(chain.LeafPublicKey(), content, verify.Get<Messages::CertificateVerify>()->signature));
  }
  // Neither the handshake secret the finished is keyed from nor the device
  // key shows up in the log.
  const std::vector<std::wstring> secrets{Hex(ServerHandshakeSecret(32)), Hex(ServerHandshakeSecret(48)),
                                          Hex(chain.leaf.subjectKey.privateKey->EncodePrivateKey())};
  for (const auto& line : log.Lines()) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.message.find(secret), std::wstring::npos) << "secret in log";
    }
  }
}

TEST_F(DeviceCertificateTest, ClientRefusesWhatTheDeviceCertificatesDoNotBackWithTheCodeAndAlert) {
  const CertificateSpec foreignRoot = [] {
    CertificateSpec root = DeviceChain().root;
    root.subjectKey = root.issuerKey = TestKey::Generate();
    return root;
  }();
  const auto rewrite = [](unsigned char type, std::function<void(Bytes&)> change) {
    return [type, change](Bytes& record) {
      if (record[0] == type) {
        change(record);
      }
    };
  };
  struct Case {
    const char* name;
    const CertificateSpec* trusted;
    boost::posix_time::ptime time;
    std::string expectedName;
    std::function<void(Bytes&)> tamper;
    ErrorCode code;
    std::string text;
    unsigned char alert;
  };
  const std::string chainFailure = "client: server authentication: verify certificate chain: ";
  const Case cases[] = {
      {"chain from a foreign root", &foreignRoot, kNow, kServerName, nullptr, ErrorCode::UnknownCA, chainFailure, 48},
      {"expired chain", &chain.root, Time("2030-01-01 00:00:01"), kServerName, nullptr, ErrorCode::CertificateExpired,
       chainFailure, 45},
      {"chain naming another device", &chain.root, kNow, kssecurenetworktls::Certificate::PalliskIDToFqdn(kOtherDevice),
       nullptr, ErrorCode::BadCertificate, chainFailure, 42},
      // ecdsa_secp256r1_sha256 in place of ed25519.
      {"signature scheme rewritten", &chain.root, kNow, kServerName,
       rewrite(15,
               [](Bytes& record) {
                 record[4] = 0x04;
                 record[5] = 0x03;
               }),
       ErrorCode::UnsupportedCertificate,
       "client: server authentication: certificate verify signature: unsupported signing algorithm", 43},
      {"signature altered", &chain.root, kNow, kServerName, rewrite(15, [](Bytes& record) { record.back() ^= 1; }),
       ErrorCode::DecryptError, "client: server authentication: certificate verify signature: invalid signature", 51},
      {"finished altered", &chain.root, kNow, kServerName, rewrite(20, [](Bytes& record) { record.back() ^= 1; }),
       ErrorCode::DecryptError, "client: server authentication: finished verify data", 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sides sides;
    sides.server->tamper = c.tamper;
    sides.Start(kSuiteCases[0].suite, ClientCrypto(), ServerCrypto(), c.expectedName,
                Handshake::ClientAuthenticationRequired::No);
    Run(sides, *c.trusted, c.time);

    ASSERT_EQ(sides.client->outcomes.size(), 1u);
    const auto& outcome = sides.client->outcomes[0];
    ASSERT_TRUE(outcome.HasError());
    EXPECT_TRUE(HasCode(outcome.GetError(), c.code)) << outcome.GetError();
    EXPECT_EQ(outcome.GetError().Message().substr(0, c.text.size()), c.text) << outcome.GetError();
    ASSERT_EQ(sides.client->alerts.size(), 1u);
    EXPECT_EQ(AlertForError(sides.client->alerts[0]), (Bytes{2, c.alert}));
  }
}

TEST_F(DeviceCertificateTest, ServerWithoutCertificateDataFailsBeforeSendingOne) {
  Sides sides;
  sides.Start(kSuiteCases[0].suite, ClientCrypto(), ServerCrypto(false), kServerName,
              Handshake::ClientAuthenticationRequired::No);
  Run(sides, chain.root, kNow);

  ASSERT_EQ(sides.server->outcomes.size(), 1u);
  ASSERT_TRUE(sides.server->outcomes[0].HasError());
  EXPECT_EQ(sides.server->outcomes[0].GetError(),
            MakeError(ErrorCode::HandshakeFailure,
                      "server: server authentication: get certificate chain: certificate data not available"));
  EXPECT_EQ(sides.server->alerts, std::vector<ErrorCode>{ErrorCode::HandshakeFailure});
  // Only the encrypted extensions went out; the client still waits.
  EXPECT_EQ(sides.server->sent.size(), 1u);
  EXPECT_TRUE(sides.client->outcomes.empty());
}

}  // namespace
}  // namespace pair_test
}  // namespace kslowleveltls::testing::server_authentication
