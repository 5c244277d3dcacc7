#pragma once

// The record ciphers of the TLS 1.3 engine: AES-GCM and ChaCha20-Poly1305
// with 12-byte nonces and 16-byte tags. The objects hold nothing, so one
// instance may be shared by every connection and thread; key, nonce and
// associated data come with each call. The caller never reuses a nonce under
// one key: the ciphers neither check nor remember nonces.

#include <vector>

#include "base/result.h"

namespace kslowlevelcrypto {

class IAEAD {
 public:
  virtual ~IAEAD() = default;
  virtual unsigned int GetTagSize() const = 0;
  // The ciphertext (as long as the plaintext) followed by the tag.
  virtual ksresult::Result<std::vector<unsigned char>> Encrypt(
      const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
      const std::vector<unsigned char>& plaintext, const std::vector<unsigned char>& associatedData) const = 0;
  // Takes the Encrypt form (tag last). The plaintext is returned only when the
  // tag verifies; otherwise DataIntegrityError and nothing of the plaintext.
  virtual ksresult::Result<std::vector<unsigned char>> Decrypt(
      const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
      const std::vector<unsigned char>& ciphertext, const std::vector<unsigned char>& associatedData) const = 0;
};

// AES-GCM (NIST SP 800-38D) with a 16-, 24- or 32-byte key.
class CipherAESGCM : public IAEAD {
 public:
  unsigned int GetTagSize() const override;
  ksresult::Result<std::vector<unsigned char>> Encrypt(
      const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
      const std::vector<unsigned char>& plaintext, const std::vector<unsigned char>& associatedData) const override;
  ksresult::Result<std::vector<unsigned char>> Decrypt(
      const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
      const std::vector<unsigned char>& ciphertext, const std::vector<unsigned char>& associatedData) const override;
};

// AEAD_CHACHA20_POLY1305 (RFC 8439) with a 32-byte key.
class CipherChaCha20Poly1305 : public IAEAD {
 public:
  unsigned int GetTagSize() const override;
  ksresult::Result<std::vector<unsigned char>> Encrypt(
      const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
      const std::vector<unsigned char>& plaintext, const std::vector<unsigned char>& associatedData) const override;
  ksresult::Result<std::vector<unsigned char>> Decrypt(
      const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
      const std::vector<unsigned char>& ciphertext, const std::vector<unsigned char>& associatedData) const override;
};

}  // namespace kslowlevelcrypto
