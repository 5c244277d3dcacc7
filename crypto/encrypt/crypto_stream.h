#pragma once

// Encryption or decryption of one message in pieces. The pieces that Put and
// Finish return, concatenated, are the whole output; how the output is split
// between them depends on the cipher's buffering. A decryption stream hands
// out plaintext before the tag is checked: nothing is authentic until Finish
// has returned.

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

  // `prefix` is output that comes before everything the cipher produces.
  CryptoStream(std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> cipher, Direction direction,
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
