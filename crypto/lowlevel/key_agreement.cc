#include "crypto/lowlevel/key_agreement.h"

#include <cryptopp/ecp.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/oids.h>
#include <cryptopp/xed25519.h>

#include <utility>

#include "crypto/lowlevel/random_adapter.h"

namespace kslowlevelcrypto {

namespace {

using DomainPtr = ksstd::nn<std::unique_ptr<CryptoPP::SimpleKeyAgreementDomain>>;

// RFC 7748 section 6.1 and RFC 8446 section 7.4.2: a peer value of small
// order yields an all-zero secret, which must never be used. The library
// refuses the small-order values it knows; this catches every other encoding
// of them. Runs over the whole secret without early exit.
bool IsAllZero(const std::vector<unsigned char>& secret) {
  unsigned char accumulated = 0;
  for (unsigned char byte : secret) {
    accumulated |= byte;
  }
  return accumulated == 0;
}

}  // namespace

DiffieHellman::DiffieHellman(DomainPtr domain, bool serialise) : m_Domain(std::move(domain)), m_Serialise(serialise) {}

DiffieHellman::~DiffieHellman() = default;

std::unique_lock<std::mutex> DiffieHellman::Lock() const {
  return m_Serialise ? std::unique_lock<std::mutex>(m_Mutex) : std::unique_lock<std::mutex>();
}

DiffieHellmanKeyPair DiffieHellman::GenerateKeyPair(ksrandom::IRandomSource& random) const {
  DiffieHellmanKeyPair pair;
  pair.publicKey.resize(m_Domain->PublicKeyLength());
  pair.privateKey.resize(m_Domain->PrivateKeyLength());
  RandomAdapter rng(random);
  auto lock = Lock();
  m_Domain->GenerateKeyPair(rng, pair.privateKey.data(), pair.publicKey.data());
  return pair;
}

std::optional<std::vector<unsigned char>> DiffieHellman::Agree(const std::vector<unsigned char>& privateKey,
                                                               const std::vector<unsigned char>& peerPublicKey) const {
  if (peerPublicKey.size() != m_Domain->PublicKeyLength() || privateKey.size() != m_Domain->PrivateKeyLength()) {
    return std::nullopt;
  }
  std::vector<unsigned char> secret(m_Domain->AgreedValueLength());
  bool agreed = false;
  try {
    auto lock = Lock();
    agreed = m_Domain->Agree(secret.data(), privateKey.data(), peerPublicKey.data(), true);
  } catch (const CryptoPP::Exception&) {
    // The library reports most refusals through the return value, but its
    // point decoding may throw for malformed encodings.
    agreed = false;
  }
  if (!agreed || IsAllZero(secret)) {
    return std::nullopt;
  }
  return secret;
}

std::unique_ptr<IDiffieHellman> CreateDiffieHellmanX25519() {
  // The X25519 domain is stateless between calls and safe to share.
  return std::make_unique<DiffieHellman>(ksstd::nn_checked(std::unique_ptr<CryptoPP::SimpleKeyAgreementDomain>(
                                             std::make_unique<CryptoPP::x25519>())),
                                         false);
}

std::unique_ptr<IDiffieHellman> CreateDiffieHellmanP521() {
  // The prime-curve group keeps mutable scratch points and modular
  // workspaces inside the parameters, so concurrent calls would corrupt each
  // other's results.
  return std::make_unique<DiffieHellman>(
      ksstd::nn_checked(std::unique_ptr<CryptoPP::SimpleKeyAgreementDomain>(
          std::make_unique<CryptoPP::ECDH<CryptoPP::ECP>::Domain>(CryptoPP::ASN1::secp521r1()))),
      true);
}

}  // namespace kslowlevelcrypto
