#include "crypto/lowleveltls/client_server_authentication.h"

#include <algorithm>
#include <string>
#include <utility>

#include "crypto/lowleveltls/authentication_steps.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/signature_content.h"

namespace kslowleveltls::Handshake::Client {

namespace steps = AuthenticationSteps;

// ServerParameters

ksstd::nn_shared_ptr<ServerParameters> ServerParameters::Create(ksstd::nn_shared_ptr<const Configuration> configuration,
                                                                ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                                                ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                                Data data, PhaseCompletion completion) {
  auto phase = ksstd::nn_make_shared<ServerParameters>(std::move(configuration), std::move(crypto),
                                                       std::move(transport), std::move(data), std::move(completion));
  phase->Receive(&ServerParameters::ReceiveEncryptedExtensionsCallback, false);
  return phase;
}

ServerParameters::ServerParameters(ksstd::nn_shared_ptr<const Configuration> configuration,
                                   ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                   ksstd::nn_shared_ptr<IMessageTransport> transport, Data data,
                                   PhaseCompletion completion)
    : m_Configuration(std::move(configuration)),
      m_Crypto(std::move(crypto)),
      m_Transport(std::move(transport)),
      m_Completion(ksstd::nn_checked(std::move(completion)).as_nullable()),
      m_Data(std::move(data)) {}

ServerParameters::~ServerParameters() = default;

void ServerParameters::Receive(Member member, bool lookAhead) {
  auto callback =
      steps::ReceiveInto<ServerParameters>(weak_from_this(), member, &ServerParameters::Complete);
  // The transport may answer before it returns; the handle is kept all the
  // same, it is empty then.
  AddPending(lookAhead ? m_Transport->Peek(std::move(callback)) : m_Transport->Receive(std::move(callback)));
}

void ServerParameters::ReceiveEncryptedExtensionsCallback(const Messages::Handshake& message) {
  const auto* extensions = message.Get<Messages::EncryptedExtensions>();
  if (extensions == nullptr) {
    Complete(steps::WrongKind("receive encrypted extensions", message));
    return;
  }
  m_Data.transcript->Update(message.GetBytes());
  // Byte-exact: a protocol that differs from ours only in letter case is a
  // different protocol.
  const auto& offered = m_Configuration->applicationProtocols;
  const auto found = std::find(offered.begin(), offered.end(), extensions->application_protocol);
  if (found == offered.end()) {
    Complete(MakeError(ErrorCode::IllegalParameter, "encrypted extensions application layer protocol"));
    return;
  }
  m_Data.applicationProtocol = *found;
  Receive(&ServerParameters::PeekCertificateRequestCallback, true);
}

void ServerParameters::PeekCertificateRequestCallback(const Messages::Handshake& message) {
  if (message.GetKind() != Messages::Handshake::kCertificateRequest) {
    // The message stays in the transport's look-ahead for the next phase.
    m_Data.clientAuthentication = false;
    Complete(std::move(m_Data));
    return;
  }
  Receive(&ServerParameters::ReceiveCertificateRequestCallback, false);
}

void ServerParameters::ReceiveCertificateRequestCallback(const Messages::Handshake& message) {
  const auto* request = message.Get<Messages::CertificateRequest>();
  if (request == nullptr) {
    // Only if the transport delivered something other than what it showed.
    Complete(steps::WrongKind("receive certificate request", message));
    return;
  }
  m_Data.transcript->Update(message.GetBytes());
  m_Data.clientAuthentication = true;
  m_Data.certificateRequestContext = request->certificate_request_context;
  m_Data.peerSignatureAlgorithms = request->signature_algorithms;
  m_Data.peerSignatureAlgorithmsCert = request->signature_algorithms_cert;
  Complete(std::move(m_Data));
}

void ServerParameters::Complete(ksresult::Result<Data> result) {
  if (m_Completed) {
    return;
  }
  m_Completed = true;
  m_Completion(std::move(result));
}

void ServerParameters::AddPending(ksstd::SignalConnection connection) {
  std::lock_guard lock(m_Mutex);
  m_PendingOperations.push_back(std::move(connection));
}

// ServerAuthentication

ksstd::nn_shared_ptr<ServerAuthentication> ServerAuthentication::Create(
    ksstd::nn_shared_ptr<const Configuration> configuration, ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
    ksstd::nn_shared_ptr<IMessageTransport> transport, Data data, PhaseCompletion completion) {
  auto phase = ksstd::nn_make_shared<ServerAuthentication>(
      std::move(configuration), std::move(crypto), std::move(transport), std::move(data), std::move(completion));
  phase->Receive(&ServerAuthentication::ReceiveCertificateCallback);
  return phase;
}

ServerAuthentication::ServerAuthentication(ksstd::nn_shared_ptr<const Configuration> configuration,
                                           ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                           ksstd::nn_shared_ptr<IMessageTransport> transport, Data data,
                                           PhaseCompletion completion)
    : m_Configuration(std::move(configuration)),
      m_Crypto(std::move(crypto)),
      m_Transport(std::move(transport)),
      m_Completion(ksstd::nn_checked(std::move(completion)).as_nullable()),
      m_Data(std::move(data)) {}

ServerAuthentication::~ServerAuthentication() = default;

void ServerAuthentication::Receive(Member member) {
  AddPending(m_Transport->Receive(steps::ReceiveInto<ServerAuthentication>(
      weak_from_this(), member, &ServerAuthentication::Complete)));
}

void ServerAuthentication::ReceiveCertificateCallback(const Messages::Handshake& message) {
  // The client never asks the server for anything that a context would
  // answer.
  if (auto error = steps::AcceptPeerCertificate(message, Bytes{}, m_Data); error.Code().failed()) {
    Complete(std::move(error));
    return;
  }
  const auto authentication = m_Crypto->GetCertificateAuthentication();
  if (!authentication) {
    // A provider made without an authentication can check no server.
    Complete(steps::NoAuthentication());
    return;
  }
  AddPending(authentication->VerifyCertificateChain(
      Endpoint::Server, m_Configuration->serverName, m_Data.peerCertificateChain,
      steps::ContinueAfterChainVerified<ServerAuthentication>(
          weak_from_this(), &ServerAuthentication::ReceiveCertificateVerify, &ServerAuthentication::Complete)));
}

void ServerAuthentication::ReceiveCertificateVerify() {
  Receive(&ServerAuthentication::ReceiveCertificateVerifyCallback);
}

void ServerAuthentication::ReceiveCertificateVerifyCallback(const Messages::Handshake& message) {
  if (auto error = steps::CheckPeerCertificateVerify(message, kServerSignatureContext, *m_Crypto, m_Data);
      error.Code().failed()) {
    Complete(std::move(error));
    return;
  }
  Receive(&ServerAuthentication::ReceiveFinishedCallback);
}

void ServerAuthentication::ReceiveFinishedCallback(const Messages::Handshake& message) {
  if (auto error = steps::CheckPeerFinished(message, m_Data.serverHandshakeTrafficSecret, m_Data);
      error.Code().failed()) {
    Complete(std::move(error));
    return;
  }
  Complete(std::move(m_Data));
}

void ServerAuthentication::Complete(ksresult::Result<Data> result) {
  if (m_Completed) {
    return;
  }
  m_Completed = true;
  m_Completion(std::move(result));
}

void ServerAuthentication::AddPending(ksstd::SignalConnection connection) {
  std::lock_guard lock(m_Mutex);
  m_PendingOperations.push_back(std::move(connection));
}

}  // namespace kslowleveltls::Handshake::Client
