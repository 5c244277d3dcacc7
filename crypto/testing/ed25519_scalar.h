#pragma once

// The S half of Ed25519 signatures (RFC 8032: bytes 32..63, little-endian)
// for tests that alter a signature without breaking its equation: S + L
// verifies in the arithmetic just as S does, and only the S < L rule of
// section 5.1.7 refuses it.

#include <cryptopp/integer.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace kscryptotesting {

// L = 2^252 + 27742317777372353535851937790883648493, the order of the base
// point; computed from the RFC's decimal form, not copied from the code under
// test.
inline CryptoPP::Integer Ed25519GroupOrder() {
  return CryptoPP::Integer::Power2(252) + CryptoPP::Integer("27742317777372353535851937790883648493");
}

inline CryptoPP::Integer Ed25519SignatureS(const std::vector<unsigned char>& signature) {
  if (signature.size() != 64) throw std::invalid_argument("not a 64-byte Ed25519 signature");
  return CryptoPP::Integer(signature.data() + 32, 32, CryptoPP::Integer::UNSIGNED, CryptoPP::LITTLE_ENDIAN_ORDER);
}

// The signature with its R half kept and S replaced (s < 2^256).
inline std::vector<unsigned char> Ed25519SignatureWithS(const std::vector<unsigned char>& signature,
                                                        const CryptoPP::Integer& s) {
  std::vector<unsigned char> changed(signature.begin(), signature.begin() + 32);
  changed.resize(64);
  s.Encode(changed.data() + 32, 32, CryptoPP::Integer::UNSIGNED);
  std::reverse(changed.begin() + 32, changed.end());  // Encode writes big-endian
  return changed;
}

// The same signature with S + L in place of S.
inline std::vector<unsigned char> Ed25519SignatureWithSPlusL(const std::vector<unsigned char>& signature) {
  return Ed25519SignatureWithS(signature, Ed25519SignatureS(signature) + Ed25519GroupOrder());
}

}  // namespace kscryptotesting
