#pragma once

// The bridge through which the crypto library draws from our random sources.
// Kept apart from crypto_utils.h because it derives from the library's own
// generator class: only the crypto library's sources include it.

#include <cryptopp/cryptlib.h>

#include <memory>

#include "crypto/random/random_source.h"

namespace ksencrypt {

class RandomAdapter : public CryptoPP::RandomNumberGenerator {
 public:
  explicit RandomAdapter(ksrandom::IRandomSource& source)
      : generator(ksrandom::CreateRandomNumberGenerator(source)) {}
  RandomAdapter() : RandomAdapter(DefaultSource()) {}

  RandomAdapter(const RandomAdapter&) = delete;
  RandomAdapter& operator=(const RandomAdapter&) = delete;

  // Every other draw of the library's interface ends up here.
  void GenerateBlock(CryptoPP::byte* output, size_t size) override { generator->GenerateBlock(output, size); }

 private:
  static ksrandom::IRandomSource& DefaultSource() {
    static ksrandom::RandomSource source;
    return source;
  }

  std::unique_ptr<ksrandom::IRandomNumberGenerator> generator;
};

}  // namespace ksencrypt
