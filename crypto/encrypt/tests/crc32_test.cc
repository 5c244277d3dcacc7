#include "crypto/encrypt/crc32.h"

#include <cryptopp/crc.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace ksencrypt {
namespace {

const char kCheck[] = "123456789";

template <typename Reference>
std::uint32_t ReferenceCrc(const unsigned char* data, std::size_t length) {
  Reference crc;
  CryptoPP::byte digest[4];
  crc.CalculateDigest(digest, data, length);
  return static_cast<std::uint32_t>(digest[0]) | static_cast<std::uint32_t>(digest[1]) << 8 |
         static_cast<std::uint32_t>(digest[2]) << 16 | static_cast<std::uint32_t>(digest[3]) << 24;
}

TEST(CrcTest, CheckValues) {
  EXPECT_EQ(CalculateCrc32(kCheck, 9), 0xCBF43926u);
  EXPECT_EQ(CalculateCrc32c(kCheck, 9), 0x58E3FA20u);  // bare register, no inversions
  std::uint32_t standard = 0xFFFFFFFFu;
  EXPECT_EQ(~CrcUpdate(standard, kCheck, 9), 0xE3069283u);

  EXPECT_EQ(CalculateCrc32(kCheck, 0), 0u);
  EXPECT_EQ(CalculateCrc32(nullptr, 5), 0u);
  EXPECT_EQ(CalculateCrc32c(nullptr, 5), 0u);
  std::uint32_t kept = 0x12345678u;
  EXPECT_EQ(CrcUpdate(kept, nullptr, 9), 0x12345678u);
  EXPECT_EQ(CrcUpdate(kept, kCheck, 0), 0x12345678u);
  EXPECT_EQ(kept, 0x12345678u);
}

TEST(CrcTest, PiecesGiveTheWholeValue) {
  std::uint32_t crc = 0xDEADBEEFu;
  CrcInit(crc);
  EXPECT_EQ(crc, 0u);
  CrcUpdate(crc, kCheck, 4);
  EXPECT_EQ(CrcUpdate(crc, kCheck + 4, 5), 0x58E3FA20u);
  CrcFinal(crc);
  EXPECT_EQ(crc, 0x58E3FA20u);
}

// Random data at every alignment and at lengths around the 8-byte word
// boundaries of both implementations, against the crypto library's CRCs and
// (where the processor has it) the instruction path against the table path.
TEST(CrcTest, AgreesWithReferenceAndAcrossImplementations) {
  std::mt19937 engine(20240601);
  std::vector<unsigned char> buffer(70000);
  for (auto& byte : buffer) byte = static_cast<unsigned char>(engine());

  std::vector<std::size_t> lengths;
  for (std::size_t length = 1; length <= 40; ++length) lengths.push_back(length);
  for (std::size_t length : {63u, 64u, 65u, 255u, 1000u, 4097u, 65536u}) lengths.push_back(length);

  const bool hardware = crc_internal::HasHardwareCrc32c();
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length : lengths) {
      const unsigned char* data = buffer.data() + offset;
      EXPECT_EQ(CalculateCrc32(data, length), ReferenceCrc<CryptoPP::CRC32>(data, length))
          << offset << "/" << length;
      std::uint32_t standard = 0xFFFFFFFFu;
      EXPECT_EQ(~CrcUpdate(standard, data, length), ReferenceCrc<CryptoPP::CRC32C>(data, length))
          << offset << "/" << length;
      const std::uint32_t seed = static_cast<std::uint32_t>(engine());
      const std::uint32_t portable = crc_internal::Crc32cPortable(seed, data, length);
      if (hardware) {
        EXPECT_EQ(crc_internal::Crc32cHardware(seed, data, length), portable) << offset << "/" << length;
      }
    }
  }

  // Arbitrary split points through the running register.
  std::uint32_t running = 0;
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::size_t piece = std::min<std::size_t>(engine() % 300, buffer.size() - done);
    CrcUpdate(running, buffer.data() + done, piece);
    done += piece;
  }
  EXPECT_EQ(running, CalculateCrc32c(buffer.data(), buffer.size()));
}

}  // namespace
}  // namespace ksencrypt
