#include "crypto/securenetworktls/connection_handshake.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/log_format.h"
#include "crypto/random/random_source.h"
#include "crypto/securenetworktls/certificate_authentication.h"

namespace kssecurenetworktls::Protocols {

namespace {

void RequireConfigured(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

LogFunction MakePrefixLogFunction(std::string prefix) {
  return [prefix = std::move(prefix)](kslogging::LogLevel level, std::string text) {
    kslogging::Log(level, L"%1%: %2%", prefix, text);
  };
}

ksstd::nn_shared_ptr<IConnectionHandshake> ConnectionHandshake::Start(
    Certificate::PalliskIDName ownId, Certificate::PalliskIDName peerId, kslowleveltls::Endpoint endpoint,
    kslowleveltls::Handshake::ClientAuthenticationRequired clientAuthentication,
    ksstd::nn_shared_ptr<ksstd::IDispatcher> strand, ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport,
    ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto, LogFunction log,
    ConnectionCompletion completion, CreateTLSHandshakeFunction createHandshake) {
  auto handshake = ksstd::nn_make_shared<ConnectionHandshake>(endpoint, strand, std::move(transport), std::move(log),
                                                              std::move(completion), std::move(createHandshake));
  std::weak_ptr<ConnectionHandshake> weakHandshake = handshake.as_nullable();
  strand->Post(ksstd::MakeDispatcherFunction([weakHandshake, ownId, peerId, clientAuthentication, crypto] {
    if (auto self = weakHandshake.lock()) {
      self->TLSStart(ownId, peerId, clientAuthentication, crypto);
    }
  }));
  return handshake;
}

ConnectionHandshake::ConnectionHandshake(kslowleveltls::Endpoint endpoint,
                                         ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
                                         ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport,
                                         LogFunction log, ConnectionCompletion completion,
                                         CreateTLSHandshakeFunction createHandshake)
    : m_Endpoint(endpoint),
      m_Strand(std::move(strand)),
      m_Transport(std::move(transport)),
      m_Log(std::move(log)),
      m_Completion(std::move(completion)),
      m_CreateHandshake(std::move(createHandshake)) {
  RequireConfigured(m_Log && m_Completion && m_CreateHandshake);
}

ConnectionHandshake::~ConnectionHandshake() = default;

void ConnectionHandshake::TLSStart(const Certificate::PalliskIDName& ownId, const Certificate::PalliskIDName& peerId,
                                   kslowleveltls::Handshake::ClientAuthenticationRequired clientAuthentication,
                                   ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto) {
  m_Log(kslogging::Info, "start TLS handshake");
  // Both ends check the peer's chain against this name, which ties the
  // handshake to the peer's device ID.
  auto configuration = ksstd::nn_make_shared<const kslowleveltls::Handshake::Configuration>(
      Certificate::PalliskIDToFqdn(peerId), std::vector<std::string>{kConnectionApplicationProtocol},
      clientAuthentication);
  std::weak_ptr<ConnectionHandshake> weakSelf = weak_from_this();
  std::shared_ptr<ksstd::IDispatcher> strand = m_Strand.as_nullable();
  TLSCompletion finished = [weakSelf, strand](ksresult::Result<TLSResult> result) {
    auto held = std::make_shared<ksresult::Result<TLSResult>>(std::move(result));
    strand->Post(ksstd::MakeDispatcherFunction([weakSelf, held] {
      if (auto self = weakSelf.lock()) {
        self->TLSFinished(std::move(*held));
      }
    }));
  };
  // The own name makes a server refuse a client hello meant for another
  // device.
  m_Handshake = m_CreateHandshake(m_Endpoint, m_Strand, configuration, std::move(crypto), m_Transport, m_Log,
                                  std::move(finished), Certificate::PalliskIDToFqdn(ownId))
                    .as_nullable();
}

void ConnectionHandshake::TLSFinished(ksresult::Result<TLSResult> result) {
  if (result.HasError()) {
    m_Log(kslogging::Warning, "handshake failed: " + result.GetError().ToString());
    m_Completion(std::move(result).TakeError());
    return;
  }
  TLSResult& value = result.Value();
  // The engine offers and accepts only the protocol it was configured with.
  RequireConfigured(value.applicationProtocol == kConnectionApplicationProtocol && value.protocol != nullptr);
  m_Log(kslogging::Info, "handshake succeeded");
  m_Completion(ConnectionResult{value.clientAuthentication, std::move(value.protocol)});
}

ConnectionHandshakeFactory::ConnectionHandshakeFactory(
    ksstd::nn_shared_ptr<Certificate::ICertificateDataManager> certificateDataManager,
    ksstd::nn_shared_ptr<Certificate::IVerifyDataManager> verifyDataManager)
    : m_Crypto([&] {
        auto authentication = std::make_shared<Certificate::CertificateAuthentication>(
            std::move(certificateDataManager).as_nullable(), std::move(verifyDataManager));
        kslowleveltls::Crypto::CryptoOptions options;
        options.random = std::make_shared<ksrandom::RandomSource>();
        return ksstd::nn_checked(kslowleveltls::Crypto::CreateCrypto(std::move(options), std::move(authentication)));
      }()) {}

ConnectionHandshakeFactory::~ConnectionHandshakeFactory() = default;

ksstd::nn_shared_ptr<IConnectionHandshake> ConnectionHandshakeFactory::StartHandshake(
    std::string logPrefix, Certificate::PalliskIDName ownId, Certificate::PalliskIDName peerId,
    kslowleveltls::Endpoint endpoint, kslowleveltls::Handshake::ClientAuthenticationRequired clientAuthentication,
    ksstd::nn_shared_ptr<ksstd::IDispatcher> strand, ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport,
    ConnectionCompletion completion) const {
  return ConnectionHandshake::Start(ownId, peerId, endpoint, clientAuthentication, std::move(strand),
                                    std::move(transport), m_Crypto, MakePrefixLogFunction(std::move(logPrefix)),
                                    std::move(completion), &CreateTLSHandshake);
}

}  // namespace kssecurenetworktls::Protocols
