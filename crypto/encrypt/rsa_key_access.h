#pragma once

// How the RSA users of the crypto layer reach the library objects behind a
// key. Only for the layer's own sources: it pulls in the library's RSA header.

#include <cryptopp/rsa.h>

#include <memory>

#include "crypto/encrypt/crypto_key.h"

namespace ksencrypt::rsa_access {

// Null when the key is not an RSA key object or has no private part.
inline std::shared_ptr<const CryptoPP::InvertibleRSAFunction> PrivateKeyOf(const ICryptoKey& key) {
  const auto* rsa = dynamic_cast<const CryptoKeyRSA*>(&key);
  return rsa ? rsa->GetPrivateKey() : nullptr;
}

// Null when the key is not an RSA key object.
inline std::shared_ptr<const CryptoPP::RSAFunction> PublicKeyOf(const ICryptoKey& key) {
  const auto* rsa = dynamic_cast<const CryptoKeyRSA*>(&key);
  return rsa ? rsa->GetPublicKey() : nullptr;
}

}  // namespace ksencrypt::rsa_access
