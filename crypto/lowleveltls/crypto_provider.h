#pragma once

// The one object through which the TLS engine obtains every primitive. It
// fixes what the engine supports: three TLS 1.3 cipher suites in a fixed
// preference order, the x25519 group and the ed25519 signature scheme.
//
// The provider and its suite objects are immutable and shared read-only by
// handshakes on different strands; suite, AEAD and HKDF objects live until
// process exit. Hash, HMAC and key-agreement objects belong to their caller.

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/lowlevel/aead.h"
#include "crypto/lowlevel/hash.h"
#include "crypto/lowleveltls/certificate_authentication.h"
#include "crypto/lowleveltls/wire_codes.h"

namespace ksrandom {
class IRandomSource;
}

namespace kslowleveltls::Crypto {

// Hash tags of the suite implementations.
struct SHA256 {};
struct SHA384 {};

class ICipherSuite {
 public:
  virtual ~ICipherSuite() = default;
  // L: 32 for SHA-256, 48 for SHA-384.
  virtual std::uint16_t GetHashLength() const = 0;
  virtual std::uint16_t GetKeyLength() const = 0;
  // The AEAD nonce length, 12.
  virtual std::uint16_t GetIvLength() const = 0;
  virtual std::shared_ptr<const kslowlevelcrypto::IAEAD> GetAead() const = 0;
  virtual std::shared_ptr<const kslowlevelcrypto::IHKDF> GetHkdf() const = 0;
  // A new, empty running hash of the suite's hash.
  virtual std::unique_ptr<kslowlevelcrypto::IHash> CreateHash() const = 0;
  virtual std::unique_ptr<kslowlevelcrypto::IHMAC> CreateHmac(const std::vector<unsigned char>& key) const = 0;
};

// Public key first, private key second. ComputeSharedSecret takes the peer's
// public key first and the own private key second in the same shape.
struct KeyPair {
  std::vector<unsigned char> publicKey;
  std::vector<unsigned char> privateKey;
};

class IKeyAgreement {
 public:
  virtual ~IKeyAgreement() = default;
  virtual KeyPair GenerateKeyPair() = 0;
  // The shared secret, or empty when the lengths are wrong or the peer's
  // value is refused; callers treat empty as a failed key exchange.
  virtual std::vector<unsigned char> ComputeSharedSecret(const KeyPair& peerPublicAndOwnPrivate) = 0;
};

class ICrypto {
 public:
  virtual ~ICrypto() = default;
  // 32 bytes from the random source.
  virtual std::vector<unsigned char> GenerateRandom() const = 0;
  // Most preferred first.
  virtual const std::vector<CipherSuite>& GetCipherSuites() const = 0;
  // Empty for a suite outside the supported three. The same object for every
  // call with one code.
  virtual std::shared_ptr<const ICipherSuite> CreateCipherSuite(CipherSuite suite) const = 0;
  virtual const std::vector<NamedGroup>& GetNamedGroups() const = 0;
  // A new object per call for x25519; empty for any other group.
  virtual std::shared_ptr<IKeyAgreement> CreateKeyAgreement(NamedGroup group) const = 0;
  virtual const std::vector<SignatureScheme>& GetSignatureSchemes() const = 0;
  virtual std::shared_ptr<ICertificateAuthentication> GetCertificateAuthentication() const = 0;
};

struct CryptoOptions {
  // Puts TLS_CHACHA20_POLY1305_SHA256 first (for devices without AES
  // instructions).
  bool preferChaCha20 = false;
  // Never null; the default is a new process random source.
  std::shared_ptr<ksrandom::IRandomSource> random;

  CryptoOptions();
};

// Never null. A null random source in `options` is replaced by a new process
// random source.
std::shared_ptr<const ICrypto> CreateCrypto(CryptoOptions options,
                                            std::shared_ptr<ICertificateAuthentication> certificateAuthentication);

}  // namespace kslowleveltls::Crypto
