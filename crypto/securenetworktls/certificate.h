#pragma once

// Device certificates: the X.509 v3 certificates with Ed25519 keys through
// which every endpoint of the secure network proves its device IDs, their
// signing keys, and the public-key fingerprints other components log and
// compare.
//
// Profile of a certificate made here: serial 0 when self-signed; subject
// "CN=Kestrune Client <first ID>"; critical key usage (digitalSignature and
// keyCertSign when self-signed, digitalSignature alone when issued);
// extended key usage serverAuth and clientAuth; critical basic constraints
// with cA false; one DNS name per device ID, first ID first, in the order
// given. Encoding, decoding and chain checks are the certificate codec's;
// its "LowLevelX509" errors pass through unchanged.
//
// The three services hold no state: each exists once per process and may be
// used from any thread at once. Private keys are secret: nothing here logs
// them, and SaveSigningKey's bytes are the caller's to protect.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "base/nn.h"
#include "base/result.h"
#include "crypto/lowlevel/signing_key.h"
#include "crypto/x509/certificate.h"

namespace kssecurenetworktls::Certificate {

using CertificatePtr = ksstd::nn<std::unique_ptr<kslowlevelx509::ICertificate>>;
using SigningKeyPtr = ksstd::nn<std::shared_ptr<kslowlevelcrypto::ISigningPrivateKey>>;

class ICreator {
 public:
  virtual ~ICreator() = default;
  virtual ksresult::Result<CertificatePtr> CreateSelfSignedCertificate(
      std::int64_t firstId, const std::vector<std::int64_t>& furtherIds, const kslowlevelx509::Validity& validity,
      const kslowlevelcrypto::ISigningPrivateKey& privateKey) const = 0;
  // Issuer name and key identifier are copied from `issuer`.
  virtual ksresult::Result<CertificatePtr> CreateSignedCertificate(
      std::int64_t firstId, const std::vector<std::int64_t>& furtherIds, const kslowlevelx509::SerialNumber& serial,
      const kslowlevelx509::Validity& validity,
      std::shared_ptr<const kslowlevelcrypto::ISigningPublicKey> subjectPublicKey,
      const kslowlevelx509::ICertificate& issuer, const kslowlevelcrypto::ISigningPrivateKey& issuerKey) const = 0;
  // Decodes only; the signature is checked by the Verifier.
  virtual ksresult::Result<CertificatePtr> LoadCertificate(const std::vector<unsigned char>& der) const = 0;
};

class ISigningKey {
 public:
  virtual ~ISigningKey() = default;
  // A new Ed25519 key from 32 bytes of the process random source.
  virtual SigningKeyPtr CreateSigningKey() const = 0;
  // Reads what SaveSigningKey wrote.
  virtual ksresult::Result<SigningKeyPtr> LoadSigningKey(const std::vector<unsigned char>& bytes) const = 0;
  // The RFC 8410 private-key information in DER (48 bytes for Ed25519).
  virtual ksresult::Result<std::vector<unsigned char>> SaveSigningKey(
      const kslowlevelcrypto::ISigningPrivateKey& privateKey) const = 0;
};

class IVerifier {
 public:
  virtual ~IVerifier() = default;
  // `chain` leaf first, ending below `root`. Every listed device ID must be
  // among the leaf's DNS names; the leaf must allow digitalSignature,
  // serverAuth and clientAuth. An empty error on success.
  virtual ksresult::Error VerifyChain(const kslowlevelx509::ICertificate& root,
                                      const std::vector<const kslowlevelx509::ICertificate*>& chain,
                                      const boost::posix_time::ptime& time,
                                      const std::vector<std::int64_t>& ids) const = 0;
  // A self-signed certificate on its own: the same usage checks, version 3,
  // validity, issuer equal to subject and its own signature.
  virtual ksresult::Error VerifyCertificate(const kslowlevelx509::ICertificate& certificate,
                                            const boost::posix_time::ptime& time,
                                            const std::vector<std::int64_t>& ids) const = 0;
};

class Creator final : public ICreator {
 public:
  ksresult::Result<CertificatePtr> CreateSelfSignedCertificate(
      std::int64_t firstId, const std::vector<std::int64_t>& furtherIds, const kslowlevelx509::Validity& validity,
      const kslowlevelcrypto::ISigningPrivateKey& privateKey) const override;
  ksresult::Result<CertificatePtr> CreateSignedCertificate(
      std::int64_t firstId, const std::vector<std::int64_t>& furtherIds, const kslowlevelx509::SerialNumber& serial,
      const kslowlevelx509::Validity& validity,
      std::shared_ptr<const kslowlevelcrypto::ISigningPublicKey> subjectPublicKey,
      const kslowlevelx509::ICertificate& issuer, const kslowlevelcrypto::ISigningPrivateKey& issuerKey) const override;
  ksresult::Result<CertificatePtr> LoadCertificate(const std::vector<unsigned char>& der) const override;
};

class SigningKey final : public ISigningKey {
 public:
  SigningKeyPtr CreateSigningKey() const override;
  ksresult::Result<SigningKeyPtr> LoadSigningKey(const std::vector<unsigned char>& bytes) const override;
  ksresult::Result<std::vector<unsigned char>> SaveSigningKey(
      const kslowlevelcrypto::ISigningPrivateKey& privateKey) const override;
};

class Verifier final : public IVerifier {
 public:
  ksresult::Error VerifyChain(const kslowlevelx509::ICertificate& root,
                              const std::vector<const kslowlevelx509::ICertificate*>& chain,
                              const boost::posix_time::ptime& time,
                              const std::vector<std::int64_t>& ids) const override;
  ksresult::Error VerifyCertificate(const kslowlevelx509::ICertificate& certificate,
                                    const boost::posix_time::ptime& time,
                                    const std::vector<std::int64_t>& ids) const override;
};

// The process-wide services, made on first use.
std::shared_ptr<const ICreator> GetCreator();
std::shared_ptr<const ISigningKey> GetSigningKey();
std::shared_ptr<const IVerifier> GetVerifier();

// Subject name "Kestrune Client <firstId>", no key identifier, the DNS name
// of each ID (first ID first).
kslowlevelx509::SubjectData BuildSubject(std::int64_t firstId, const std::vector<std::int64_t>& furtherIds,
                                         std::shared_ptr<const kslowlevelcrypto::ISigningPublicKey> publicKey);

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the key's
// encoded form (for Ed25519 the BIT STRING 03 21 00 and the key): 43
// characters after the prefix.
std::string GetPublicKeyFingerprint(const kslowlevelcrypto::ISigningPublicKey& publicKey);

// The fingerprint of the subject key of a DER certificate; an empty text,
// and one log line, when the bytes do not decode.
std::string GetCertificatePublicKeyFingerprint(const std::vector<unsigned char>& der);

}  // namespace kssecurenetworktls::Certificate
