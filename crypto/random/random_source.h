#pragma once

// Random bytes, indices and strings for the whole program.
//
// A component is handed an IRandomSource (or builds a RandomSource on the
// spot), asks it for a generator, draws what it needs and drops the generator.
// Every generator made by RandomSource draws from one cryptographically strong
// pool per thread, seeded from the operating system on the thread's first draw
// and reseeded after every 100 MiB, so drawing never takes a lock.

#include <cstdint>
#include <memory>
#include <string>

#include "base/byte_array.h"

namespace CryptoPP {
class AutoSeededRandomPool;
}

namespace ksrandom {

class IRandomNumberGenerator {
 public:
  virtual ~IRandomNumberGenerator() = default;
  // Fills exactly `size` bytes at `output`; a size of 0 touches nothing.
  virtual void GenerateBlock(unsigned char* output, std::uint64_t size) = 0;
};

class IRandomSource {
 public:
  virtual ~IRandomSource() = default;
  // Never null. The source itself does not change, so one source may be
  // shared between threads.
  virtual std::unique_ptr<IRandomNumberGenerator> CreateRandomNumberGenerator() = 0;
};

// Wraps a pool and reseeds it from the operating system's non-blocking source
// once more than kReseedThreshold bytes were handed out since the last seed.
// The pool type needs a (blocking, seedSize) constructor, Reseed(blocking,
// seedSize) and GenerateBlock(output, size), as the library's auto-seeded pool
// has.
template <typename P>
class ReseedingRandomNumberGenerator : public IRandomNumberGenerator {
 public:
  static constexpr std::uint64_t kReseedThreshold = 104857600;  // 100 MiB
  static constexpr unsigned kSeedSize = 32;

  ReseedingRandomNumberGenerator() : pool(false, kSeedSize) {}

  void GenerateBlock(unsigned char* output, std::uint64_t size) override {
    // The request itself counts and is never split: a request above the
    // threshold is served whole from a fresh seed, and the one after it
    // reseeds again.
    if (bytesSinceReseed + size > kReseedThreshold || bytesSinceReseed + size < size) {
      bytesSinceReseed = 0;
      pool.Reseed(false, kSeedSize);
    }
    bytesSinceReseed += size;
    pool.GenerateBlock(output, static_cast<std::size_t>(size));
  }

  std::uint64_t BytesSinceReseed() const { return bytesSinceReseed; }
  P& Pool() { return pool; }

 private:
  P pool;
  std::uint64_t bytesSinceReseed = 0;
};

// Forwards to the calling thread's own G, built on the thread's first draw
// and destroyed when the thread ends. The objects themselves hold nothing.
template <typename G>
class ThreadLocalRandomNumberGenerator : public IRandomNumberGenerator {
 public:
  void GenerateBlock(unsigned char* output, std::uint64_t size) override {
    ThreadInstance().GenerateBlock(output, size);
  }

  static G& ThreadInstance() {
    thread_local G instance;
    return instance;
  }
};

using PoolRandomNumberGenerator = ReseedingRandomNumberGenerator<CryptoPP::AutoSeededRandomPool>;
// Instantiated once, in random_source.cc, where the pool's definition is known.
extern template class ThreadLocalRandomNumberGenerator<PoolRandomNumberGenerator>;

class RandomSource : public IRandomSource {
 public:
  std::unique_ptr<IRandomNumberGenerator> CreateRandomNumberGenerator() override;
};

std::unique_ptr<IRandomNumberGenerator> CreateRandomNumberGenerator(IRandomSource& source);

void GenerateBlock(const std::unique_ptr<IRandomNumberGenerator>& generator, unsigned char* output,
                   std::uint64_t size);

// Uniform in 0..max inclusive. Each attempt costs 8 bytes; values above max
// after masking to max's bit width are drawn again.
std::uint64_t RandomIndex(const std::unique_ptr<IRandomNumberGenerator>& generator, std::uint64_t max);
std::uint64_t RandomIndex(IRandomNumberGenerator& generator, std::uint64_t max);

TByteArrayPtrTuple RandomBytes(const std::unique_ptr<IRandomNumberGenerator>& generator,
                               std::uint64_t count);
TByteArrayPtrTuple RandomBytes(IRandomNumberGenerator& generator, std::uint64_t count);

// Characters drawn independently and uniformly from `alphabet`, first
// position first. A non-empty length with an empty alphabet throws
// std::invalid_argument.
std::string RandomString(const std::unique_ptr<IRandomNumberGenerator>& generator, std::size_t length,
                         const std::string& alphabet);
std::string RandomString(IRandomNumberGenerator& generator, std::size_t length,
                         const std::string& alphabet);
std::wstring RandomString(const std::unique_ptr<IRandomNumberGenerator>& generator, std::size_t length,
                          const std::wstring& alphabet);
std::wstring RandomString(IRandomNumberGenerator& generator, std::size_t length,
                          const std::wstring& alphabet);

// The 62 characters "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz".
// Built on first use, so static initialisers elsewhere may use it too.
const std::wstring& AlphanumericAlphabet();

}  // namespace ksrandom
