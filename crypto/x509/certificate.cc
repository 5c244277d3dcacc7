#include "crypto/x509/certificate.h"

#include <exception>
#include <utility>

#include "crypto/lowlevel/signing_key.h"
#include "crypto/random/random_source.h"
#include "crypto/x509/der.h"
#include "crypto/x509/extensions.h"
#include "crypto/x509/x509_error.h"

namespace kslowlevelx509 {

namespace {

using ASN1::DerDecoder;
using ASN1::DerEncoder;
namespace Tag = ASN1::Tag;

bool SameAlgorithm(kslowlevelcrypto::SigningAlgorithm keyAlgorithm, SignatureAlgorithm certificateAlgorithm) {
  return static_cast<std::int32_t>(keyAlgorithm) == static_cast<std::int32_t>(certificateAlgorithm);
}

}  // namespace

Certificate::Certificate(SubjectData subject, IssuerData issuer, CertificateProperties properties,
                         SignatureAlgorithm algorithm, std::vector<unsigned char> tbsCertificate,
                         std::vector<unsigned char> signature)
    : m_Subject(std::move(subject)),
      m_Issuer(std::move(issuer)),
      m_Properties(std::move(properties)),
      m_Algorithm(algorithm),
      m_TbsCertificate(std::move(tbsCertificate)),
      m_Signature(std::move(signature)) {}

std::vector<unsigned char> Certificate::GetEncoded() const {
  return ASN1::EncodeCertificate(m_TbsCertificate, m_Algorithm, m_Signature);
}

bool Certificate::VerifySignature(const kslowlevelcrypto::ISigningPublicKey& key) const {
  if (!SameAlgorithm(key.GetAlgorithm(), m_Algorithm)) {
    return false;
  }
  return key.Verify(m_TbsCertificate, m_Signature);
}

namespace ASN1 {

ksresult::Result<std::vector<unsigned char>> EncodeTbsCertificate(const SubjectData& subject,
                                                                  const IssuerData& issuer,
                                                                  const CertificateProperties& properties,
                                                                  SignatureAlgorithm algorithm) {
  static const char* const kContext = "TBSCertificate";
  if (!subject.publicKey) {
    // Nothing could ever verify a certificate without a key; refuse rather
    // than dereference it.
    return ksresult::Error(X509Error(ErrorCode::CertificateEncodingError, "missing subject public key"),
                           kContext);
  }

  ksresult::Error failure;
  DerEncoder encoder;
  encoder.WriteConstructed(Tag::kSequence, [&](DerEncoder& tbs) {
    failure = EncodeVersion(tbs, properties.version);
    if (ksresult::failed(failure.Code())) {
      return;
    }
    EncodeSerialNumber(tbs, properties.serialNumber);
    EncodeAlgorithmIdentifier(tbs, algorithm);
    EncodeName(tbs, issuer.name);
    failure = EncodeValidity(tbs, properties.validity);
    if (ksresult::failed(failure.Code())) {
      return;
    }
    EncodeName(tbs, subject.name);
    EncodeSubjectPublicKeyInfo(tbs, *subject.publicKey);
    if (properties.version == 3) {
      Extensions::Encode(tbs, subject, issuer, properties);
    }
  });
  if (ksresult::failed(failure.Code())) {
    return ksresult::Error(failure, kContext);
  }
  return std::move(encoder).Take();
}

ksresult::Result<DecodedTbsCertificate> DecodeTbsCertificate(const std::vector<unsigned char>& tbs) {
  try {
    DerDecoder outer(tbs);
    DerDecoder decoder = outer.Enter(Tag::kSequence);

    auto version = DecodeVersion(decoder);
    if (!version) {
      return ksresult::Error(version.GetError(), "version");
    }
    auto serialNumber = DecodeSerialNumber(decoder);
    if (!serialNumber) {
      return ksresult::Error(serialNumber.GetError(), "serial number");
    }
    auto algorithm = DecodeAlgorithmIdentifier(decoder);
    if (!algorithm) {
      return ksresult::Error(algorithm.GetError(), "algorithm identifier");
    }
    auto issuerName = DecodeName(decoder);
    if (!issuerName) {
      return ksresult::Error(issuerName.GetError(), "issuer name");
    }
    auto validity = DecodeValidity(decoder);
    if (!validity) {
      return ksresult::Error(validity.GetError(), "validity");
    }
    auto subjectName = DecodeName(decoder);
    if (!subjectName) {
      return ksresult::Error(subjectName.GetError(), "subject name");
    }
    auto publicKey = DecodeSubjectPublicKeyInfo(decoder);
    if (!publicKey) {
      return ksresult::Error(publicKey.GetError(), "subject key info");
    }

    const std::int32_t versionNumber = version.Value();
    // The unique identifiers were never issued by us; they are tolerated
    // (and ignored) where RFC 5280 allows them, so foreign v2/v3
    // certificates still load.
    if (decoder.NextIs(Tag::ContextConstructed(1))) {
      if (versionNumber == 1) {
        return X509Error(ErrorCode::ASN1DecodingError, "unique issuer identifier not supported in version 1");
      }
      decoder.Skip();
    }
    if (decoder.NextIs(Tag::ContextConstructed(2))) {
      if (versionNumber == 1) {
        return X509Error(ErrorCode::ASN1DecodingError, "unique subject identifier not supported in version 1");
      }
      decoder.Skip();
    }
    Extensions::DecodeResult extensions;
    if (decoder.NextIs(Tag::ContextConstructed(3))) {
      if (versionNumber == 1 || versionNumber == 2) {
        return X509Error(ErrorCode::ASN1DecodingError, "extensions not supported in version 1 and 2");
      }
      auto decoded = Extensions::Decode(decoder);
      if (!decoded) {
        return ksresult::Error(decoded.GetError(), "extensions");
      }
      extensions = std::move(decoded).Value();
    }
    decoder.ExpectEnd();

    DecodedTbsCertificate result;
    result.subject.name = std::move(subjectName).Value();
    result.subject.subjectKeyIdentifier = std::move(extensions.subjectKeyIdentifier);
    result.subject.subjectAltName = std::move(extensions.subjectAltName);
    result.subject.publicKey = std::move(publicKey).Value();
    result.issuer.name = std::move(issuerName).Value();
    result.issuer.authorityKeyIdentifier = std::move(extensions.authorityKeyIdentifier);
    result.properties.version = versionNumber;
    result.properties.serialNumber = serialNumber.Value();
    result.properties.validity = validity.Value();
    result.properties.keyUsage = std::move(extensions.keyUsage);
    result.properties.extendedKeyUsage = std::move(extensions.extendedKeyUsage);
    result.properties.basicConstraints = extensions.basicConstraints;
    result.algorithm = algorithm.Value();
    return result;
  } catch (const std::exception& error) {
    return MakeDecodeError(error);
  }
}

std::vector<unsigned char> EncodeCertificate(const std::vector<unsigned char>& tbsCertificate,
                                             SignatureAlgorithm algorithm,
                                             const std::vector<unsigned char>& signature) {
  DerEncoder encoder;
  encoder.WriteConstructed(Tag::kSequence, [&](DerEncoder& certificate) {
    certificate.WriteRaw(tbsCertificate);
    EncodeAlgorithmIdentifier(certificate, algorithm);
    certificate.WriteBitString(signature, 0);
  });
  return std::move(encoder).Take();
}

ksresult::Result<DecodedCertificate> DecodeCertificate(const std::vector<unsigned char>& der) {
  try {
    // Anything after the outer SEQUENCE is none of our business.
    DerDecoder input(der);
    DerDecoder decoder = input.Enter(Tag::kSequence);

    DecodedCertificate result;
    auto tbsLength = PeekElementLength(decoder, Tag::kSequence);
    if (!tbsLength) {
      return ksresult::Error(tbsLength.GetError(), "tbs certificate length");
    }
    // Kept byte for byte: the signature covers these exact bytes, whatever
    // our own encoder would make of the decoded fields.
    const ByteView tbs = decoder.ReadRawElement();
    result.tbsCertificate.assign(tbs.begin(), tbs.end());

    auto algorithm = DecodeAlgorithmIdentifier(decoder);
    if (!algorithm) {
      return ksresult::Error(algorithm.GetError(), "algorithm identifier");
    }
    result.algorithm = algorithm.Value();

    const DerDecoder::BitString signature = decoder.ReadBitString();
    result.signature.assign(signature.bytes.begin(), signature.bytes.end());
    decoder.ExpectEnd();
    return result;
  } catch (const std::exception& error) {
    return MakeDecodeError(error);
  }
}

}  // namespace ASN1

ksresult::Result<Certificate> CreateCertificate(const SubjectData& subject, const IssuerData& issuer,
                                                const CertificateProperties& properties,
                                                const kslowlevelcrypto::ISigningPrivateKey& signingKey) {
  const auto algorithm = static_cast<SignatureAlgorithm>(signingKey.GetAlgorithm());
  auto tbs = ASN1::EncodeTbsCertificate(subject, issuer, properties, algorithm);
  if (!tbs) {
    return ksresult::Error(tbs.GetError(), "create tbs certificate");
  }
  ksrandom::RandomSource random;
  std::vector<unsigned char> signature = signingKey.Sign(random, tbs.Value());
  return Certificate(subject, issuer, properties, algorithm, std::move(tbs).Value(), std::move(signature));
}

ksresult::Result<Certificate> LoadCertificate(const std::vector<unsigned char>& der) {
  auto certificate = ASN1::DecodeCertificate(der);
  if (!certificate) {
    return ksresult::Error(certificate.GetError(), "load certificate");
  }
  auto tbs = ASN1::DecodeTbsCertificate(certificate.Value().tbsCertificate);
  if (!tbs) {
    return ksresult::Error(tbs.GetError(), "load tbscertificate");
  }
  if (tbs.Value().algorithm != certificate.Value().algorithm) {
    return X509Error(ErrorCode::ASN1DecodingError, "inner and outer signature algorithm mismatch");
  }
  ASN1::DecodedTbsCertificate& content = tbs.Value();
  ASN1::DecodedCertificate& outer = certificate.Value();
  return Certificate(std::move(content.subject), std::move(content.issuer), std::move(content.properties),
                     outer.algorithm, std::move(outer.tbsCertificate), std::move(outer.signature));
}

std::vector<const ICertificate*> ToCertificateReferences(const std::vector<Certificate>& certificates) {
  std::vector<const ICertificate*> references;
  references.reserve(certificates.size());
  for (const Certificate& certificate : certificates) {
    references.push_back(&certificate);
  }
  return references;
}

}  // namespace kslowlevelx509
