// Session handshakes between two device IDs over a pair of in-memory
// handshake transports: both ends real, or one real end against a scripted
// peer that runs the engine alone and then writes its own commands.

#include "crypto/securenetworktls/session_handshake.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cctype>
#include <cstdint>
#include <cwchar>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/capturing_log.h"
#include "base/testing/manual_dispatcher.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/tests/server_authentication_support.h"
#include "crypto/securenetworktls/bcommand_transport.h"
#include "crypto/securenetworktls/certificate.h"
#include "crypto/securenetworktls/certificate_authentication.h"
#include "crypto/securenetworktls/connection_handshake.h"
#include "crypto/securenetworktls/error.h"
#include "crypto/securenetworktls/testing/fake_certificate_data_managers.h"
#include "crypto/securenetworktls/testing/fake_handshake_transport.h"
#include "crypto/x509/tests/test_certificates.h"
#include "wire/bcommand.h"

namespace kssecurenetworktls::Protocols {
// Named, so that the unity build keeps these helpers apart from other tests'.
namespace session_handshake_test {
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

const Certificate::PalliskIDName kServerId = Certificate::PalliskIDName::FromNumber(4242);
const Certificate::PalliskIDName kClientId = Certificate::PalliskIDName::FromNumber(123456);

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

// The 4-byte little-endian form of each value, one after the other.
Bytes LittleEndian(const std::vector<std::uint32_t>& values) {
  Bytes bytes;
  for (std::uint32_t value : values) {
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<unsigned char>(value >> shift));
    }
  }
  return bytes;
}

Bytes Serialized(const ksbcommand::BCommand& command) {
  return ksstd::ByteArrayTupleToVector(command.Serialize());
}

// A command with raw parameter bytes; an empty value stores an empty
// parameter.
ksbcommand::BCommand Command(std::uint8_t type, std::uint8_t commandClass,
                             const std::vector<std::pair<std::uint8_t, Bytes>>& params) {
  ksbcommand::BCommand command(type, commandClass);
  for (const auto& [id, value] : params) {
    command.SetParamBytesOrEmpty(id, value.data(), value.size());
  }
  return command;
}

// One end: its chain, managers, provider and transport, and either a real
// session handshake or a scripted engine-only peer.
struct Device {
  Device(const Certificate::PalliskIDName& deviceId, const CertificateSpec& intermediate,
         const std::shared_ptr<ManualDispatcher>& dispatcher, CipherSuite suite)
      : id(deviceId),
        leaf(Leaf(deviceId, intermediate)),
        chain{leaf.Make().GetEncoded(), intermediate.Make().GetEncoded()},
        transport(std::make_shared<testing::FakeHandshakeTransport>(dispatcher)) {
    auto authentication = std::make_shared<Certificate::CertificateAuthentication>(
        certificates, ksstd::nn<std::shared_ptr<Certificate::IVerifyDataManager>>(ksstd::i_promise_i_checked_for_null,
                                                                                   verify));
    crypto = std::make_shared<SingleSuiteCrypto>(
        kslowleveltls::Crypto::CreateCrypto(kslowleveltls::Crypto::CryptoOptions(), authentication), suite);
  }

  bool AnswerCertificate() {
    if (withoutCertificate) {
      return certificates->answers.AnswerOldest(Certificate::ChainAndKey{
          {}, {ksstd::i_promise_i_checked_for_null, leaf.subjectKey.privateKey}});
    }
    return certificates->answers.AnswerOldest(
        Certificate::ChainAndKey{chain, {ksstd::i_promise_i_checked_for_null, leaf.subjectKey.privateKey}});
  }

  KSSessionCompletion Completion() {
    return [this](ksresult::Result<KSSessionResult> result) { outcomes.push_back(std::move(result)); };
  }

  // The engine, with `onTLSDone` run as soon as the engine reports.
  CreateTLSHandshakeFunction CreateHandshake() {
    return [this](Endpoint endpoint, ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
                  ksstd::nn_shared_ptr<const kslowleveltls::Handshake::Configuration> configuration,
                  ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> provider,
                  ksstd::nn_shared_ptr<Records::IHandshakeTransport> link, LogFunction log, TLSCompletion completion,
                  std::string ownName) {
      configurations.push_back(*configuration);
      return CreateTLSHandshake(
          endpoint, std::move(strand), std::move(configuration), std::move(provider), std::move(link),
          std::move(log),
          [this, completion](ksresult::Result<TLSResult> result) {
            if (onTLSDone) {
              onTLSDone();
            }
            completion(std::move(result));
          },
          std::move(ownName));
    };
  }

  void StartSession(Endpoint endpoint, const Certificate::PalliskIDName& peer,
                    const std::shared_ptr<ManualDispatcher>& dispatcher) {
    handle = KSSessionHandshake::Start(id, peer, endpoint, ksstd::nn_checked(dispatcher), ksstd::nn_checked(transport),
                                       ksstd::nn_checked(crypto),
                                       MakePrefixLogFunction(endpoint == Endpoint::Client ? "client" : "server"),
                                       Completion(), CreateHandshake(), &Certificate::GetCertificatePublicKeyFingerprint)
                 .as_nullable();
  }

  // The engine alone, configured as the session handshake configures it.
  void StartScripted(Endpoint endpoint, const Certificate::PalliskIDName& peer,
                     const std::shared_ptr<ManualDispatcher>& dispatcher) {
    engine = CreateTLSHandshake(endpoint, ksstd::nn_checked(dispatcher),
                                ksstd::nn_make_shared<const kslowleveltls::Handshake::Configuration>(
                                    Certificate::PalliskIDToFqdn(peer), std::vector<std::string>{"kss0"},
                                    ClientAuthenticationRequired::Yes),
                                ksstd::nn_checked(crypto), ksstd::nn_checked(transport),
                                [](kslogging::LogLevel, std::string) {},
                                [this](ksresult::Result<TLSResult> result) {
                                  ASSERT_TRUE(result.HasValue()) << result.GetError();
                                  tls = std::move(result).Value();
                                },
                                Certificate::PalliskIDToFqdn(id))
                 .as_nullable();
  }

  // Seals `plaintext` with the scripted peer's application keys.
  void SendSealed(const Bytes& plaintext) {
    ASSERT_TRUE(tls.has_value());
    auto sealed = tls->protocol->EncryptApplicationData(plaintext);
    ASSERT_TRUE(sealed.HasValue()) << sealed.GetError();
    transport->SendRecord(sealed.Value().payload.fragment, sealed.Value().payload.contentType,
                          [](ksresult::Error) {});
  }

  // The next record the scripted peer received, as a command.
  ksresult::Result<ksbcommand::BCommand> ReadCommand() {
    std::optional<ksresult::Result<ksbcommand::BCommand>> read;
    auto connection = Utils::BCommandTransport::Receive(
        ksstd::nn_checked(transport),
        [&](Utils::BCommandTransport::Decoder decoder) { read = decoder(*tls->protocol, 0); });
    if (!read) {
      return MakeError(ErrorCode::InternalError, "nothing received");
    }
    return *read;
  }

  Certificate::PalliskIDName id;
  CertificateSpec leaf;
  std::vector<Bytes> chain;
  std::shared_ptr<testing::FakeHandshakeTransport> transport;
  std::shared_ptr<testing::FakeCertificateDataManager> certificates =
      std::make_shared<testing::FakeCertificateDataManager>();
  std::shared_ptr<testing::FakeVerifyDataManager> verify = std::make_shared<testing::FakeVerifyDataManager>();
  std::shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto;
  bool withoutCertificate = false;
  std::function<void()> onTLSDone;
  std::vector<kslowleveltls::Handshake::Configuration> configurations;

  std::shared_ptr<IKSSessionHandshake> handle;
  std::vector<ksresult::Result<KSSessionResult>> outcomes;

  std::shared_ptr<kslowleveltls::Handshake::IHandshake> engine;
  std::optional<TLSResult> tls;
};

class SessionHandshakeTest : public ::testing::Test {
 protected:
  void Make(CipherSuite suite = kSuiteCases[0].suite) {
    dispatcher = std::make_shared<ManualDispatcher>();
    client = std::make_unique<Device>(kClientId, intermediate, dispatcher, suite);
    server = std::make_unique<Device>(kServerId, intermediate, dispatcher, suite);
    testing::FakeHandshakeTransport::Link(client->transport, server->transport);
  }

  void Run() {
    const auto trust = [this] {
      return Certificate::VerifyData{
          {ksstd::i_promise_i_checked_for_null, std::make_shared<const kslowlevelx509::Certificate>(root.Make())},
          Time("2026-06-01 12:00:00")};
    };
    Pump(*dispatcher, {[&] { return server->AnswerCertificate(); }, [&] { return client->AnswerCertificate(); },
                       [&] { return client->verify->answers.AnswerOldest(trust()); },
                       [&] { return server->verify->answers.AnswerOldest(trust()); }});
  }

  CertificateSpec root = Authority("root", nullptr);
  CertificateSpec intermediate = Authority("intermediate", &root);
  std::shared_ptr<ManualDispatcher> dispatcher;
  std::unique_ptr<Device> client;
  std::unique_ptr<Device> server;
};

void ExpectFailure(const std::vector<ksresult::Result<KSSessionResult>>& outcomes, ErrorCode code,
                   const std::string& message) {
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].HasError()) << "session cipher " << outcomes[0].Value().sessionCipher;
  EXPECT_EQ(outcomes[0].GetError().Code(), make_error_code(code)) << outcomes[0].GetError();
  EXPECT_EQ(outcomes[0].GetError().Message().substr(0, message.size()), message) << outcomes[0].GetError();
}

TEST_F(SessionHandshakeTest, BothEndsAgreeOnCipherSecretAndFingerprintsInEverySuite) {
  const std::regex fingerprintForm("SHA256:[A-Za-z0-9+/]{43}");
  for (const SuiteCase& suite : kSuiteCases) {
    SCOPED_TRACE(suite.cipher);
    Make(suite.suite);
    client->StartSession(Endpoint::Client, kServerId, dispatcher);
    server->StartSession(Endpoint::Server, kClientId, dispatcher);
    Run();

    ASSERT_EQ(client->outcomes.size(), 1u);
    ASSERT_EQ(server->outcomes.size(), 1u);
    ASSERT_TRUE(client->outcomes[0].HasValue()) << client->outcomes[0].GetError();
    ASSERT_TRUE(server->outcomes[0].HasValue()) << server->outcomes[0].GetError();
    const KSSessionResult& ours = client->outcomes[0].Value();
    const KSSessionResult& theirs = server->outcomes[0].Value();
    EXPECT_EQ(ours.sessionCipher, 4u);
    EXPECT_EQ(theirs.sessionCipher, 4u);
    EXPECT_EQ(ours.exporterMasterSecret.size(), suite.hashLength);
    EXPECT_EQ(ours.exporterMasterSecret, theirs.exporterMasterSecret);
    EXPECT_EQ(ours.transcriptHash.size(), suite.hashLength);
    EXPECT_EQ(ours.transcriptHash, theirs.transcriptHash);

    EXPECT_TRUE(std::regex_match(ours.certificateFingerprint, fingerprintForm)) << ours.certificateFingerprint;
    EXPECT_TRUE(std::regex_match(ours.peerCertificateFingerprint, fingerprintForm))
        << ours.peerCertificateFingerprint;
    // Each end names its own leaf (not the shared intermediate) and the
    // other's.
    EXPECT_EQ(ours.certificateFingerprint, Certificate::GetCertificatePublicKeyFingerprint(client->chain[0]));
    EXPECT_EQ(theirs.certificateFingerprint, Certificate::GetCertificatePublicKeyFingerprint(server->chain[0]));
    EXPECT_NE(ours.certificateFingerprint, theirs.certificateFingerprint);
    EXPECT_EQ(ours.peerCertificateFingerprint, theirs.certificateFingerprint);
    EXPECT_EQ(theirs.peerCertificateFingerprint, ours.certificateFingerprint);

    // Exactly two protected command records followed the handshake, one
    // each way.
    EXPECT_EQ(client->transport->Unread(), 0u);
    EXPECT_EQ(server->transport->Unread(), 0u);
    for (Device* side : {client.get(), server.get()}) {
      ASSERT_EQ(side->configurations.size(), 1u);
      EXPECT_EQ(side->configurations[0].applicationProtocols, std::vector<std::string>{"kss0"});
      EXPECT_EQ(side->configurations[0].clientAuthenticationRequired, ClientAuthenticationRequired::Yes);
    }
    EXPECT_EQ(client->configurations[0].serverName, Certificate::PalliskIDToFqdn(kServerId));
    EXPECT_EQ(server->configurations[0].serverName, Certificate::PalliskIDToFqdn(kClientId));
  }
}

std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

TEST_F(SessionHandshakeTest, FactoryEndsLogTheirStepsButNeverTheSecret) {
  ksstd::testing::CapturingLog log;
  Make();
  KSSessionHandshakeFactory clientFactory(ksstd::nn_checked(client->certificates), ksstd::nn_checked(client->verify));
  KSSessionHandshakeFactory serverFactory(ksstd::nn_checked(server->certificates), ksstd::nn_checked(server->verify));
  client->handle = clientFactory
                       .StartHandshake("sc", kClientId, kServerId, Endpoint::Client, ksstd::nn_checked(dispatcher),
                                       ksstd::nn_checked(client->transport), client->Completion())
                       .as_nullable();
  server->handle = serverFactory
                       .StartHandshake("ss", kServerId, kClientId, Endpoint::Server, ksstd::nn_checked(dispatcher),
                                       ksstd::nn_checked(server->transport), server->Completion())
                       .as_nullable();
  EXPECT_TRUE(client->outcomes.empty());
  Run();

  ASSERT_EQ(client->outcomes.size(), 1u);
  ASSERT_EQ(server->outcomes.size(), 1u);
  ASSERT_TRUE(client->outcomes[0].HasValue()) << client->outcomes[0].GetError();
  ASSERT_TRUE(server->outcomes[0].HasValue()) << server->outcomes[0].GetError();
  EXPECT_EQ(client->outcomes[0].Value().exporterMasterSecret, server->outcomes[0].Value().exporterMasterSecret);

  for (const wchar_t* line : {L"sc: start TLS handshake", L"sc: start session client handshake",
                              L"ss: start session server handshake", L"sc: session handshake succeeded",
                              L"ss: session handshake succeeded"}) {
    EXPECT_TRUE(log.Contains(line, kslogging::Info)) << std::string(line, line + wcslen(line));
  }
  EXPECT_TRUE(log.Contains(L"sc: session cipher negotiated: 4", kslogging::Verbose));
  EXPECT_TRUE(log.Contains(L"ss: session cipher negotiated: 4", kslogging::Verbose));

  const Bytes& secret = client->outcomes[0].Value().exporterMasterSecret;
  const std::string hex = Hex(secret);
  const std::string base64 = ksstd::ByteArrayTupleToBase64(ksstd::ByteArrayTupleFromVector(secret));
  for (const auto& line : log.Lines()) {
    const std::string text(line.message.begin(), line.message.end());
    std::string lower = text;
    for (char& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(lower.find(hex.substr(0, 16)), std::string::npos) << text;
    EXPECT_EQ(text.find(base64.substr(0, 16)), std::string::npos) << text;
  }
}

TEST_F(SessionHandshakeTest, ClientWithoutCertificateIsRefused) {
  Make();
  client->withoutCertificate = true;
  client->StartSession(Endpoint::Client, kServerId, dispatcher);
  server->StartSession(Endpoint::Server, kClientId, dispatcher);
  Run();

  // The client is always asked for its chain, and gives up without one.
  EXPECT_EQ(client->certificates->answers.Requests(), 1u);
  ExpectFailure(client->outcomes, ErrorCode::TLSError, "TLS: ");
  EXPECT_NE(client->outcomes[0].GetError().Message().find("LowLevelTLS::CertificateRequired"), std::string::npos)
      << client->outcomes[0].GetError();
  ExpectFailure(server->outcomes, ErrorCode::RemoteTLSError, "TLS: ");
  EXPECT_NE(server->outcomes[0].GetError().Message().find("CertificateRequired"), std::string::npos)
      << server->outcomes[0].GetError();
}

TEST(ChooseSessionCipherTest, FirstSupportedThatIsOffered) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> supported;
    Bytes offered;
    std::optional<std::uint32_t> chosen;
  };
  const Case cases[] = {
      {"offered in another order", {4}, LittleEndian({3, 4}), 4},
      {"own preference wins over the offer's order", {7, 4}, LittleEndian({4, 7}), 7},
      {"only the second supported offered", {7, 4}, LittleEndian({1, 4}), 4},
      {"nothing in common", {4}, LittleEndian({3, 5}), std::nullopt},
      {"empty offer", {4}, {}, std::nullopt},
      {"trailing partial value ignored", {4}, {4, 0, 0, 0, 7, 7}, 4},
      {"partial value never matches", {4}, {4, 0, 0}, std::nullopt},
      {"byte order is little-endian", {4}, {0, 0, 0, 4}, std::nullopt},
      {"large value", {0x01020304}, {4, 3, 2, 1}, 0x01020304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseSessionCipher(c.supported.data(), c.supported.size(), c.offered.data(), c.offered.size()),
              c.chosen);
  }
}

// A real server against a scripted client that sends what the case says
// once its TLS handshake is done.
TEST_F(SessionHandshakeTest, ServerAnswersEachRequest) {
  struct Case {
    const char* name;
    Bytes requestPlaintext;
    // Empty: the server succeeds with cipher 4.
    std::string failure;
    ErrorCode code = ErrorCode::ApplicationProtocolError;
    // The response: nullopt when none must be sent.
    std::optional<ksbcommand::BCommand> response;
  };
  const ksbcommand::BCommand chosen4 = Command(101, 15, {{2, LittleEndian({4})}});
  const ksbcommand::BCommand noCommon = Command(101, 15, {{1, LittleEndian({2})}});
  Bytes withTrailer = Serialized(Command(100, 15, {{1, LittleEndian({4})}}));
  withTrailer.insert(withTrailer.end(), {9, 9, 9});
  const Case cases[] = {
      {"offer of 3 and 4", Serialized(Command(100, 15, {{1, LittleEndian({3, 4})}})), "", {}, chosen4},
      {"6-byte offer read as one value", Serialized(Command(100, 15, {{1, {4, 0, 0, 0, 1, 2}}})), "", {}, chosen4},
      {"bytes after the command", withTrailer, "", {}, chosen4},
      {"offer of 3 only", Serialized(Command(100, 15, {{1, LittleEndian({3})}})),
       "session handshake: no common cipher", ErrorCode::ApplicationProtocolError, noCommon},
      {"empty offer", Serialized(Command(100, 15, {{1, {}}})), "session handshake: no common cipher",
       ErrorCode::ApplicationProtocolError, noCommon},
      {"no offer", Serialized(Command(100, 15, {})), "session handshake: no common cipher",
       ErrorCode::ApplicationProtocolError, noCommon},
      {"wrong class", Serialized(Command(100, 16, {{1, LittleEndian({4})}})), "invalid command class in request: 16",
       ErrorCode::ApplicationProtocolError, std::nullopt},
      {"no class", Serialized(Command(100, 0, {{1, LittleEndian({4})}})), "invalid command class in request: 0",
       ErrorCode::ApplicationProtocolError, std::nullopt},
      {"a response instead of a request", Serialized(Command(101, 15, {{1, LittleEndian({4})}})),
       "invalid command type in request: 101", ErrorCode::ApplicationProtocolError, std::nullopt},
      {"not a command", {100, 3, 1}, "session handshake: deserialization failed",
       ErrorCode::ApplicationProtocolError, std::nullopt},
      {"nothing at all", {}, "session handshake: deserialization failed", ErrorCode::ApplicationProtocolError,
       std::nullopt},
      {"parameter longer than the record", {100, 1, 1, 0xff, 0xff, 0xff, 0x7f, 4},
       "session handshake: deserialization failed", ErrorCode::ApplicationProtocolError, std::nullopt},
      {"oversized record", Serialized(Command(100, 15, {{1, Bytes(kMaximumSessionRecordLength, 0)}})),
       "session handshake: record too large", ErrorCode::ApplicationProtocolError, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    client->StartScripted(Endpoint::Client, kServerId, dispatcher);
    server->StartSession(Endpoint::Server, kClientId, dispatcher);
    Run();
    ASSERT_TRUE(client->tls.has_value());
    EXPECT_TRUE(server->outcomes.empty());

    client->SendSealed(c.requestPlaintext);
    dispatcher->RunAll();

    ASSERT_EQ(server->outcomes.size(), 1u);
    if (c.failure.empty()) {
      ASSERT_TRUE(server->outcomes[0].HasValue()) << server->outcomes[0].GetError();
      EXPECT_EQ(server->outcomes[0].Value().sessionCipher, 4u);
      EXPECT_EQ(server->outcomes[0].Value().exporterMasterSecret, client->tls->exporterMasterSecret);
    } else {
      ExpectFailure(server->outcomes, c.code, c.failure);
    }
    if (c.response) {
      auto response = client->ReadCommand();
      ASSERT_TRUE(response.HasValue()) << response.GetError();
      EXPECT_EQ(response.Value(), *c.response);
    } else {
      EXPECT_EQ(client->transport->Unread(), 0u);
    }
  }
}

TEST_F(SessionHandshakeTest, ServerRefusesRequestsThatAreNotProtectedUnderTheFirstSequenceNumber) {
  struct Case {
    const char* name;
    std::function<void(Device&)> send;
    kslowleveltls::ErrorCode code;
  };
  const Bytes request = Serialized(Command(100, 15, {{1, LittleEndian({4})}}));
  const Case cases[] = {
      {"plain handshake record",
       [&](Device& peer) { peer.transport->SendRecord(request, Records::kContentTypeHandshake, [](ksresult::Error) {}); },
       kslowleveltls::ErrorCode::UnexpectedMessage},
      {"plain application record",
       [&](Device& peer) {
         peer.transport->SendRecord(request, Records::kContentTypeApplicationData, [](ksresult::Error) {});
       },
       kslowleveltls::ErrorCode::DecryptError},
      {"second sequence number",
       [&](Device& peer) {
         ASSERT_TRUE(peer.tls->protocol->EncryptApplicationData({1}).HasValue());
         peer.SendSealed(request);
       },
       kslowleveltls::ErrorCode::DecryptError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    client->StartScripted(Endpoint::Client, kServerId, dispatcher);
    server->StartSession(Endpoint::Server, kClientId, dispatcher);
    Run();
    ASSERT_TRUE(client->tls.has_value());
    c.send(*client);
    dispatcher->RunAll();
    ASSERT_EQ(server->outcomes.size(), 1u);
    ASSERT_TRUE(server->outcomes[0].HasError());
    EXPECT_EQ(server->outcomes[0].GetError().Code(), kslowleveltls::make_error_code(c.code))
        << server->outcomes[0].GetError();
    EXPECT_EQ(server->outcomes[0].GetError().Message().rfind("session handshake: decryption failed", 0), 0u)
        << server->outcomes[0].GetError();
    EXPECT_EQ(client->transport->Unread(), 0u);
  }
}

// A real client against a scripted server that answers the client's request
// with what the case says.
TEST_F(SessionHandshakeTest, ClientChecksTheResponse) {
  struct Case {
    const char* name;
    Bytes responsePlaintext;
    // Empty: the client succeeds with cipher 4.
    std::string failure;
  };
  const Case cases[] = {
      {"cipher chosen", Serialized(Command(101, 15, {{2, LittleEndian({4})}})), ""},
      {"explicit success", Serialized(Command(101, 15, {{1, LittleEndian({0})}, {2, LittleEndian({4})}})), ""},
      {"result not 4 bytes counts as success", Serialized(Command(101, 15, {{1, {2, 0}}, {2, LittleEndian({4})}})),
       ""},
      {"no common cipher", Serialized(Command(101, 15, {{1, LittleEndian({2})}})), "non-success result: 2"},
      {"failure even with a cipher", Serialized(Command(101, 15, {{1, LittleEndian({7})}, {2, LittleEndian({4})}})),
       "non-success result: 7"},
      {"no choice", Serialized(Command(101, 15, {})), "server chose invalid cipher: 0"},
      {"choice not 4 bytes", Serialized(Command(101, 15, {{2, {4, 0}}})), "server chose invalid cipher: 0"},
      {"choice never offered", Serialized(Command(101, 15, {{2, LittleEndian({3})}})),
       "server chose invalid cipher: 3"},
      {"wrong class", Serialized(Command(101, 14, {{2, LittleEndian({4})}})), "invalid command class in response: 14"},
      {"the request echoed", Serialized(Command(100, 15, {{1, LittleEndian({4})}})),
       "invalid command type in response: 100"},
      {"not a command", {7}, "deserialization failed"},
      {"oversized record", Serialized(Command(101, 15, {{3, Bytes(kMaximumSessionRecordLength, 0)}})),
       "record too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    client->StartSession(Endpoint::Client, kServerId, dispatcher);
    server->StartScripted(Endpoint::Server, kClientId, dispatcher);
    Run();
    ASSERT_TRUE(server->tls.has_value());

    auto request = server->ReadCommand();
    ASSERT_TRUE(request.HasValue()) << request.GetError();
    EXPECT_EQ(request.Value(), Command(100, 15, {{1, LittleEndian({4})}}));
    EXPECT_TRUE(client->outcomes.empty());

    server->SendSealed(c.responsePlaintext);
    dispatcher->RunAll();
    if (c.failure.empty()) {
      ASSERT_EQ(client->outcomes.size(), 1u);
      ASSERT_TRUE(client->outcomes[0].HasValue()) << client->outcomes[0].GetError();
      EXPECT_EQ(client->outcomes[0].Value().sessionCipher, 4u);
    } else {
      // The client's own context is not added to what the peer got wrong.
      ExpectFailure(client->outcomes, ErrorCode::ApplicationProtocolError, c.failure);
    }
  }
}

TEST_F(SessionHandshakeTest, SendFailureAfterTheHandshakeFailsThatSide) {
  for (const Endpoint failing : {Endpoint::Client, Endpoint::Server}) {
    SCOPED_TRACE(failing == Endpoint::Client ? "client" : "server");
    Make();
    Device& side = failing == Endpoint::Client ? *client : *server;
    side.onTLSDone = [&side] { side.transport->sendFailure = MakeError(ErrorCode::InternalError, "link down"); };
    client->StartSession(Endpoint::Client, kServerId, dispatcher);
    server->StartSession(Endpoint::Server, kClientId, dispatcher);
    Run();
    ExpectFailure(side.outcomes, ErrorCode::InternalError, "session handshake: send failed: link down");
  }
}

TEST_F(SessionHandshakeTest, ReceiveFailureReachesTheClientUnchangedAndTheServerWithContext) {
  for (const Endpoint failing : {Endpoint::Client, Endpoint::Server}) {
    SCOPED_TRACE(failing == Endpoint::Client ? "client" : "server");
    Make();
    Device& side = failing == Endpoint::Client ? *client : *server;
    Device& peer = failing == Endpoint::Client ? *server : *client;
    side.StartSession(failing, failing == Endpoint::Client ? kServerId : kClientId, dispatcher);
    peer.StartScripted(failing == Endpoint::Client ? Endpoint::Server : Endpoint::Client,
                       failing == Endpoint::Client ? kClientId : kServerId, dispatcher);
    Run();
    ASSERT_TRUE(peer.tls.has_value());
    side.transport->Deliver(MakeError(ErrorCode::InternalError, "gone"));
    dispatcher->RunAll();
    ExpectFailure(side.outcomes, ErrorCode::InternalError,
                  failing == Endpoint::Client ? "receive failed: gone" : "session handshake: receive failed: gone");
  }
}

TEST_F(SessionHandshakeTest, DroppedHandleNeverCompletesAndFreesTheHandshake) {
  // While the client awaits the response.
  Make();
  client->StartSession(Endpoint::Client, kServerId, dispatcher);
  server->StartScripted(Endpoint::Server, kClientId, dispatcher);
  Run();
  ASSERT_TRUE(server->ReadCommand().HasValue());
  std::weak_ptr<IKSSessionHandshake> weak = client->handle;
  client->handle.reset();
  EXPECT_TRUE(weak.expired());
  server->SendSealed(Serialized(Command(101, 15, {{2, LittleEndian({4})}})));
  dispatcher->RunAll();
  EXPECT_TRUE(client->outcomes.empty());

  // While the TLS handshake runs on both ends.
  Make();
  client->StartSession(Endpoint::Client, kServerId, dispatcher);
  server->StartSession(Endpoint::Server, kClientId, dispatcher);
  dispatcher->RunAll();
  std::weak_ptr<IKSSessionHandshake> weakClient = client->handle;
  std::weak_ptr<IKSSessionHandshake> weakServer = server->handle;
  client->handle.reset();
  server->handle.reset();
  EXPECT_TRUE(weakClient.expired());
  EXPECT_TRUE(weakServer.expired());
  Run();
  EXPECT_TRUE(client->outcomes.empty());
  EXPECT_TRUE(server->outcomes.empty());
}

// Sealing always fails.
class RefusingProtocol final : public Records::IProtocol {
 public:
  ksresult::Result<Records::ProtectedRecord> EncryptCloseNotify() override { return Refused(); }
  ksresult::Result<Records::ProtectedRecord> EncryptApplicationData(const std::vector<unsigned char>&) override {
    return Refused();
  }
  ksresult::Result<std::vector<unsigned char>> DecryptApplicationData(std::uint64_t, const std::vector<unsigned char>&,
                                                                      std::uint8_t) override {
    return MakeError(ErrorCode::InternalError, "unused");
  }

 private:
  static ksresult::Error Refused() { return MakeError(ErrorCode::InternalError, "sequence exhausted"); }
};

TEST(BCommandTransportTest, EncryptionFailureIsReportedAtOnceAndNothingIsSent) {
  auto transport = std::make_shared<testing::FakeHandshakeTransport>(std::make_shared<ManualDispatcher>());
  RefusingProtocol protocol;
  std::vector<ksresult::Error> completions;
  auto connection = Utils::BCommandTransport::Send(ksstd::nn_checked(transport), protocol, Command(100, 15, {}),
                                                   [&](ksresult::Error error) { completions.push_back(error); });
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].Code(), make_error_code(ErrorCode::InternalError));
  EXPECT_EQ(completions[0].Message(), "encryption failed: sequence exhausted");
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_FALSE(connection.IsConnected());
}

}  // namespace
}  // namespace session_handshake_test
}  // namespace kssecurenetworktls::Protocols
