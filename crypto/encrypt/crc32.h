#pragma once

// Checksums: the zlib CRC-32 and the CRC-32C (Castagnoli) register.
//
// The CRC-32C functions work on the bare register: no initial or final
// inversion, so "123456789" from 0 gives 0x58E3FA20. The usual CRC-32C with
// inversions is ~CrcUpdate(~0, ...). A null pointer or a length of 0 leaves
// the value unchanged.

#include <cstddef>
#include <cstdint>

namespace ksencrypt {

// zlib's crc32(0, data, length).
std::uint32_t CalculateCrc32(const void* data, std::size_t length);
// zlib's crc32(crc, data, length): continues a CRC-32 over further bytes, so
// data read in blocks gives the value of the whole (start with 0).
std::uint32_t UpdateCrc32(std::uint32_t crc, const void* data, std::size_t length);
std::uint32_t CalculateCrc32c(const void* data, std::size_t length);

void CrcInit(std::uint32_t& crc);
std::uint32_t CrcUpdate(std::uint32_t& crc, const void* data, std::size_t length);
// The running value is already the result.
void CrcFinal(std::uint32_t& crc);

namespace crc_internal {
// The two ways of computing the CRC-32C register, exposed so that tests can
// hold them against each other. The hardware one may only be called when
// HasHardwareCrc32c() is true.
std::uint32_t Crc32cPortable(std::uint32_t crc, const unsigned char* data, std::size_t length);
std::uint32_t Crc32cHardware(std::uint32_t crc, const unsigned char* data, std::size_t length);
bool HasHardwareCrc32c();
}  // namespace crc_internal

}  // namespace ksencrypt
