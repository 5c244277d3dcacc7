#include "crypto/encrypt/crypto_utils.h"

#include <cryptopp/cryptlib.h>
#include <cryptopp/secblock.h>

#include <algorithm>

#include "base/uuid_text.h"
#include "crypto/random/random_source.h"

namespace ksencrypt {

std::wstring RandomAlphanumericString(std::size_t length) {
  ksrandom::RandomSource source;
  const auto generator = ksrandom::CreateRandomNumberGenerator(source);
  return ksrandom::RandomString(generator, length, ksrandom::AlphanumericAlphabet());
}

TByteArrayPtrTuple GenerateRandom8Bytes() {
  ksrandom::RandomSource source;
  const auto generator = ksrandom::CreateRandomNumberGenerator(source);
  return ksrandom::RandomBytes(generator, 8);
}

boost::uuids::uuid UuidGenerator::Generate() { return ksstd::CreateRandomUuid(); }

std::size_t OpenSSLBytesToKey(CryptoPP::HashTransformation& hash, const unsigned char* salt,
                              const unsigned char* data, std::size_t dataLength, unsigned iterations,
                              unsigned char* key, std::size_t keyLength, unsigned char* iv,
                              std::size_t ivLength) {
  if (data == nullptr) {
    return 0;
  }
  constexpr std::size_t kSaltLength = 8;
  std::size_t keyLeft = key != nullptr ? keyLength : 0;
  std::size_t ivLeft = iv != nullptr ? ivLength : 0;
  // The digests are key material: SecByteBlock wipes them on release.
  CryptoPP::SecByteBlock digest(hash.DigestSize());
  bool first = true;
  while (keyLeft > 0 || ivLeft > 0) {
    if (!first) {
      hash.Update(digest, digest.size());
    }
    first = false;
    hash.Update(data, dataLength);
    if (salt != nullptr) {
      hash.Update(salt, kSaltLength);
    }
    hash.Final(digest);
    for (unsigned i = 1; i < iterations; ++i) {
      hash.Update(digest, digest.size());
      hash.Final(digest);
    }
    const std::size_t toKey = std::min(keyLeft, digest.size());
    if (toKey > 0) {
      std::copy_n(digest.data(), toKey, key + (keyLength - keyLeft));
      keyLeft -= toKey;
    }
    const std::size_t toIv = std::min(ivLeft, digest.size() - toKey);
    if (toIv > 0) {
      std::copy_n(digest.data() + toKey, toIv, iv + (ivLength - ivLeft));
      ivLeft -= toIv;
    }
  }
  return keyLength;
}

}  // namespace ksencrypt
