#pragma once

// Encryption or decryption of one message in pieces. The pieces that Put and
// Finish return, concatenated, are the whole output; how the output is split
// between them depends on the cipher's buffering. A decryption stream hands
// out plaintext before the tag is checked: nothing is authentic until Finish
// has returned.

#include <cstddef>
#include <memory>

#include "base/byte_array.h"

namespace CryptoPP {
class AuthenticatedSymmetricCipher;
}

namespace ksencrypt {

class ICryptoStream {
 public:
  virtual ~ICryptoStream() = default;
  virtual TByteArrayPtrTuple Put(const TByteArrayPtrTuple& chunk) = 0;
  virtual TByteArrayPtrTuple Finish() = 0;
};

// Runs an authenticated cipher (keyed, with its nonce set) over the data.
// After an error the stream is unusable.
class CryptoStream : public ICryptoStream {
 public:
  enum class Direction { Encrypt, Decrypt };

  // Encryption for modes that must be told the message length before any
  // data (CCM). Put keeps the plaintext and hands out only the prefix;
  // Finish declares the lengths (no associated data, the plaintext, no
  // footer), encrypts the whole plaintext and returns ciphertext and the
  // full tag: the bytes a one-shot encryption with the same nonce gives.
  // The Put that would bring the plaintext beyond `maxPlaintext` bytes
  // fails. After Finish or an error the stream refuses further use.
  struct DeclaredLengths {
    std::size_t maxPlaintext;
  };

  // `prefix` is output that comes before everything the cipher produces.
  CryptoStream(std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> cipher, Direction direction,
               const TByteArrayPtrTuple& prefix);
  CryptoStream(std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> cipher, DeclaredLengths lengths,
               const TByteArrayPtrTuple& prefix);
  ~CryptoStream() override;

  CryptoStream(const CryptoStream&) = delete;
  CryptoStream& operator=(const CryptoStream&) = delete;

  TByteArrayPtrTuple Put(const TByteArrayPtrTuple& chunk) override;
  TByteArrayPtrTuple Finish() override;

 private:
  struct Chain;
  std::unique_ptr<Chain> chain;
};

}  // namespace ksencrypt
