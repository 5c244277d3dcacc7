#include "crypto/lowleveltls/server_server_authentication.h"

#include <utility>

#include "crypto/lowleveltls/authentication_steps.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/signature_content.h"

namespace kslowleveltls::Handshake::Server {

namespace steps = AuthenticationSteps;

// ServerParameters

ksstd::nn_shared_ptr<ServerParameters> ServerParameters::Create(ksstd::nn_shared_ptr<const Configuration> configuration,
                                                                ksstd::nn_shared_ptr<const Crypto::ICrypto> crypto,
                                                                ksstd::nn_shared_ptr<IMessageTransport> transport,
                                                                Data data, PhaseCompletion completion) {
  auto phase = ksstd::nn_make_shared<ServerParameters>(std::move(configuration), std::move(crypto),
                                                       std::move(transport), std::move(data), std::move(completion));
  phase->SendEncryptedExtensions();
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

void ServerParameters::SendEncryptedExtensions() {
  Send(Messages::Handshake::Create(Messages::EncryptedExtensions{m_Data.applicationProtocol}), "encrypted extensions",
       &ServerParameters::SendCertificateRequest);
}

void ServerParameters::SendCertificateRequest() {
  if (m_Configuration->clientAuthenticationRequired == ClientAuthenticationRequired::No) {
    Succeed();
    return;
  }
  // One request per handshake, so no context is needed to tell answers apart.
  Messages::CertificateRequest request;
  request.signature_algorithms = m_Crypto->GetSignatureSchemes();
  Send(Messages::Handshake::Create(std::move(request)), "certificate request", &ServerParameters::Succeed);
}

void ServerParameters::Succeed() { Complete(std::move(m_Data)); }

void ServerParameters::Send(ksresult::Result<Messages::Handshake> message, const char* what, Member next) {
  if (message.HasError()) {
    Complete(ksresult::Error::WithContext(message.GetError(), what));
    return;
  }
  m_Data.transcript->Update(message.Value().GetBytes());
  // The transport may answer before it returns; the handle is kept all the
  // same.
  AddPending(m_Transport->Send(std::move(message).Value(), steps::ContinueAfterSend<ServerParameters>(
                                                               weak_from_this(), next, &ServerParameters::Complete)));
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
  phase->GetCertificateChain();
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

void ServerAuthentication::GetCertificateChain() {
  const auto authentication = m_Crypto->GetCertificateAuthentication();
  if (!authentication) {
    // A provider made without an authentication has no chain to offer.
    Complete(ksresult::Error::WithContext(steps::NoAuthentication(), "get certificate chain"));
    return;
  }
  std::weak_ptr<ServerAuthentication> weakSelf = weak_from_this();
  // The service may answer inside this call; the phase then goes on (or
  // completes) before the handle is stored.
  AddPending(authentication->GetCertificateChain(
      steps::AcceptableCertificateSchemes(m_Data), [weakSelf](ksresult::Result<Crypto::CertificateData> result) {
        if (auto self = weakSelf.lock()) {
          self->GetCertificateChainCallback(std::move(result));
        }
      }));
}

void ServerAuthentication::GetCertificateChainCallback(ksresult::Result<Crypto::CertificateData> result) {
  if (result.HasError()) {
    Complete(ksresult::Error::WithContext(result.GetError(), "get certificate chain"));
    return;
  }
  Crypto::CertificateData certificate = std::move(result).Value();
  m_Data.privateKeyId = std::move(certificate.privateKeyId);
  m_Data.certificateChain = std::move(certificate.certificateChain);
  SendCertificate();
}

void ServerAuthentication::SendCertificate() {
  Messages::Certificate certificate;
  certificate.certificate_list = m_Data.certificateChain;
  Send(Messages::Handshake::Create(std::move(certificate)), "certificate",
       &ServerAuthentication::SendCertificateVerify);
}

void ServerAuthentication::SendCertificateVerify() {
  auto verify = steps::SignCertificateVerify(kServerSignatureContext, *m_Crypto, m_Data);
  if (verify.HasError()) {
    Complete(verify.GetError());
    return;
  }
  Send(Messages::Handshake::Create(std::move(verify).Value()), "certificate verify",
       &ServerAuthentication::SendFinished);
}

void ServerAuthentication::SendFinished() {
  Send(Messages::Handshake::Create(steps::BuildFinished(m_Data.serverHandshakeTrafficSecret, m_Data)), "finished",
       &ServerAuthentication::Succeed);
}

void ServerAuthentication::Succeed() { Complete(std::move(m_Data)); }

void ServerAuthentication::Send(ksresult::Result<Messages::Handshake> message, const char* what, Member next) {
  if (message.HasError()) {
    Complete(ksresult::Error::WithContext(message.GetError(), what));
    return;
  }
  m_Data.transcript->Update(message.Value().GetBytes());
  // The transport may answer before it returns; the handle is kept all the
  // same.
  AddPending(
      m_Transport->Send(std::move(message).Value(), steps::ContinueAfterSend<ServerAuthentication>(
                                                        weak_from_this(), next, &ServerAuthentication::Complete)));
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

}  // namespace kslowleveltls::Handshake::Server
