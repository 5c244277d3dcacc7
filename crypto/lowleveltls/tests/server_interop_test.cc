// The server's key exchange, run by the handshake driver, against OpenSSL's
// own TLS 1.3 client on loopback. The client prefers P-256 and sends its
// first share for it; our server supports only x25519, so it must ask once
// through a hello retry request and answer the second hello with its server
// hello. The handshake traffic secret the driver installs for the server's
// records must be the one the client logs for the same connection. The run
// stops where the server's encrypted messages begin, which is also why only
// the server's secret can be compared: the client derives and logs its own
// handshake secret only once it has read the server's finished.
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
#include "crypto/lowleveltls/handshake_driver.h"
#include "crypto/lowleveltls/server_key_exchange.h"

// A named namespace of its own: the test sources may be built as one unit.
namespace kslowleveltls::Handshake::server_interop_tests {
namespace {

using ksstd::FileDescriptor;
using ksstd::testing::ChildProcess;
using ksstd::testing::ManualDispatcher;

constexpr auto kLimit = std::chrono::seconds(20);
constexpr unsigned char kChangeCipherSpec = 20;
constexpr unsigned char kAlert = 21;
constexpr unsigned char kHandshake = 22;
const std::string kServerName = "4321.server.example";

bool WaitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) == 1;
}

bool ReadAll(int fd, unsigned char* data, std::size_t size) {
  while (size != 0) {
    if (!WaitReadable(fd)) {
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

// Plaintext records over the accepted socket. Reads block the strand (the
// test's own thread) for at most the limit; every completion is posted.
class SocketCallbacks final : public ICallbacks {
 public:
  SocketCallbacks(int fd, std::shared_ptr<ManualDispatcher> strand) : m_Fd(fd), m_Strand(std::move(strand)) {}

  void SetReadSecret(std::uint8_t epoch, Crypto::CipherSuite, const Bytes& secret) override {
    secrets["read " + std::to_string(epoch)] = secret;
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
    Bytes record{kHandshake, 0x03, 0x03, static_cast<unsigned char>(bytes.size() >> 8),
                 static_cast<unsigned char>(bytes.size())};
    record.insert(record.end(), bytes.begin(), bytes.end());
    sent.push_back(std::move(bytes));
    const bool written =
        ::send(m_Fd, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
    Post([completion, written] { completion(written ? ksresult::Error() : Failure("send")); });
    return {};
  }
  ksstd::SignalConnection ReceiveHandshakeRecord(std::function<void(ksresult::Result<Bytes>)> completion) override {
    ksresult::Result<Bytes> result = ReadHandshakeRecord();
    if (result.HasValue()) {
      received.push_back(result.Value());
    }
    Post([completion, result] { completion(result); });
    return {};
  }
  void HandshakeFinished(ksresult::Result<HandshakeResult> result) override { outcome.emplace(std::move(result)); }

  std::map<std::string, Bytes> secrets;
  std::vector<Bytes> sent;
  std::vector<Bytes> received;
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
      // The client's middlebox-compatibility record (type 20) after the retry
      // request carries nothing.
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

// The real server key exchange; the run ends when the server parameters
// would start.
class ServerKeyExchangeOnly final : public IPhases {
 public:
  ServerKeyExchangeOnly(std::shared_ptr<const Configuration> configuration,
                        std::shared_ptr<const Crypto::ICrypto> crypto)
      : m_Configuration(std::move(configuration)), m_Crypto(std::move(crypto)) {}

  Endpoint GetEndpoint() const override { return Endpoint::Server; }
  ksstd::nn_shared_ptr<IKeyExchange> CreateKeyExchange(ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                       PhaseCompletion completion) override {
    return Server::KeyExchange::Create(ksstd::nn_checked(m_Configuration), ksstd::nn_checked(m_Crypto),
                                       std::move(transport), std::move(completion), kServerName);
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The secret logged under `label` for the connection with the given client
// random (lower-case hex), or empty.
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

Messages::Handshake Decode(const Bytes& bytes) {
  auto decoded = Messages::Handshake::Deserialize(bytes);
  EXPECT_TRUE(decoded.HasValue()) << decoded.GetError();
  return decoded.HasValue() ? std::move(decoded).Value() : Messages::Handshake();
}

struct ClientMode {
  const char* name;
  const char* ciphersuite;
  Crypto::CipherSuite suite;
};

class ServerInteropTest : public ::testing::TestWithParam<ClientMode> {};

TEST_P(ServerInteropTest, RetryForX25519ThenServerHelloWithTheSecretOpenSslDerives) {
  const ClientMode& mode = GetParam();
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  ksstd::testing::TempDir dir("ks-tls-server-interop");
  ChildProcess client("openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3",
                                  "-ciphersuites", mode.ciphersuite, "-groups", "P-256:X25519", "-servername",
                                  kServerName, "-alpn", "ksc0", "-keylogfile", dir.PathOf("keys.log")});
  ASSERT_TRUE(WaitReadable(listener.Get())) << client.Describe();
  FileDescriptor socket(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(socket.Get() >= 0);

  auto strand = std::make_shared<ManualDispatcher>();
  auto callbacks = std::make_shared<SocketCallbacks>(socket.Get(), strand);
  auto configuration = std::make_shared<const Configuration>("5678.client.example", std::vector<std::string>{"ksc0"},
                                                             ClientAuthenticationRequired::No);
  auto phases = ksstd::nn_make_unique<ServerKeyExchangeOnly>(configuration,
                                                             Crypto::CreateCrypto(Crypto::CryptoOptions(), nullptr));
  const auto reached = phases->reached;
  auto handshake = Handshake::Start(ksstd::nn_checked(strand), std::move(phases), ksstd::nn_checked(callbacks),
                                    Crypto::CreateKeyDerivation);
  strand->RunAll();

  ASSERT_FALSE(callbacks->outcome) << callbacks->outcome->GetError() << "\n" << client.Describe();
  ASSERT_TRUE(reached->has_value()) << client.Describe();
  ASSERT_EQ(callbacks->received.size(), 2u);
  ASSERT_EQ(callbacks->sent.size(), 2u);

  const Messages::Handshake firstRecord = Decode(callbacks->received[0]);
  const auto* first = firstRecord.Get<Messages::ClientHello>();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->key_shares.size(), 1u);
  EXPECT_EQ(first->key_shares[0].group, static_cast<Crypto::NamedGroup>(23)) << "P-256 first";
  EXPECT_EQ(first->server_name, kServerName);

  const Messages::Handshake retryRecord = Decode(callbacks->sent[0]);
  const auto* retry = retryRecord.Get<Messages::HelloRetryRequest>();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->selected_group, std::optional(Crypto::NamedGroup::x25519));
  EXPECT_EQ(retry->cipher_suite, mode.suite);
  EXPECT_TRUE(retry->cookie.empty());
  EXPECT_EQ(retry->legacy_session_id_echo, first->legacy_session_id);
  EXPECT_EQ(Decode(callbacks->sent[1]).GetKind(), Messages::Handshake::kServerHello);

  const Data& data = **reached;
  EXPECT_EQ(data.cipherSuite, mode.suite);
  EXPECT_EQ(data.group, Crypto::NamedGroup::x25519);
  EXPECT_EQ(data.applicationProtocol, "ksc0");
  EXPECT_EQ(data.serverName, kServerName);

  const std::string clientRandom = Hex(Bytes(first->random.begin(), first->random.end()));
  std::string log;
  EXPECT_TRUE(ksstd::testing::WaitUntil([&] {
    log = ReadFile(dir.PathOf("keys.log"));
    return !LoggedSecret(log, "SERVER_HANDSHAKE_TRAFFIC_SECRET", clientRandom).empty();
  })) << log << client.Describe();
  EXPECT_EQ(Hex(callbacks->secrets["write 0"]), LoggedSecret(log, "SERVER_HANDSHAKE_TRAFFIC_SECRET", clientRandom));
  EXPECT_TRUE(callbacks->alerts.empty());
}

INSTANTIATE_TEST_SUITE_P(OpenSslClient, ServerInteropTest,
                         ::testing::Values(ClientMode{"Aes128Sha256", "TLS_AES_128_GCM_SHA256",
                                                      Crypto::CipherSuite::TLS_AES_128_GCM_SHA256},
                                           ClientMode{"Aes256Sha384", "TLS_AES_256_GCM_SHA384",
                                                      Crypto::CipherSuite::TLS_AES_256_GCM_SHA384},
                                           ClientMode{"ChaCha20Sha256", "TLS_CHACHA20_POLY1305_SHA256",
                                                      Crypto::CipherSuite::TLS_CHACHA20_POLY1305_SHA256}),
                         [](const ::testing::TestParamInfo<ClientMode>& info) { return info.param.name; });

}  // namespace
}  // namespace kslowleveltls::Handshake::server_interop_tests
