#include "crypto/lowleveltls/authentication_steps.h"

#include <string>
#include <utility>

#include "crypto/lowleveltls/error.h"
#include "crypto/lowleveltls/key_schedule.h"
#include "crypto/lowleveltls/signature_content.h"

namespace kslowleveltls::Handshake::AuthenticationSteps {

ksresult::Error NoAuthentication() { return MakeError(ErrorCode::InternalError, "no certificate authentication"); }

ksresult::Error WrongKind(const char* step, const Messages::Handshake& message) {
  return MakeError(ErrorCode::UnexpectedMessage, std::string(step) + ": " + std::to_string(message.GetKind()));
}

ksresult::Error AcceptPeerCertificate(const Messages::Handshake& message, const Bytes& expectedContext, Data& data) {
  const auto* certificate = message.Get<Messages::Certificate>();
  if (certificate == nullptr) {
    return WrongKind("receive certificate", message);
  }
  data.transcript->Update(message.GetBytes());
  if (certificate->certificate_request_context != expectedContext) {
    return MakeError(ErrorCode::IllegalParameter, "certificate context");
  }
  if (certificate->certificate_list.empty()) {
    return MakeError(ErrorCode::IllegalParameter, "certificate chain empty");
  }
  data.peerCertificateChain = certificate->certificate_list;
  return {};
}

ksresult::Error CheckPeerCertificateVerify(const Messages::Handshake& message, std::string_view signatureContext,
                                           const Crypto::ICrypto& crypto, Data& data) {
  const auto* verify = message.Get<Messages::CertificateVerify>();
  if (verify == nullptr) {
    return WrongKind("receive certificate verify", message);
  }
  // The signature covers everything before the certificate verify.
  const Bytes transcriptHash = data.transcript->GetDigest();
  data.transcript->Update(message.GetBytes());
  const Bytes content = BuildSignatureContent(signatureContext, transcriptHash);
  // Which schemes are acceptable is the authentication's decision.
  const auto authentication = crypto.GetCertificateAuthentication();
  const ksresult::Error verified =
      authentication ? authentication->VerifySignature(verify->algorithm, data.peerCertificateChain.front(), content,
                                                       verify->signature)
                     : NoAuthentication();
  if (verified.Code().failed()) {
    return ksresult::Error::WithContext(verified, "certificate verify signature");
  }
  return {};
}

ksresult::Error CheckPeerFinished(const Messages::Handshake& message, const Bytes& peerHandshakeTrafficSecret,
                                  Data& data) {
  const auto* finished = message.Get<Messages::Finished>();
  if (finished == nullptr) {
    return WrongKind("receive finished", message);
  }
  const Crypto::ICipherSuite& suite = *data.suite;
  const Bytes transcriptHash = data.transcript->GetDigest();
  data.transcript->Update(message.GetBytes());
  const Bytes expected =
      Crypto::ComputeVerifyData(suite, Crypto::DeriveFinishedKey(suite, peerHandshakeTrafficSecret), transcriptHash);
  if (!Crypto::VerifyDataEqual(finished->verify_data, expected)) {
    return MakeError(ErrorCode::DecryptError, "finished verify data");
  }
  return {};
}

const std::vector<Crypto::SignatureScheme>& AcceptableCertificateSchemes(const Data& data) {
  return data.peerSignatureAlgorithmsCert.empty() ? data.peerSignatureAlgorithms : data.peerSignatureAlgorithmsCert;
}

ksresult::Result<Messages::CertificateVerify> SignCertificateVerify(std::string_view signatureContext,
                                                                    const Crypto::ICrypto& crypto, const Data& data) {
  const Bytes content = BuildSignatureContent(signatureContext, data.transcript->GetDigest());
  const auto authentication = crypto.GetCertificateAuthentication();
  auto signature = authentication ? authentication->Sign(data.privateKeyId, content, data.peerSignatureAlgorithms)
                                  : ksresult::Result<Crypto::Signature>(NoAuthentication());
  if (signature.HasError()) {
    return ksresult::Error::WithContext(signature.GetError(), "sign");
  }
  Messages::CertificateVerify verify;
  verify.algorithm = signature.Value().scheme;
  verify.signature = std::move(signature).Value().signature;
  return verify;
}

Messages::Finished BuildFinished(const Bytes& ownHandshakeTrafficSecret, const Data& data) {
  const Crypto::ICipherSuite& suite = *data.suite;
  Messages::Finished finished;
  finished.verify_data = Crypto::ComputeVerifyData(suite, Crypto::DeriveFinishedKey(suite, ownHandshakeTrafficSecret),
                                                   data.transcript->GetDigest());
  return finished;
}

}  // namespace kslowleveltls::Handshake::AuthenticationSteps
