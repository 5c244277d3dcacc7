#pragma once

// The server's second and third phases: what the server says about itself
// after the hellos, written under the handshake keys.
//
// ServerParameters sends the encrypted extensions with the protocol the key
// exchange chose and, when the configuration demands client authentication,
// a certificate request for the schemes the provider can verify.
//   States: sending encrypted extensions -> (sending certificate request ->)
//   done or failed.
//
// ServerAuthentication obtains the own chain and the identifier of its
// signing key from the certificate authentication, then sends the
// certificate, the certificate verify (signed over the transcript through the
// certificate) and the server finished.
//   States: awaiting chain -> sending certificate -> signing and sending
//   certificate verify -> sending finished -> done or failed.
//
// Every message goes into the transcript (its whole wire bytes) before it is
// handed to the transport. Failures: a send keeps the transport's code under
// "send", the chain request the service's under "get certificate chain",
// signing the service's under "sign".
//
// Threads: the transport and the certificate authentication may answer on any
// thread, and may answer before the call that asked returns. Their callbacks
// hold the phase only weakly; the mutex guards only the pending handles.
// Destroying a phase releases those handles, and its completion is then
// never called.

#include <memory>
#include <mutex>
#include <vector>

#include "base/nn.h"
#include "base/result.h"
#include "base/signal.h"
#include "crypto/lowleveltls/handshake.h"

namespace kslowleveltls::Handshake::Server {

class ServerParameters final : public IServerParameters, public std::enable_shared_from_this<ServerParameters> {
 public:
  // Sends the encrypted extensions at once.
  static ksstd::nn_shared_ptr<ServerParameters> Create(ksstd::nn_shared_ptr<const Configuration> configuration,
                                                       ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                                       ksstd::nn_shared_ptr<IMessageTransport> transport, Data data,
                                                       PhaseCompletion completion);

  ServerParameters(ksstd::nn_shared_ptr<const Configuration> configuration,
                   ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                   ksstd::nn_shared_ptr<IMessageTransport> transport, Data data, PhaseCompletion completion);
  ~ServerParameters() override;

  ServerParameters(const ServerParameters&) = delete;
  ServerParameters& operator=(const ServerParameters&) = delete;

 private:
  using Member = void (ServerParameters::*)();

  void SendEncryptedExtensions();
  void SendCertificateRequest();
  void Succeed();
  // Adds the message to the transcript and sends it; `next` runs once it went
  // out.
  void Send(ksresult::Result<Messages::Handshake> message, const char* what, Member next);
  void Complete(ksresult::Result<Data> result);
  void AddPending(ksstd::SignalConnection connection);

  ksstd::nn_shared_ptr<const Configuration> m_Configuration;
  ksstd::nn_shared_ptr<const Crypto::ICrypto> m_Crypto;
  ksstd::nn_shared_ptr<IMessageTransport> m_Transport;
  PhaseCompletion m_Completion;
  // Holds secrets: never logged.
  Data m_Data;
  bool m_Completed = false;

  std::mutex m_Mutex;
  // Released only with the phase. Guarded by m_Mutex.
  std::vector<ksstd::SignalConnection> m_PendingOperations;
};

class ServerAuthentication final : public IServerAuthentication,
                                   public std::enable_shared_from_this<ServerAuthentication> {
 public:
  // Asks for the own chain at once.
  static ksstd::nn_shared_ptr<ServerAuthentication> Create(ksstd::nn_shared_ptr<const Configuration> configuration,
                                                           ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                                           ksstd::nn_shared_ptr<IMessageTransport> transport, Data data,
                                                           PhaseCompletion completion);

  ServerAuthentication(ksstd::nn_shared_ptr<const Configuration> configuration,
                       ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                       ksstd::nn_shared_ptr<IMessageTransport> transport, Data data, PhaseCompletion completion);
  ~ServerAuthentication() override;

  ServerAuthentication(const ServerAuthentication&) = delete;
  ServerAuthentication& operator=(const ServerAuthentication&) = delete;

 private:
  using Member = void (ServerAuthentication::*)();

  void GetCertificateChain();
  void GetCertificateChainCallback(ksresult::Result<Crypto::CertificateData> result);
  void SendCertificate();
  void SendCertificateVerify();
  void SendFinished();
  void Succeed();
  void Send(ksresult::Result<Messages::Handshake> message, const char* what, Member next);
  void Complete(ksresult::Result<Data> result);
  void AddPending(ksstd::SignalConnection connection);

  ksstd::nn_shared_ptr<const Configuration> m_Configuration;
  ksstd::nn_shared_ptr<const Crypto::ICrypto> m_Crypto;
  ksstd::nn_shared_ptr<IMessageTransport> m_Transport;
  PhaseCompletion m_Completion;
  // Holds secrets: never logged.
  Data m_Data;
  bool m_Completed = false;

  std::mutex m_Mutex;
  // Released only with the phase. Guarded by m_Mutex.
  std::vector<ksstd::SignalConnection> m_PendingOperations;
};

}  // namespace kslowleveltls::Handshake::Server
