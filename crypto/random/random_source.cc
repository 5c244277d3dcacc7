#include "crypto/random/random_source.h"

#include <cryptopp/osrng.h>

#include <cstring>
#include <stdexcept>

namespace ksrandom {

template class ThreadLocalRandomNumberGenerator<PoolRandomNumberGenerator>;

std::unique_ptr<IRandomNumberGenerator> RandomSource::CreateRandomNumberGenerator() {
  return std::make_unique<ThreadLocalRandomNumberGenerator<PoolRandomNumberGenerator>>();
}

std::unique_ptr<IRandomNumberGenerator> CreateRandomNumberGenerator(IRandomSource& source) {
  return source.CreateRandomNumberGenerator();
}

void GenerateBlock(const std::unique_ptr<IRandomNumberGenerator>& generator, unsigned char* output,
                   std::uint64_t size) {
  generator->GenerateBlock(output, size);
}

namespace {

// Smallest w in 0..64 with (max >> w) == 0, found by bisection.
unsigned BitWidth(std::uint64_t max) {
  unsigned low = 0;
  unsigned high = 64;
  while (low < high) {
    const unsigned mid = (low + high) / 2;
    if ((max >> mid) == 0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

template <typename String>
String DrawString(IRandomNumberGenerator& generator, std::size_t length, const String& alphabet) {
  String result(length, typename String::value_type{});
  if (length == 0) {
    return result;
  }
  if (alphabet.empty()) {
    throw std::invalid_argument("RandomString: empty alphabet");
  }
  const std::uint64_t max = alphabet.size() - 1;
  for (std::size_t i = 0; i < length; ++i) {
    result[i] = alphabet[static_cast<std::size_t>(RandomIndex(generator, max))];
  }
  return result;
}

}  // namespace

std::uint64_t RandomIndex(IRandomNumberGenerator& generator, std::uint64_t max) {
  const unsigned width = BitWidth(max);
  const std::uint64_t mask = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
  for (;;) {
    unsigned char raw[8];
    generator.GenerateBlock(raw, sizeof raw);
    // Host order; every supported target is little-endian.
    std::uint64_t value = 0;
    std::memcpy(&value, raw, sizeof value);
    value &= mask;
    if (value <= max) {
      return value;
    }
  }
}

std::uint64_t RandomIndex(const std::unique_ptr<IRandomNumberGenerator>& generator, std::uint64_t max) {
  return RandomIndex(*generator, max);
}

TByteArrayPtrTuple RandomBytes(IRandomNumberGenerator& generator, std::uint64_t count) {
  if (count == 0) {
    return TByteArrayPtrTuple(0, nullptr);
  }
  TByteArrayPtrTuple result = ksstd::CreateByteArrayTuple(static_cast<unsigned long>(count));
  generator.GenerateBlock(ksstd::ByteArrayTupleData(result), count);
  return result;
}

TByteArrayPtrTuple RandomBytes(const std::unique_ptr<IRandomNumberGenerator>& generator,
                               std::uint64_t count) {
  return RandomBytes(*generator, count);
}

std::string RandomString(IRandomNumberGenerator& generator, std::size_t length,
                         const std::string& alphabet) {
  return DrawString(generator, length, alphabet);
}

std::string RandomString(const std::unique_ptr<IRandomNumberGenerator>& generator, std::size_t length,
                         const std::string& alphabet) {
  return DrawString(*generator, length, alphabet);
}

std::wstring RandomString(IRandomNumberGenerator& generator, std::size_t length,
                          const std::wstring& alphabet) {
  return DrawString(generator, length, alphabet);
}

std::wstring RandomString(const std::unique_ptr<IRandomNumberGenerator>& generator, std::size_t length,
                          const std::wstring& alphabet) {
  return DrawString(*generator, length, alphabet);
}

const std::wstring& AlphanumericAlphabet() {
  static const std::wstring alphabet = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return alphabet;
}

}  // namespace ksrandom
