#pragma once

// The engine's certificate authentication for the secure network: the own
// device chain comes from a certificate data manager, the trust anchor and
// reference time from a verify data manager.
//
// The engine never sees the own private key. GetCertificateChain registers
// the key under an opaque identifier (the SHA-256 of the key's exported
// bytes) and hands out only that identifier; Sign signs only for an
// identifier handed out before. Registered keys stay until the object goes.
//
// A peer chain is accepted when it leads to the root, every certificate is
// in force at the manager's time, and the leaf names the expected device,
// allows digitalSignature and carries the extended usage of the peer's role
// (serverAuth for a server, clientAuth for a client).
//
// Lifetime and threads: must be owned by a std::shared_ptr (the factories
// make one with std::make_shared). Manager answers may arrive on any thread;
// pending answers hold the object only weakly, so a successful answer that
// arrives after the object is gone is dropped, while an error answer is
// still passed on. Dropping a returned connection drops its answer. The key
// map is the only mutable state and is guarded by its own mutex; signing and
// callbacks run outside it. Nothing here logs.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/nn.h"
#include "base/result.h"
#include "base/signal.h"
#include "crypto/lowlevel/signing_key.h"
#include "crypto/lowleveltls/certificate_authentication.h"
#include "crypto/lowleveltls/error.h"
#include "crypto/securenetworktls/certificate_data_manager.h"
#include "crypto/x509/field_codecs.h"

namespace kssecurenetworktls::Certificate {

// Ed25519 gives ed25519; every other kind has no scheme.
std::optional<kslowleveltls::Crypto::SignatureScheme> ToSignatureScheme(kslowlevelcrypto::SigningAlgorithm kind);
std::optional<kslowleveltls::Crypto::SignatureScheme> ToSignatureScheme(kslowlevelx509::SignatureAlgorithm kind);

// The engine code for a certificate codec error: decoding, usage and
// signature failures are BadCertificate, validity CertificateExpired, an
// empty chain CertificateRequired, a chain not leading to the root
// UnknownCA, an unsupported version UnsupportedCertificate; anything else,
// errors of other categories included, InternalError.
kslowleveltls::ErrorCode ToTlsErrorCode(const ksresult::Error& codecError);

class CertificateAuthentication final : public kslowleveltls::Crypto::ICertificateAuthentication,
                                        public std::enable_shared_from_this<CertificateAuthentication> {
 public:
  // Without a certificate data manager every chain request fails at once.
  CertificateAuthentication(std::shared_ptr<ICertificateDataManager> certificateDataManager,
                            ksstd::nn<std::shared_ptr<IVerifyDataManager>> verifyDataManager);

  ksstd::SignalConnection GetCertificateChain(
      const std::vector<kslowleveltls::Crypto::SignatureScheme>& acceptableSchemes,
      std::function<void(ksresult::Result<kslowleveltls::Crypto::CertificateData>)> completion) override;

  ksresult::Result<kslowleveltls::Crypto::Signature> Sign(
      const std::vector<unsigned char>& privateKeyId, const std::vector<unsigned char>& content,
      const std::vector<kslowleveltls::Crypto::SignatureScheme>& acceptableSchemes) override;

  ksstd::SignalConnection VerifyCertificateChain(kslowleveltls::Endpoint peerEndpoint,
                                                 const std::string& expectedName,
                                                 const std::vector<std::vector<unsigned char>>& certificateChain,
                                                 std::function<void(ksresult::Error)> completion) const override;

  ksresult::Error VerifySignature(kslowleveltls::Crypto::SignatureScheme scheme,
                                  const std::vector<unsigned char>& leafCertificate,
                                  const std::vector<unsigned char>& content,
                                  const std::vector<unsigned char>& signature) const override;

 private:
  using KeyPtr = std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey>;

  // Identifiers are SHA-256 digests, so their first bytes spread well.
  struct KeyIdHash {
    std::size_t operator()(const std::vector<unsigned char>& id) const;
  };

  // Registers the delivered key and builds what the engine gets.
  ksresult::Result<kslowleveltls::Crypto::CertificateData> Register(
      ChainAndKey chainAndKey, const std::vector<kslowleveltls::Crypto::SignatureScheme>& acceptableSchemes);

  std::mutex m_KeyMapMutex;
  std::unordered_map<std::vector<unsigned char>, KeyPtr, KeyIdHash> m_Keys;
  const std::shared_ptr<ICertificateDataManager> m_CertificateDataManager;
  const ksstd::nn<std::shared_ptr<IVerifyDataManager>> m_VerifyDataManager;
};

}  // namespace kssecurenetworktls::Certificate
