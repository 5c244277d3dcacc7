#pragma once

// Keys and certificates for the certificate tests: a fresh Ed25519 key per
// role and records with sensible defaults that each test bends as it needs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "crypto/lowlevel/signing_key.h"
#include "crypto/random/random_source.h"
#include "crypto/x509/certificate.h"
#include "crypto/x509/extensions.h"

namespace kslowlevelx509::testing {

struct TestKey {
  std::shared_ptr<const kslowlevelcrypto::ISigningPrivateKey> privateKey;
  std::shared_ptr<const kslowlevelcrypto::ISigningPublicKey> publicKey;

  static TestKey Generate() {
    ksrandom::RandomSource random;
    TestKey key;
    key.privateKey = kslowlevelcrypto::GenerateEd25519SigningPrivateKey(random);
    key.publicKey = key.privateKey->GetPublicKey();
    return key;
  }

  // A key identifier that differs per key; openssl only needs the authority
  // identifier of a child to equal its issuer's subject identifier.
  std::vector<unsigned char> KeyId() const {
    auto encoded = publicKey->EncodePublicKey();
    return std::vector<unsigned char>(encoded.end() - 20, encoded.end());
  }
};

inline boost::posix_time::ptime Time(const char* text) { return boost::posix_time::time_from_string(text); }

// What a certificate should say; Make() signs it with `issuerKey`.
struct CertificateSpec {
  std::string subjectName = "subject";
  std::string issuerName = "issuer";
  TestKey subjectKey;
  TestKey issuerKey;
  CertificateProperties properties;
  std::vector<std::string> dnsNames;
  bool keyIdentifiers = true;
  // When set, Make() replaces the signature with what this returns for it
  // and reads the re-encoded certificate back, as one received from outside.
  std::function<std::vector<unsigned char>(const std::vector<unsigned char>&)> alterSignature;

  Certificate Make() const {
    SubjectData subject;
    subject.name = CreateCommonName(subjectName);
    subject.subjectAltName = dnsNames;
    subject.publicKey = subjectKey.publicKey;
    IssuerData issuer;
    issuer.name = CreateCommonName(issuerName);
    if (keyIdentifiers) {
      subject.subjectKeyIdentifier = subjectKey.KeyId();
      issuer.authorityKeyIdentifier = issuerKey.KeyId();
    }
    auto created = CreateCertificate(subject, issuer, properties, *issuerKey.privateKey);
    if (!created) {
      throw std::runtime_error("CreateCertificate: " + created.GetError().Message());
    }
    if (!alterSignature) {
      return std::move(created).Value();
    }
    const Certificate& original = created.Value();
    const std::vector<unsigned char> signature = alterSignature(original.GetSignature());
    auto loaded = LoadCertificate(
        ASN1::EncodeCertificate(original.GetTbsCertificate(), original.GetSignatureAlgorithm(), signature));
    if (!loaded) {
      throw std::runtime_error("LoadCertificate: " + loaded.GetError().Message());
    }
    return std::move(loaded).Value();
  }
};

inline CertificateProperties AuthorityProperties(const Validity& validity,
                                                 std::optional<std::uint32_t> pathLength = std::nullopt) {
  CertificateProperties properties;
  properties.version = 3;
  properties.serialNumber[19] = 1;
  properties.validity = validity;
  properties.keyUsage = {keyCertSign, cRLSign};
  properties.basicConstraints = {true, pathLength};
  return properties;
}

inline CertificateProperties LeafProperties(const Validity& validity) {
  CertificateProperties properties;
  properties.version = 3;
  properties.serialNumber[18] = 0x80;
  properties.serialNumber[19] = 0x02;
  properties.validity = validity;
  properties.keyUsage = {digitalSignature};
  properties.extendedKeyUsage = {serverAuth, clientAuth};
  return properties;
}

}  // namespace kslowlevelx509::testing
