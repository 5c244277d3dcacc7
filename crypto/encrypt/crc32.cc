#include "crypto/encrypt/crc32.h"

#include <nmmintrin.h>
#include <zlib.h>

#include <array>
#include <cstring>

// This file is compiled with SSE4.2 enabled for the CRC-32C instruction. The
// rest of it must run on any x86-64, so everything outside Crc32cHardware is
// compiled for the baseline instruction set, and Crc32cHardware runs only after
// the processor said it has SSE4.2.
#pragma GCC push_options
#pragma GCC target("no-sse4.2,no-sse4.1,no-ssse3,no-popcnt,no-pclmul")

namespace ksencrypt {
namespace {

using SliceTables = std::array<std::array<std::uint32_t, 256>, 8>;

// Slicing-by-8 tables of a reflected polynomial: table k advances a byte that
// sits k positions before the end of an 8-byte word.
constexpr SliceTables MakeTables(std::uint32_t polynomial) {
  SliceTables tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? (crc >> 1) ^ polynomial : crc >> 1;
    }
    tables[0][i] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint32_t previous = tables[k - 1][i];
      tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

constexpr SliceTables kCrc32cTables = MakeTables(0x82F63B78u);

std::uint32_t UpdateRegister(const SliceTables& t, std::uint32_t crc, const unsigned char* data,
                             std::size_t length) {
  while (length >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, sizeof word);  // little-endian host
    word ^= crc;
    crc = t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^
          t[4][(word >> 24) & 0xFF] ^ t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^
          t[1][(word >> 48) & 0xFF] ^ t[0][word >> 56];
    data += 8;
    length -= 8;
  }
  while (length-- > 0) {
    crc = (crc >> 8) ^ t[0][(crc ^ *data++) & 0xFF];
  }
  return crc;
}

bool DetectSse42() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}

}  // namespace

namespace crc_internal {

std::uint32_t Crc32cPortable(std::uint32_t crc, const unsigned char* data, std::size_t length) {
  return UpdateRegister(kCrc32cTables, crc, data, length);
}

bool HasHardwareCrc32c() {
  static const bool available = DetectSse42();
  return available;
}

}  // namespace crc_internal
}  // namespace ksencrypt

#pragma GCC pop_options

namespace ksencrypt::crc_internal {

std::uint32_t Crc32cHardware(std::uint32_t crc, const unsigned char* data, std::size_t length) {
  std::uint64_t wide = crc;
  while (length >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, sizeof word);
    wide = _mm_crc32_u64(wide, word);
    data += 8;
    length -= 8;
  }
  auto narrow = static_cast<std::uint32_t>(wide);
  while (length-- > 0) {
    narrow = _mm_crc32_u8(narrow, *data++);
  }
  return narrow;
}

}  // namespace ksencrypt::crc_internal

#pragma GCC push_options
#pragma GCC target("no-sse4.2,no-sse4.1,no-ssse3,no-popcnt,no-pclmul")

namespace ksencrypt {

std::uint32_t CalculateCrc32(const void* data, std::size_t length) { return UpdateCrc32(0, data, length); }

// zlib's own: it folds several words at a time and runs several times as
// fast as a table per byte.
std::uint32_t UpdateCrc32(std::uint32_t crc, const void* data, std::size_t length) {
  if (data == nullptr || length == 0) {
    return crc;
  }
  return static_cast<std::uint32_t>(::crc32_z(crc, static_cast<const Bytef*>(data), length));
}

std::uint32_t CalculateCrc32c(const void* data, std::size_t length) {
  std::uint32_t crc = 0;
  return CrcUpdate(crc, data, length);
}

void CrcInit(std::uint32_t& crc) { crc = 0; }

std::uint32_t CrcUpdate(std::uint32_t& crc, const void* data, std::size_t length) {
  if (data == nullptr || length == 0) {
    return crc;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  crc = crc_internal::HasHardwareCrc32c() ? crc_internal::Crc32cHardware(crc, bytes, length)
                                          : crc_internal::Crc32cPortable(crc, bytes, length);
  return crc;
}

void CrcFinal(std::uint32_t& /*crc*/) {}

}  // namespace ksencrypt

#pragma GCC pop_options
