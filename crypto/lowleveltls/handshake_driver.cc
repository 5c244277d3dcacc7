#include "crypto/lowleveltls/handshake_driver.h"

#include <utility>

namespace kslowleveltls::Handshake {

namespace {

const char* EndpointWord(Endpoint endpoint) { return endpoint == Endpoint::Server ? "server" : "client"; }

bool IsEngineError(const ksresult::Error& error) { return &error.Code().category() == &Category(); }

}  // namespace

ksstd::nn_shared_ptr<IHandshake> Handshake::Start(ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
                                                  ksstd::nn_unique_ptr<IPhases> phases,
                                                  ksstd::nn_shared_ptr<ICallbacks> callbacks,
                                                  Crypto::KeyDerivationFactory keyDerivationFactory) {
  auto handshake = ksstd::nn_make_shared<Handshake>(strand, std::move(phases), std::move(callbacks),
                                                    std::move(keyDerivationFactory));
  std::weak_ptr<Handshake> weakHandshake = handshake.as_nullable();
  strand->Post(ksstd::MakeDispatcherFunction([weakHandshake] {
    if (auto self = weakHandshake.lock()) {
      self->Begin();
    }
  }));
  return handshake;
}

Handshake::Handshake(ksstd::nn_shared_ptr<ksstd::IDispatcher> strand, ksstd::nn_unique_ptr<IPhases> phases,
                     ksstd::nn_shared_ptr<ICallbacks> callbacks, Crypto::KeyDerivationFactory keyDerivationFactory)
    : m_Strand(std::move(strand)),
      m_Phases(std::move(phases)),
      m_Callbacks(std::move(callbacks)),
      m_Transport(ksstd::nn_make_shared<MessageTransport>(m_Callbacks)),
      m_KeyDerivationFactory(ksstd::nn_checked(std::move(keyDerivationFactory)).as_nullable()) {}

Handshake::~Handshake() = default;

void Handshake::Begin() {
  auto phase = m_Phases->CreateKeyExchange(m_Transport, WrapPost(&Handshake::OnKeyExchange, kKeyExchange));
  m_Step.emplace<kKeyExchange>(std::move(phase).as_nullable());
}

void Handshake::OnKeyExchange(ksresult::Result<Data> result) {
  if (result.HasError()) {
    Fail(result.GetError(), "key exchange");
    return;
  }
  Data data = std::move(result).Value();
  const auto keys = CreateKeyDerivation(data);
  const Bytes hash = ksstd::nn_checked(data.transcript)->GetDigest();
  data.clientHandshakeTrafficSecret = keys->DeriveHandshakeTrafficSecret(Endpoint::Client, hash);
  data.serverHandshakeTrafficSecret = keys->DeriveHandshakeTrafficSecret(Endpoint::Server, hash);
  if (m_Phases->GetEndpoint() == Endpoint::Server) {
    m_Callbacks->SetReadSecret(kHandshakeKeys, data.cipherSuite, data.clientHandshakeTrafficSecret);
    m_Callbacks->SetWriteSecret(kHandshakeKeys, data.cipherSuite, data.serverHandshakeTrafficSecret);
  } else {
    m_Callbacks->SetReadSecret(kHandshakeKeys, data.cipherSuite, data.serverHandshakeTrafficSecret);
    m_Callbacks->SetWriteSecret(kHandshakeKeys, data.cipherSuite, data.clientHandshakeTrafficSecret);
  }
  auto phase = m_Phases->CreateServerParameters(data, m_Transport,
                                                WrapPost(&Handshake::OnServerParameters, kServerParameters));
  m_Step.emplace<kServerParameters>(std::move(phase).as_nullable());
}

void Handshake::OnServerParameters(ksresult::Result<Data> result) {
  if (result.HasError()) {
    Fail(result.GetError(), "server parameters");
    return;
  }
  Data data = std::move(result).Value();
  auto phase = m_Phases->CreateServerAuthentication(
      data, m_Transport, WrapPost(&Handshake::OnServerAuthentication, kServerAuthentication));
  m_Step.emplace<kServerAuthentication>(std::move(phase).as_nullable());
}

void Handshake::OnServerAuthentication(ksresult::Result<Data> result) {
  if (result.HasError()) {
    Fail(result.GetError(), "server authentication");
    return;
  }
  Data data = std::move(result).Value();
  // The schedule is recomputed rather than kept between the steps.
  const auto keys = CreateKeyDerivation(data);
  const Bytes hash = ksstd::nn_checked(data.transcript)->GetDigest();
  data.clientApplicationTrafficSecret = keys->DeriveApplicationTrafficSecret(Endpoint::Client, hash);
  data.serverApplicationTrafficSecret = keys->DeriveApplicationTrafficSecret(Endpoint::Server, hash);
  data.exporterMasterSecret = keys->DeriveExporterMasterSecret(hash);
  // The server may send application data right after its finished; the
  // client must first send its own finished under the handshake keys.
  if (m_Phases->GetEndpoint() == Endpoint::Server) {
    m_Callbacks->SetWriteSecret(kApplicationKeys, data.cipherSuite, data.serverApplicationTrafficSecret);
  } else {
    m_Callbacks->SetReadSecret(kApplicationKeys, data.cipherSuite, data.serverApplicationTrafficSecret);
  }
  auto phase = m_Phases->CreateClientAuthentication(
      data, m_Transport, WrapPost(&Handshake::OnClientAuthentication, kClientAuthentication));
  m_Step.emplace<kClientAuthentication>(std::move(phase).as_nullable());
}

void Handshake::OnClientAuthentication(ksresult::Result<Data> result) {
  if (result.HasError()) {
    Fail(result.GetError(), "client authentication");
    return;
  }
  Data data = std::move(result).Value();
  if (m_Phases->GetEndpoint() == Endpoint::Server) {
    m_Callbacks->SetReadSecret(kApplicationKeys, data.cipherSuite, data.clientApplicationTrafficSecret);
  } else {
    m_Callbacks->SetWriteSecret(kApplicationKeys, data.cipherSuite, data.clientApplicationTrafficSecret);
  }
  HandshakeResult outcome;
  outcome.clientAuthentication = data.clientAuthentication;
  outcome.handshakeHash = ksstd::nn_checked(data.transcript)->GetDigest();
  outcome.exporterMasterSecret = std::move(data.exporterMasterSecret);
  outcome.applicationProtocol = std::move(data.applicationProtocol);
  outcome.certificateChain = std::move(data.certificateChain);
  outcome.peerCertificateChain = std::move(data.peerCertificateChain);
  Finish(std::move(outcome));
}

void Handshake::Fail(const ksresult::Error& error, const std::string& context) {
  ksresult::Error failure = ksresult::Error::WithContext(ksresult::Error::WithContext(error, context),
                                                         EndpointWord(m_Phases->GetEndpoint()));
  if (!IsEngineError(failure)) {
    Finish(std::move(failure));
    return;
  }
  const auto code = static_cast<ErrorCode>(failure.Code().value());
  std::weak_ptr<Handshake> weakHandshake = weak_from_this();
  std::weak_ptr<ksstd::IDispatcher> weakStrand = m_Strand.as_nullable();
  // Whether the alert went out does not matter: the outcome is the error.
  auto connection = m_Callbacks->SendAlertRecord(code, [weakHandshake, weakStrand, failure] {
    auto strand = weakStrand.lock();
    if (!strand || weakHandshake.expired()) {
      return;
    }
    strand->Post(ksstd::MakeDispatcherFunction([weakHandshake, failure] {
      if (auto self = weakHandshake.lock()) {
        self->Finish(failure);
      }
    }));
  });
  // Releases the failing phase.
  m_Step.emplace<kAlertPending>(std::move(connection));
}

void Handshake::Finish(ksresult::Result<HandshakeResult> outcome) {
  if (m_Finished) {
    return;
  }
  m_Finished = true;
  m_Callbacks->HandshakeFinished(std::move(outcome));
}

PhaseCompletion Handshake::WrapPost(Member member, std::size_t step) {
  std::weak_ptr<Handshake> weakHandshake = weak_from_this();
  std::weak_ptr<ksstd::IDispatcher> weakStrand = m_Strand.as_nullable();
  return [weakHandshake, weakStrand, member, step](ksresult::Result<Data> result) {
    auto strand = weakStrand.lock();
    if (!strand || weakHandshake.expired()) {
      return;
    }
    auto held = std::make_shared<ksresult::Result<Data>>(std::move(result));
    strand->Post(ksstd::MakeDispatcherFunction([weakHandshake, member, step, held] {
      auto self = weakHandshake.lock();
      if (!self || self->m_Finished || self->m_Step.index() != step) {
        return;
      }
      ((*self).*member)(std::move(*held));
    }));
  };
}

std::unique_ptr<Crypto::IKeyDerivation> Handshake::CreateKeyDerivation(const Data& data) const {
  return ksstd::nn_checked(m_KeyDerivationFactory(*ksstd::nn_checked(data.suite), data.sharedSecret))
      .as_nullable();
}

}  // namespace kslowleveltls::Handshake
