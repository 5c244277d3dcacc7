#pragma once

// The last phase of both sides: the client proves its identity when the
// server asked for it, and always proves with its finished that it saw the
// same handshake as the server.
//
// Client::ClientAuthentication sends, when the server's certificate request
// was received, the own chain (obtained from the certificate authentication
// for the schemes the server accepts in certificates) and a certificate
// verify signed over the transcript through that certificate; then the
// client finished. A requested certificate is mandatory: the client never
// answers with an empty list.
//   States: (getting chain -> sending certificate -> sending certificate
//   verify ->) sending finished -> done or failed.
//
// Server::ClientAuthentication reads, when the configuration demands client
// authentication, the client's certificate (context as requested, list not
// empty), has the chain verified for a client named as the configuration
// expects, checks the certificate verify signature; then it checks the
// client finished. Without the demand it expects the finished at once, and
// the outcome names no client: `clientAuthentication` is false and no peer
// chain is reported, whatever the client hello claimed.
//   States: (awaiting certificate -> verifying chain -> awaiting certificate
//   verify ->) awaiting finished -> done or failed.
//
// Every message sent or received goes into the transcript, whole and in wire
// order. Failures end the phase with one completion carrying the detecting
// place's code; transport and service failures keep their codes under
// "send", "receive", "get certificate chain", "sign", "verify certificate
// chain" or "certificate verify signature".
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

class ClientAuthentication final : public IClientAuthentication,
                                   public std::enable_shared_from_this<ClientAuthentication> {
 public:
  // Starts at once: asks for the own chain when `data` says a certificate
  // was requested, otherwise sends the finished.
  static ksstd::nn_shared_ptr<ClientAuthentication> Create(ksstd::nn_shared_ptr<const Configuration> configuration,
                                                           ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                                           ksstd::nn_shared_ptr<IMessageTransport> transport, Data data,
                                                           PhaseCompletion completion);

  ClientAuthentication(ksstd::nn_shared_ptr<const Configuration> configuration,
                       ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                       ksstd::nn_shared_ptr<IMessageTransport> transport, Data data, PhaseCompletion completion);
  ~ClientAuthentication() override;

  ClientAuthentication(const ClientAuthentication&) = delete;
  ClientAuthentication& operator=(const ClientAuthentication&) = delete;

 private:
  using Member = void (ClientAuthentication::*)();

  void Start();
  void GetCertificateChain();
  void GetCertificateChainCallback(ksresult::Result<Crypto::CertificateData> result);
  void SendCertificate();
  void SendCertificateVerify();
  void SendFinished();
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

}  // namespace kslowleveltls::Handshake::Client

namespace kslowleveltls::Handshake::Server {

class ClientAuthentication final : public IClientAuthentication,
                                   public std::enable_shared_from_this<ClientAuthentication> {
 public:
  // Starts receiving at once: the client's certificate when the
  // configuration demands one, otherwise its finished.
  static ksstd::nn_shared_ptr<ClientAuthentication> Create(ksstd::nn_shared_ptr<const Configuration> configuration,
                                                           ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                                           ksstd::nn_shared_ptr<IMessageTransport> transport, Data data,
                                                           PhaseCompletion completion);

  ClientAuthentication(ksstd::nn_shared_ptr<const Configuration> configuration,
                       ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                       ksstd::nn_shared_ptr<IMessageTransport> transport, Data data, PhaseCompletion completion);
  ~ClientAuthentication() override;

  ClientAuthentication(const ClientAuthentication&) = delete;
  ClientAuthentication& operator=(const ClientAuthentication&) = delete;

 private:
  using Member = void (ClientAuthentication::*)(const Messages::Handshake&);

  void Start();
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

}  // namespace kslowleveltls::Handshake::Server
