#include "crypto/lowleveltls/client_authentication.h"

#include <utility>

#include "crypto/lowleveltls/authentication_steps.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/signature_content.h"

namespace kslowleveltls::Handshake {

namespace steps = AuthenticationSteps;

namespace Client {

ksstd::nn_shared_ptr<ClientAuthentication> ClientAuthentication::Create(
    ksstd::nn_shared_ptr<const Configuration> configuration, ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
    ksstd::nn_shared_ptr<IMessageTransport> transport, Data data, PhaseCompletion completion) {
  auto phase = ksstd::nn_make_shared<ClientAuthentication>(
      std::move(configuration), std::move(crypto), std::move(transport), std::move(data), std::move(completion));
  phase->Start();
  return phase;
}

ClientAuthentication::ClientAuthentication(ksstd::nn_shared_ptr<const Configuration> configuration,
                                           ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                           ksstd::nn_shared_ptr<IMessageTransport> transport, Data data,
                                           PhaseCompletion completion)
    : m_Configuration(std::move(configuration)),
      m_Crypto(std::move(crypto)),
      m_Transport(std::move(transport)),
      m_Completion(ksstd::nn_checked(std::move(completion)).as_nullable()),
      m_Data(std::move(data)) {}

ClientAuthentication::~ClientAuthentication() = default;

void ClientAuthentication::Start() {
  if (m_Data.clientAuthentication) {
    GetCertificateChain();
    return;
  }
  SendFinished();
}

void ClientAuthentication::GetCertificateChain() {
  const auto authentication = m_Crypto->GetCertificateAuthentication();
  if (!authentication) {
    // A provider made without an authentication has no chain to offer.
    Complete(ksresult::Error::WithContext(steps::NoAuthentication(), "get certificate chain"));
    return;
  }
  std::weak_ptr<ClientAuthentication> weakSelf = weak_from_this();
  // The service may answer inside this call; the phase then goes on (or
  // completes) before the handle is stored.
  AddPending(authentication->GetCertificateChain(
      steps::AcceptableCertificateSchemes(m_Data), [weakSelf](ksresult::Result<Crypto::CertificateData> result) {
        if (auto self = weakSelf.lock()) {
          self->GetCertificateChainCallback(std::move(result));
        }
      }));
}

void ClientAuthentication::GetCertificateChainCallback(ksresult::Result<Crypto::CertificateData> result) {
  if (result.HasError()) {
    Complete(ksresult::Error::WithContext(result.GetError(), "get certificate chain"));
    return;
  }
  Crypto::CertificateData certificate = std::move(result).Value();
  // An empty list would answer the request with "no certificate"; a
  // requested certificate is mandatory, so the client gives up instead.
  if (certificate.certificateChain.empty()) {
    Complete(ksresult::Error::WithContext(MakeError(ErrorCode::CertificateRequired, "certificate chain empty"),
                                          "get certificate chain"));
    return;
  }
  m_Data.privateKeyId = std::move(certificate.privateKeyId);
  m_Data.certificateChain = std::move(certificate.certificateChain);
  SendCertificate();
}

void ClientAuthentication::SendCertificate() {
  Messages::Certificate certificate;
  certificate.certificate_request_context = m_Data.certificateRequestContext;
  certificate.certificate_list = m_Data.certificateChain;
  Send(Messages::Handshake::Create(std::move(certificate)), "certificate",
       &ClientAuthentication::SendCertificateVerify);
}

void ClientAuthentication::SendCertificateVerify() {
  auto verify = steps::SignCertificateVerify(kClientSignatureContext, *m_Crypto, m_Data);
  if (verify.HasError()) {
    Complete(verify.GetError());
    return;
  }
  Send(Messages::Handshake::Create(std::move(verify).Value()), "certificate verify",
       &ClientAuthentication::SendFinished);
}

void ClientAuthentication::SendFinished() {
  Send(Messages::Handshake::Create(steps::BuildFinished(m_Data.clientHandshakeTrafficSecret, m_Data)), "finished",
       &ClientAuthentication::Succeed);
}

void ClientAuthentication::Succeed() { Complete(std::move(m_Data)); }

void ClientAuthentication::Send(ksresult::Result<Messages::Handshake> message, const char* what, Member next) {
  if (message.HasError()) {
    Complete(ksresult::Error::WithContext(message.GetError(), what));
    return;
  }
  m_Data.transcript->Update(message.Value().GetBytes());
  // The transport may answer before it returns; the handle is kept all the
  // same.
  AddPending(m_Transport->Send(std::move(message).Value(),
                               steps::ContinueAfterSend<ClientAuthentication>(weak_from_this(), next,
                                                                             &ClientAuthentication::Complete)));
}

void ClientAuthentication::Complete(ksresult::Result<Data> result) {
  if (m_Completed) {
    return;
  }
  m_Completed = true;
  m_Completion(std::move(result));
}

void ClientAuthentication::AddPending(ksstd::SignalConnection connection) {
  std::lock_guard lock(m_Mutex);
  m_PendingOperations.push_back(std::move(connection));
}

}  // namespace Client

namespace Server {

ksstd::nn_shared_ptr<ClientAuthentication> ClientAuthentication::Create(
    ksstd::nn_shared_ptr<const Configuration> configuration, ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
    ksstd::nn_shared_ptr<IMessageTransport> transport, Data data, PhaseCompletion completion) {
  auto phase = ksstd::nn_make_shared<ClientAuthentication>(
      std::move(configuration), std::move(crypto), std::move(transport), std::move(data), std::move(completion));
  phase->Start();
  return phase;
}

ClientAuthentication::ClientAuthentication(ksstd::nn_shared_ptr<const Configuration> configuration,
                                           ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                           ksstd::nn_shared_ptr<IMessageTransport> transport, Data data,
                                           PhaseCompletion completion)
    : m_Configuration(std::move(configuration)),
      m_Crypto(std::move(crypto)),
      m_Transport(std::move(transport)),
      m_Completion(ksstd::nn_checked(std::move(completion)).as_nullable()),
      m_Data(std::move(data)) {}

ClientAuthentication::~ClientAuthentication() = default;

void ClientAuthentication::Start() {
  if (m_Configuration->clientAuthenticationRequired == ClientAuthenticationRequired::Yes) {
    Receive(&ClientAuthentication::ReceiveCertificateCallback);
    return;
  }
  // Nothing the client said about itself has been proven: whatever an
  // earlier phase may have put here, the outcome names no client.
  m_Data.clientAuthentication = false;
  m_Data.peerCertificateChain.clear();
  Receive(&ClientAuthentication::ReceiveFinishedCallback);
}

void ClientAuthentication::Receive(Member member) {
  // The transport may answer before it returns; the handle is kept all the
  // same, it is empty then.
  AddPending(m_Transport->Receive(
      steps::ReceiveInto<ClientAuthentication>(weak_from_this(), member, &ClientAuthentication::Complete)));
}

void ClientAuthentication::ReceiveCertificateCallback(const Messages::Handshake& message) {
  if (auto error = steps::AcceptPeerCertificate(message, m_Data.certificateRequestContext, m_Data);
      error.Code().failed()) {
    Complete(std::move(error));
    return;
  }
  const auto authentication = m_Crypto->GetCertificateAuthentication();
  if (!authentication) {
    // A provider made without an authentication can check no client.
    Complete(ksresult::Error::WithContext(steps::NoAuthentication(), "verify certificate chain"));
    return;
  }
  AddPending(authentication->VerifyCertificateChain(
      Endpoint::Client, m_Configuration->serverName, m_Data.peerCertificateChain,
      steps::ContinueAfterChainVerified<ClientAuthentication>(
          weak_from_this(), &ClientAuthentication::ReceiveCertificateVerify, &ClientAuthentication::Complete)));
}

void ClientAuthentication::ReceiveCertificateVerify() {
  Receive(&ClientAuthentication::ReceiveCertificateVerifyCallback);
}

void ClientAuthentication::ReceiveCertificateVerifyCallback(const Messages::Handshake& message) {
  if (auto error = steps::CheckPeerCertificateVerify(message, kClientSignatureContext, *m_Crypto, m_Data);
      error.Code().failed()) {
    Complete(std::move(error));
    return;
  }
  m_Data.clientAuthentication = true;
  Receive(&ClientAuthentication::ReceiveFinishedCallback);
}

void ClientAuthentication::ReceiveFinishedCallback(const Messages::Handshake& message) {
  if (auto error = steps::CheckPeerFinished(message, m_Data.clientHandshakeTrafficSecret, m_Data);
      error.Code().failed()) {
    Complete(std::move(error));
    return;
  }
  Complete(std::move(m_Data));
}

void ClientAuthentication::Complete(ksresult::Result<Data> result) {
  if (m_Completed) {
    return;
  }
  m_Completed = true;
  m_Completion(std::move(result));
}

void ClientAuthentication::AddPending(ksstd::SignalConnection connection) {
  std::lock_guard lock(m_Mutex);
  m_PendingOperations.push_back(std::move(connection));
}

}  // namespace Server

}  // namespace kslowleveltls::Handshake
