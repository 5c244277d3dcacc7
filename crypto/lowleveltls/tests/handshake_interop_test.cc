// The client's key exchange, run by the handshake driver, against OpenSSL's
// own TLS 1.3 server on loopback: the handshake traffic secrets the driver
// installs must be the ones the server logs for the same connection, for
// each suite the server may pick. The run stops where the server's
// encrypted messages begin. (The retry path is checked against an
// independent transcript computation in the unit tests: OpenSSL's server
// sends a cookie-only retry only in a stateless mode that does not go on
// over the same connection.)
//
// These tests start and reap child processes, so they run in an executable
// of their own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_descriptor.h"
#include "base/testing/child_process.h"
#include "base/testing/manual_dispatcher.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait_until.h"
#include "crypto/lowleveltls/client_key_exchange.h"
#include "crypto/lowleveltls/handshake_driver.h"

namespace kslowleveltls::Handshake {
namespace {

using ksstd::FileDescriptor;
using ksstd::testing::ChildProcess;
using ksstd::testing::ManualDispatcher;

constexpr auto kLimit = std::chrono::seconds(20);
constexpr unsigned char kChangeCipherSpec = 20;
constexpr unsigned char kAlert = 21;
constexpr unsigned char kHandshake = 22;

bool ReadAll(int fd, unsigned char* data, std::size_t size) {
  while (size != 0) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) != 1) {
      return false;
    }
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got <= 0) {
      return false;
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

ksresult::Error Failure(const std::string& text) {
  return ksresult::Error(boost::system::errc::make_error_code(boost::system::errc::io_error), text);
}

// Plaintext records over a connected socket. Reads block the strand (the
// test's own thread) for at most the limit; every completion is posted.
class SocketCallbacks final : public ICallbacks {
 public:
  SocketCallbacks(int fd, std::shared_ptr<ManualDispatcher> strand) : m_Fd(fd), m_Strand(std::move(strand)) {}

  void SetReadSecret(std::uint8_t epoch, Crypto::CipherSuite cipherSuite, const Bytes& secret) override {
    secrets["read " + std::to_string(epoch)] = secret;
    suite = cipherSuite;
  }
  void SetWriteSecret(std::uint8_t epoch, Crypto::CipherSuite, const Bytes& secret) override {
    secrets["write " + std::to_string(epoch)] = secret;
  }
  ksstd::SignalConnection SendAlertRecord(ErrorCode code, std::function<void()> completion) override {
    alerts.push_back(code);
    Post([completion] { completion(); });
    return {};
  }
  ksstd::SignalConnection SendHandshakeRecord(Bytes bytes,
                                              std::function<void(const ksresult::Error&)> completion) override {
    // The first hello goes out as record version 0x0301 (RFC 8446 5.1).
    Bytes record{kHandshake, 0x03, static_cast<unsigned char>(sent.empty() ? 0x01 : 0x03),
                 static_cast<unsigned char>(bytes.size() >> 8), static_cast<unsigned char>(bytes.size())};
    record.insert(record.end(), bytes.begin(), bytes.end());
    sent.push_back(std::move(bytes));
    const bool written =
        ::send(m_Fd, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
    Post([completion, written] { completion(written ? ksresult::Error() : Failure("send")); });
    return {};
  }
  ksstd::SignalConnection ReceiveHandshakeRecord(std::function<void(ksresult::Result<Bytes>)> completion) override {
    ksresult::Result<Bytes> result = ReadHandshakeRecord();
    Post([completion, result] { completion(result); });
    return {};
  }
  void HandshakeFinished(ksresult::Result<HandshakeResult> result) override { outcome.emplace(std::move(result)); }

  std::map<std::string, Bytes> secrets;
  Crypto::CipherSuite suite{};
  std::vector<Bytes> sent;
  std::vector<ErrorCode> alerts;
  std::optional<ksresult::Result<HandshakeResult>> outcome;

 private:
  ksresult::Result<Bytes> ReadHandshakeRecord() {
    for (;;) {
      unsigned char header[5];
      if (!ReadAll(m_Fd, header, sizeof header)) {
        return Failure("no record");
      }
      Bytes payload((std::size_t{header[3]} << 8) | header[4]);
      if (!ReadAll(m_Fd, payload.data(), payload.size())) {
        return Failure("short record");
      }
      if (header[0] == kChangeCipherSpec) {
        continue;
      }
      if (header[0] == kAlert) {
        return Failure("alert " + std::to_string(payload.size() == 2 ? payload[1] : 0));
      }
      if (header[0] != kHandshake) {
        return Failure("record type " + std::to_string(header[0]));
      }
      return payload;
    }
  }
  void Post(std::function<void()> function) { m_Strand->Post(ksstd::MakeDispatcherFunction(std::move(function))); }

  int m_Fd;
  std::shared_ptr<ManualDispatcher> m_Strand;
};

struct Stop final : IServerParameters, IServerAuthentication, IClientAuthentication {};

// The real client key exchange; the run ends when the server parameters
// would start.
class KeyExchangeOnly final : public IPhases {
 public:
  KeyExchangeOnly(std::shared_ptr<const Configuration> configuration, std::shared_ptr<const Crypto::ICrypto> crypto)
      : m_Configuration(std::move(configuration)), m_Crypto(std::move(crypto)) {}

  Endpoint GetEndpoint() const override { return Endpoint::Client; }
  ksstd::nn_shared_ptr<IKeyExchange> CreateKeyExchange(ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                       PhaseCompletion completion) override {
    return Client::KeyExchange::Create(ksstd::nn_checked(m_Configuration), ksstd::nn_checked(m_Crypto),
                                       std::move(transport), std::move(completion));
  }
  ksstd::nn_shared_ptr<IServerParameters> CreateServerParameters(Data& data, ksstd::nn_shared_ptr<IMessageTransport>,
                                                                 PhaseCompletion) override {
    *reached = std::move(data);
    return ksstd::nn_make_shared<Stop>();
  }
  ksstd::nn_shared_ptr<IServerAuthentication> CreateServerAuthentication(Data&, ksstd::nn_shared_ptr<IMessageTransport>,
                                                                         PhaseCompletion) override {
    ADD_FAILURE() << "ran past the key exchange";
    return ksstd::nn_make_shared<Stop>();
  }
  ksstd::nn_shared_ptr<IClientAuthentication> CreateClientAuthentication(Data&, ksstd::nn_shared_ptr<IMessageTransport>,
                                                                         PhaseCompletion) override {
    ADD_FAILURE() << "ran past the key exchange";
    return ksstd::nn_make_shared<Stop>();
  }

  std::shared_ptr<std::optional<Data>> reached = std::make_shared<std::optional<Data>>();

 private:
  std::shared_ptr<const Configuration> m_Configuration;
  std::shared_ptr<const Crypto::ICrypto> m_Crypto;
};

std::string Hex(const Bytes& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The secret the server logged under `label` for the connection with the
// given client random, or empty.
std::string LoggedSecret(const std::string& log, const std::string& label, const std::string& clientRandom) {
  std::istringstream lines(Lower(log));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, random, secret;
    if (fields >> name >> random >> secret && name == Lower(label) && random == clientRandom) {
      return secret;
    }
  }
  return {};
}

struct ServerMode {
  const char* name;
  std::vector<std::string> options;
  Crypto::CipherSuite suite;
};

class HandshakeInteropTest : public ::testing::TestWithParam<ServerMode> {};

TEST_P(HandshakeInteropTest, DriverInstallsTheHandshakeSecretsOpenSslDerived) {
  const ServerMode& mode = GetParam();
  ksstd::testing::TempDir dir("ks-tls-driver-interop");
  const auto made = ksstd::testing::RunProcess(
      "openssl", {"req", "-x509", "-newkey", "ed25519", "-nodes", "-days", "1", "-subj", "/CN=server", "-keyout",
                  dir.PathOf("key.pem"), "-out", dir.PathOf("cert.pem")});
  ASSERT_EQ(made.exitCode, std::optional<int>(0)) << made.standardError;
  std::vector<std::string> arguments{"s_server", "-accept",  "127.0.0.1:0", "-tls1_3", "-cert",
                                     dir.PathOf("cert.pem"), "-key", dir.PathOf("key.pem"), "-naccept", "1",
                                     "-www", "-keylogfile", dir.PathOf("keys.log")};
  arguments.insert(arguments.end(), mode.options.begin(), mode.options.end());
  ChildProcess server("openssl", arguments);
  const std::string prefix = "ACCEPT 127.0.0.1:";
  ASSERT_TRUE(server.WaitForStdout(
      [&prefix](const std::string& out) {
        const auto at = out.find(prefix);
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      },
      kLimit))
      << server.Describe();
  const std::string out = server.Stdout();
  const int port = std::stoi(out.substr(out.find(prefix) + prefix.size()));

  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  auto strand = std::make_shared<ManualDispatcher>();
  auto callbacks = std::make_shared<SocketCallbacks>(socket.Get(), strand);
  auto configuration = std::make_shared<const Configuration>("server", std::vector<std::string>{"ksc0"},
                                                             ClientAuthenticationRequired::No);
  auto phases = ksstd::nn_make_unique<KeyExchangeOnly>(configuration,
                                                       Crypto::CreateCrypto(Crypto::CryptoOptions(), nullptr));
  const auto reached = phases->reached;
  auto handshake = Handshake::Start(ksstd::nn_checked(strand), std::move(phases), ksstd::nn_checked(callbacks),
                                    Crypto::CreateKeyDerivation);
  strand->RunAll();

  ASSERT_FALSE(callbacks->outcome) << callbacks->outcome->GetError() << "\n" << server.Describe();
  ASSERT_TRUE(reached->has_value()) << server.Describe();
  EXPECT_EQ(callbacks->sent.size(), 1u);

  auto hello = Messages::Handshake::Deserialize(callbacks->sent.front());
  ASSERT_TRUE(hello.HasValue());
  const auto& random = hello.Value().Get<Messages::ClientHello>()->random;
  const std::string clientRandom = Hex(Bytes(random.begin(), random.end()));
  std::string log;
  EXPECT_TRUE(ksstd::testing::WaitUntil([&] {
    log = ReadFile(dir.PathOf("keys.log"));
    return !LoggedSecret(log, "SERVER_HANDSHAKE_TRAFFIC_SECRET", clientRandom).empty() &&
           !LoggedSecret(log, "CLIENT_HANDSHAKE_TRAFFIC_SECRET", clientRandom).empty();
  }));
  EXPECT_EQ(Hex(callbacks->secrets["read 0"]), LoggedSecret(log, "SERVER_HANDSHAKE_TRAFFIC_SECRET", clientRandom));
  EXPECT_EQ(Hex(callbacks->secrets["write 0"]), LoggedSecret(log, "CLIENT_HANDSHAKE_TRAFFIC_SECRET", clientRandom));
  EXPECT_EQ(callbacks->suite, mode.suite);
  EXPECT_EQ((*reached)->cipherSuite, mode.suite);
  EXPECT_TRUE(callbacks->alerts.empty());
}

INSTANTIATE_TEST_SUITE_P(OpenSslServer, HandshakeInteropTest,
                         ::testing::Values(ServerMode{"Aes128Sha256", {"-ciphersuites", "TLS_AES_128_GCM_SHA256"},
                                                      Crypto::CipherSuite::TLS_AES_128_GCM_SHA256},
                                           ServerMode{"Aes256Sha384", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"},
                                                      Crypto::CipherSuite::TLS_AES_256_GCM_SHA384},
                                           ServerMode{"ChaCha20Sha256",
                                                      {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
                                                      Crypto::CipherSuite::TLS_CHACHA20_POLY1305_SHA256}),
                         [](const ::testing::TestParamInfo<ServerMode>& info) { return info.param.name; });

}  // namespace
}  // namespace kslowleveltls::Handshake
