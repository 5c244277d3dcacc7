#include "crypto/lowleveltls/client_authentication.h"

#include <string>
#include <utility>

#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/key_schedule.h"
#include "crypto/lowleveltls/signature_content.h"

namespace kslowleveltls::Handshake {

// Named, so that a unity batch keeps these apart from other phases' helpers.
namespace client_authentication_helpers {

ksresult::Error NoAuthentication() { return MakeError(ErrorCode::InternalError, "no certificate authentication"); }

ksresult::Error WrongKind(const char* step, const Messages::Handshake& message) {
  return MakeError(ErrorCode::UnexpectedMessage, std::string(step) + ": " + std::to_string(message.GetKind()));
}

}  // namespace client_authentication_helpers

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
    Complete(ksresult::Error::WithContext(client_authentication_helpers::NoAuthentication(), "get certificate chain"));
    return;
  }
  // signature_algorithms_cert, when the server sent it, says what it accepts
  // in certificates; otherwise signature_algorithms covers both (RFC 8446
  // section 4.2.3).
  const auto& acceptable =
      m_Data.peerSignatureAlgorithmsCert.empty() ? m_Data.peerSignatureAlgorithms : m_Data.peerSignatureAlgorithmsCert;
  std::weak_ptr<ClientAuthentication> weakSelf = weak_from_this();
  // The service may answer inside this call; the phase then goes on (or
  // completes) before the handle is stored.
  AddPending(
      authentication->GetCertificateChain(acceptable, [weakSelf](ksresult::Result<Crypto::CertificateData> result) {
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
  const Bytes content = BuildSignatureContent(kClientSignatureContext, m_Data.transcript->GetDigest());
  const auto authentication = m_Crypto->GetCertificateAuthentication();
  auto signature = authentication
                       ? authentication->Sign(m_Data.privateKeyId, content, m_Data.peerSignatureAlgorithms)
                       : ksresult::Result<Crypto::Signature>(client_authentication_helpers::NoAuthentication());
  if (signature.HasError()) {
    Complete(ksresult::Error::WithContext(signature.GetError(), "sign"));
    return;
  }
  Messages::CertificateVerify verify;
  verify.algorithm = signature.Value().scheme;
  verify.signature = std::move(signature).Value().signature;
  Send(Messages::Handshake::Create(std::move(verify)), "certificate verify", &ClientAuthentication::SendFinished);
}

void ClientAuthentication::SendFinished() {
  const Crypto::ICipherSuite& suite = *m_Data.suite;
  Messages::Finished finished;
  finished.verify_data = Crypto::ComputeVerifyData(
      suite, Crypto::DeriveFinishedKey(suite, m_Data.clientHandshakeTrafficSecret), m_Data.transcript->GetDigest());
  Send(Messages::Handshake::Create(std::move(finished)), "finished", &ClientAuthentication::Succeed);
}

void ClientAuthentication::Succeed() { Complete(std::move(m_Data)); }

void ClientAuthentication::Send(ksresult::Result<Messages::Handshake> message, const char* what, Member next) {
  if (message.HasError()) {
    Complete(ksresult::Error::WithContext(message.GetError(), what));
    return;
  }
  m_Data.transcript->Update(message.Value().GetBytes());
  std::weak_ptr<ClientAuthentication> weakSelf = weak_from_this();
  // The transport may answer before it returns; the handle is kept all the
  // same.
  AddPending(m_Transport->Send(std::move(message).Value(), [weakSelf, next](const ksresult::Error& sent) {
    auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    if (sent.Code().failed()) {
      self->Complete(ksresult::Error::WithContext(sent, "send"));
      return;
    }
    ((*self).*next)();
  }));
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
  std::weak_ptr<ClientAuthentication> weakSelf = weak_from_this();
  // The transport may answer before it returns; the handle is kept all the
  // same, it is empty then.
  AddPending(m_Transport->Receive([weakSelf, member](const ksresult::Result<Messages::Handshake>& received) {
    auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    if (received.HasError()) {
      self->Complete(ksresult::Error::WithContext(received.GetError(), "receive"));
      return;
    }
    ((*self).*member)(received.Value());
  }));
}

void ClientAuthentication::ReceiveCertificateCallback(const Messages::Handshake& message) {
  const auto* certificate = message.Get<Messages::Certificate>();
  if (certificate == nullptr) {
    Complete(client_authentication_helpers::WrongKind("receive certificate", message));
    return;
  }
  m_Data.transcript->Update(message.GetBytes());
  if (certificate->certificate_request_context != m_Data.certificateRequestContext) {
    Complete(MakeError(ErrorCode::IllegalParameter, "certificate context"));
    return;
  }
  if (certificate->certificate_list.empty()) {
    Complete(MakeError(ErrorCode::IllegalParameter, "certificate chain empty"));
    return;
  }
  m_Data.peerCertificateChain = certificate->certificate_list;

  const auto authentication = m_Crypto->GetCertificateAuthentication();
  if (!authentication) {
    // A provider made without an authentication can check no client.
    Complete(
        ksresult::Error::WithContext(client_authentication_helpers::NoAuthentication(), "verify certificate chain"));
    return;
  }
  std::weak_ptr<ClientAuthentication> weakSelf = weak_from_this();
  AddPending(authentication->VerifyCertificateChain(Endpoint::Client, m_Configuration->serverName,
                                                    m_Data.peerCertificateChain,
                                                    [weakSelf](const ksresult::Error& error) {
                                                      if (auto self = weakSelf.lock()) {
                                                        self->VerifyCertificateChainCallback(error);
                                                      }
                                                    }));
}

void ClientAuthentication::VerifyCertificateChainCallback(const ksresult::Error& error) {
  if (error.Code().failed()) {
    Complete(ksresult::Error::WithContext(error, "verify certificate chain"));
    return;
  }
  Receive(&ClientAuthentication::ReceiveCertificateVerifyCallback);
}

void ClientAuthentication::ReceiveCertificateVerifyCallback(const Messages::Handshake& message) {
  const auto* verify = message.Get<Messages::CertificateVerify>();
  if (verify == nullptr) {
    Complete(client_authentication_helpers::WrongKind("receive certificate verify", message));
    return;
  }
  // The signature covers everything before the certificate verify.
  const Bytes transcriptHash = m_Data.transcript->GetDigest();
  m_Data.transcript->Update(message.GetBytes());
  const Bytes content = BuildSignatureContent(kClientSignatureContext, transcriptHash);
  const auto authentication = m_Crypto->GetCertificateAuthentication();
  const ksresult::Error verified =
      authentication ? authentication->VerifySignature(verify->algorithm, m_Data.peerCertificateChain.front(), content,
                                                       verify->signature)
                     : client_authentication_helpers::NoAuthentication();
  if (verified.Code().failed()) {
    Complete(ksresult::Error::WithContext(verified, "certificate verify signature"));
    return;
  }
  m_Data.clientAuthentication = true;
  Receive(&ClientAuthentication::ReceiveFinishedCallback);
}

void ClientAuthentication::ReceiveFinishedCallback(const Messages::Handshake& message) {
  const auto* finished = message.Get<Messages::Finished>();
  if (finished == nullptr) {
    Complete(client_authentication_helpers::WrongKind("receive finished", message));
    return;
  }
  const Crypto::ICipherSuite& suite = *m_Data.suite;
  const Bytes transcriptHash = m_Data.transcript->GetDigest();
  m_Data.transcript->Update(message.GetBytes());
  const Bytes expected = Crypto::ComputeVerifyData(
      suite, Crypto::DeriveFinishedKey(suite, m_Data.clientHandshakeTrafficSecret), transcriptHash);
  if (!Crypto::VerifyDataEqual(finished->verify_data, expected)) {
    Complete(MakeError(ErrorCode::DecryptError, "finished verify data"));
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
