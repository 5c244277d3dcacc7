#pragma once

// The three cipher suites with the names of their primitives in OpenSSL, and
// deterministic filler bytes, shared by the provider and key schedule tests.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/lowleveltls/wire_codes.h"

namespace kslowleveltls::testing {

struct SuiteCase {
  Crypto::CipherSuite suite;
  const char* digest;
  const char* cipher;
  std::uint16_t hashLength;
  std::uint16_t keyLength;
};

inline constexpr SuiteCase kSuiteCases[] = {
    {Crypto::CipherSuite::TLS_AES_128_GCM_SHA256, "SHA256", "AES-128-GCM", 32, 16},
    {Crypto::CipherSuite::TLS_AES_256_GCM_SHA384, "SHA384", "AES-256-GCM", 48, 32},
    {Crypto::CipherSuite::TLS_CHACHA20_POLY1305_SHA256, "SHA256", "ChaCha20-Poly1305", 32, 32},
};

inline std::vector<unsigned char> Pattern(std::size_t size, unsigned char seed) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<unsigned char>(seed * 31 + i * 7);
  }
  return bytes;
}

}  // namespace kslowleveltls::testing
