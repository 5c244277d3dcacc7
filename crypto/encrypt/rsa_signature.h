#pragma once

// RSASSA-PSS signatures (RFC 8017) over whole messages, with the salt as long
// as the digest and MGF1 over the message hash.

#include <cstdint>
#include <memory>

#include "base/byte_array.h"
#include "crypto/encrypt/crypto_key.h"

namespace ksrandom {
class IRandomSource;
}

namespace ksencrypt {

// Carried in device-management data: never renumber.
enum SignatureAlgorithm : std::uint32_t {
  RSA_SHA2_256 = 0,
  RSA_SHA2_512 = 1,
  // Marks the end of the list; not an algorithm.
  SignatureAlgorithmEnd = 2,
};

class ISignature {
 public:
  virtual ~ISignature() = default;
  // The signature is as long as the key's modulus.
  virtual TByteArrayPtrTuple Sign(const TByteArrayPtrTuple& data, ksrandom::IRandomSource& random) = 0;
  // False for any signature that is not valid for the data under the key.
  virtual bool Verify(const TByteArrayPtrTuple& data, const TByteArrayPtrTuple& signature) = 0;
};

// Holds an RSA key (type 1); signing needs its private part, verifying only
// the public one.
class SignatureRSA : public ISignature {
 protected:
  explicit SignatureRSA(std::shared_ptr<ICryptoKey> key);

  std::shared_ptr<ICryptoKey> key;
};

// PSS with SHA-256, MGF1-SHA-256, 32-byte salt.
class SignatureRSA_SHA2_256 : public SignatureRSA {
 public:
  explicit SignatureRSA_SHA2_256(std::shared_ptr<ICryptoKey> key);

  TByteArrayPtrTuple Sign(const TByteArrayPtrTuple& data, ksrandom::IRandomSource& random) override;
  // Errors of the signature library are passed on unchanged.
  bool Verify(const TByteArrayPtrTuple& data, const TByteArrayPtrTuple& signature) override;
};

// PSS with SHA-512, MGF1-SHA-512, 64-byte salt.
class SignatureRSA_SHA2_512 : public SignatureRSA {
 public:
  explicit SignatureRSA_SHA2_512(std::shared_ptr<ICryptoKey> key);

  TByteArrayPtrTuple Sign(const TByteArrayPtrTuple& data, ksrandom::IRandomSource& random) override;
  // Errors of the signature library become CryptoException code 11.
  bool Verify(const TByteArrayPtrTuple& data, const TByteArrayPtrTuple& signature) override;
};

// Throws CryptoException code 19 for an id that names no algorithm.
std::shared_ptr<ISignature> SignatureFactory(std::uint32_t algorithm, std::shared_ptr<ICryptoKey> key);

}  // namespace ksencrypt
