// The TLS engine against OpenSSL's libssl/libcrypto in the same run.
//
// Handshakes: whole TLS 1.3 handshakes between our client and our server in
// one process (x25519, TLS_AES_128_GCM_SHA256, Ed25519 device chains of leaf
// and intermediate under one root, no client certificate), the handshake
// records protected by the secure network's record layer and carried in
// memory; against SSL_do_handshake between an OpenSSL client and server over
// a memory BIO pair with the same suite, group, certificates and keys, the
// client checking the chain and the name as ours does, no session tickets.
//
// Records: seal and open of application-data records with our encrypter and
// decrypter, against EVP doing the same work: the TLS 1.3 nonce (IV XOR
// sequence number), our 16-byte additional data, the content type after the
// data, a new output buffer per record, the context keyed once as a
// connection would hold it.
//
// OpenSSL's case of each pair runs first; ours prints "vs_openssl" (our
// rate divided by OpenSSL's), and a summary follows the benchmark table.

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/dispatcher.h"
#include "base/nn.h"
#include "base/signal.h"
#include "base/testing/manual_dispatcher.h"
#include "crypto/lowlevel/signing_key.h"
#include "crypto/lowleveltls/crypto_provider.h"
#include "crypto/lowleveltls/handshake.h"
#include "crypto/lowleveltls/key_schedule.h"
#include "crypto/securenetworktls/certificate_authentication.h"
#include "crypto/securenetworktls/device_id.h"
#include "crypto/securenetworktls/records.h"
#include "crypto/securenetworktls/testing/fake_handshake_transport.h"
#include "crypto/securenetworktls/tls_callbacks.h"
#include "crypto/x509/tests/test_certificates.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using kslowleveltls::Endpoint;
using kslowleveltls::Crypto::CipherSuite;
using kslowlevelx509::testing::CertificateSpec;
using kslowlevelx509::testing::TestKey;
using ksstd::testing::ManualDispatcher;
namespace Certificate = kssecurenetworktls::Certificate;
namespace Crypto = kslowleveltls::Crypto;
namespace Handshake = kslowleveltls::Handshake;
namespace Protocols = kssecurenetworktls::Protocols;
namespace Records = kssecurenetworktls::Records;

const std::string kServerName = Certificate::PalliskIDToFqdn(4242);
const std::string kProtocol = "ksc0";

// Rates of the OpenSSL cases by case name.
std::map<std::string, double>& Baselines() {
  static std::map<std::string, double> baselines;
  return baselines;
}

// Runs the loop and returns the units (handshakes or bytes) per second.
template <typename Body>
double Measure(benchmark::State& state, double unitsPerIteration, Body body) {
  std::int64_t iterations = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    body();
    ++iterations;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds > 0 ? unitsPerIteration * static_cast<double>(iterations) / seconds : 0;
}

// Our rate against OpenSSL's from the same run, shown beside each of our
// cases; the summary after the table uses the reported figures instead.
void Report(benchmark::State& state, const std::string& name, double ours) {
  const auto it = Baselines().find(name);
  if (it != Baselines().end() && it->second > 0) state.counters["vs_openssl"] = ours / it->second;
}

[[noreturn]] void OpenSSLFailure(const std::string& what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(what + ": " + text);
}

// --- Certificates ----------------------------------------------------------

CertificateSpec Authority(const std::string& name, const CertificateSpec* issuer,
                          const kslowlevelx509::Validity& validity) {
  CertificateSpec certificate;
  certificate.subjectName = name;
  certificate.subjectKey = TestKey::Generate();
  certificate.issuerName = issuer != nullptr ? issuer->subjectName : name;
  certificate.issuerKey = issuer != nullptr ? issuer->subjectKey : certificate.subjectKey;
  certificate.properties = kslowlevelx509::testing::AuthorityProperties(validity);
  return certificate;
}

// A root, an intermediate and the server's leaf, made once per process by
// our certificate writer; OpenSSL is handed the same DER and key.
struct Chains {
  Chains() {
    using kslowlevelx509::testing::Time;
    const kslowlevelx509::Validity authorityValidity{Time("2024-01-01 00:00:00"), Time("2035-01-01 00:00:00")};
    const CertificateSpec root = Authority("root", nullptr, authorityValidity);
    const CertificateSpec intermediate = Authority("intermediate", &root, authorityValidity);
    CertificateSpec leaf;
    leaf.subjectName = "Kestrune " + kServerName;
    leaf.issuerName = intermediate.subjectName;
    leaf.subjectKey = TestKey::Generate();
    leaf.issuerKey = intermediate.subjectKey;
    leaf.properties = kslowlevelx509::testing::LeafProperties(
        kslowlevelx509::Validity{Time("2025-01-01 00:00:00"), Time("2030-01-01 00:00:00")});
    leaf.dnsNames = {kServerName};

    rootCertificate = std::make_shared<const kslowlevelx509::Certificate>(root.Make());
    rootDer = rootCertificate->GetEncoded();
    serverChain = {leaf.Make().GetEncoded(), intermediate.Make().GetEncoded()};
    serverKey = leaf.subjectKey.privateKey;
  }

  static const Chains& Get() {
    static const Chains chains;
    return chains;
  }

  std::shared_ptr<const kslowlevelx509::Certificate> rootCertificate;
  Bytes rootDer;
  std::vector<Bytes> serverChain;
  std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey> serverKey;
  // Inside every certificate's validity; both libraries judge the chain at
  // this moment.
  boost::posix_time::ptime verifyTime = kslowlevelx509::testing::Time("2026-06-01 12:00:00");
};

// --- Our handshake ---------------------------------------------------------

// Managers that answer every request at once, through the dispatcher, as a
// machine with its chain and root loaded does.
class ReadyCertificateData final : public Certificate::ICertificateDataManager {
 public:
  explicit ReadyCertificateData(std::shared_ptr<ksstd::IDispatcher> dispatcher)
      : m_Dispatcher(std::move(dispatcher)) {}

  ksstd::SignalConnection CallbackWithCertificateData(
      std::function<void(ksresult::Result<Certificate::ChainAndKey>)> callback) override {
    const Chains& chains = Chains::Get();
    return Answer(*m_Dispatcher, std::move(callback),
                  Certificate::ChainAndKey{chains.serverChain, {ksstd::i_promise_i_checked_for_null, chains.serverKey}});
  }

  template <typename Value>
  static ksstd::SignalConnection Answer(ksstd::IDispatcher& dispatcher,
                                        std::function<void(ksresult::Result<Value>)> callback, Value value) {
    auto signal = std::make_shared<ksstd::DirectSignal<std::function<void(ksresult::Result<Value>)>>>();
    ksstd::SignalConnection connection = signal->Connect(std::move(callback));
    dispatcher.Post(ksstd::MakeDispatcherFunction([signal, value] { (*signal)(value); }));
    return connection;
  }

 private:
  std::shared_ptr<ksstd::IDispatcher> m_Dispatcher;
};

class ReadyVerifyData final : public Certificate::IVerifyDataManager {
 public:
  explicit ReadyVerifyData(std::shared_ptr<ksstd::IDispatcher> dispatcher) : m_Dispatcher(std::move(dispatcher)) {}

  ksstd::SignalConnection CallbackWithVerifyData(
      std::function<void(ksresult::Result<Certificate::VerifyData>)> callback) override {
    const Chains& chains = Chains::Get();
    return ReadyCertificateData::Answer(
        *m_Dispatcher, std::move(callback),
        Certificate::VerifyData{{ksstd::i_promise_i_checked_for_null, chains.rootCertificate}, chains.verifyTime});
  }

 private:
  std::shared_ptr<ksstd::IDispatcher> m_Dispatcher;
};

// The provider with its suites narrowed to one, so both sides settle on it.
class SingleSuiteCrypto final : public Crypto::ICrypto {
 public:
  SingleSuiteCrypto(std::shared_ptr<const Crypto::ICrypto> inner, CipherSuite suite)
      : m_Inner(std::move(inner)), m_Suites{suite} {}

  Bytes GenerateRandom() const override { return m_Inner->GenerateRandom(); }
  const std::vector<CipherSuite>& GetCipherSuites() const override { return m_Suites; }
  std::shared_ptr<const Crypto::ICipherSuite> CreateCipherSuite(CipherSuite suite) const override {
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
  std::vector<CipherSuite> m_Suites;
};

// Both sides' providers and configurations, made once as the daemon makes
// them once; each handshake gets new transports and engine objects.
class OurHandshakes {
 public:
  OurHandshakes()
      : m_Dispatcher(std::make_shared<ManualDispatcher>()),
        m_ClientCrypto(MakeCrypto(nullptr)),
        m_ServerCrypto(MakeCrypto(std::make_shared<ReadyCertificateData>(m_Dispatcher))),
        m_ClientConfiguration(ksstd::nn_make_shared<const Handshake::Configuration>(
            kServerName, std::vector<std::string>{kProtocol}, Handshake::ClientAuthenticationRequired::No)),
        m_ServerConfiguration(ksstd::nn_make_shared<const Handshake::Configuration>(
            std::string(), std::vector<std::string>{kProtocol}, Handshake::ClientAuthenticationRequired::No)) {}

  // One whole handshake; the two sides' record protocols when both
  // succeeded.
  std::optional<std::pair<std::shared_ptr<Records::IProtocol>, std::shared_ptr<Records::IProtocol>>> Run() {
    auto clientEnd = std::make_shared<kssecurenetworktls::testing::FakeHandshakeTransport>(m_Dispatcher);
    auto serverEnd = std::make_shared<kssecurenetworktls::testing::FakeHandshakeTransport>(m_Dispatcher);
    kssecurenetworktls::testing::FakeHandshakeTransport::Link(clientEnd, serverEnd);
    std::optional<ksresult::Result<Protocols::TLSResult>> clientOutcome;
    std::optional<ksresult::Result<Protocols::TLSResult>> serverOutcome;
    const Protocols::LogFunction silent = [](kslogging::LogLevel, std::string) {};

    auto client = Protocols::CreateTLSHandshake(
        Endpoint::Client, ksstd::nn_checked(std::shared_ptr<ksstd::IDispatcher>(m_Dispatcher)),
        m_ClientConfiguration, m_ClientCrypto, ksstd::nn_checked(clientEnd), silent,
        [&](ksresult::Result<Protocols::TLSResult> outcome) { clientOutcome.emplace(std::move(outcome)); }, "");
    auto server = Protocols::CreateTLSHandshake(
        Endpoint::Server, ksstd::nn_checked(std::shared_ptr<ksstd::IDispatcher>(m_Dispatcher)),
        m_ServerConfiguration, m_ServerCrypto, ksstd::nn_checked(serverEnd), silent,
        [&](ksresult::Result<Protocols::TLSResult> outcome) { serverOutcome.emplace(std::move(outcome)); },
        kServerName);
    m_Dispatcher->RunAll();

    if (!clientOutcome || !serverOutcome || clientOutcome->HasError() || serverOutcome->HasError()) {
      return std::nullopt;
    }
    return std::make_pair(clientOutcome->Value().protocol, serverOutcome->Value().protocol);
  }

 private:
  ksstd::nn_shared_ptr<const Crypto::ICrypto> MakeCrypto(
      std::shared_ptr<Certificate::ICertificateDataManager> certificates) {
    auto authentication = std::make_shared<Certificate::CertificateAuthentication>(
        std::move(certificates), ksstd::nn<std::shared_ptr<Certificate::IVerifyDataManager>>(
                                     ksstd::i_promise_i_checked_for_null, std::make_shared<ReadyVerifyData>(m_Dispatcher)));
    return ksstd::nn_make_shared<const SingleSuiteCrypto>(
        Crypto::CreateCrypto(Crypto::CryptoOptions(), authentication), CipherSuite::TLS_AES_128_GCM_SHA256);
  }

  std::shared_ptr<ManualDispatcher> m_Dispatcher;
  ksstd::nn_shared_ptr<const Crypto::ICrypto> m_ClientCrypto;
  ksstd::nn_shared_ptr<const Crypto::ICrypto> m_ServerCrypto;
  ksstd::nn_shared_ptr<const Handshake::Configuration> m_ClientConfiguration;
  ksstd::nn_shared_ptr<const Handshake::Configuration> m_ServerConfiguration;
};

// --- OpenSSL handshake -----------------------------------------------------

struct SslCtxDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<X509, X509Deleter> ToX509(const Bytes& der) {
  const unsigned char* in = der.data();
  std::unique_ptr<X509, X509Deleter> certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  if (!certificate) OpenSSLFailure("d2i_X509");
  return certificate;
}

int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void*) {
  static const unsigned char offered[] = {4, 'k', 's', 'c', '0'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, offered, sizeof offered, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

class OpenSSLHandshakes {
 public:
  OpenSSLHandshakes() : m_Client(SSL_CTX_new(TLS_client_method())), m_Server(SSL_CTX_new(TLS_server_method())) {
    if (!m_Client || !m_Server) OpenSSLFailure("SSL_CTX_new");
    const Chains& chains = Chains::Get();
    for (SSL_CTX* context : {m_Client.get(), m_Server.get()}) {
      if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
          SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
          SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256") != 1 ||
          SSL_CTX_set1_groups_list(context, "X25519") != 1 || SSL_CTX_set1_sigalgs_list(context, "ed25519") != 1)
        OpenSSLFailure("context settings");
      // Our engine neither resumes nor issues tickets.
      SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    }
    SSL_CTX_set_num_tickets(m_Server.get(), 0);

    // The client trusts the root only and checks chain and name at the same
    // moment as ours.
    SSL_CTX_set_verify(m_Client.get(), SSL_VERIFY_PEER, nullptr);
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(m_Client.get()), ToX509(chains.rootDer).get()) != 1)
      OpenSSLFailure("X509_STORE_add_cert");
    X509_VERIFY_PARAM_set_time(SSL_CTX_get0_param(m_Client.get()),
                               boost::posix_time::to_time_t(chains.verifyTime));
    static const unsigned char protocols[] = {4, 'k', 's', 'c', '0'};
    if (SSL_CTX_set_alpn_protos(m_Client.get(), protocols, sizeof protocols) != 0)
      OpenSSLFailure("SSL_CTX_set_alpn_protos");

    if (SSL_CTX_use_certificate(m_Server.get(), ToX509(chains.serverChain[0]).get()) != 1 ||
        SSL_CTX_add1_chain_cert(m_Server.get(), ToX509(chains.serverChain[1]).get()) != 1)
      OpenSSLFailure("server chain");
    auto pkcs8 = kslowlevelcrypto::EncodeSigningPrivateKeyPKCS8(*chains.serverKey);
    if (!pkcs8) throw std::runtime_error("PKCS#8: " + pkcs8.GetError().Message());
    const unsigned char* in = pkcs8.Value().data();
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(pkcs8.Value().size())));
    if (!key || SSL_CTX_use_PrivateKey(m_Server.get(), key.get()) != 1) OpenSSLFailure("server key");
    SSL_CTX_set_alpn_select_cb(m_Server.get(), SelectProtocol, nullptr);
  }

  // One whole handshake; false unless both sides finished.
  bool Run() { return Connect().finished; }

  // The negotiated parameters of one handshake, to show the comparison is
  // like for like.
  std::string Describe() {
    const Connection connection = Connect();
    if (!connection.finished) return "handshake failed";
    const unsigned char* protocol = nullptr;
    unsigned int protocolLength = 0;
    SSL_get0_alpn_selected(connection.client.get(), &protocol, &protocolLength);
    int signature = 0;
    SSL_get_peer_signature_type_nid(connection.client.get(), &signature);
    return std::string(SSL_get_version(connection.client.get())) + " " + SSL_get_cipher_name(connection.client.get()) +
           " group " + OBJ_nid2sn(SSL_get_shared_group(connection.server.get(), 0)) + " signature " +
           OBJ_nid2sn(signature) + " alpn " + std::string(reinterpret_cast<const char*>(protocol), protocolLength) +
           " verify " + X509_verify_cert_error_string(SSL_get_verify_result(connection.client.get()));
  }

 private:
  struct Connection {
    std::unique_ptr<SSL, SslDeleter> client;
    std::unique_ptr<SSL, SslDeleter> server;
    bool finished = false;
  };

  Connection Connect() {
    Connection connection{std::unique_ptr<SSL, SslDeleter>(SSL_new(m_Client.get())),
                          std::unique_ptr<SSL, SslDeleter>(SSL_new(m_Server.get()))};
    SSL* client = connection.client.get();
    SSL* server = connection.server.get();
    BIO* clientBio = nullptr;
    BIO* serverBio = nullptr;
    if (client == nullptr || server == nullptr || BIO_new_bio_pair(&clientBio, 0, &serverBio, 0) != 1) {
      return connection;
    }
    SSL_set_bio(client, clientBio, clientBio);
    SSL_set_bio(server, serverBio, serverBio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    SSL_set_tlsext_host_name(client, kServerName.c_str());
    SSL_set1_host(client, kServerName.c_str());

    bool clientDone = false;
    bool serverDone = false;
    // A handful of flights; the bound only stops a stuck pair.
    for (int round = 0; round < 16 && !(clientDone && serverDone); ++round) {
      if (!clientDone && !Step(client, clientDone)) return connection;
      if (!serverDone && !Step(server, serverDone)) return connection;
    }
    connection.finished = clientDone && serverDone;
    return connection;
  }

  static bool Step(SSL* ssl, bool& done) {
    const int result = SSL_do_handshake(ssl);
    if (result == 1) {
      done = true;
      return true;
    }
    const int error = SSL_get_error(ssl, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }

  std::unique_ptr<SSL_CTX, SslCtxDeleter> m_Client;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> m_Server;
};

const char* const kHandshakeCase = "handshake x25519 TLS_AES_128_GCM_SHA256 ed25519";

void OpenSSLHandshake(benchmark::State& state) {
  OpenSSLHandshakes handshakes;
  if (!handshakes.Run()) {
    state.SkipWithError("OpenSSL handshake failed");
    return;
  }
  bool failed = false;
  const double rate = Measure(state, 1, [&] { failed |= !handshakes.Run(); });
  if (failed) {
    state.SkipWithError("OpenSSL handshake failed");
    return;
  }
  state.SetItemsProcessed(state.iterations());
  Baselines()[kHandshakeCase] = rate;
}

void OurHandshake(benchmark::State& state) {
  OurHandshakes handshakes;
  // Once, outside the timing: the keys both sides settled on carry a record.
  auto protocols = handshakes.Run();
  if (!protocols) {
    state.SkipWithError("our handshake failed");
    return;
  }
  const Bytes data{'p', 'i', 'n', 'g'};
  auto record = protocols->first->EncryptApplicationData(data);
  auto opened = record ? protocols->second->DecryptApplicationData(record.Value().sequenceNumber,
                                                                   record.Value().payload.fragment,
                                                                   record.Value().payload.contentType)
                       : ksresult::Result<Bytes>(record.GetError());
  if (!opened || opened.Value() != data) {
    state.SkipWithError("the two sides' record keys differ");
    return;
  }
  bool failed = false;
  const double rate = Measure(state, 1, [&] { failed |= !handshakes.Run().has_value(); });
  if (failed) {
    state.SkipWithError("our handshake failed");
    return;
  }
  state.SetItemsProcessed(state.iterations());
  Report(state, kHandshakeCase, rate);
}

// --- Records ---------------------------------------------------------------

struct RecordCipher {
  const char* name;
  CipherSuite suite;
  const EVP_CIPHER* (*evp)();
};

const RecordCipher kAes128Gcm{"AES-128-GCM", CipherSuite::TLS_AES_128_GCM_SHA256, &EVP_aes_128_gcm};
const RecordCipher kChaCha20Poly1305{"ChaCha20-Poly1305", CipherSuite::TLS_CHACHA20_POLY1305_SHA256,
                                     &EVP_chacha20_poly1305};

constexpr std::size_t kTagLength = 16;
constexpr std::size_t kHeaderLength = 16;

Bytes Filler(std::size_t length, unsigned char seed) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed * 31 + i * 7);
  return bytes;
}

std::shared_ptr<const Crypto::ICipherSuite> SuiteObject(CipherSuite suite) {
  static const std::shared_ptr<const Crypto::ICrypto> crypto = Crypto::CreateCrypto(Crypto::CryptoOptions(), nullptr);
  auto object = crypto->CreateCipherSuite(suite);
  if (!object) throw std::runtime_error("suite unknown to the provider");
  return object;
}

// A traffic secret as a handshake would leave it.
const Bytes& TrafficSecret() {
  static const Bytes secret = Filler(32, 0x5a);
  return secret;
}

std::string RecordCase(const RecordCipher& cipher, const char* direction, std::int64_t size) {
  return std::string("record ") + direction + " " + cipher.name + " " + std::to_string(size) + " B";
}

// The record protection of records.h written against EVP.
class EvpRecords {
 public:
  explicit EvpRecords(const RecordCipher& cipher) : m_Encrypt(EVP_CIPHER_CTX_new()), m_Decrypt(EVP_CIPHER_CTX_new()) {
    const auto suite = SuiteObject(cipher.suite);
    m_Keys = Crypto::DeriveTrafficKeys(*suite->GetHkdf(), TrafficSecret(), suite->GetKeyLength(), suite->GetIvLength());
    if (!m_Encrypt || !m_Decrypt ||
        EVP_EncryptInit_ex(m_Encrypt, cipher.evp(), nullptr, m_Keys.key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(m_Decrypt, cipher.evp(), nullptr, m_Keys.key.data(), nullptr) != 1)
      OpenSSLFailure("EVP init");
  }
  ~EvpRecords() {
    EVP_CIPHER_CTX_free(m_Encrypt);
    EVP_CIPHER_CTX_free(m_Decrypt);
  }
  EvpRecords(const EvpRecords&) = delete;
  EvpRecords& operator=(const EvpRecords&) = delete;

  // Ciphertext with tag of the inner plaintext `data` || `contentType`.
  Bytes Seal(const Bytes& data, std::uint8_t contentType, std::uint64_t sequenceNumber) {
    const std::size_t length = data.size() + 1 + kTagLength;
    unsigned char nonce[12];
    unsigned char header[kHeaderLength];
    Prepare(sequenceNumber, static_cast<std::uint32_t>(length), nonce, header);
    Bytes out(length);
    int written = 0;
    if (EVP_EncryptInit_ex(m_Encrypt, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(m_Encrypt, nullptr, &written, header, kHeaderLength) != 1 ||
        EVP_EncryptUpdate(m_Encrypt, out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptUpdate(m_Encrypt, out.data() + data.size(), &written, &contentType, 1) != 1 ||
        EVP_EncryptFinal_ex(m_Encrypt, out.data() + data.size() + 1, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(m_Encrypt, EVP_CTRL_AEAD_GET_TAG, kTagLength, out.data() + data.size() + 1) != 1)
      OpenSSLFailure("EVP seal");
    return out;
  }

  // The data of a record with its content type stripped; throws when the tag
  // does not verify.
  Bytes Open(const Bytes& ciphertext, std::uint64_t sequenceNumber, std::uint8_t& contentType) {
    if (ciphertext.size() < kTagLength) throw std::runtime_error("short record");
    const std::size_t length = ciphertext.size() - kTagLength;
    unsigned char nonce[12];
    unsigned char header[kHeaderLength];
    Prepare(sequenceNumber, static_cast<std::uint32_t>(ciphertext.size()), nonce, header);
    Bytes inner(length);
    int written = 0;
    if (EVP_DecryptInit_ex(m_Decrypt, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(m_Decrypt, nullptr, &written, header, kHeaderLength) != 1 ||
        EVP_DecryptUpdate(m_Decrypt, inner.data(), &written, ciphertext.data(), static_cast<int>(length)) != 1 ||
        EVP_CIPHER_CTX_ctrl(m_Decrypt, EVP_CTRL_AEAD_SET_TAG, kTagLength,
                            const_cast<unsigned char*>(ciphertext.data() + length)) != 1 ||
        EVP_DecryptFinal_ex(m_Decrypt, inner.data() + written, &written) != 1)
      OpenSSLFailure("EVP open");
    while (!inner.empty() && inner.back() == 0) inner.pop_back();
    if (inner.empty()) throw std::runtime_error("no content type");
    contentType = inner.back();
    inner.pop_back();
    return inner;
  }

 private:
  void Prepare(std::uint64_t sequenceNumber, std::uint32_t length, unsigned char* nonce, unsigned char* header) const {
    std::memcpy(nonce, m_Keys.iv.data(), 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(sequenceNumber >> (8 * i));
    std::memcpy(header, "KS00", 4);
    for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<unsigned char>(sequenceNumber >> (56 - 8 * i));
  }

  EVP_CIPHER_CTX* m_Encrypt;
  EVP_CIPHER_CTX* m_Decrypt;
  Crypto::TrafficKeys m_Keys;
};

// Both implementations must produce the same bytes, or the comparison is
// between different work.
bool SameRecords(const RecordCipher& cipher, const Bytes& data) {
  EvpRecords evp(cipher);
  auto ours = Records::CreateEncrypter(*SuiteObject(cipher.suite), TrafficSecret());
  for (std::uint64_t sequenceNumber = 0; sequenceNumber < 3; ++sequenceNumber) {
    auto record = ours->Encrypt(data, Records::kContentTypeApplicationData);
    if (!record || record.Value().sequenceNumber != sequenceNumber ||
        record.Value().payload.fragment != evp.Seal(data, Records::kContentTypeApplicationData, sequenceNumber))
      return false;
  }
  return true;
}

void OpenSSLSeal(benchmark::State& state, const RecordCipher* cipher) {
  const Bytes data = Filler(static_cast<std::size_t>(state.range(0)), 1);
  if (!SameRecords(*cipher, data)) {
    state.SkipWithError("EVP and our encrypter disagree");
    return;
  }
  EvpRecords evp(*cipher);
  std::uint64_t sequenceNumber = 0;
  const double rate = Measure(state, static_cast<double>(data.size()), [&] {
    benchmark::DoNotOptimize(evp.Seal(data, Records::kContentTypeApplicationData, sequenceNumber++));
  });
  state.SetBytesProcessed(state.iterations() * state.range(0));
  Baselines()[RecordCase(*cipher, "seal", state.range(0))] = rate;
}

void OurSeal(benchmark::State& state, const RecordCipher* cipher) {
  const Bytes data = Filler(static_cast<std::size_t>(state.range(0)), 1);
  auto encrypter = Records::CreateEncrypter(*SuiteObject(cipher->suite), TrafficSecret());
  bool failed = false;
  const double rate = Measure(state, static_cast<double>(data.size()), [&] {
    auto record = encrypter->Encrypt(data, Records::kContentTypeApplicationData);
    failed |= record.HasError();
    benchmark::DoNotOptimize(record);
  });
  if (failed) {
    state.SkipWithError("Encrypt failed");
    return;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  Report(state, RecordCase(*cipher, "seal", state.range(0)), rate);
}

void OpenSSLOpen(benchmark::State& state, const RecordCipher* cipher) {
  const Bytes data = Filler(static_cast<std::size_t>(state.range(0)), 1);
  EvpRecords evp(*cipher);
  const std::uint64_t sequenceNumber = 7;
  const Bytes ciphertext = evp.Seal(data, Records::kContentTypeApplicationData, sequenceNumber);
  std::uint8_t contentType = 0;
  if (evp.Open(ciphertext, sequenceNumber, contentType) != data) {
    state.SkipWithError("EVP open does not return the data");
    return;
  }
  const double rate = Measure(state, static_cast<double>(data.size()), [&] {
    benchmark::DoNotOptimize(evp.Open(ciphertext, sequenceNumber, contentType));
  });
  state.SetBytesProcessed(state.iterations() * state.range(0));
  Baselines()[RecordCase(*cipher, "open", state.range(0))] = rate;
}

void OurOpen(benchmark::State& state, const RecordCipher* cipher) {
  const Bytes data = Filler(static_cast<std::size_t>(state.range(0)), 1);
  const auto suite = SuiteObject(cipher->suite);
  // The peer's encrypter, at the sequence number the record came with.
  Records::Encrypter encrypter(
      suite->GetAead(),
      Crypto::DeriveTrafficKeys(*suite->GetHkdf(), TrafficSecret(), suite->GetKeyLength(), suite->GetIvLength()),
      Records::kMaximumCiphertextLength, 7);
  auto record = encrypter.Encrypt(data, Records::kContentTypeApplicationData);
  auto decrypter = Records::CreateDecrypter(*suite, TrafficSecret());
  const auto check = record ? decrypter->Decrypt(record.Value().sequenceNumber, record.Value().payload.fragment,
                                                 record.Value().payload.contentType)
                            : ksresult::Result<Records::Payload>(record.GetError());
  if (!check || check.Value().fragment != data) {
    state.SkipWithError("Decrypt does not return the data");
    return;
  }
  const Records::ProtectedRecord& sealed = record.Value();
  bool failed = false;
  const double rate = Measure(state, static_cast<double>(data.size()), [&] {
    auto opened = decrypter->Decrypt(sealed.sequenceNumber, sealed.payload.fragment, sealed.payload.contentType);
    failed |= opened.HasError();
    benchmark::DoNotOptimize(opened);
  });
  if (failed) {
    state.SkipWithError("Decrypt failed");
    return;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  Report(state, RecordCase(*cipher, "open", state.range(0)), rate);
}

void Sizes(benchmark::internal::Benchmark* benchmark) { benchmark->Arg(1400)->Arg(16 * 1024); }

// The console table, and each case's reported rate kept for the summary:
// the median when repetitions were asked for, else the one run.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const bool handshakes = run.counters.count("items_per_second") != 0;
      const char* counter = handshakes ? "items_per_second" : "bytes_per_second";
      const auto rate = run.counters.find(counter);
      if (rate == run.counters.end()) continue;
      std::string name = run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      bool ours = false;
      if (name.rfind("OpenSSL", 0) == 0) {
        name.erase(0, 7);
      } else if (name.rfind("Our", 0) == 0) {
        name.erase(0, 3);
        ours = true;
      } else {
        continue;
      }
      Pair& pair = Find(name);
      pair.handshakes = handshakes;
      Rate& slot = ours ? pair.ours : pair.openssl;
      if (median || !slot.median) slot = Rate{rate->second.value, median};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf("\n%-34s %12s %12s %-13s %7s\n", "case", "ours", "OpenSSL", "unit", "ratio");
    for (const Pair& pair : m_Pairs) {
      if (pair.ours.value <= 0 || pair.openssl.value <= 0) continue;
      const double scale = pair.handshakes ? 1 : 1e6;
      std::printf("%-34s %12.1f %12.1f %-13s %7.2f\n", pair.name.c_str(), pair.ours.value / scale,
                  pair.openssl.value / scale, pair.handshakes ? "handshakes/s" : "MB/s",
                  pair.ours.value / pair.openssl.value);
    }
  }

 private:
  struct Rate {
    double value = 0;
    bool median = false;
  };
  struct Pair {
    std::string name;
    bool handshakes = false;
    Rate ours;
    Rate openssl;
  };

  Pair& Find(const std::string& name) {
    for (Pair& pair : m_Pairs) {
      if (pair.name == name) return pair;
    }
    m_Pairs.push_back(Pair{name});
    return m_Pairs.back();
  }

  std::vector<Pair> m_Pairs;
};

}  // namespace

// OpenSSL first in each pair: our cases read its figures.
BENCHMARK(OpenSSLHandshake)->Unit(benchmark::kMicrosecond);
BENCHMARK(OurHandshake)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OpenSSLSeal, AES_128_GCM, &kAes128Gcm)->Apply(Sizes);
BENCHMARK_CAPTURE(OurSeal, AES_128_GCM, &kAes128Gcm)->Apply(Sizes);
BENCHMARK_CAPTURE(OpenSSLOpen, AES_128_GCM, &kAes128Gcm)->Apply(Sizes);
BENCHMARK_CAPTURE(OurOpen, AES_128_GCM, &kAes128Gcm)->Apply(Sizes);
BENCHMARK_CAPTURE(OpenSSLSeal, ChaCha20_Poly1305, &kChaCha20Poly1305)->Apply(Sizes);
BENCHMARK_CAPTURE(OurSeal, ChaCha20_Poly1305, &kChaCha20Poly1305)->Apply(Sizes);
BENCHMARK_CAPTURE(OpenSSLOpen, ChaCha20_Poly1305, &kChaCha20Poly1305)->Apply(Sizes);
BENCHMARK_CAPTURE(OurOpen, ChaCha20_Poly1305, &kChaCha20Poly1305)->Apply(Sizes);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    OpenSSLHandshakes openssl;
    std::printf("OpenSSL handshake: %s\n", openssl.Describe().c_str());
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintSummary();
  return 0;
}
