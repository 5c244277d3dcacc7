#include "crypto/securenetworktls/certificate.h"

#include <utility>

#include "base/byte_array.h"
#include "base/log_format.h"
#include "crypto/lowlevel/hash.h"
#include "crypto/random/random_source.h"
#include "crypto/securenetworktls/device_id.h"
#include "crypto/x509/extensions.h"
#include "crypto/x509/field_codecs.h"
#include "crypto/x509/validation.h"

namespace kssecurenetworktls::Certificate {

namespace {

using kslowlevelx509::CertificateProperties;
using kslowlevelx509::ICertificate;
using kslowlevelx509::IssuerData;
using kslowlevelx509::SubjectData;

const std::vector<std::int32_t> kRequiredKeyUsage = {kslowlevelx509::digitalSignature};
const std::vector<std::int32_t> kExtendedKeyUsage = {kslowlevelx509::serverAuth, kslowlevelx509::clientAuth};

CertificateProperties MakeProperties(const kslowlevelx509::SerialNumber& serial,
                                     const kslowlevelx509::Validity& validity, std::vector<std::int32_t> keyUsage) {
  CertificateProperties properties;
  properties.version = 3;
  properties.serialNumber = serial;
  properties.validity = validity;
  properties.keyUsage = std::move(keyUsage);
  properties.extendedKeyUsage = kExtendedKeyUsage;
  properties.basicConstraints = kslowlevelx509::BasicConstraints{};
  return properties;
}

ksresult::Result<CertificatePtr> Build(const SubjectData& subject, const IssuerData& issuer,
                                       const CertificateProperties& properties,
                                       const kslowlevelcrypto::ISigningPrivateKey& key) {
  ksresult::Result<kslowlevelx509::Certificate> certificate =
      kslowlevelx509::CreateCertificate(subject, issuer, properties, key);
  if (certificate.HasError()) {
    return std::move(certificate).TakeError();
  }
  return CertificatePtr(ksstd::i_promise_i_checked_for_null,
                        std::make_unique<kslowlevelx509::Certificate>(std::move(certificate).Value()));
}

std::vector<std::string> ExpectedNames(const std::vector<std::int64_t>& ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (std::int64_t id : ids) {
    names.push_back(PalliskIDToFqdn(id));
  }
  return names;
}

ksresult::Error ToError(const ksresult::OptionalError& error) { return error ? error.error() : ksresult::Error(); }

}  // namespace

SubjectData BuildSubject(std::int64_t firstId, const std::vector<std::int64_t>& furtherIds,
                         std::shared_ptr<const kslowlevelcrypto::ISigningPublicKey> publicKey) {
  SubjectData subject;
  subject.name = kslowlevelx509::CreateCommonName("Kestrune Client " + std::to_string(firstId));
  subject.subjectAltName.reserve(furtherIds.size() + 1);
  subject.subjectAltName.push_back(PalliskIDToFqdn(firstId));
  for (std::int64_t id : furtherIds) {
    subject.subjectAltName.push_back(PalliskIDToFqdn(id));
  }
  subject.publicKey = std::move(publicKey);
  return subject;
}

ksresult::Result<CertificatePtr> Creator::CreateSelfSignedCertificate(
    std::int64_t firstId, const std::vector<std::int64_t>& furtherIds, const kslowlevelx509::Validity& validity,
    const kslowlevelcrypto::ISigningPrivateKey& privateKey) const {
  const SubjectData subject =
      BuildSubject(firstId, furtherIds, std::shared_ptr<const kslowlevelcrypto::ISigningPublicKey>(
                                            privateKey.GetPublicKey()));
  const IssuerData issuer{subject.name, {}};
  return Build(subject, issuer,
               MakeProperties(kslowlevelx509::SerialNumber{}, validity,
                              {kslowlevelx509::digitalSignature, kslowlevelx509::keyCertSign}),
               privateKey);
}

ksresult::Result<CertificatePtr> Creator::CreateSignedCertificate(
    std::int64_t firstId, const std::vector<std::int64_t>& furtherIds, const kslowlevelx509::SerialNumber& serial,
    const kslowlevelx509::Validity& validity,
    std::shared_ptr<const kslowlevelcrypto::ISigningPublicKey> subjectPublicKey, const ICertificate& issuer,
    const kslowlevelcrypto::ISigningPrivateKey& issuerKey) const {
  const SubjectData subject = BuildSubject(firstId, furtherIds, std::move(subjectPublicKey));
  const IssuerData issuerData{issuer.GetSubject().name, issuer.GetSubject().subjectKeyIdentifier};
  return Build(subject, issuerData, MakeProperties(serial, validity, {kslowlevelx509::digitalSignature}),
               issuerKey);
}

ksresult::Result<CertificatePtr> Creator::LoadCertificate(const std::vector<unsigned char>& der) const {
  ksresult::Result<kslowlevelx509::Certificate> certificate = kslowlevelx509::LoadCertificate(der);
  if (certificate.HasError()) {
    return std::move(certificate).TakeError();
  }
  return CertificatePtr(ksstd::i_promise_i_checked_for_null,
                        std::make_unique<kslowlevelx509::Certificate>(std::move(certificate).Value()));
}

SigningKeyPtr SigningKey::CreateSigningKey() const {
  ksrandom::RandomSource random;
  return SigningKeyPtr(ksstd::i_promise_i_checked_for_null,
                       std::shared_ptr<kslowlevelcrypto::ISigningPrivateKey>(
                           kslowlevelcrypto::GenerateEd25519SigningPrivateKey(random)));
}

ksresult::Result<SigningKeyPtr> SigningKey::LoadSigningKey(const std::vector<unsigned char>& bytes) const {
  ksresult::Result<std::unique_ptr<kslowlevelcrypto::ISigningPrivateKey>> key =
      kslowlevelcrypto::DecodeSigningPrivateKeyPKCS8(bytes);
  if (key.HasError()) {
    return std::move(key).TakeError();
  }
  return SigningKeyPtr(ksstd::i_promise_i_checked_for_null,
                       std::shared_ptr<kslowlevelcrypto::ISigningPrivateKey>(std::move(key).Value()));
}

ksresult::Result<std::vector<unsigned char>> SigningKey::SaveSigningKey(
    const kslowlevelcrypto::ISigningPrivateKey& privateKey) const {
  return kslowlevelcrypto::EncodeSigningPrivateKeyPKCS8(privateKey);
}

ksresult::Error Verifier::VerifyChain(const ICertificate& root, const std::vector<const ICertificate*>& chain,
                                      const boost::posix_time::ptime& time,
                                      const std::vector<std::int64_t>& ids) const {
  return ToError(kslowlevelx509::ValidateCertificateChain(root, chain, time, ExpectedNames(ids), kRequiredKeyUsage,
                                                          kExtendedKeyUsage));
}

ksresult::Error Verifier::VerifyCertificate(const ICertificate& certificate, const boost::posix_time::ptime& time,
                                            const std::vector<std::int64_t>& ids) const {
  return ToError(kslowlevelx509::ValidateSelfSignedCertificate(certificate, time, ExpectedNames(ids),
                                                               kRequiredKeyUsage, kExtendedKeyUsage));
}

std::shared_ptr<const ICreator> GetCreator() {
  static const std::shared_ptr<const ICreator> creator = std::make_shared<Creator>();
  return creator;
}

std::shared_ptr<const ISigningKey> GetSigningKey() {
  static const std::shared_ptr<const ISigningKey> signingKey = std::make_shared<SigningKey>();
  return signingKey;
}

std::shared_ptr<const IVerifier> GetVerifier() {
  static const std::shared_ptr<const IVerifier> verifier = std::make_shared<Verifier>();
  return verifier;
}

std::string GetPublicKeyFingerprint(const kslowlevelcrypto::ISigningPublicKey& publicKey) {
  std::unique_ptr<kslowlevelcrypto::IHash> hash = kslowlevelcrypto::CreateHashSHA256();
  hash->Update(publicKey.EncodePublicKey());
  std::string text = "SHA256:" + ksstd::ByteArrayTupleToBase64(ksstd::ByteArrayTupleFromVector(hash->GetDigest()));
  const std::size_t padding = text.find('=');
  if (padding != std::string::npos) {
    text.erase(padding);
  }
  return text;
}

std::string GetCertificatePublicKeyFingerprint(const std::vector<unsigned char>& der) {
  ksresult::Result<kslowlevelx509::Certificate> certificate = kslowlevelx509::LoadCertificate(der);
  if (certificate.HasError()) {
    kslogging::Log(kslogging::Error, L"%1%: %2%", "GetCertificatePublicKeyFingerprint",
                   certificate.GetError().ToString());
    return {};
  }
  return GetPublicKeyFingerprint(*certificate.Value().GetSubject().publicKey);
}

}  // namespace kssecurenetworktls::Certificate
