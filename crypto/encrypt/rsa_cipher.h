#pragma once

// Public-key encryption of data of any length: RSAES-OAEP (SHA-1, MGF1-SHA-1,
// empty label). The plaintext is cut into chunks of k - 42 bytes (k = modulus
// length in bytes) and each chunk becomes one k-byte block; the ciphertext is
// the blocks in plaintext order, without header or length field.

#include <memory>

#include "crypto/encrypt/authenticated_cipher.h"
#include "crypto/encrypt/crypto_key.h"

namespace ksencrypt {

class CipherRSA : public CipherBase {
 public:
  // Keys of type RSA or Master only (CryptoException code 6 otherwise).
  explicit CipherRSA(std::shared_ptr<ICryptoKey> key);

  using ICipher::Decrypt;
  using ICipher::Encrypt;

  // Uses the public key; errors of the crypto library are passed on as they are.
  TByteArrayPtrTuple Encrypt(const TByteArrayPtrTuple& plaintext, ksrandom::IRandomSource& random) override;
  // Needs the private key (code 3 otherwise, checked before anything else).
  // Every malformed ciphertext throws code 2; nothing is returned partially.
  TByteArrayPtrTuple Decrypt(const TByteArrayPtrTuple& ciphertext, ksrandom::IRandomSource& random) override;

 private:
  std::shared_ptr<ICryptoKey> key;
};

}  // namespace ksencrypt
