// The hello messages against OpenSSL's own TLS 1.3 stack on loopback: our
// client hello must be one that `openssl s_server` answers, and our reader
// must take OpenSSL's server hello, hello retry request and client hello.
// Only the plaintext start of the handshake is exchanged; the record header
// is written and read here by hand.
//
// These tests start and reap child processes, so they run in an executable
// of their own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/file_descriptor.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "crypto/lowleveltls/crypto_provider.h"
#include "crypto/lowleveltls/messages.h"

namespace kslowleveltls::Messages {
namespace {

using ksstd::FileDescriptor;
using ksstd::testing::ChildProcess;
using LowLevel::Bytes;

constexpr auto kLimit = std::chrono::seconds(20);
constexpr unsigned char kHandshakeRecord = 22;

bool WaitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) == 1;
}

bool ReadExactly(int fd, unsigned char* data, std::size_t size) {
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

struct Record {
  unsigned char type = 0;
  Bytes payload;
};

std::optional<Record> ReadRecord(int fd) {
  unsigned char header[5];
  if (!ReadExactly(fd, header, sizeof header)) {
    return std::nullopt;
  }
  Record record;
  record.type = header[0];
  record.payload.resize((std::size_t{header[3]} << 8) | header[4]);
  if (!ReadExactly(fd, record.payload.data(), record.payload.size())) {
    return std::nullopt;
  }
  return record;
}

// The first hello goes out as record version 0x0301, as RFC 8446 section
// 5.1 allows for compatibility; later ones as 0x0303.
void SendHandshakeRecord(int fd, const Bytes& message, bool first) {
  Bytes record{kHandshakeRecord, 0x03, static_cast<unsigned char>(first ? 0x01 : 0x03),
               static_cast<unsigned char>(message.size() >> 8), static_cast<unsigned char>(message.size())};
  record.insert(record.end(), message.begin(), message.end());
  ASSERT_EQ(::send(fd, record.data(), record.size(), MSG_NOSIGNAL), static_cast<ssize_t>(record.size()));
}

FileDescriptor Connect(int port) {
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return FileDescriptor();
  }
  return socket;
}

// `openssl s_server` with an Ed25519 certificate, on a loopback port of the
// kernel's choosing.
class OpenSslServer {
 public:
  OpenSslServer() {
    const auto made = ksstd::testing::RunProcess(
        "openssl", {"req", "-x509", "-newkey", "ed25519", "-nodes", "-days", "1", "-subj", "/CN=server", "-keyout",
                    m_Dir.PathOf("key.pem"), "-out", m_Dir.PathOf("cert.pem")});
    EXPECT_EQ(made.exitCode, std::optional<int>(0)) << made.standardError;
    // -www: the server does not read its standard input, which is
    // /dev/null here and would end it at once.
    m_Server.emplace("openssl", std::vector<std::string>{"s_server", "-accept", "127.0.0.1:0", "-tls1_3", "-cert",
                                                         m_Dir.PathOf("cert.pem"), "-key", m_Dir.PathOf("key.pem"),
                                                         "-naccept", "1", "-www"});
    const std::string prefix = "ACCEPT 127.0.0.1:";
    const bool listening = m_Server->WaitForStdout(
        [&prefix](const std::string& out) {
          const auto at = out.find(prefix);
          return at != std::string::npos && out.find('\n', at) != std::string::npos;
        },
        kLimit);
    EXPECT_TRUE(listening) << m_Server->Describe();
    if (listening) {
      const std::string out = m_Server->Stdout();
      m_Port = std::stoi(out.substr(out.find(prefix) + prefix.size()));
    }
  }

  int Port() const { return m_Port; }
  std::string Describe() const { return m_Server->Describe(); }

 private:
  ksstd::testing::TempDir m_Dir{"ks-tls-interop"};
  std::optional<ChildProcess> m_Server;
  int m_Port = 0;
};

ClientHello OurClientHello(const Crypto::ICrypto& crypto, std::vector<LowLevel::KeyShareEntry> shares) {
  ClientHello hello;
  const Bytes random = crypto.GenerateRandom();
  std::copy(random.begin(), random.end(), hello.random.begin());
  hello.legacy_session_id.assign(32, 0x5A);
  hello.cipher_suites = crypto.GetCipherSuites();
  hello.signature_algorithms = crypto.GetSignatureSchemes();
  hello.supported_groups = crypto.GetNamedGroups();
  hello.key_shares = std::move(shares);
  hello.server_name = "server";
  hello.application_protocols = {"ksc0"};
  return hello;
}

std::optional<Handshake> ReceiveHandshake(int fd) {
  // A compatibility change_cipher_spec may come first.
  for (int i = 0; i < 2; ++i) {
    auto record = ReadRecord(fd);
    if (!record) {
      return std::nullopt;
    }
    if (record->type != kHandshakeRecord) {
      continue;
    }
    auto message = Handshake::Deserialize(record->payload);
    EXPECT_TRUE(message.HasValue()) << message.GetError();
    if (!message) {
      return std::nullopt;
    }
    return std::move(message).Value();
  }
  return std::nullopt;
}

TEST(OpenSslInteropTest, ServerAnswersOurClientHelloWithAServerHelloWeRead) {
  const auto crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), nullptr);
  OpenSslServer server;
  ASSERT_NE(server.Port(), 0);
  const FileDescriptor socket = Connect(server.Port());
  ASSERT_TRUE(socket.IsValid());

  const auto keys = crypto->CreateKeyAgreement(Crypto::NamedGroup::x25519)->GenerateKeyPair();
  const auto hello = Handshake::Create(OurClientHello(*crypto, {{Crypto::NamedGroup::x25519, keys.publicKey}}));
  ASSERT_TRUE(hello.HasValue()) << hello.GetError();
  SendHandshakeRecord(socket.Get(), hello.Value().GetBytes(), true);

  const auto answer = ReceiveHandshake(socket.Get());
  ASSERT_TRUE(answer) << server.Describe();
  const ServerHello* serverHello = answer->Get<ServerHello>();
  ASSERT_NE(serverHello, nullptr) << "kind " << answer->GetKind();
  const auto& offered = crypto->GetCipherSuites();
  EXPECT_NE(std::find(offered.begin(), offered.end(), serverHello->cipher_suite), offered.end());
  EXPECT_EQ(serverHello->legacy_session_id_echo, Bytes(32, 0x5A));
  EXPECT_EQ(serverHello->key_share.group, Crypto::NamedGroup::x25519);
  // A usable public value: the key agreement accepts it.
  EXPECT_FALSE(crypto->CreateKeyAgreement(Crypto::NamedGroup::x25519)
                   ->ComputeSharedSecret({serverHello->key_share.key_exchange, keys.privateKey})
                   .empty());
}

TEST(OpenSslInteropTest, ServerAsksForAKeyShareWithARetryRequestWeRead) {
  const auto crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), nullptr);
  OpenSslServer server;
  ASSERT_NE(server.Port(), 0);
  const FileDescriptor socket = Connect(server.Port());
  ASSERT_TRUE(socket.IsValid());

  ClientHello first = OurClientHello(*crypto, {});
  const auto firstRecord = Handshake::Create(first);
  ASSERT_TRUE(firstRecord.HasValue()) << firstRecord.GetError();
  SendHandshakeRecord(socket.Get(), firstRecord.Value().GetBytes(), true);

  const auto retry = ReceiveHandshake(socket.Get());
  ASSERT_TRUE(retry) << server.Describe();
  const HelloRetryRequest* request = retry->Get<HelloRetryRequest>();
  ASSERT_NE(request, nullptr) << "kind " << retry->GetKind();
  EXPECT_EQ(request->selected_group, std::optional<Crypto::NamedGroup>(Crypto::NamedGroup::x25519));
  EXPECT_EQ(request->legacy_session_id_echo, Bytes(32, 0x5A));

  // The second hello repeats the first with the requested share (and any
  // cookie); the server must now accept it.
  ClientHello second = first;
  const auto keys = crypto->CreateKeyAgreement(Crypto::NamedGroup::x25519)->GenerateKeyPair();
  second.key_shares = {{Crypto::NamedGroup::x25519, keys.publicKey}};
  second.cookie = request->cookie;
  const auto secondRecord = Handshake::Create(second);
  ASSERT_TRUE(secondRecord.HasValue()) << secondRecord.GetError();
  SendHandshakeRecord(socket.Get(), secondRecord.Value().GetBytes(), false);

  const auto answer = ReceiveHandshake(socket.Get());
  ASSERT_TRUE(answer) << server.Describe();
  const ServerHello* serverHello = answer->Get<ServerHello>();
  ASSERT_NE(serverHello, nullptr) << "kind " << answer->GetKind();
  EXPECT_EQ(serverHello->cipher_suite, request->cipher_suite);
  EXPECT_EQ(serverHello->key_share.group, Crypto::NamedGroup::x25519);
}

TEST(OpenSslInteropTest, WeReadTheClientHelloOfOpenSsl) {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  ChildProcess client("openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                                  "-tls1_3", "-servername", "1234567.devices.example", "-alpn", "ksc0,kss0", "-groups",
                                  "X25519", "-sigalgs", "ed25519"});
  ASSERT_TRUE(WaitReadable(listener.Get())) << client.Describe();
  const FileDescriptor connection(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(connection.IsValid());

  const auto record = ReadRecord(connection.Get());
  ASSERT_TRUE(record) << client.Describe();
  ASSERT_EQ(record->type, kHandshakeRecord);
  const auto message = Handshake::Deserialize(record->payload);
  ASSERT_TRUE(message.HasValue()) << message.GetError();
  EXPECT_EQ(message.Value().GetBytes(), record->payload);
  const ClientHello* hello = message.Value().Get<ClientHello>();
  ASSERT_NE(hello, nullptr) << "kind " << message.Value().GetKind();

  EXPECT_EQ(hello->server_name, "1234567.devices.example");
  EXPECT_EQ(hello->application_protocols, (std::vector<std::string>{"ksc0", "kss0"}));
  EXPECT_EQ(hello->supported_groups, std::vector<Crypto::NamedGroup>{Crypto::NamedGroup::x25519});
  EXPECT_EQ(hello->signature_algorithms, std::vector<Crypto::SignatureScheme>{Crypto::SignatureScheme::ed25519});
  ASSERT_EQ(hello->key_shares.size(), 1u);
  EXPECT_EQ(hello->key_shares[0].group, Crypto::NamedGroup::x25519);
  EXPECT_EQ(hello->key_shares[0].key_exchange.size(), 32u);
  for (Crypto::CipherSuite suite :
       {Crypto::CipherSuite::TLS_AES_128_GCM_SHA256, Crypto::CipherSuite::TLS_AES_256_GCM_SHA384,
        Crypto::CipherSuite::TLS_CHACHA20_POLY1305_SHA256}) {
    EXPECT_NE(std::find(hello->cipher_suites.begin(), hello->cipher_suites.end(), suite), hello->cipher_suites.end());
  }
  EXPECT_TRUE(hello->cookie.empty());
}

}  // namespace
}  // namespace kslowleveltls::Messages
