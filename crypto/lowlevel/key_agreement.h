#pragma once

// Elliptic-curve Diffie-Hellman for session secrets: X25519 (RFC 7748) for
// the TLS engine, X25519 or NIST P-521 for the secure network's handshake.
// The shared secret is raw curve output: callers always feed it through
// their own key derivation.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/nn.h"

namespace CryptoPP {
class SimpleKeyAgreementDomain;
}

namespace ksrandom {
class IRandomSource;
}

namespace kslowlevelcrypto {

struct DiffieHellmanKeyPair {
  // Sent to the peer.
  std::vector<unsigned char> publicKey;
  // Kept for Agree; secret.
  std::vector<unsigned char> privateKey;
};

// Safe for concurrent use from several threads.
class IDiffieHellman {
 public:
  virtual ~IDiffieHellman() = default;
  virtual DiffieHellmanKeyPair GenerateKeyPair(ksrandom::IRandomSource& random) const = 0;
  // The shared secret, or nothing when a size is wrong or the peer's value is
  // refused (a point of small order or off the curve). Never throws for bad
  // input.
  virtual std::optional<std::vector<unsigned char>> Agree(const std::vector<unsigned char>& privateKey,
                                                          const std::vector<unsigned char>& peerPublicKey) const = 0;
};

class DiffieHellman : public IDiffieHellman {
 public:
  // `serialise` is set for library domains that keep scratch state inside
  // the object (the prime-curve arithmetic does); calls on those take turns.
  DiffieHellman(ksstd::nn<std::unique_ptr<CryptoPP::SimpleKeyAgreementDomain>> domain, bool serialise);
  ~DiffieHellman() override;

  DiffieHellmanKeyPair GenerateKeyPair(ksrandom::IRandomSource& random) const override;
  std::optional<std::vector<unsigned char>> Agree(const std::vector<unsigned char>& privateKey,
                                                  const std::vector<unsigned char>& peerPublicKey) const override;

 private:
  std::unique_lock<std::mutex> Lock() const;

  ksstd::nn<std::unique_ptr<CryptoPP::SimpleKeyAgreementDomain>> m_Domain;
  const bool m_Serialise;
  mutable std::mutex m_Mutex;
};

// Public, private and shared values of 32 bytes.
std::unique_ptr<IDiffieHellman> CreateDiffieHellmanX25519();
// secp521r1: a 133-byte uncompressed public point (0x04, X, Y), a 66-byte
// private value and the 66-byte X coordinate of the shared point.
std::unique_ptr<IDiffieHellman> CreateDiffieHellmanP521();

}  // namespace kslowlevelcrypto
