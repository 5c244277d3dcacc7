#pragma once

// The seeded random pool of the legacy encryption. Kept apart from the public
// legacy headers because it derives from the crypto library's pool: only the
// legacy sources (and their tests) include it.

#include <cryptopp/randpool.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace ksrandom {

// A pool seeded from the operating system's random source at construction.
// Every draw and every entropy input takes the pool's own lock, so one pool
// may be shared by any number of threads: the RSA code hands the process-wide
// pool to the library for padding and blinding from whichever connection
// thread happens to run.
class KSAutoSeededRandomPool : public CryptoPP::RandomPool {
 public:
  // Fails with the library's error when the random source cannot be read, and
  // refuses a seed size of 0: a pool is never used unseeded.
  KSAutoSeededRandomPool(bool blocking, unsigned int seedSize);

  void IncorporateEntropy(const CryptoPP::byte* input, size_t length) override;
  void GenerateIntoBufferedTransformation(CryptoPP::BufferedTransformation& target,
                                          const std::string& channel, CryptoPP::lword size) override;

 private:
  std::mutex m_mutex;
};

// The process-wide pool (32 seed bytes, non-blocking), made on first use and
// kept until exit. Safe to draw from on several threads at once.
KSAutoSeededRandomPool& GetSharedRandomPool();

}  // namespace ksrandom
