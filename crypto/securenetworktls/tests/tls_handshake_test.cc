// Whole engine handshakes through the callbacks: a client and a server from
// CreateTLSHandshake over a pair of in-memory handshake transports, each
// authenticating with the device-certificate authentication.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/lowleveltls/phases.h"
#include "crypto/lowleveltls/tests/server_authentication_support.h"
#include "crypto/securenetworktls/certificate_authentication.h"
#include "crypto/securenetworktls/device_id.h"
#include "crypto/securenetworktls/error.h"
#include "crypto/securenetworktls/testing/fake_certificate_data_managers.h"
#include "crypto/securenetworktls/testing/fake_handshake_transport.h"
#include "crypto/securenetworktls/tls_callbacks.h"
#include "crypto/x509/tests/test_certificates.h"

namespace kssecurenetworktls::Protocols {
// Named, so that the unity build keeps these helpers apart from other tests'.
namespace tls_handshake_test {
namespace {

using kslowleveltls::Endpoint;
using kslowleveltls::Crypto::CipherSuite;
using kslowleveltls::Handshake::ClientAuthenticationRequired;
using kslowleveltls::testing::kSuiteCases;
using kslowleveltls::testing::SuiteCase;
using kslowleveltls::testing::server_authentication::Pump;
using kslowleveltls::testing::server_authentication::SingleSuiteCrypto;
using ksstd::testing::ManualDispatcher;
using kslowlevelx509::testing::CertificateSpec;
using kslowlevelx509::testing::TestKey;
using kslowlevelx509::testing::Time;
using LowLevelCode = kslowleveltls::ErrorCode;
using Records::Payload;

const std::string kServerName = Certificate::PalliskIDToFqdn(4242);
const std::string kClientName = Certificate::PalliskIDToFqdn(123456);
const boost::posix_time::ptime kNow = Time("2026-06-01 12:00:00");

CertificateSpec Authority(const std::string& name, const CertificateSpec* issuer) {
  CertificateSpec certificate;
  certificate.subjectName = name;
  certificate.subjectKey = TestKey::Generate();
  certificate.issuerName = issuer != nullptr ? issuer->subjectName : name;
  certificate.issuerKey = issuer != nullptr ? issuer->subjectKey : certificate.subjectKey;
  certificate.properties = kslowlevelx509::testing::AuthorityProperties(
      {Time("2024-01-01 00:00:00"), Time("2035-01-01 00:00:00")});
  return certificate;
}

CertificateSpec Leaf(const std::string& dnsName, const CertificateSpec& issuer) {
  CertificateSpec certificate;
  certificate.subjectName = "Kestrune " + dnsName;
  certificate.issuerName = issuer.subjectName;
  certificate.subjectKey = TestKey::Generate();
  certificate.issuerKey = issuer.subjectKey;
  certificate.properties =
      kslowlevelx509::testing::LeafProperties({Time("2025-01-01 00:00:00"), Time("2030-01-01 00:00:00")});
  certificate.dnsNames = {dnsName};
  return certificate;
}

struct DeviceChain {
  DeviceChain(const CertificateSpec& leaf, const CertificateSpec& intermediate)
      : der{leaf.Make().GetEncoded(), intermediate.Make().GetEncoded()}, key(leaf.subjectKey.privateKey) {}

  Certificate::ChainAndKey Answer() const { return {der, {ksstd::i_promise_i_checked_for_null, key}}; }

  std::vector<Bytes> der;
  std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey> key;
};

struct LogLine {
  kslogging::LogLevel level;
  std::string text;
  friend auto operator<=>(const LogLine&, const LogLine&) = default;
};

// Flips a bit of the finished message before it is sealed.
class FinishedAltering final : public Records::IEncrypter {
 public:
  explicit FinishedAltering(std::unique_ptr<Records::IEncrypter> inner) : m_Inner(std::move(inner)) {}
  ksresult::Result<Records::ProtectedRecord> Encrypt(const std::vector<unsigned char>& plaintext,
                                                     std::uint8_t contentType) override {
    std::vector<unsigned char> bytes = plaintext;
    if (contentType == Records::kContentTypeHandshake && !bytes.empty() && bytes[0] == 20) {
      bytes.back() ^= 1;
    }
    return m_Inner->Encrypt(bytes, contentType);
  }

 private:
  std::unique_ptr<Records::IEncrypter> m_Inner;
};

// One end: its transport, managers, provider, engine handshake and what its
// owner was told.
struct Side {
  Side(const std::shared_ptr<ManualDispatcher>& dispatcher, CipherSuite suite)
      : transport(std::make_shared<testing::FakeHandshakeTransport>(dispatcher)) {
    auto authentication = std::make_shared<Certificate::CertificateAuthentication>(
        certificates, ksstd::nn<std::shared_ptr<Certificate::IVerifyDataManager>>(ksstd::i_promise_i_checked_for_null,
                                                                                   verify));
    crypto = std::make_shared<SingleSuiteCrypto>(
        kslowleveltls::Crypto::CreateCrypto(kslowleveltls::Crypto::CryptoOptions(), authentication), suite);
  }

  LogFunction Log() {
    return [this](kslogging::LogLevel level, std::string text) { logs.insert({level, std::move(text)}); };
  }
  TLSCompletion Completion() {
    return [this](ksresult::Result<TLSResult> result) { outcomes.push_back(std::move(result)); };
  }

  std::shared_ptr<testing::FakeHandshakeTransport> transport;
  std::shared_ptr<testing::FakeCertificateDataManager> certificates =
      std::make_shared<testing::FakeCertificateDataManager>();
  std::shared_ptr<testing::FakeVerifyDataManager> verify = std::make_shared<testing::FakeVerifyDataManager>();
  std::shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto;
  std::shared_ptr<kslowleveltls::Handshake::IHandshake> handshake;
  std::set<LogLine> logs;
  std::vector<ksresult::Result<TLSResult>> outcomes;
};

class TLSHandshakeTest : public ::testing::Test {
 protected:
  struct Options {
    CipherSuite suite = kSuiteCases[0].suite;
    ClientAuthenticationRequired required = ClientAuthenticationRequired::Yes;
    // Each server record on its way to the client; unset, it travels as is.
    std::function<std::vector<Payload>(Payload)> serverRecords;
    bool serverAltersFinished = false;
    // Stops after the first dispatcher run, before any certificate is given.
    bool stopEarly = false;
  };

  void Start(const Options& options) {
    dispatcher = std::make_shared<ManualDispatcher>();
    client = std::make_unique<Side>(dispatcher, options.suite);
    server = std::make_unique<Side>(dispatcher, options.suite);
    testing::FakeHandshakeTransport::Link(client->transport, server->transport);
    server->transport->onSend = options.serverRecords;

    client->handshake =
        CreateTLSHandshake(Endpoint::Client, ksstd::nn_checked(dispatcher),
                           ksstd::nn_make_shared<const kslowleveltls::Handshake::Configuration>(
                               kServerName, std::vector<std::string>{"ksc0"}, ClientAuthenticationRequired::No),
                           ksstd::nn_checked(client->crypto), ksstd::nn_checked(client->transport), client->Log(),
                           client->Completion(), "")
            .as_nullable();
    auto serverConfiguration = ksstd::nn_make_shared<const kslowleveltls::Handshake::Configuration>(
        kClientName, std::vector<std::string>{"ksc0"}, options.required);
    if (options.serverAltersFinished) {
      // The engine through callbacks whose encrypter spoils the finished.
      auto callbacks = ksstd::nn_make_shared<TLSCallbacks>(
          ksstd::nn_checked(server->crypto), ksstd::nn_checked(server->transport), server->Log(),
          server->Completion(), &Records::CreateDecrypter,
          [](const kslowleveltls::Crypto::ICipherSuite& suite, const Bytes& secret) {
            return ksstd::nn<std::unique_ptr<Records::IEncrypter>>(
                ksstd::i_promise_i_checked_for_null,
                std::make_unique<FinishedAltering>(Records::CreateEncrypter(suite, secret).as_nullable()));
          },
          &Records::CreateProtocol);
      server->handshake = kslowleveltls::Handshake::CreateHandshake(
                              Endpoint::Server, ksstd::nn_checked(dispatcher), serverConfiguration,
                              ksstd::nn_checked(server->crypto), callbacks, kServerName)
                              .as_nullable();
    } else {
      server->handshake = CreateTLSHandshake(Endpoint::Server, ksstd::nn_checked(dispatcher), serverConfiguration,
                                             ksstd::nn_checked(server->crypto), ksstd::nn_checked(server->transport),
                                             server->Log(), server->Completion(), kServerName)
                              .as_nullable();
    }
    if (options.stopEarly) {
      dispatcher->RunAll();
      return;
    }
    Finish();
  }

  void Finish() {
    Pump(*dispatcher, {[&] { return server->certificates->answers.AnswerOldest(serverDevice.Answer()); },
                       [&] { return client->certificates->answers.AnswerOldest(clientDevice.Answer()); },
                       [&] { return client->verify->answers.AnswerOldest(Trust()); },
                       [&] { return server->verify->answers.AnswerOldest(Trust()); }});
  }

  Certificate::VerifyData Trust() const {
    return Certificate::VerifyData{
        {ksstd::i_promise_i_checked_for_null, std::make_shared<const kslowlevelx509::Certificate>(root.Make())}, kNow};
  }

  CertificateSpec root = Authority("root", nullptr);
  CertificateSpec intermediate = Authority("intermediate", &root);
  DeviceChain serverDevice{Leaf(kServerName, intermediate), intermediate};
  DeviceChain clientDevice{Leaf(kClientName, intermediate), intermediate};

  std::shared_ptr<ManualDispatcher> dispatcher;
  std::unique_ptr<Side> client;
  std::unique_ptr<Side> server;
};

std::set<LogLine> ExpectedLogLines(CipherSuite suite) {
  const std::string code = std::to_string(static_cast<unsigned>(suite));
  std::set<LogLine> lines{{kslogging::Debug, "send handshake record"}, {kslogging::Debug, "receive handshake record"}};
  for (const char* direction : {"read", "write"}) {
    for (const char* epoch : {"0", "1"}) {
      lines.insert({kslogging::Verbose, std::string("set ") + direction + " secret " + epoch +
                                            " using cipher suite " + code});
    }
  }
  return lines;
}

// `from` seals, `to` opens.
void ExpectRecordCrosses(Records::IProtocol& from, Records::IProtocol& to, const Bytes& data) {
  auto sealed = from.EncryptApplicationData(data);
  ASSERT_TRUE(sealed.HasValue()) << sealed.GetError();
  EXPECT_EQ(sealed.Value().payload.contentType, 23);
  EXPECT_EQ(std::search(sealed.Value().payload.fragment.begin(), sealed.Value().payload.fragment.end(), data.begin(),
                        data.end()),
            sealed.Value().payload.fragment.end());
  auto opened = to.DecryptApplicationData(sealed.Value().sequenceNumber, sealed.Value().payload.fragment,
                                          sealed.Value().payload.contentType);
  ASSERT_TRUE(opened.HasValue()) << opened.GetError();
  EXPECT_EQ(opened.Value(), data);
}

TEST_F(TLSHandshakeTest, BothEndsGetRecordProtocolsThatTalkToEachOtherInEverySuite) {
  for (const SuiteCase& suite : kSuiteCases) {
    for (const auto required : {ClientAuthenticationRequired::No, ClientAuthenticationRequired::Yes}) {
      const bool asked = required == ClientAuthenticationRequired::Yes;
      SCOPED_TRACE(std::string(suite.cipher) + (asked ? " with client certificate" : " without client certificate"));
      Options options;
      options.suite = suite.suite;
      options.required = required;
      Start(options);

      ASSERT_EQ(client->outcomes.size(), 1u);
      ASSERT_EQ(server->outcomes.size(), 1u);
      ASSERT_TRUE(client->outcomes[0].HasValue()) << client->outcomes[0].GetError();
      ASSERT_TRUE(server->outcomes[0].HasValue()) << server->outcomes[0].GetError();
      const TLSResult& ours = client->outcomes[0].Value();
      const TLSResult& theirs = server->outcomes[0].Value();

      EXPECT_EQ(ours.transcriptHash, theirs.transcriptHash);
      EXPECT_EQ(ours.transcriptHash.size(), suite.hashLength);
      EXPECT_EQ(ours.exporterMasterSecret, theirs.exporterMasterSecret);
      EXPECT_EQ(ours.exporterMasterSecret.size(), suite.hashLength);
      EXPECT_EQ(ours.applicationProtocol, "ksc0");
      EXPECT_EQ(theirs.applicationProtocol, "ksc0");
      EXPECT_EQ(ours.clientAuthentication, asked);
      EXPECT_EQ(theirs.clientAuthentication, asked);
      EXPECT_EQ(ours.peerCertificateChain, serverDevice.der);
      EXPECT_EQ(theirs.certificateChain, serverDevice.der);
      EXPECT_EQ(ours.certificateChain, asked ? clientDevice.der : std::vector<Bytes>{});
      EXPECT_EQ(theirs.peerCertificateChain, asked ? clientDevice.der : std::vector<Bytes>{});

      ASSERT_NE(ours.protocol, nullptr);
      ASSERT_NE(theirs.protocol, nullptr);
      for (int round = 0; round < 2; ++round) {
        ExpectRecordCrosses(*ours.protocol, *theirs.protocol, Bytes{'p', 'i', 'n', 'g'});
        ExpectRecordCrosses(*theirs.protocol, *ours.protocol, Bytes{'p', 'o', 'n', 'g'});
      }

      // Only the hellos travel in the clear; nothing stays unread.
      for (const Side* side : {client.get(), server.get()}) {
        ASSERT_FALSE(side->transport->sent.empty());
        EXPECT_EQ(side->transport->sent[0].contentType, 22);
        for (std::size_t i = 1; i < side->transport->sent.size(); ++i) {
          EXPECT_EQ(side->transport->sent[i].contentType, 23) << "record " << i;
        }
        EXPECT_EQ(side->transport->Unread(), 0u);
        EXPECT_EQ(side->transport->overlappingReceives, 0u);
        EXPECT_EQ(side->logs, ExpectedLogLines(suite.suite));
      }
    }
  }
}

TEST_F(TLSHandshakeTest, AlteredFinishedGivesThePeerTheAlert) {
  for (const SuiteCase& suite : kSuiteCases) {
    SCOPED_TRACE(suite.cipher);
    Options options;
    options.suite = suite.suite;
    options.serverAltersFinished = true;
    Start(options);

    ASSERT_EQ(client->outcomes.size(), 1u);
    ASSERT_TRUE(client->outcomes[0].HasError());
    const ksresult::Error& detected = client->outcomes[0].GetError();
    EXPECT_EQ(detected.Code(), make_error_code(ErrorCode::TLSError)) << detected;
    EXPECT_EQ(detected.Message().rfind("handshake failed: LowLevelTLS::DecryptError: client: ", 0), 0u) << detected;

    ASSERT_EQ(server->outcomes.size(), 1u);
    ASSERT_TRUE(server->outcomes[0].HasError());
    const ksresult::Error& told = server->outcomes[0].GetError();
    EXPECT_EQ(told.Code(), make_error_code(ErrorCode::RemoteTLSError)) << told;
    EXPECT_EQ(told.Message().rfind("handshake failed: server: ", 0), 0u) << told;
    EXPECT_NE(told.Message().find("alert: LowLevelTLS::DecryptError"), std::string::npos) << told;
  }
}

TEST_F(TLSHandshakeTest, AlteredReorderedOrMissingRecordsAreRefused) {
  // Server records: 0 the server hello, 1 the first sealed one.
  const auto onRecord = [](std::size_t index, std::function<std::vector<Payload>(Payload)> change) {
    auto count = std::make_shared<std::size_t>(0);
    return [index, change, count](Payload record) {
      return (*count)++ == index ? change(std::move(record)) : std::vector<Payload>{std::move(record)};
    };
  };
  const auto swapOneAndTwo = [] {
    auto count = std::make_shared<std::size_t>(0);
    auto held = std::make_shared<Payload>();
    return [count, held](Payload record) {
      switch ((*count)++) {
        case 1:
          *held = std::move(record);
          return std::vector<Payload>{};
        case 2:
          return std::vector<Payload>{std::move(record), *held};
        default:
          return std::vector<Payload>{std::move(record)};
      }
    };
  };
  struct Case {
    const char* name;
    std::function<std::vector<Payload>(Payload)> serverRecords;
    std::string detected;
  };
  const Case cases[] = {
      {"altered", onRecord(1,
                           [](Payload record) {
                             record.fragment[3] ^= 0x10;
                             return std::vector<Payload>{record};
                           }),
       "LowLevelTLS::DecryptError"},
      {"swapped", swapOneAndTwo(), "LowLevelTLS::DecryptError"},
      {"missing", onRecord(1, [](Payload) { return std::vector<Payload>{}; }), "LowLevelTLS::DecryptError"},
      {"sent in the clear", onRecord(1, [](Payload) { return std::vector<Payload>{Payload{{8, 0, 0, 2, 0, 0}, 22}}; }),
       "LowLevelTLS::UnexpectedMessage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.serverRecords = c.serverRecords;
    Start(options);

    ASSERT_EQ(client->outcomes.size(), 1u);
    ASSERT_TRUE(client->outcomes[0].HasError());
    const ksresult::Error& detected = client->outcomes[0].GetError();
    EXPECT_EQ(detected.Code(), make_error_code(ErrorCode::TLSError)) << detected;
    EXPECT_EQ(detected.Message().rfind("handshake failed: " + c.detected + ": client: ", 0), 0u) << detected;
    EXPECT_NE(detected.Message().find("decryption failed"), std::string::npos) << detected;
    // The client's alert, sealed with its handshake key, reaches the server.
    ASSERT_EQ(server->outcomes.size(), 1u);
    ASSERT_TRUE(server->outcomes[0].HasError());
    EXPECT_EQ(server->outcomes[0].GetError().Code(), make_error_code(ErrorCode::RemoteTLSError))
        << server->outcomes[0].GetError();
    EXPECT_NE(server->outcomes[0].GetError().Message().find("alert: " + c.detected), std::string::npos)
        << server->outcomes[0].GetError();
  }
}

TEST_F(TLSHandshakeTest, DroppedHandshakeNeverCompletes) {
  for (const bool dropClient : {true, false}) {
    SCOPED_TRACE(dropClient ? "client dropped" : "server dropped");
    Options options;
    options.stopEarly = true;
    Start(options);
    std::weak_ptr<kslowleveltls::Handshake::IHandshake> dropped;
    if (dropClient) {
      dropped = client->handshake;
      client->handshake.reset();
    } else {
      dropped = server->handshake;
      server->handshake.reset();
    }
    Finish();
    EXPECT_TRUE(dropped.expired());
    // The side left alive waits for a peer that is gone: no completion
    // there either.
    EXPECT_TRUE(client->outcomes.empty());
    EXPECT_TRUE(server->outcomes.empty());
  }
}

}  // namespace
}  // namespace tls_handshake_test
}  // namespace kssecurenetworktls::Protocols
