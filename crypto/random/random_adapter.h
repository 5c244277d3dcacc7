#pragma once

// Lets the crypto library draw from our random sources. It derives from the
// library's generator class, so only the crypto libraries' sources and tests
// include it; the public headers stay free of library headers.

#include <cryptopp/cryptlib.h>

#include <memory>

#include "crypto/random/random_source.h"

namespace ksrandom {

class RandomAdapter : public CryptoPP::RandomNumberGenerator {
 public:
  explicit RandomAdapter(IRandomSource& source) : m_Generator(CreateRandomNumberGenerator(source)) {}

  RandomAdapter(const RandomAdapter&) = delete;
  RandomAdapter& operator=(const RandomAdapter&) = delete;

  // Every other draw of the library's interface ends up here. Adding entropy
  // keeps the library's default (refused): our pools seed themselves.
  void GenerateBlock(CryptoPP::byte* output, size_t size) override { m_Generator->GenerateBlock(output, size); }

 private:
  std::unique_ptr<IRandomNumberGenerator> m_Generator;
};

}  // namespace ksrandom
