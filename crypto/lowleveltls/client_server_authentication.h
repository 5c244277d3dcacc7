#pragma once

// The client's second and third phases: what the server says about itself
// after the hellos, read and checked under the handshake keys.
//
// ServerParameters reads the encrypted extensions, accepts the application
// protocol only if it is one of ours, and takes an optional certificate
// request (found by looking one message ahead, so that a server that asks
// nothing loses no message).
//   States: awaiting encrypted extensions -> looking ahead -> (awaiting
//   certificate request ->) done or failed.
//
// ServerAuthentication reads the server's certificate, has the chain
// verified for a server named as the configuration expects, checks the
// certificate verify signature over the transcript and the server finished.
//   States: awaiting certificate -> verifying chain -> awaiting certificate
//   verify -> awaiting finished -> done or failed.
//
// Every received message goes into the transcript in wire order. Failures end
// the phase with one completion carrying the detecting place's code; a
// receive failure keeps the transport's code under the context "receive".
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

namespace kslowleveltls::Handshake::Client {

class ServerParameters final : public IServerParameters, public std::enable_shared_from_this<ServerParameters> {
 public:
  // Starts receiving at once.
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
  using Member = void (ServerParameters::*)(const Messages::Handshake&);

  void Receive(Member member, bool lookAhead);
  void ReceiveEncryptedExtensionsCallback(const Messages::Handshake& message);
  void PeekCertificateRequestCallback(const Messages::Handshake& message);
  void ReceiveCertificateRequestCallback(const Messages::Handshake& message);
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
  // Starts receiving at once.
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
  using Member = void (ServerAuthentication::*)(const Messages::Handshake&);

  void Receive(Member member);
  void ReceiveCertificateCallback(const Messages::Handshake& message);
  // Once the chain was accepted.
  void ReceiveCertificateVerify();
  void ReceiveCertificateVerifyCallback(const Messages::Handshake& message);
  void ReceiveFinishedCallback(const Messages::Handshake& message);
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

}  // namespace kslowleveltls::Handshake::Client
