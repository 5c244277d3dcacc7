#pragma once

// The TLS handshake of a secure-network connection between two device IDs:
// application protocol "ksc0", both ends checking the peer's certificate
// chain against the peer's device ID, and a record protocol for all later
// traffic as the result.
//
// Lifecycle of one handshake: created, started (the posted first step has
// built the engine handshake), finished (the completion has run). The handle
// from StartHandshake owns it; dropping the handle abandons it without a
// completion. There is no timeout here: a caller that gives up drops the
// handle.
//
// Identity: with client authentication off, the server learns nothing
// trustworthy about who the client is; the result's clientAuthentication is
// then false, and the peer device ID the caller passed in must be treated as
// a claim, never as an authenticated identity. A server answers only to its
// own device ID: a client hello that names another device is refused.
//
// Threads: StartHandshake may be called on any thread; everything else runs
// on the strand passed in. The completion runs on that strand, at most once,
// never from inside StartHandshake and never after the handle is gone.

#include <functional>
#include <memory>
#include <string>

#include "base/dispatcher.h"
#include "base/nn.h"
#include "base/result.h"
#include "crypto/lowleveltls/crypto_provider.h"
#include "crypto/lowleveltls/handshake.h"
#include "crypto/securenetworktls/certificate_data_manager.h"
#include "crypto/securenetworktls/device_id.h"
#include "crypto/securenetworktls/handshake_transport.h"
#include "crypto/securenetworktls/records.h"
#include "crypto/securenetworktls/tls_callbacks.h"

namespace kssecurenetworktls::Protocols {

inline constexpr const char* kConnectionApplicationProtocol = "ksc0";

struct ConnectionResult {
  bool clientAuthentication = false;
  // Never null in a result.
  std::shared_ptr<Records::IProtocol> protocol;
};

using ConnectionCompletion = std::function<void(ksresult::Result<ConnectionResult>)>;

class IConnectionHandshake {
 public:
  virtual ~IConnectionHandshake() = default;
};

class IConnectionHandshakeFactory {
 public:
  virtual ~IConnectionHandshakeFactory() = default;
  // `logPrefix` starts every log line of the handshake. `ownId` is this
  // device's ID, `peerId` the ID the peer must prove with its chain (a
  // server with client authentication off cannot check it).
  virtual ksstd::nn_shared_ptr<IConnectionHandshake> StartHandshake(
      std::string logPrefix, Certificate::PalliskIDName ownId, Certificate::PalliskIDName peerId,
      kslowleveltls::Endpoint endpoint, kslowleveltls::Handshake::ClientAuthenticationRequired clientAuthentication,
      ksstd::nn_shared_ptr<ksstd::IDispatcher> strand, ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport,
      ConnectionCompletion completion) const = 0;
};

class ConnectionHandshake final : public IConnectionHandshake,
                                  public std::enable_shared_from_this<ConnectionHandshake> {
 public:
  // Creates the handshake and posts its start to `strand`. `createHandshake`
  // makes the engine handshake (CreateTLSHandshake unless a test replaces
  // it); an empty one ends the process.
  static ksstd::nn_shared_ptr<IConnectionHandshake> Start(
      Certificate::PalliskIDName ownId, Certificate::PalliskIDName peerId, kslowleveltls::Endpoint endpoint,
      kslowleveltls::Handshake::ClientAuthenticationRequired clientAuthentication,
      ksstd::nn_shared_ptr<ksstd::IDispatcher> strand, ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport,
      ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto, LogFunction log,
      ConnectionCompletion completion, CreateTLSHandshakeFunction createHandshake);

  ConnectionHandshake(kslowleveltls::Endpoint endpoint, ksstd::nn_shared_ptr<ksstd::IDispatcher> strand,
                      ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport, LogFunction log,
                      ConnectionCompletion completion, CreateTLSHandshakeFunction createHandshake);
  ~ConnectionHandshake() override;

 private:
  void TLSStart(const Certificate::PalliskIDName& ownId, const Certificate::PalliskIDName& peerId,
                kslowleveltls::Handshake::ClientAuthenticationRequired clientAuthentication,
                ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> crypto);
  void TLSFinished(ksresult::Result<TLSResult> result);

  kslowleveltls::Endpoint m_Endpoint;
  ksstd::nn_shared_ptr<ksstd::IDispatcher> m_Strand;
  ksstd::nn_shared_ptr<Records::IHandshakeTransport> m_Transport;
  LogFunction m_Log;
  ConnectionCompletion m_Completion;
  CreateTLSHandshakeFunction m_CreateHandshake;
  std::shared_ptr<kslowleveltls::Handshake::IHandshake> m_Handshake;
};

// The log function of one handshake: "<prefix>: <text>" through the logging
// front end, built only when the level is admitted.
LogFunction MakePrefixLogFunction(std::string prefix);

class ConnectionHandshakeFactory final : public IConnectionHandshakeFactory {
 public:
  // Device-certificate authentication over the two managers, a new random
  // source and the default suite order (AES-256-GCM, ChaCha20-Poly1305,
  // AES-128-GCM).
  ConnectionHandshakeFactory(ksstd::nn_shared_ptr<Certificate::ICertificateDataManager> certificateDataManager,
                             ksstd::nn_shared_ptr<Certificate::IVerifyDataManager> verifyDataManager);
  ~ConnectionHandshakeFactory() override;

  ksstd::nn_shared_ptr<IConnectionHandshake> StartHandshake(
      std::string logPrefix, Certificate::PalliskIDName ownId, Certificate::PalliskIDName peerId,
      kslowleveltls::Endpoint endpoint, kslowleveltls::Handshake::ClientAuthenticationRequired clientAuthentication,
      ksstd::nn_shared_ptr<ksstd::IDispatcher> strand, ksstd::nn_shared_ptr<Records::IHandshakeTransport> transport,
      ConnectionCompletion completion) const override;

  const ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto>& GetCrypto() const { return m_Crypto; }

 private:
  ksstd::nn_shared_ptr<const kslowleveltls::Crypto::ICrypto> m_Crypto;
};

}  // namespace kssecurenetworktls::Protocols
