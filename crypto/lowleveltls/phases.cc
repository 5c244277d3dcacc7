#include "crypto/lowleveltls/phases.h"

#include <utility>

#include "crypto/lowleveltls/client_authentication.h"
#include "crypto/lowleveltls/client_key_exchange.h"
#include "crypto/lowleveltls/client_server_authentication.h"
#include "crypto/lowleveltls/handshake_driver.h"
#include "crypto/lowleveltls/key_schedule.h"
#include "crypto/lowleveltls/server_key_exchange.h"
#include "crypto/lowleveltls/server_server_authentication.h"

namespace kslowleveltls::Handshake {

namespace Client {

Phases::Phases(ksstd::nn_shared_ptr<const Configuration> configuration,
               ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto)
    : m_Configuration(std::move(configuration)), m_Crypto(std::move(crypto)) {}

Endpoint Phases::GetEndpoint() const { return Endpoint::Client; }

ksstd::nn_shared_ptr<IKeyExchange> Phases::CreateKeyExchange(ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                             PhaseCompletion completion) {
  return KeyExchange::Create(m_Configuration, m_Crypto, std::move(transport), std::move(completion));
}

ksstd::nn_shared_ptr<IServerParameters> Phases::CreateServerParameters(
    Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) {
  return ServerParameters::Create(m_Configuration, m_Crypto, std::move(transport), std::move(data),
                                  std::move(completion));
}

ksstd::nn_shared_ptr<IServerAuthentication> Phases::CreateServerAuthentication(
    Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) {
  return ServerAuthentication::Create(m_Configuration, m_Crypto, std::move(transport), std::move(data),
                                      std::move(completion));
}

ksstd::nn_shared_ptr<IClientAuthentication> Phases::CreateClientAuthentication(
    Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) {
  return ClientAuthentication::Create(m_Configuration, m_Crypto, std::move(transport), std::move(data),
                                      std::move(completion));
}

}  // namespace Client

namespace Server {

Phases::Phases(ksstd::nn_shared_ptr<const Configuration> configuration,
               ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto, std::string ownName)
    : m_Configuration(std::move(configuration)), m_Crypto(std::move(crypto)), m_OwnName(std::move(ownName)) {}

Endpoint Phases::GetEndpoint() const { return Endpoint::Server; }

ksstd::nn_shared_ptr<IKeyExchange> Phases::CreateKeyExchange(ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                             PhaseCompletion completion) {
  return KeyExchange::Create(m_Configuration, m_Crypto, std::move(transport), std::move(completion), m_OwnName);
}

ksstd::nn_shared_ptr<IServerParameters> Phases::CreateServerParameters(
    Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) {
  return ServerParameters::Create(m_Configuration, m_Crypto, std::move(transport), std::move(data),
                                  std::move(completion));
}

ksstd::nn_shared_ptr<IServerAuthentication> Phases::CreateServerAuthentication(
    Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) {
  return ServerAuthentication::Create(m_Configuration, m_Crypto, std::move(transport), std::move(data),
                                      std::move(completion));
}

ksstd::nn_shared_ptr<IClientAuthentication> Phases::CreateClientAuthentication(
    Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) {
  return ClientAuthentication::Create(m_Configuration, m_Crypto, std::move(transport), std::move(data),
                                      std::move(completion));
}

}  // namespace Server

ksstd::nn_shared_ptr<IHandshake> CreateHandshake(Endpoint endpoint, ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
                                                 ksstd::nn_shared_ptr<const Configuration> configuration,
                                                 ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                                 ksstd::nn_shared_ptr<ICallbacks> callbacks, std::string ownName) {
  ksstd::nn_unique_ptr<IPhases> phases =
      endpoint == Endpoint::Server
          ? ksstd::nn_unique_ptr<IPhases>(
                ksstd::nn_make_unique<Server::Phases>(std::move(configuration), std::move(crypto), std::move(ownName)))
          : ksstd::nn_unique_ptr<IPhases>(
                ksstd::nn_make_unique<Client::Phases>(std::move(configuration), std::move(crypto)));
  return Handshake::Start(std::move(strand), std::move(phases), std::move(callbacks), Crypto::CreateKeyDerivation);
}

}  // namespace kslowleveltls::Handshake
