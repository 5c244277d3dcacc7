#pragma once

// The device certificate: an X.509 v3 certificate with an Ed25519 key, its
// content records, and creating, loading and re-encoding it.
//
// A Certificate keeps the exact TBSCertificate bytes it was signed over (or
// received with), so re-encoding a loaded certificate never changes what the
// signature covers, even if our encoder would have written the fields
// differently.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/x509/field_codecs.h"

namespace kslowlevelcrypto {
class ISigningPublicKey;
class ISigningPrivateKey;
}  // namespace kslowlevelcrypto

namespace kslowlevelx509 {

// What a certificate says about its holder.
struct SubjectData {
  // Complete DER of the subject Name, header included; opaque, compared byte
  // for byte.
  std::vector<unsigned char> name;
  // Empty when the certificate has none.
  std::vector<unsigned char> subjectKeyIdentifier;
  // DNS names, 7-bit ASCII, in certificate order.
  std::vector<std::string> subjectAltName;
  std::shared_ptr<const kslowlevelcrypto::ISigningPublicKey> publicKey;
};

struct IssuerData {
  // Complete DER of the issuer Name.
  std::vector<unsigned char> name;
  // Empty when absent.
  std::vector<unsigned char> authorityKeyIdentifier;
};

struct BasicConstraints {
  bool ca = false;
  std::optional<std::uint32_t> pathLength;

  friend bool operator==(const BasicConstraints&, const BasicConstraints&) = default;
};

struct CertificateProperties {
  // Counted from 1; the DER INTEGER holds version - 1.
  std::int32_t version = 3;
  // Unsigned big-endian, right-aligned, zero-padded on the left.
  SerialNumber serialNumber{};
  Validity validity;
  // KeyUsageRight values, ascending when decoded.
  std::vector<std::int32_t> keyUsage;
  // ExtendedKeyUsageRight values, in certificate order when decoded.
  std::vector<std::int32_t> extendedKeyUsage;
  BasicConstraints basicConstraints;
};

class ICertificate {
 public:
  virtual ~ICertificate() = default;

  // DER of the whole certificate.
  virtual std::vector<unsigned char> GetEncoded() const = 0;
  // False without verifying when the key is of another algorithm than the
  // certificate's signature.
  virtual bool VerifySignature(const kslowlevelcrypto::ISigningPublicKey& key) const = 0;
  virtual const SubjectData& GetSubject() const = 0;
  virtual const IssuerData& GetIssuer() const = 0;
  virtual const CertificateProperties& GetProperties() const = 0;
  virtual SignatureAlgorithm GetSignatureAlgorithm() const = 0;
};

// Immutable once built; copies share only the public key.
class Certificate : public ICertificate {
 public:
  Certificate(SubjectData subject, IssuerData issuer, CertificateProperties properties,
              SignatureAlgorithm algorithm, std::vector<unsigned char> tbsCertificate,
              std::vector<unsigned char> signature);

  std::vector<unsigned char> GetEncoded() const override;
  bool VerifySignature(const kslowlevelcrypto::ISigningPublicKey& key) const override;
  const SubjectData& GetSubject() const override { return m_Subject; }
  const IssuerData& GetIssuer() const override { return m_Issuer; }
  const CertificateProperties& GetProperties() const override { return m_Properties; }
  SignatureAlgorithm GetSignatureAlgorithm() const override { return m_Algorithm; }

  // The exact DER of the signed TBSCertificate element, header included.
  const std::vector<unsigned char>& GetTbsCertificate() const { return m_TbsCertificate; }
  // The signature bits, without the BIT STRING's unused-bits octet.
  const std::vector<unsigned char>& GetSignature() const { return m_Signature; }

 private:
  SubjectData m_Subject;
  IssuerData m_Issuer;
  CertificateProperties m_Properties;
  SignatureAlgorithm m_Algorithm;
  std::vector<unsigned char> m_TbsCertificate;
  std::vector<unsigned char> m_Signature;
};

// Encodes the TBSCertificate for the records as given and signs it with
// `signingKey`. A self-signed certificate is simply one whose issuer name is
// the subject name and whose key is the subject's own; composing the records
// is the caller's business.
ksresult::Result<Certificate> CreateCertificate(const SubjectData& subject, const IssuerData& issuer,
                                                const CertificateProperties& properties,
                                                const kslowlevelcrypto::ISigningPrivateKey& signingKey);

// Parses DER; does not verify the signature. Bytes after the certificate are
// not looked at.
ksresult::Result<Certificate> LoadCertificate(const std::vector<unsigned char>& der);

// Pointers into `certificates`, valid while that vector is unchanged.
std::vector<const ICertificate*> ToCertificateReferences(const std::vector<Certificate>& certificates);

namespace ASN1 {

struct DecodedTbsCertificate {
  SubjectData subject;
  IssuerData issuer;
  CertificateProperties properties;
  SignatureAlgorithm algorithm = SignatureAlgorithm::Ed25519;
};

struct DecodedCertificate {
  std::vector<unsigned char> tbsCertificate;
  SignatureAlgorithm algorithm = SignatureAlgorithm::Ed25519;
  std::vector<unsigned char> signature;
};

ksresult::Result<std::vector<unsigned char>> EncodeTbsCertificate(const SubjectData& subject,
                                                                  const IssuerData& issuer,
                                                                  const CertificateProperties& properties,
                                                                  SignatureAlgorithm algorithm);
ksresult::Result<DecodedTbsCertificate> DecodeTbsCertificate(const std::vector<unsigned char>& tbs);

std::vector<unsigned char> EncodeCertificate(const std::vector<unsigned char>& tbsCertificate,
                                             SignatureAlgorithm algorithm,
                                             const std::vector<unsigned char>& signature);
ksresult::Result<DecodedCertificate> DecodeCertificate(const std::vector<unsigned char>& der);

}  // namespace ASN1

}  // namespace kslowlevelx509
