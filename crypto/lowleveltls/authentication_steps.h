#pragma once

// The steps a client and a server take alike when one side proves its
// identity to the other. Reading the peer: its certificate, certificate
// verify and finished are checked the same way on both sides; only the
// expected request context, the signature context and the finished key
// differ. Proving the own identity: the certificate verify is signed and the
// finished computed the same way too.
//
// The checks add the received message to the transcript in wire order and
// return the error that ends the phase (no error: the phase goes on). The
// templates carry a phase's asynchronous answers back to it: they hold the
// phase only weakly and drop the answer once it is gone.

#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/lowleveltls/handshake.h"

namespace kslowleveltls::Handshake::AuthenticationSteps {

ksresult::Error NoAuthentication();

// UnexpectedMessage naming the step and the kind that came instead.
ksresult::Error WrongKind(const char* step, const Messages::Handshake& message);

// The peer's certificate: request context equal to `expectedContext` and a
// chain that is not empty; the chain becomes the peer's.
ksresult::Error AcceptPeerCertificate(const Messages::Handshake& message, const Bytes& expectedContext, Data& data);

// The peer's certificate verify: a signature by the peer's leaf over the
// transcript before it, under `signatureContext`.
ksresult::Error CheckPeerCertificateVerify(const Messages::Handshake& message, std::string_view signatureContext,
                                           const Crypto::ICrypto& crypto, Data& data);

// The peer's finished, keyed by the peer's handshake traffic secret.
ksresult::Error CheckPeerFinished(const Messages::Handshake& message, const Bytes& peerHandshakeTrafficSecret,
                                  Data& data);

// What the peer accepts in certificates: signature_algorithms_cert when it
// sent it, otherwise signature_algorithms covers both (RFC 8446 section
// 4.2.3).
const std::vector<Crypto::SignatureScheme>& AcceptableCertificateSchemes(const Data& data);

// The own certificate verify over the transcript so far; a failure is under
// "sign".
ksresult::Result<Messages::CertificateVerify> SignCertificateVerify(std::string_view signatureContext,
                                                                    const Crypto::ICrypto& crypto, const Data& data);

// The own finished over the transcript so far.
Messages::Finished BuildFinished(const Bytes& ownHandshakeTrafficSecret, const Data& data);

// A receive that hands the message to `member` of the phase; a failed
// receive ends the phase under the context "receive".
template <typename Phase>
IMessageTransport::ReceiveCompletion ReceiveInto(std::weak_ptr<Phase> weakPhase,
                                                 void (Phase::*member)(const Messages::Handshake&),
                                                 void (Phase::*complete)(ksresult::Result<Data>)) {
  return [weakPhase, member, complete](const ksresult::Result<Messages::Handshake>& received) {
    auto phase = weakPhase.lock();
    if (!phase) {
      return;
    }
    if (received.HasError()) {
      ((*phase).*complete)(ksresult::Error::WithContext(received.GetError(), "receive"));
      return;
    }
    ((*phase).*member)(received.Value());
  };
}

// Once a message went out: `next` runs; a failed send ends the phase under
// the context "send".
template <typename Phase>
IMessageTransport::SendCompletion ContinueAfterSend(std::weak_ptr<Phase> weakPhase, void (Phase::*next)(),
                                                    void (Phase::*complete)(ksresult::Result<Data>)) {
  return [weakPhase, next, complete](const ksresult::Error& sent) {
    auto phase = weakPhase.lock();
    if (!phase) {
      return;
    }
    if (sent.Code().failed()) {
      ((*phase).*complete)(ksresult::Error::WithContext(sent, "send"));
      return;
    }
    ((*phase).*next)();
  };
}

// Once the peer's chain was judged: `next` runs; a rejected chain ends the
// phase under the context "verify certificate chain".
template <typename Phase>
std::function<void(ksresult::Error)> ContinueAfterChainVerified(std::weak_ptr<Phase> weakPhase, void (Phase::*next)(),
                                                                void (Phase::*complete)(ksresult::Result<Data>)) {
  return [weakPhase, next, complete](const ksresult::Error& error) {
    auto phase = weakPhase.lock();
    if (!phase) {
      return;
    }
    if (error.Code().failed()) {
      ((*phase).*complete)(ksresult::Error::WithContext(error, "verify certificate chain"));
      return;
    }
    ((*phase).*next)();
  };
}

}  // namespace kslowleveltls::Handshake::AuthenticationSteps
