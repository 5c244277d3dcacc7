#pragma once

// Small helpers of the crypto layer: random strings and identifiers, the
// checksums (crc32.h), the UUID generator object and OpenSSL's password to
// key-and-IV derivation.
//
// ksencrypt::RandomAdapter, which hands our random sources to the crypto
// library, is in crypto/encrypt/random_adapter.h: it derives from a library
// class and is meant for the crypto library's own sources.

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_array.h"
#include "crypto/encrypt/crc32.h"

namespace CryptoPP {
class HashTransformation;
}

namespace ksencrypt {

// Letters and digits, each drawn uniformly.
std::wstring RandomAlphanumericString(std::size_t length);

TByteArrayPtrTuple GenerateRandom8Bytes();

class IUuidGenerator {
 public:
  virtual ~IUuidGenerator() = default;
  virtual boost::uuids::uuid Generate() = 0;
};

class UuidGenerator : public IUuidGenerator {
 public:
  // A random version-4 UUID.
  boost::uuids::uuid Generate() override;
};

// The key and IV that OpenSSL's EVP_BytesToKey derives: D(i) = hash(D(i-1) ||
// data || salt), hashed again iterations - 1 times; the D(i) fill the key
// first, then the IV. `salt` is 8 bytes or null; `key` or `iv` may be null to
// skip that output. Without data nothing is filled and the result is 0,
// otherwise the result is keyLength.
std::size_t OpenSSLBytesToKey(CryptoPP::HashTransformation& hash, const unsigned char* salt,
                              const unsigned char* data, std::size_t dataLength, unsigned iterations,
                              unsigned char* key, std::size_t keyLength, unsigned char* iv,
                              std::size_t ivLength);

}  // namespace ksencrypt
