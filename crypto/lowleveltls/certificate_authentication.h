#pragma once

// How the engine signs with its own certificate and checks the peer's. The
// engine only calls this interface; the device-certificate implementation
// lives with the secure network, which hands it to the crypto provider.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "crypto/lowleveltls/wire_codes.h"

namespace kslowleveltls::Crypto {

struct CertificateData {
  // Names the own private key for Sign; never the key itself.
  std::vector<unsigned char> privateKeyId;
  // DER certificates, leaf first.
  std::vector<std::vector<unsigned char>> certificateChain;
};

struct Signature {
  SignatureScheme scheme{};
  std::vector<unsigned char> signature;
};

// Shared by every handshake of a provider, on different strands.
class ICertificateAuthentication {
 public:
  virtual ~ICertificateAuthentication() = default;

  // Asynchronous: `completion` gets the own chain or an error. Dropping the
  // returned connection abandons the request without a completion.
  virtual ksstd::SignalConnection GetCertificateChain(
      const std::vector<SignatureScheme>& acceptableSchemes,
      std::function<void(ksresult::Result<CertificateData>)> completion) = 0;

  virtual ksresult::Result<Signature> Sign(const std::vector<unsigned char>& privateKeyId,
                                           const std::vector<unsigned char>& content,
                                           const std::vector<SignatureScheme>& acceptableSchemes) = 0;

  // Asynchronous: `completion` gets no error when the peer's chain (leaf
  // first) is valid for a peer of role `peerEndpoint` named `expectedName`.
  virtual ksstd::SignalConnection VerifyCertificateChain(
      Endpoint peerEndpoint, const std::string& expectedName,
      const std::vector<std::vector<unsigned char>>& certificateChain,
      std::function<void(ksresult::Error)> completion) const = 0;

  // No error when `signature` over `content` verifies with the key of
  // `leafCertificate` (DER).
  virtual ksresult::Error VerifySignature(SignatureScheme scheme, const std::vector<unsigned char>& leafCertificate,
                                          const std::vector<unsigned char>& content,
                                          const std::vector<unsigned char>& signature) const = 0;
};

}  // namespace kslowleveltls::Crypto
