#pragma once

// Ed25519 signing keys (RFC 8032) of the TLS engine, the secure network's
// handshakes and the device certificates, with their raw, RFC 8410 DER and
// PKCS#8 forms. Keys are immutable, so one key object may be used from
// several threads at once.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/nn.h"
#include "base/result.h"

namespace CryptoPP {
struct ed25519PrivateKey;
struct ed25519PublicKey;
}  // namespace CryptoPP

namespace ksrandom {
class IRandomSource;
}

namespace kslowlevelcrypto {

// Stored in certificates next to the signature, so the values never change.
// Only Ed25519 exists; other values come only from foreign or broken input.
enum class SigningAlgorithm : std::int32_t {
  Ed25519 = 0,
};

class ISigningPublicKey {
 public:
  virtual ~ISigningPublicKey() = default;
  // RFC 8410 subjectPublicKey: the DER BIT STRING 03 21 00 and the 32 key bytes.
  virtual std::vector<unsigned char> EncodePublicKey() const = 0;
  virtual SigningAlgorithm GetAlgorithm() const = 0;
  // True only for an exactly 64-byte signature that is valid for the message
  // under this key; any other input answers false. For Ed25519 that includes
  // a signature whose S is not reduced (S >= L, RFC 8032 section 5.1.7),
  // which the library alone would accept.
  virtual bool Verify(const std::vector<unsigned char>& message,
                      const std::vector<unsigned char>& signature) const = 0;
};

class ISigningPrivateKey {
 public:
  virtual ~ISigningPrivateKey() = default;
  // RFC 8410 CurvePrivateKey: the DER OCTET STRING 04 20 and the 32-byte seed.
  // Secret: the caller keeps it out of logs.
  virtual std::vector<unsigned char> EncodePrivateKey() const = 0;
  // The 64-byte signature over the whole message. Ed25519 is deterministic;
  // the source is taken for algorithms that are not.
  virtual std::vector<unsigned char> Sign(ksrandom::IRandomSource& random,
                                          const std::vector<unsigned char>& message) const = 0;
  virtual SigningAlgorithm GetAlgorithm() const = 0;
  virtual std::unique_ptr<ISigningPublicKey> GetPublicKey() const = 0;
};

class Ed25519SigningPublicKey : public ISigningPublicKey {
 public:
  explicit Ed25519SigningPublicKey(ksstd::nn<std::unique_ptr<CryptoPP::ed25519PublicKey>> key);
  ~Ed25519SigningPublicKey() override;

  std::vector<unsigned char> EncodePublicKey() const override;
  SigningAlgorithm GetAlgorithm() const override;
  bool Verify(const std::vector<unsigned char>& message,
              const std::vector<unsigned char>& signature) const override;

 private:
  ksstd::nn<std::unique_ptr<CryptoPP::ed25519PublicKey>> m_Key;
};

class Ed25519SigningPrivateKey : public ISigningPrivateKey {
 public:
  explicit Ed25519SigningPrivateKey(ksstd::nn<std::unique_ptr<CryptoPP::ed25519PrivateKey>> key);
  ~Ed25519SigningPrivateKey() override;

  std::vector<unsigned char> EncodePrivateKey() const override;
  std::vector<unsigned char> Sign(ksrandom::IRandomSource& random,
                                  const std::vector<unsigned char>& message) const override;
  SigningAlgorithm GetAlgorithm() const override;
  std::unique_ptr<ISigningPublicKey> GetPublicKey() const override;

 private:
  ksstd::nn<std::unique_ptr<CryptoPP::ed25519PrivateKey>> m_Key;
};

// A fresh key from 32 bytes of the source, used unchanged as the seed.
std::unique_ptr<ISigningPrivateKey> GenerateEd25519SigningPrivateKey(ksrandom::IRandomSource& random);

// The raw 32-byte RFC 8032 seed. InvalidKeyLengthError for any other length,
// KeyValidationError when the library rejects the key; both without a text.
ksresult::Result<std::unique_ptr<ISigningPrivateKey>> ImportEd25519SigningPrivateKey(
    const std::vector<unsigned char>& seed);

// The EncodePrivateKey form (an OCTET STRING holding the seed); bytes after
// the OCTET STRING are ignored. KeyDecodingError when it cannot be read,
// otherwise the errors of ImportEd25519SigningPrivateKey.
ksresult::Result<std::unique_ptr<ISigningPrivateKey>> DecodeEd25519SigningPrivateKey(
    const std::vector<unsigned char>& der);

// The 48-byte RFC 8410 PKCS#8 form (version 0, id-Ed25519 without parameters,
// no attributes). KeyEncodingError "invalid parameters" for a key whose
// algorithm has no object identifier.
ksresult::Result<std::vector<unsigned char>> EncodeSigningPrivateKeyPKCS8(const ISigningPrivateKey& key);

// Accepts version 0 or 1 with exactly the algorithm identifier and the
// private key; attributes and an embedded public key are refused.
ksresult::Result<std::unique_ptr<ISigningPrivateKey>> DecodeSigningPrivateKeyPKCS8(
    const std::vector<unsigned char>& der);

// The raw 32-byte encoded point. Only the length is checked: a value that is
// no curve point imports, and every Verify with it answers false.
ksresult::Result<std::unique_ptr<ISigningPublicKey>> ImportEd25519SigningPublicKey(
    const std::vector<unsigned char>& raw);

}  // namespace kslowlevelcrypto
