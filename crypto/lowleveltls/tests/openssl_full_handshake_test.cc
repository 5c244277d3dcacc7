// Whole handshakes of our engine against OpenSSL's s_server and s_client on
// loopback, with the device certificates of a test authority made by our own
// certificate writer and the test record layer in between: both sides must
// finish, agree on keys (an application record each way, the exporter secret
// OpenSSL logs), and every fault must end in the alert RFC 8446 names, on
// the side that detects it.
//
// These tests start and reap child processes, so they run in an executable
// of their own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/file_descriptor.h"
#include "base/string_conversion.h"
#include "base/testing/child_process.h"
#include "base/testing/hex.h"
#include "base/testing/manual_dispatcher.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait_until.h"
#include "crypto/lowleveltls/messages.h"
#include "crypto/lowleveltls/phases.h"
#include "crypto/lowleveltls/testing/tls13_record_layer.h"
#include "crypto/securenetworktls/certificate_authentication.h"
#include "crypto/securenetworktls/device_id.h"
#include "crypto/x509/tests/test_certificates.h"

// Named, so that a unity build keeps these helpers apart from other tests'.
namespace kslowleveltls::testing::openssl_full_handshake_test {
namespace {

using Handshake::ClientAuthenticationRequired;
using Handshake::HandshakeResult;
using ksstd::FileDescriptor;
using ksstd::testing::ChildProcess;
using ksstd::testing::ManualDispatcher;
using ksstd::testing::TempDir;
using kslowlevelx509::testing::CertificateSpec;
using kslowlevelx509::testing::TestKey;
namespace Certificate = kssecurenetworktls::Certificate;
namespace posix_time = boost::posix_time;

constexpr auto kLimit = std::chrono::seconds(30);
const std::string kProtocol = "ksc0";
const std::string kServerName = Certificate::PalliskIDToFqdn(4242);
const std::string kClientName = Certificate::PalliskIDToFqdn(123456);
constexpr unsigned char kFinished = 20;

// ---------------------------------------------------------------------------
// Certificates

const posix_time::ptime kNow = posix_time::second_clock::universal_time();
const kslowlevelx509::Validity kAuthorityValidity{kNow - posix_time::hours(24), kNow + posix_time::hours(24 * 365)};
const kslowlevelx509::Validity kLeafValidity{kNow - posix_time::hours(1), kNow + posix_time::hours(24 * 30)};
const kslowlevelx509::Validity kExpiredValidity{kNow - posix_time::hours(24 * 30), kNow - posix_time::hours(1)};

CertificateSpec AuthoritySpec(const std::string& name, const CertificateSpec* issuer) {
  CertificateSpec certificate;
  certificate.subjectName = name;
  certificate.subjectKey = TestKey::Generate();
  certificate.issuerName = issuer != nullptr ? issuer->subjectName : name;
  certificate.issuerKey = issuer != nullptr ? issuer->subjectKey : certificate.subjectKey;
  certificate.properties = kslowlevelx509::testing::AuthorityProperties(kAuthorityValidity);
  return certificate;
}

// A device certificate chain, leaf first, with the leaf's key.
struct Device {
  std::vector<Bytes> chain;
  std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey> key;

  Certificate::ChainAndKey ChainAndKey() const { return {chain, {ksstd::i_promise_i_checked_for_null, key}}; }
};

// A root and an intermediate that issue device certificates.
struct Authority {
  explicit Authority(const std::string& name)
      : root(AuthoritySpec(name + " root", nullptr)),
        intermediate(AuthoritySpec(name + " intermediate", &root)),
        rootCertificate(std::make_shared<const kslowlevelx509::Certificate>(root.Make())) {}

  Device Issue(const std::string& dnsName, const kslowlevelx509::Validity& validity = kLeafValidity) const {
    CertificateSpec leaf;
    leaf.subjectName = "Kestrune " + dnsName;
    leaf.issuerName = intermediate.subjectName;
    leaf.subjectKey = TestKey::Generate();
    leaf.issuerKey = intermediate.subjectKey;
    leaf.properties = kslowlevelx509::testing::LeafProperties(validity);
    leaf.dnsNames = {dnsName};
    return Device{{leaf.Make().GetEncoded(), intermediate.Make().GetEncoded()}, leaf.subjectKey.privateKey};
  }

  Certificate::VerifyData Trust() const {
    return Certificate::VerifyData{{ksstd::i_promise_i_checked_for_null, rootCertificate}, kNow};
  }

  CertificateSpec root;
  CertificateSpec intermediate;
  std::shared_ptr<const kslowlevelx509::Certificate> rootCertificate;
};

std::string Pem(const std::string& label, const Bytes& der) {
  const std::string base64 = ksstd::Base64Encode(der.data(), der.size(), ksstd::kBase64Standard, true);
  std::string text = "-----BEGIN " + label + "-----\n";
  for (std::size_t at = 0; at < base64.size(); at += 64) {
    text += base64.substr(at, 64) + "\n";
  }
  return text + "-----END " + label + "-----\n";
}

// The arguments that make an OpenSSL side present `device`, from files named
// after `name`.
std::vector<std::string> PresentArguments(const TempDir& dir, const std::string& name, const Device& device) {
  dir.WriteText(name + ".pem", Pem("CERTIFICATE", device.chain[0]));
  dir.WriteText(name + "-chain.pem", Pem("CERTIFICATE", device.chain[1]));
  const auto pkcs8 = kslowlevelcrypto::EncodeSigningPrivateKeyPKCS8(*device.key);
  if (pkcs8.HasError()) {
    throw std::runtime_error("PKCS#8: " + pkcs8.GetError().Message());
  }
  dir.WriteText(name + ".key", Pem("PRIVATE KEY", pkcs8.Value()));
  return {"-cert", dir.PathOf(name + ".pem"), "-cert_chain", dir.PathOf(name + "-chain.pem"), "-key",
          dir.PathOf(name + ".key")};
}

// ---------------------------------------------------------------------------
// Our side

// Answers every request with the same value, posted to the strand as a real
// manager's answer would arrive later.
template <typename Value>
ksstd::SignalConnection PostAnswer(ManualDispatcher& strand, std::function<void(ksresult::Result<Value>)> callback,
                                   ksresult::Result<Value> answer) {
  auto signal = std::make_shared<ksstd::DirectSignal<std::function<void(ksresult::Result<Value>)>>>();
  auto connection = signal->Connect(std::move(callback));
  strand.Post(ksstd::MakeDispatcherFunction([signal, answer] { (*signal)(answer); }));
  return connection;
}

class CertificateData final : public Certificate::ICertificateDataManager {
 public:
  CertificateData(std::shared_ptr<ManualDispatcher> strand, std::optional<Certificate::ChainAndKey> data)
      : m_Strand(std::move(strand)), m_Data(std::move(data)) {}
  ksstd::SignalConnection CallbackWithCertificateData(
      std::function<void(ksresult::Result<Certificate::ChainAndKey>)> callback) override {
    ksresult::Result<Certificate::ChainAndKey> answer =
        m_Data ? ksresult::Result<Certificate::ChainAndKey>(*m_Data)
               : ksresult::Result<Certificate::ChainAndKey>(
                     ksresult::Error(boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory),
                                     "no device certificate"));
    return PostAnswer(*m_Strand, std::move(callback), std::move(answer));
  }

 private:
  std::shared_ptr<ManualDispatcher> m_Strand;
  std::optional<Certificate::ChainAndKey> m_Data;
};

class VerifyData final : public Certificate::IVerifyDataManager {
 public:
  VerifyData(std::shared_ptr<ManualDispatcher> strand, Certificate::VerifyData data)
      : m_Strand(std::move(strand)), m_Data(std::move(data)) {}
  ksstd::SignalConnection CallbackWithVerifyData(
      std::function<void(ksresult::Result<Certificate::VerifyData>)> callback) override {
    return PostAnswer(*m_Strand, std::move(callback), ksresult::Result<Certificate::VerifyData>(m_Data));
  }

 private:
  std::shared_ptr<ManualDispatcher> m_Strand;
  Certificate::VerifyData m_Data;
};

// One handshake of our engine over a connected socket, run on the test's
// thread: every receive blocks it until OpenSSL has answered.
struct OurSide {
  OurSide(FileDescriptor connected, std::optional<Certificate::ChainAndKey> own, Certificate::VerifyData trust)
      : socket(std::move(connected)) {
    auto authentication = std::make_shared<Certificate::CertificateAuthentication>(
        std::make_shared<CertificateData>(strand, std::move(own)),
        ksstd::nn<std::shared_ptr<Certificate::IVerifyDataManager>>(
            ksstd::i_promise_i_checked_for_null, std::make_shared<VerifyData>(strand, std::move(trust))));
    crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), authentication);
    records = std::make_shared<Tls13RecordLayer>(socket.Get(), crypto, kLimit);
    callbacks = std::make_shared<RecordLayerCallbacks>(records, strand);
  }

  // Runs the whole handshake. `peerName` is the name the peer's certificate
  // must carry; `ownName` the name a server answers to.
  void Run(Endpoint endpoint, std::string peerName, ClientAuthenticationRequired required, std::string ownName,
           std::vector<std::string> protocols = {kProtocol}) {
    handshake = Handshake::CreateHandshake(endpoint, ksstd::nn_checked(strand),
                                           ksstd::nn_make_shared<const Handshake::Configuration>(
                                               std::move(peerName), std::move(protocols), required),
                                           ksstd::nn_checked(crypto), ksstd::nn_checked(callbacks), std::move(ownName))
                    .as_nullable();
    strand->RunAll();
  }

  // The hex client random of the handshake, from the client hello sent or
  // received first.
  std::string ClientRandom(Endpoint endpoint) const {
    const std::vector<Bytes>& messages = endpoint == Endpoint::Client ? callbacks->sent : callbacks->received;
    if (messages.empty()) {
      return {};
    }
    auto hello = Messages::Handshake::Deserialize(messages.front());
    if (hello.HasError() || hello.Value().Get<Messages::ClientHello>() == nullptr) {
      return {};
    }
    const auto& random = hello.Value().Get<Messages::ClientHello>()->random;
    return ksstd::testing::LowerHex(Bytes(random.begin(), random.end()));
  }

  FileDescriptor socket;
  std::shared_ptr<ManualDispatcher> strand = std::make_shared<ManualDispatcher>();
  std::shared_ptr<const Crypto::ICrypto> crypto;
  std::shared_ptr<Tls13RecordLayer> records;
  std::shared_ptr<RecordLayerCallbacks> callbacks;
  std::shared_ptr<Handshake::IHandshake> handshake;
};

// ---------------------------------------------------------------------------
// Sockets, OpenSSL and its output

FileDescriptor ConnectTo(int port) {
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect to 127.0.0.1:" << port;
  }
  return socket;
}

// A loopback listener on a port the kernel chose.
struct Listener {
  Listener() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.Get(), 1) != 0 ||
        ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("loopback listener");
    }
    port = ntohs(address.sin_port);
  }

  // An invalid descriptor when nobody connected within the limit.
  FileDescriptor Accept() const {
    pollfd entry{socket.Get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) != 1) {
      return FileDescriptor();
    }
    return FileDescriptor(::accept4(socket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  FileDescriptor socket;
  int port = 0;
};

// s_server on a port of the kernel's choice; the port once it listens, or 0.
int StartedPort(const ChildProcess& server) {
  const std::string prefix = "ACCEPT 127.0.0.1:";
  if (!server.WaitForStdout(
          [&prefix](const std::string& out) {
            const auto at = out.find(prefix);
            return at != std::string::npos && out.find('\n', at) != std::string::npos;
          },
          kLimit)) {
    return 0;
  }
  const std::string out = server.Stdout();
  return std::stoi(out.substr(out.find(prefix) + prefix.size()));
}

std::vector<std::string> ServerArguments(const TempDir& dir, const std::vector<std::string>& present) {
  std::vector<std::string> arguments{"s_server", "-accept",  "127.0.0.1:0", "-tls1_3", "-groups", "X25519",
                                     "-sigalgs", "ed25519",  "-num_tickets", "0",      "-naccept", "1",
                                     "-rev",     "-keylogfile", dir.PathOf("keys.log")};
  arguments.insert(arguments.end(), present.begin(), present.end());
  return arguments;
}

// Both streams, for checks that do not care which one OpenSSL used.
std::string Output(ChildProcess& process) {
  process.WaitForExit(kLimit);
  return process.Stdout() + process.Stderr();
}

// The secret logged under `label` for the connection with `clientRandom`.
std::string LoggedSecret(const std::string& log, const std::string& label, const std::string& clientRandom) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, random, secret;
    if (fields >> name >> random >> secret && name == label) {
      std::transform(random.begin(), random.end(), random.begin(), [](unsigned char c) { return std::tolower(c); });
      std::transform(secret.begin(), secret.end(), secret.begin(), [](unsigned char c) { return std::tolower(c); });
      if (random == clientRandom) {
        return secret;
      }
    }
  }
  return {};
}

std::string ExporterSecret(const TempDir& dir, const std::string& clientRandom) {
  std::string secret;
  ksstd::testing::WaitUntil(
      [&] {
        secret = LoggedSecret(dir.ReadText("keys.log"), "EXPORTER_SECRET", clientRandom);
        return !secret.empty();
      },
      kLimit);
  return secret;
}

void FlipLastByteOfFinished(Bytes& message) {
  if (!message.empty() && message[0] == kFinished) {
    message.back() ^= 1;
  }
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------------------
// Our client, OpenSSL's server

struct SuiteRow {
  const char* name;
  Crypto::CipherSuite suite;
};
const SuiteRow kSuites[] = {
    {"TLS_AES_128_GCM_SHA256", Crypto::CipherSuite::TLS_AES_128_GCM_SHA256},
    {"TLS_AES_256_GCM_SHA384", Crypto::CipherSuite::TLS_AES_256_GCM_SHA384},
    {"TLS_CHACHA20_POLY1305_SHA256", Crypto::CipherSuite::TLS_CHACHA20_POLY1305_SHA256},
};

class OpenSslFullHandshakeTest : public ::testing::Test {
 protected:
  TempDir dir{"ks-tls-full-interop"};
  Authority authority{"test"};
  Authority foreignAuthority{"foreign"};
  Device server = authority.Issue(kServerName);
  Device client = authority.Issue(kClientName);
};

TEST_F(OpenSslFullHandshakeTest, OurClientCompletesHandshakeAndExchangesDataWithOpenSslServer) {
  for (const bool withClientCertificate : {false, true}) {
    for (const SuiteRow& suite : kSuites) {
      SCOPED_TRACE(std::string(suite.name) + (withClientCertificate ? " with" : " without") + " client certificate");
      std::vector<std::string> options = PresentArguments(dir, "server", server);
      options.insert(options.end(), {"-alpn", kProtocol, "-ciphersuites", suite.name});
      if (withClientCertificate) {
        options.insert(options.end(), {"-Verify", "1", "-verify_return_error", "-CAfile", dir.PathOf("root.pem")});
        dir.WriteText("root.pem", Pem("CERTIFICATE", authority.rootCertificate->GetEncoded()));
      }
      ChildProcess openssl("openssl", ServerArguments(dir, options));
      const int port = StartedPort(openssl);
      ASSERT_NE(port, 0) << openssl.Describe();

      OurSide ours(ConnectTo(port), client.ChainAndKey(), authority.Trust());
      ours.Run(Endpoint::Client, kServerName, ClientAuthenticationRequired::No, {});

      ASSERT_EQ(ours.callbacks->outcomes.size(), 1u) << openssl.Describe();
      const auto& outcome = ours.callbacks->outcomes[0];
      ASSERT_TRUE(outcome.HasValue()) << outcome.GetError() << "\n" << openssl.Describe();
      const HandshakeResult& result = outcome.Value();
      EXPECT_EQ(result.applicationProtocol, kProtocol);
      EXPECT_EQ(result.peerCertificateChain, server.chain);
      EXPECT_EQ(result.clientAuthentication, withClientCertificate);
      EXPECT_EQ(result.certificateChain, withClientCertificate ? client.chain : std::vector<Bytes>{});
      EXPECT_TRUE(ours.callbacks->alertsSent.empty());

      // The server reverses each line it reads: one record each way under
      // the application keys.
      ASSERT_FALSE(ours.records->Write(ContentType::ApplicationData, Text("ping from the agent\n")).Code().failed());
      const auto reply = ours.records->ReadApplicationData();
      ASSERT_TRUE(reply.HasValue()) << reply.GetError() << "\n" << openssl.Describe();
      EXPECT_EQ(reply.Value(), Text("tnega eht morf gnip\n"));

      EXPECT_EQ(ksstd::testing::LowerHex(result.exporterMasterSecret),
                ExporterSecret(dir, ours.ClientRandom(Endpoint::Client)));
      ours.socket.Close();
      const std::string said = Output(openssl);
      EXPECT_NE(said.find(std::string("Ciphersuite: ") + suite.name), std::string::npos) << said;
      EXPECT_NE(said.find(withClientCertificate ? "CN = Kestrune " + kClientName : "No peer certificate"),
                std::string::npos)
          << said;
    }
  }
}

// ---------------------------------------------------------------------------
// OpenSSL's client, our server

// s_client with a first key share for P-256, which our server does not
// support: the handshake goes through a hello retry request. It keeps reading
// until our side closes (its input is empty), so that it also reports an alert
// that arrives after its own finished.
std::vector<std::string> ClientArguments(const TempDir& dir, int port, const std::vector<std::string>& extra) {
  std::vector<std::string> arguments{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3",
                                     "-groups",   "P-256:X25519", "-ign_eof", "-keylogfile", dir.PathOf("keys.log")};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

TEST_F(OpenSslFullHandshakeTest, OpenSslClientCompletesHandshakeWithOurServerAfterRetry) {
  dir.WriteText("root.pem", Pem("CERTIFICATE", authority.rootCertificate->GetEncoded()));
  for (const bool withClientCertificate : {false, true}) {
    SCOPED_TRACE(withClientCertificate ? "with client certificate" : "without client certificate");
    std::vector<std::string> options{"-servername",          kServerName,        "-alpn",     kProtocol,
                                     "-verify_return_error", "-verify_hostname", kServerName, "-CAfile",
                                     dir.PathOf("root.pem")};
    if (withClientCertificate) {
      const auto present = PresentArguments(dir, "client", client);
      options.insert(options.end(), present.begin(), present.end());
    }
    Listener listener;
    ChildProcess openssl("openssl", ClientArguments(dir, listener.port, options));
    FileDescriptor accepted = listener.Accept();
    ASSERT_TRUE(accepted.IsValid()) << openssl.Describe();

    OurSide ours(std::move(accepted), server.ChainAndKey(), authority.Trust());
    ours.Run(Endpoint::Server, kClientName,
             withClientCertificate ? ClientAuthenticationRequired::Yes : ClientAuthenticationRequired::No,
             kServerName);

    ASSERT_EQ(ours.callbacks->outcomes.size(), 1u) << openssl.Describe();
    const auto& outcome = ours.callbacks->outcomes[0];
    ASSERT_TRUE(outcome.HasValue()) << outcome.GetError() << "\n" << openssl.Describe();
    const HandshakeResult& result = outcome.Value();
    EXPECT_EQ(result.applicationProtocol, kProtocol);
    EXPECT_EQ(result.clientAuthentication, withClientCertificate);
    EXPECT_EQ(result.peerCertificateChain, withClientCertificate ? client.chain : std::vector<Bytes>{});
    EXPECT_TRUE(ours.callbacks->alertsSent.empty());

    // Two client hellos, the first answered by a retry request.
    ASSERT_GE(ours.callbacks->sent.size(), 1u);
    auto first = Messages::Handshake::Deserialize(ours.callbacks->sent[0]);
    ASSERT_TRUE(first.HasValue());
    EXPECT_NE(first.Value().Get<Messages::HelloRetryRequest>(), nullptr);
    EXPECT_EQ(std::count_if(ours.callbacks->received.begin(), ours.callbacks->received.end(),
                            [](const Bytes& message) { return message[0] == 1; }),
              2);

    EXPECT_EQ(ksstd::testing::LowerHex(result.exporterMasterSecret),
              ExporterSecret(dir, ours.ClientRandom(Endpoint::Server)));
    ours.socket.Close();
    const std::string said = Output(openssl);
    EXPECT_NE(said.find("Verify return code: 0 (ok)"), std::string::npos) << said;
    EXPECT_NE(said.find("ALPN protocol: " + kProtocol), std::string::npos) << said;
  }
}

// ---------------------------------------------------------------------------
// Faults

// How a failed handshake must end. Either our side detects the fault, fails
// with `code` and sends its alert, or OpenSSL does and our side fails on its
// alert.
struct Expected {
  std::optional<ErrorCode> code;
  // The alert description that travelled.
  unsigned char alert;
  // What OpenSSL prints: the alert it received, or the fault it found.
  const char* description;
};

void ExpectFailure(OurSide& ours, ChildProcess& openssl, const Expected& expected) {
  ASSERT_EQ(ours.callbacks->outcomes.size(), 1u) << openssl.Describe();
  const auto& outcome = ours.callbacks->outcomes[0];
  ASSERT_TRUE(outcome.HasError()) << openssl.Describe();
  if (expected.code) {
    EXPECT_TRUE(HasCode(outcome.GetError(), *expected.code)) << outcome.GetError();
    EXPECT_EQ(ours.callbacks->alertsSent, std::vector<ErrorCode>{*expected.code});
    EXPECT_EQ(AlertForError(*expected.code), (Bytes{2, expected.alert}));
  } else {
    EXPECT_EQ(ours.records->ReceivedAlert(), std::optional<std::uint8_t>(expected.alert)) << outcome.GetError();
    EXPECT_TRUE(ours.callbacks->alertsSent.empty());
  }
  ours.socket.Close();
  const std::string said = Output(openssl);
  if (expected.code) {
    EXPECT_NE(said.find(std::string("alert ") + expected.description), std::string::npos) << said;
    EXPECT_NE(said.find("SSL alert number " + std::to_string(expected.alert)), std::string::npos) << said;
  } else {
    EXPECT_NE(said.find(expected.description), std::string::npos) << said;
  }
}

TEST_F(OpenSslFullHandshakeTest, FaultsSeenByOurClientOrOpenSslServerEndWithTheirAlert) {
  const Device expired = authority.Issue(kServerName, kExpiredValidity);
  const Device foreign = foreignAuthority.Issue(kServerName);
  struct Case {
    const char* name;
    const Device* present;
    std::vector<std::string> options;
    std::function<void(Bytes&)> tamperReceived;
    Expected expected;
  };
  const Case cases[] = {
      {"server speaks another protocol", &server, {"-alpn", "other"}, nullptr,
       {std::nullopt, 120, "no application protocol"}},
      {"server chain from a foreign root", &foreign, {"-alpn", kProtocol}, nullptr,
       {ErrorCode::UnknownCA, 48, "unknown ca"}},
      {"expired server chain", &expired, {"-alpn", kProtocol}, nullptr,
       {ErrorCode::CertificateExpired, 45, "certificate expired"}},
      {"server finished altered on arrival", &server, {"-alpn", kProtocol}, FlipLastByteOfFinished,
       {ErrorCode::DecryptError, 51, "decrypt error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = PresentArguments(dir, "server", *c.present);
    options.insert(options.end(), c.options.begin(), c.options.end());
    ChildProcess openssl("openssl", ServerArguments(dir, options));
    const int port = StartedPort(openssl);
    ASSERT_NE(port, 0) << openssl.Describe();

    OurSide ours(ConnectTo(port), client.ChainAndKey(), authority.Trust());
    ours.callbacks->tamperReceived = c.tamperReceived;
    ours.Run(Endpoint::Client, kServerName, ClientAuthenticationRequired::No, {});
    ExpectFailure(ours, openssl, c.expected);
  }
}

TEST_F(OpenSslFullHandshakeTest, FaultsSeenByOurServerOrOpenSslClientEndWithTheirAlert) {
  dir.WriteText("root.pem", Pem("CERTIFICATE", authority.rootCertificate->GetEncoded()));
  const Device expired = authority.Issue(kClientName, kExpiredValidity);
  const Device foreign = foreignAuthority.Issue(kClientName);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const Device* present;
    std::function<void(Bytes&)> tamperSent;
    std::function<void(Bytes&)> tamperReceived;
    Expected expected;
  };
  const std::vector<std::string> named{"-servername", kServerName, "-alpn", kProtocol};
  const Case cases[] = {
      {"client hello without server name", {"-noservername", "-alpn", kProtocol}, nullptr, nullptr, nullptr,
       {ErrorCode::MissingExtension, 109, "missing extension"}},
      {"client hello naming another server",
       {"-servername", Certificate::PalliskIDToFqdn(4243), "-alpn", kProtocol},
       nullptr,
       nullptr,
       nullptr,
       {ErrorCode::HandshakeFailure, 40, "handshake failure"}},
      {"client speaks another protocol", {"-servername", kServerName, "-alpn", "other"}, nullptr, nullptr, nullptr,
       {ErrorCode::NoApplicationProtocol, 120, "no application protocol"}},
      {"client chain from a foreign root", named, &foreign, nullptr, nullptr,
       {ErrorCode::UnknownCA, 48, "unknown ca"}},
      {"expired client chain", named, &expired, nullptr, nullptr,
       {ErrorCode::CertificateExpired, 45, "certificate expired"}},
      {"client finished altered on arrival", named, &client, nullptr, FlipLastByteOfFinished,
       {ErrorCode::DecryptError, 51, "decrypt error"}},
      {"server finished altered on its way", named, nullptr, FlipLastByteOfFinished, nullptr,
       {std::nullopt, 51, "digest check failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.options;
    if (c.present != nullptr) {
      const auto present = PresentArguments(dir, "client", *c.present);
      options.insert(options.end(), present.begin(), present.end());
    }
    Listener listener;
    ChildProcess openssl("openssl", ClientArguments(dir, listener.port, options));
    FileDescriptor accepted = listener.Accept();
    ASSERT_TRUE(accepted.IsValid()) << openssl.Describe();

    OurSide ours(std::move(accepted), server.ChainAndKey(), authority.Trust());
    ours.callbacks->tamperSent = c.tamperSent;
    ours.callbacks->tamperReceived = c.tamperReceived;
    ours.Run(Endpoint::Server, kClientName,
             c.present != nullptr ? ClientAuthenticationRequired::Yes : ClientAuthenticationRequired::No,
             kServerName);
    ExpectFailure(ours, openssl, c.expected);
  }
}

}  // namespace
}  // namespace kslowleveltls::testing::openssl_full_handshake_test
