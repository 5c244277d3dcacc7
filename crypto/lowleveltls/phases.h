#pragma once

// The phase factories of the two sides and the one call that starts a whole
// handshake with them.
//
// Client::Phases makes the client's key exchange, server parameters, server
// authentication and client authentication; Server::Phases the server's. Both
// hand every phase the same configuration and crypto provider. The factories
// are stateless beyond those, so one handshake owns one factory and nothing
// is shared between handshakes except the immutable configuration and
// provider.

#include <string>

#include "base/dispatcher.h"
#include "base/nn.h"
#include "crypto/lowleveltls/handshake.h"

namespace kslowleveltls::Handshake {

namespace Client {

class Phases final : public IPhases {
 public:
  Phases(ksstd::nn_shared_ptr<const Configuration> configuration, ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto);

  // Endpoint::Client.
  Endpoint GetEndpoint() const override;
  ksstd::nn_shared_ptr<IKeyExchange> CreateKeyExchange(ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                       PhaseCompletion completion) override;
  ksstd::nn_shared_ptr<IServerParameters> CreateServerParameters(Data& data,
                                                                 ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                                 PhaseCompletion completion) override;
  ksstd::nn_shared_ptr<IServerAuthentication> CreateServerAuthentication(
      Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) override;
  ksstd::nn_shared_ptr<IClientAuthentication> CreateClientAuthentication(
      Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) override;

 private:
  ksstd::nn_shared_ptr<const Configuration> m_Configuration;
  ksstd::nn_shared_ptr<const Crypto::ICrypto> m_Crypto;
};

}  // namespace Client

namespace Server {

class Phases final : public IPhases {
 public:
  // `ownName` is the name this server answers to (its certificate name): the
  // key exchange refuses a client hello that names anything else.
  Phases(ksstd::nn_shared_ptr<const Configuration> configuration, ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
         std::string ownName);

  // Endpoint::Server.
  Endpoint GetEndpoint() const override;
  ksstd::nn_shared_ptr<IKeyExchange> CreateKeyExchange(ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                       PhaseCompletion completion) override;
  ksstd::nn_shared_ptr<IServerParameters> CreateServerParameters(Data& data,
                                                                 ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                                 PhaseCompletion completion) override;
  ksstd::nn_shared_ptr<IServerAuthentication> CreateServerAuthentication(
      Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) override;
  ksstd::nn_shared_ptr<IClientAuthentication> CreateClientAuthentication(
      Data& data, ksstd::nn_shared_ptr<IMessageTransport> transport, PhaseCompletion completion) override;

 private:
  ksstd::nn_shared_ptr<const Configuration> m_Configuration;
  ksstd::nn_shared_ptr<const Crypto::ICrypto> m_Crypto;
  std::string m_OwnName;
};

}  // namespace Server

// Starts one full handshake of `endpoint`'s side with the real phases and the
// default key schedule; see Handshake::Start for what runs when. `ownName`
// matters to a server only: the name it answers to, the certificate name of
// its own device (a server with an empty one accepts only client hellos that
// name nobody). A client sends the configuration's serverName instead. Never
// null.
ksstd::nn_shared_ptr<IHandshake> CreateHandshake(Endpoint endpoint, ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
                                                 ksstd::nn_shared_ptr<const Configuration> configuration,
                                                 ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                                 ksstd::nn_shared_ptr<ICallbacks> callbacks, std::string ownName);

}  // namespace kslowleveltls::Handshake
