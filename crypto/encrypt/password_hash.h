#pragma once

// A salted, iterated PBKDF2-HMAC-SHA-512 hash of a password, kept instead of
// the password and checked later against a candidate. Stored as a serialised
// command record of type 1: parameter 1 the hash, 2 the salt, 3 the iteration
// count (4-byte integer).

#include <cstdint>
#include <optional>
#include <string>

#include "base/byte_array.h"
#include "crypto/random/random_source.h"

namespace ksencrypt {

class PasswordHashPBKDF2 {
 public:
  static constexpr std::size_t kDefaultSaltSize = 16;
  static constexpr std::int32_t kDefaultIterations = 10000;
  static constexpr std::uint64_t kDefaultKeySize = 64;

  PasswordHashPBKDF2() = default;
  PasswordHashPBKDF2(TByteArrayPtrTuple hash, TByteArrayPtrTuple salt, std::int32_t iterations);

  // `password` is the UTF-8 bytes; it may be empty. Throws CryptoException
  // (InvalidSize) for a key size outside 1..2^32-1 or an iteration count
  // outside 1..2^31-1 (the stored count is a signed 32-bit value).
  static PasswordHashPBKDF2 HashPassword(const std::string& password, const TByteArrayPtrTuple& salt,
                                         std::uint32_t iterations, std::uint64_t keySize);
  // 16 random salt bytes, 10000 iterations, 64 bytes of hash.
  static PasswordHashPBKDF2 HashPassword(const std::string& password, ksrandom::IRandomSource& randomSource);

  // Compares in constant time. A hash without stored bytes or with a count
  // below 1 matches no password.
  bool Verify(const std::string& candidate) const;

  TByteArrayPtrTuple Serialize() const;
  // Empty unless the bytes are exactly one record with a non-empty hash and a
  // positive iteration count. Never throws.
  static std::optional<PasswordHashPBKDF2> Deserialize(const TByteArrayPtrTuple& bytes);

  const TByteArrayPtrTuple& GetHash() const { return hash; }
  const TByteArrayPtrTuple& GetSalt() const { return salt; }
  std::int32_t GetIterations() const { return iterations; }

 private:
  TByteArrayPtrTuple hash{0, nullptr};
  TByteArrayPtrTuple salt{0, nullptr};
  std::int32_t iterations = 0;
};

}  // namespace ksencrypt
