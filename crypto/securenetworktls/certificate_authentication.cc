#include "crypto/securenetworktls/certificate_authentication.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "crypto/lowlevel/hash.h"
#include "crypto/random/random_source.h"
#include "crypto/securenetworktls/certificate.h"
#include "crypto/x509/extensions.h"
#include "crypto/x509/validation.h"
#include "crypto/x509/x509_error.h"

namespace kssecurenetworktls::Certificate {

namespace {

using kslowleveltls::Crypto::CertificateData;
using kslowleveltls::Crypto::SignatureScheme;
using TlsCode = kslowleveltls::ErrorCode;
using X509Code = kslowlevelx509::ErrorCode;

constexpr std::size_t kPrivateKeyIdSize = 32;

constexpr const char* kSchemeNotSupported = "SignatureAlgorithm not supported";

template <typename Function>
void RequireCallable(const Function& function) {
  // The engine always passes a completion; an empty one is a programming
  // error that must not turn into a handshake that never finishes.
  if (!function) {
    std::fputs("kssecurenetworktls: certificate authentication called without a completion\n", stderr);
    std::abort();
  }
}

bool IsAcceptable(std::optional<SignatureScheme> scheme, const std::vector<SignatureScheme>& acceptableSchemes) {
  return scheme && std::find(acceptableSchemes.begin(), acceptableSchemes.end(), *scheme) != acceptableSchemes.end();
}

// Only the identifier ever leaves: a digest of the key, never the key.
std::vector<unsigned char> PrivateKeyId(const kslowlevelcrypto::ISigningPrivateKey& key) {
  std::unique_ptr<kslowlevelcrypto::IHash> hash = kslowlevelcrypto::CreateHashSHA256();
  std::vector<unsigned char> exported = key.EncodePrivateKey();
  hash->Update(exported);
  std::fill(exported.begin(), exported.end(), 0);
  return hash->GetDigest();
}

ksresult::Error Wrapped(TlsCode code, const char* context, const ksresult::Error& inner) {
  return kslowleveltls::MakeError(code, std::string(context) + ": " + inner.ToString());
}

}  // namespace

std::optional<SignatureScheme> ToSignatureScheme(kslowlevelcrypto::SigningAlgorithm kind) {
  if (kind == kslowlevelcrypto::SigningAlgorithm::Ed25519) {
    return SignatureScheme::ed25519;
  }
  return std::nullopt;
}

std::optional<SignatureScheme> ToSignatureScheme(kslowlevelx509::SignatureAlgorithm kind) {
  if (kind == kslowlevelx509::SignatureAlgorithm::Ed25519) {
    return SignatureScheme::ed25519;
  }
  return std::nullopt;
}

TlsCode ToTlsErrorCode(const ksresult::Error& codecError) {
  if (codecError.Code().category() != kslowlevelx509::GetErrorCategory()) {
    return TlsCode::InternalError;
  }
  switch (static_cast<X509Code>(codecError.Code().value())) {
    case X509Code::Success:
      return TlsCode::Success;
    case X509Code::DistinguishedNameDecodingError:
    case X509Code::ASN1DecodingError:
    case X509Code::ImproperCertificateUsageError:
    case X509Code::CertificateVerificationError:
      return TlsCode::BadCertificate;
    case X509Code::NotSuportedVersionError:
      return TlsCode::UnsupportedCertificate;
    case X509Code::ValidityError:
      return TlsCode::CertificateExpired;
    case X509Code::EmptyCertificateChainError:
      return TlsCode::CertificateRequired;
    case X509Code::RootCertificateError:
      return TlsCode::UnknownCA;
    case X509Code::CertificateEncodingError:
    case X509Code::CertificateRevoked:
    case X509Code::CRLUpdateRequired:
    case X509Code::CRLInvalid:
      break;
  }
  return TlsCode::InternalError;
}

namespace {

// `chain` (DER, leaf first) against the delivered root and time for a peer
// of role `peerEndpoint` named `expectedName`; code Success and no text when
// it holds.
ksresult::Error CheckPeerChain(const VerifyData& verifyData, const std::vector<std::vector<unsigned char>>& chain,
                               const std::string& expectedName, kslowleveltls::Endpoint peerEndpoint) {
  // The anchor is a built-in constant; if it does not even carry its own
  // signature, nothing can be trusted through it.
  const kslowlevelx509::ICertificate& root = *verifyData.rootCertificate;
  const auto& rootKey = root.GetSubject().publicKey;
  if (!rootKey || static_cast<std::int32_t>(root.GetSignatureAlgorithm()) !=
                      static_cast<std::int32_t>(rootKey->GetAlgorithm()) ||
      !root.VerifySignature(*rootKey)) {
    return kslowleveltls::MakeError(TlsCode::InternalError, "root certificate signature error");
  }

  std::int32_t extendedKeyUsage = 0;
  switch (peerEndpoint) {
    case kslowleveltls::Endpoint::Server:
      extendedKeyUsage = kslowlevelx509::serverAuth;
      break;
    case kslowleveltls::Endpoint::Client:
      extendedKeyUsage = kslowlevelx509::clientAuth;
      break;
    default:
      return kslowleveltls::MakeError(TlsCode::InternalError, "invalid endpoint");
  }

  const std::shared_ptr<const ICreator> creator = GetCreator();
  std::vector<CertificatePtr> decoded;
  decoded.reserve(chain.size());
  for (const std::vector<unsigned char>& der : chain) {
    ksresult::Result<CertificatePtr> certificate = creator->LoadCertificate(der);
    if (certificate.HasError()) {
      return Wrapped(ToTlsErrorCode(certificate.GetError()), "decode certificate chain error", certificate.GetError());
    }
    decoded.push_back(std::move(certificate).Value());
  }
  std::vector<const kslowlevelx509::ICertificate*> references;
  references.reserve(decoded.size());
  for (const CertificatePtr& certificate : decoded) {
    references.push_back(certificate.get());
  }

  const ksresult::OptionalError failure = kslowlevelx509::ValidateCertificateChain(
      root, references, verifyData.time, {expectedName}, {kslowlevelx509::digitalSignature}, {extendedKeyUsage});
  if (failure) {
    return kslowleveltls::MakeError(ToTlsErrorCode(failure.error()), failure.error().ToString());
  }
  return kslowleveltls::MakeError(TlsCode::Success);
}

}  // namespace

std::size_t CertificateAuthentication::KeyIdHash::operator()(const std::vector<unsigned char>& id) const {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8 && i < id.size(); ++i) {
    value |= static_cast<std::uint64_t>(id[i]) << (8 * i);
  }
  return static_cast<std::size_t>(value);
}

CertificateAuthentication::CertificateAuthentication(std::shared_ptr<ICertificateDataManager> certificateDataManager,
                                                     ksstd::nn<std::shared_ptr<IVerifyDataManager>> verifyDataManager)
    : m_CertificateDataManager(std::move(certificateDataManager)),
      m_VerifyDataManager(std::move(verifyDataManager)) {}

ksstd::SignalConnection CertificateAuthentication::GetCertificateChain(
    const std::vector<SignatureScheme>& acceptableSchemes,
    std::function<void(ksresult::Result<CertificateData>)> completion) {
  RequireCallable(completion);
  if (!m_CertificateDataManager) {
    completion(kslowleveltls::MakeError(TlsCode::HandshakeFailure, "certificate data not available"));
    return {};
  }
  // The manager may answer on another thread, after this object is gone.
  return m_CertificateDataManager->CallbackWithCertificateData(
      [weakSelf = weak_from_this(), acceptableSchemes, completion = std::move(completion)](
          ksresult::Result<ChainAndKey> delivered) {
        if (delivered.HasError()) {
          completion(Wrapped(TlsCode::InternalError, "certificate chain not found", delivered.GetError()));
          return;
        }
        const std::shared_ptr<CertificateAuthentication> self = weakSelf.lock();
        if (!self) {
          return;
        }
        completion(self->Register(std::move(delivered).Value(), acceptableSchemes));
      });
}

ksresult::Result<CertificateData> CertificateAuthentication::Register(
    ChainAndKey chainAndKey, const std::vector<SignatureScheme>& acceptableSchemes) {
  const KeyPtr& key = chainAndKey.key.as_nullable();
  if (!IsAcceptable(ToSignatureScheme(key->GetAlgorithm()), acceptableSchemes)) {
    return kslowleveltls::MakeError(TlsCode::UnsupportedCertificate, kSchemeNotSupported);
  }
  std::vector<unsigned char> id = PrivateKeyId(*key);
  {
    std::lock_guard lock(m_KeyMapMutex);
    // A second registration of the same key keeps the first handle.
    m_Keys.try_emplace(id, key);
  }
  return CertificateData{std::move(id), std::move(chainAndKey.chain)};
}

ksresult::Result<kslowleveltls::Crypto::Signature> CertificateAuthentication::Sign(
    const std::vector<unsigned char>& privateKeyId, const std::vector<unsigned char>& content,
    const std::vector<SignatureScheme>& acceptableSchemes) {
  if (privateKeyId.size() != kPrivateKeyIdSize) {
    return kslowleveltls::MakeError(TlsCode::InternalError, "invalid private key id");
  }
  KeyPtr key;
  {
    std::lock_guard lock(m_KeyMapMutex);
    const auto found = m_Keys.find(privateKeyId);
    if (found == m_Keys.end()) {
      return kslowleveltls::MakeError(TlsCode::InternalError, "private key not found");
    }
    key = found->second;
  }
  const std::optional<SignatureScheme> scheme = ToSignatureScheme(key->GetAlgorithm());
  if (!IsAcceptable(scheme, acceptableSchemes)) {
    return kslowleveltls::MakeError(TlsCode::UnsupportedCertificate, kSchemeNotSupported);
  }
  ksrandom::RandomSource random;
  return kslowleveltls::Crypto::Signature{*scheme, key->Sign(random, content)};
}

ksstd::SignalConnection CertificateAuthentication::VerifyCertificateChain(
    kslowleveltls::Endpoint peerEndpoint, const std::string& expectedName,
    const std::vector<std::vector<unsigned char>>& certificateChain,
    std::function<void(ksresult::Error)> completion) const {
  RequireCallable(completion);
  return m_VerifyDataManager->CallbackWithVerifyData(
      [weakSelf = weak_from_this(), peerEndpoint, expectedName, certificateChain,
       completion = std::move(completion)](ksresult::Result<VerifyData> delivered) {
        if (delivered.HasError()) {
          completion(Wrapped(TlsCode::InternalError, "root certificate not found", delivered.GetError()));
          return;
        }
        if (!weakSelf.lock()) {
          return;
        }
        completion(CheckPeerChain(delivered.Value(), certificateChain, expectedName, peerEndpoint));
      });
}

ksresult::Error CertificateAuthentication::VerifySignature(SignatureScheme scheme,
                                                           const std::vector<unsigned char>& leafCertificate,
                                                           const std::vector<unsigned char>& content,
                                                           const std::vector<unsigned char>& signature) const {
  ksresult::Result<CertificatePtr> leaf = GetCreator()->LoadCertificate(leafCertificate);
  if (leaf.HasError()) {
    return Wrapped(ToTlsErrorCode(leaf.GetError()), "invalid leaf certificate", leaf.GetError());
  }
  const std::optional<SignatureScheme> leafScheme = ToSignatureScheme(leaf.Value()->GetSignatureAlgorithm());
  if (!leafScheme || *leafScheme != scheme) {
    return kslowleveltls::MakeError(TlsCode::UnsupportedCertificate, "unsupported signing algorithm");
  }
  const auto& publicKey = leaf.Value()->GetSubject().publicKey;
  if (!publicKey || !publicKey->Verify(content, signature)) {
    return kslowleveltls::MakeError(TlsCode::DecryptError, "invalid signature");
  }
  return kslowleveltls::MakeError(TlsCode::Success);
}

}  // namespace kssecurenetworktls::Certificate
