#pragma once

// Shared by the tests of the server-parameter and server-authentication
// phases: records carried in memory between two sides (or injected by a
// test), a phase factory that runs the real phases of one side between a
// key-exchange stand-in and a client-authentication stand-in, fixed handshake
// secrets, and OpenSSL's view of the transcript, the finished and Ed25519.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "base/testing/manual_dispatcher.h"
#include "crypto/lowleveltls/client_key_exchange.h"
#include "crypto/lowleveltls/client_server_authentication.h"
#include "crypto/lowleveltls/handshake.h"
#include "crypto/lowleveltls/handshake_driver.h"
#include "crypto/lowleveltls/key_schedule.h"
#include "crypto/lowleveltls/server_key_exchange.h"
#include "crypto/lowleveltls/server_server_authentication.h"
#include "crypto/lowleveltls/tests/openssl_reference.h"
#include "crypto/lowleveltls/tests/suite_cases.h"

namespace kslowleveltls::testing::server_authentication {

using Bytes = std::vector<unsigned char>;
using Handshake::Data;
using ksstd::testing::ManualDispatcher;

// What the key-exchange stand-in leaves in the transcript in place of the
// two hellos.
inline const Bytes kHelloStandIn = Pattern(90, 0x11);

// Handshake traffic secrets as the fixed key derivation hands them out.
inline Bytes ServerHandshakeSecret(std::uint16_t length) { return Pattern(length, 0x53); }
inline Bytes ClientHandshakeSecret(std::uint16_t length) { return Pattern(length, 0x43); }

class FixedKeyDerivation final : public Crypto::IKeyDerivation {
 public:
  explicit FixedKeyDerivation(std::uint16_t length) : m_Length(length) {}
  Bytes DeriveHandshakeTrafficSecret(Endpoint endpoint, const Bytes&) const override {
    return endpoint == Endpoint::Server ? ServerHandshakeSecret(m_Length) : ClientHandshakeSecret(m_Length);
  }
  Bytes DeriveApplicationTrafficSecret(Endpoint endpoint, const Bytes&) const override {
    return Pattern(m_Length, endpoint == Endpoint::Server ? 0x73 : 0x63);
  }
  Bytes DeriveExporterMasterSecret(const Bytes&) const override { return Pattern(m_Length, 0x65); }

 private:
  std::uint16_t m_Length;
};

inline std::unique_ptr<Crypto::IKeyDerivation> FixedKeys(const Crypto::ICipherSuite& suite, const Bytes&) {
  return std::make_unique<FixedKeyDerivation>(suite.GetHashLength());
}

// OpenSSL's transcript digest over whole messages in order.
inline Bytes TranscriptDigest(const char* digest, const std::vector<Bytes>& messages) {
  Bytes all;
  for (const Bytes& message : messages) {
    all.insert(all.end(), message.begin(), message.end());
  }
  return ReferenceDigest(digest, all);
}

// RFC 8446 section 4.4.4, computed by OpenSSL alone.
inline Bytes ReferenceVerifyData(const SuiteCase& suite, const Bytes& baseSecret, const Bytes& transcriptHash) {
  const Bytes finishedKey = ReferenceExpandLabel(suite.digest, baseSecret, "finished", {}, suite.hashLength);
  return ReferenceHmac(suite.digest, finishedKey, transcriptHash);
}

// RFC 8446 section 4.4.3, written out here rather than taken from the engine.
inline Bytes ReferenceServerSignatureContent(const Bytes& transcriptHash) {
  Bytes content(64, ' ');
  const std::string context = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());
  return content;
}

// `publicKey`: the 32 raw key bytes.
inline bool ReferenceEd25519Verify(const Bytes& publicKey, const Bytes& message, const Bytes& signature) {
  std::unique_ptr<EVP_PKEY, KdfDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) {
    ADD_FAILURE() << "not an Ed25519 public key";
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ADD_FAILURE() << "EVP_DigestVerifyInit";
    return false;
  }
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

inline Bytes Wire(ksresult::Result<Messages::Handshake> message) {
  EXPECT_TRUE(message.HasValue()) << message.GetError();
  return message.HasValue() ? message.Value().GetBytes() : Bytes{};
}

inline Messages::Handshake Decode(const Bytes& bytes) {
  auto decoded = Messages::Handshake::Deserialize(bytes);
  EXPECT_TRUE(decoded.HasValue()) << decoded.GetError();
  return decoded.HasValue() ? std::move(decoded).Value() : Messages::Handshake();
}

// One side's record layer. Sent records go to the peer (if linked), after
// `tamper`; every answer is posted to the dispatcher through a signal, so a
// dropped connection silences it as the real record layer would.
class Records final : public Handshake::ICallbacks {
 public:
  explicit Records(std::shared_ptr<ManualDispatcher> dispatcher) : m_Dispatcher(std::move(dispatcher)) {}

  static void Link(const std::shared_ptr<Records>& a, const std::shared_ptr<Records>& b) {
    a->m_Peer = b;
    b->m_Peer = a;
  }

  void SetReadSecret(std::uint8_t epoch, Crypto::CipherSuite, const Bytes& secret) override {
    readSecrets.emplace_back(epoch, secret);
  }
  void SetWriteSecret(std::uint8_t epoch, Crypto::CipherSuite, const Bytes& secret) override {
    writeSecrets.emplace_back(epoch, secret);
  }
  ksstd::SignalConnection SendAlertRecord(ErrorCode code, std::function<void()> completion) override {
    alerts.push_back(code);
    return Answer<>(std::move(completion));
  }
  ksstd::SignalConnection SendHandshakeRecord(Bytes bytes,
                                              std::function<void(const ksresult::Error&)> completion) override {
    sent.push_back(bytes);
    if (!failSend.empty() && failSend.front().first == sent.size()) {
      const ksresult::Error failure = failSend.front().second;
      failSend.pop_front();
      return Answer<const ksresult::Error&>(std::move(completion), failure);
    }
    if (tamper) {
      tamper(bytes);
    }
    if (auto peer = m_Peer.lock()) {
      peer->Deliver(std::move(bytes));
    }
    return Answer<const ksresult::Error&>(std::move(completion), ksresult::Error());
  }
  ksstd::SignalConnection ReceiveHandshakeRecord(std::function<void(ksresult::Result<Bytes>)> completion) override {
    ++receives;
    if (!m_Inbox.empty()) {
      auto record = std::move(m_Inbox.front());
      m_Inbox.pop_front();
      return Answer<ksresult::Result<Bytes>>(std::move(completion), std::move(record));
    }
    auto signal = std::make_shared<ksstd::DirectSignal<std::function<void(ksresult::Result<Bytes>)>>>();
    auto connection = signal->Connect(std::move(completion));
    m_Waiting.push_back(std::move(signal));
    return connection;
  }
  void HandshakeFinished(ksresult::Result<Handshake::HandshakeResult> outcome) override {
    outcomes.push_back(std::move(outcome));
  }

  // A record (or record-layer failure) arriving from the peer.
  void Deliver(ksresult::Result<Bytes> record) {
    if (m_Waiting.empty()) {
      m_Inbox.push_back(std::move(record));
      return;
    }
    auto signal = std::move(m_Waiting.front());
    m_Waiting.pop_front();
    m_Dispatcher->Post(ksstd::MakeDispatcherFunction([signal, record = std::move(record)] { (*signal)(record); }));
  }

  std::size_t Unread() const { return m_Inbox.size(); }

  // Mutates records on their way to the peer.
  std::function<void(Bytes&)> tamper;
  // The n-th send (1-based) fails with the error, in order.
  std::deque<std::pair<std::size_t, ksresult::Error>> failSend;

  std::vector<Bytes> sent;
  std::vector<ErrorCode> alerts;
  std::vector<std::pair<std::uint8_t, Bytes>> readSecrets;
  std::vector<std::pair<std::uint8_t, Bytes>> writeSecrets;
  std::vector<ksresult::Result<Handshake::HandshakeResult>> outcomes;
  int receives = 0;

 private:
  template <typename... Args, typename Completion, typename... Values>
  ksstd::SignalConnection Answer(Completion completion, Values... values) {
    auto signal = std::make_shared<ksstd::DirectSignal<std::function<void(Args...)>>>();
    auto connection = signal->Connect(std::move(completion));
    m_Dispatcher->Post(ksstd::MakeDispatcherFunction([signal, values...] { (*signal)(values...); }));
    return connection;
  }

  std::shared_ptr<ManualDispatcher> m_Dispatcher;
  std::weak_ptr<Records> m_Peer;
  std::deque<ksresult::Result<Bytes>> m_Inbox;
  std::deque<std::shared_ptr<ksstd::DirectSignal<std::function<void(ksresult::Result<Bytes>)>>>> m_Waiting;
};

struct StandInPhase final : Handshake::IKeyExchange, Handshake::IClientAuthentication {};

// What the phase factory saw, kept for the test after the handshake owns the
// factory.
struct PhaseLog {
  // The data handed to the client-authentication stand-in.
  std::optional<Data> afterServerAuthentication;
};

// The real server-parameter and server-authentication phases of one side.
// The key exchange is a stand-in that accepts `suite` at once (its
// transcript holds kHelloStandIn, `prepare` fills what the hellos would
// have), or the real one when UseRealKeyExchange was called; client
// authentication is a stand-in that succeeds at once.
class ServerPhasesUnderTest final : public Handshake::IPhases {
 public:
  // `ownName`: the name a server answers to.
  void UseRealKeyExchange(std::string ownName) { m_RealKeyExchange.emplace(std::move(ownName)); }

  ServerPhasesUnderTest(Endpoint endpoint, std::shared_ptr<const Handshake::Configuration> configuration,
                        std::shared_ptr<const Crypto::ICrypto> crypto, Crypto::CipherSuite suite,
                        std::function<void(Data&)> prepare, std::shared_ptr<PhaseLog> log)
      : m_Endpoint(endpoint),
        m_Configuration(std::move(configuration)),
        m_Crypto(std::move(crypto)),
        m_Suite(suite),
        m_Prepare(std::move(prepare)),
        m_Log(std::move(log)) {}

  Endpoint GetEndpoint() const override { return m_Endpoint; }

  ksstd::nn_shared_ptr<Handshake::IKeyExchange> CreateKeyExchange(
      ksstd::nn_shared_ptr<Handshake::IMessageTransport> transport, Handshake::PhaseCompletion completion) override {
    if (m_RealKeyExchange && m_Endpoint == Endpoint::Server) {
      return Handshake::Server::KeyExchange::Create(ConfigurationPtr(), CryptoPtr(), std::move(transport),
                                                    std::move(completion), *m_RealKeyExchange);
    }
    if (m_RealKeyExchange) {
      return Handshake::Client::KeyExchange::Create(ConfigurationPtr(), CryptoPtr(), std::move(transport),
                                                    std::move(completion));
    }
    Data data(m_Suite, ksstd::nn_checked(m_Crypto->CreateCipherSuite(m_Suite)));
    data.transcript->Update(kHelloStandIn);
    data.sharedSecret = Pattern(32, 0x77);
    if (m_Prepare) {
      m_Prepare(data);
    }
    completion(std::move(data));
    return ksstd::nn_make_shared<StandInPhase>();
  }

  ksstd::nn_shared_ptr<Handshake::IServerParameters> CreateServerParameters(
      Data& data, ksstd::nn_shared_ptr<Handshake::IMessageTransport> transport,
      Handshake::PhaseCompletion completion) override {
    if (m_Endpoint == Endpoint::Server) {
      return Handshake::Server::ServerParameters::Create(ConfigurationPtr(), CryptoPtr(), std::move(transport),
                                                         std::move(data), std::move(completion));
    }
    return Handshake::Client::ServerParameters::Create(ConfigurationPtr(), CryptoPtr(), std::move(transport),
                                                       std::move(data), std::move(completion));
  }

  ksstd::nn_shared_ptr<Handshake::IServerAuthentication> CreateServerAuthentication(
      Data& data, ksstd::nn_shared_ptr<Handshake::IMessageTransport> transport,
      Handshake::PhaseCompletion completion) override {
    if (m_Endpoint == Endpoint::Server) {
      return Handshake::Server::ServerAuthentication::Create(ConfigurationPtr(), CryptoPtr(), std::move(transport),
                                                             std::move(data), std::move(completion));
    }
    return Handshake::Client::ServerAuthentication::Create(ConfigurationPtr(), CryptoPtr(), std::move(transport),
                                                           std::move(data), std::move(completion));
  }

  ksstd::nn_shared_ptr<Handshake::IClientAuthentication> CreateClientAuthentication(
      Data& data, ksstd::nn_shared_ptr<Handshake::IMessageTransport>, Handshake::PhaseCompletion completion) override {
    m_Log->afterServerAuthentication.emplace(data);
    completion(std::move(data));
    return ksstd::nn_make_shared<StandInPhase>();
  }

 private:
  ksstd::nn_shared_ptr<const Handshake::Configuration> ConfigurationPtr() const {
    return ksstd::nn_checked(m_Configuration);
  }
  ksstd::nn_shared_ptr<const Crypto::ICrypto> CryptoPtr() const { return ksstd::nn_checked(m_Crypto); }

  Endpoint m_Endpoint;
  std::shared_ptr<const Handshake::Configuration> m_Configuration;
  std::shared_ptr<const Crypto::ICrypto> m_Crypto;
  Crypto::CipherSuite m_Suite;
  std::function<void(Data&)> m_Prepare;
  std::shared_ptr<PhaseLog> m_Log;
  std::optional<std::string> m_RealKeyExchange;
};

// The provider with its cipher suites narrowed to one, so that a real key
// exchange settles on it.
class SingleSuiteCrypto final : public Crypto::ICrypto {
 public:
  SingleSuiteCrypto(std::shared_ptr<const Crypto::ICrypto> inner, Crypto::CipherSuite suite)
      : m_Inner(std::move(inner)), m_Suites{suite} {}

  Bytes GenerateRandom() const override { return m_Inner->GenerateRandom(); }
  const std::vector<Crypto::CipherSuite>& GetCipherSuites() const override { return m_Suites; }
  std::shared_ptr<const Crypto::ICipherSuite> CreateCipherSuite(Crypto::CipherSuite suite) const override {
    return m_Inner->CreateCipherSuite(suite);
  }
  const std::vector<Crypto::NamedGroup>& GetNamedGroups() const override { return m_Inner->GetNamedGroups(); }
  std::shared_ptr<Crypto::IKeyAgreement> CreateKeyAgreement(Crypto::NamedGroup group) const override {
    return m_Inner->CreateKeyAgreement(group);
  }
  const std::vector<Crypto::SignatureScheme>& GetSignatureSchemes() const override {
    return m_Inner->GetSignatureSchemes();
  }
  std::shared_ptr<Crypto::ICertificateAuthentication> GetCertificateAuthentication() const override {
    return m_Inner->GetCertificateAuthentication();
  }

 private:
  std::shared_ptr<const Crypto::ICrypto> m_Inner;
  std::vector<Crypto::CipherSuite> m_Suites;
};

// Runs the dispatcher; whenever it runs dry, lets the first answerer that has
// something waiting answer, until none has.
inline void Pump(ManualDispatcher& dispatcher, const std::vector<std::function<bool()>>& answerers) {
  for (;;) {
    dispatcher.RunAll();
    bool answered = false;
    for (const auto& answer : answerers) {
      if (answer()) {
        answered = true;
        break;
      }
    }
    if (!answered) {
      return;
    }
  }
}

}  // namespace kslowleveltls::testing::server_authentication
