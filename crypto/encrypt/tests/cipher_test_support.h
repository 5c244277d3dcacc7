#pragma once

// Small helpers of the key, hash and cipher tests: exported keys written
// byte by byte (so the tests check the stored layout, not our own writer),
// byte conversions and the error a call raises.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_array.h"
#include "base/little_endian.h"
#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/crypto_key.h"
#include "crypto/random/random_source.h"

namespace ksencrypt::testing {

using Bytes = std::vector<unsigned char>;

inline TByteArrayPtrTuple ToTuple(const Bytes& bytes) {
  return bytes.empty() ? TByteArrayPtrTuple(0, nullptr) : ksstd::ByteArrayTupleFromVector(bytes);
}

inline TByteArrayPtrTuple ToTuple(const std::string& text) {
  return text.empty() ? TByteArrayPtrTuple(0, nullptr) : ksstd::ByteArrayTupleFromBuffer(text.data(), text.size());
}

inline Bytes ToBytes(const TByteArrayPtrTuple& tuple) {
  if (ksstd::IsByteArrayTupleEmpty(tuple)) return {};
  return ksstd::ByteArrayTupleToVector(tuple);
}

inline Bytes Pattern(std::size_t length, unsigned char seed = 1) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
  return bytes;
}

// Header (header length, material length, flags, type) and material. Extra
// header bytes beyond 8 are zero.
inline Bytes ExportedKey(KeyType type, const Bytes& material, std::uint16_t flags = 0x2,
                         std::uint16_t headerLength = 8) {
  Bytes out(headerLength + material.size(), 0);
  ksstd::StoreLittleEndian<std::uint16_t>(out.data(), headerLength);
  ksstd::StoreLittleEndian<std::uint16_t>(out.data() + 2, static_cast<std::uint16_t>(material.size()));
  ksstd::StoreLittleEndian<std::uint16_t>(out.data() + 4, flags);
  ksstd::StoreLittleEndian<std::uint16_t>(out.data() + 6, static_cast<std::uint16_t>(type));
  std::copy(material.begin(), material.end(), out.begin() + headerLength);
  return out;
}

inline Bytes CipherModeMaterial(std::uint16_t mode, const Bytes& key) {
  Bytes material(4);
  ksstd::StoreLittleEndian<std::uint32_t>(material.data(), (static_cast<std::uint32_t>(mode) << 16) | 4u);
  material.insert(material.end(), key.begin(), key.end());
  return material;
}

inline ICryptoKeyPtr AESKey(std::size_t length = 32, unsigned char seed = 1) {
  return std::make_shared<CryptoKeyAES>(ToTuple(ExportedKey(KeyType::AES, Pattern(length, seed))));
}

inline ICryptoKeyPtr AESKeyBytes(const Bytes& key) {
  return std::make_shared<CryptoKeyAES>(ToTuple(ExportedKey(KeyType::AES, key)));
}

inline ICryptoKeyPtr CipherModeKey(CipherMode mode, const Bytes& key) {
  return std::make_shared<CryptoKeyAESCipherMode>(
      ToTuple(ExportedKey(KeyType::AESCipherMode, CipherModeMaterial(static_cast<std::uint16_t>(mode), key))));
}

inline ICryptoKeyPtr ChachaKey(const Bytes& key) {
  return std::make_shared<CryptoKeyChacha20Poly1305>(ToTuple(ExportedKey(KeyType::Chacha20Poly1305, key)));
}

inline ICryptoKeyPtr MACKey(const Bytes& key) {
  return std::make_shared<CryptoKeyMAC>(key.data(), key.size());
}

// Hands out the given bytes, over and over: makes IVs, nonces and salts
// predictable so outputs can be compared with other implementations.
class ReplayRandomSource : public ksrandom::IRandomSource {
 public:
  explicit ReplayRandomSource(Bytes bytes) : bytes_(std::make_shared<Bytes>(std::move(bytes))) {}
  std::unique_ptr<ksrandom::IRandomNumberGenerator> CreateRandomNumberGenerator() override {
    return std::make_unique<Generator>(bytes_);
  }

 private:
  class Generator : public ksrandom::IRandomNumberGenerator {
   public:
    explicit Generator(std::shared_ptr<Bytes> bytes) : bytes_(std::move(bytes)) {}
    void GenerateBlock(unsigned char* output, std::uint64_t size) override {
      for (std::uint64_t i = 0; i < size; ++i) output[i] = (*bytes_)[next_++ % bytes_->size()];
    }

   private:
    std::shared_ptr<Bytes> bytes_;
    std::size_t next_ = 0;
  };
  std::shared_ptr<Bytes> bytes_;
};

struct Raised {
  int code;
  std::string message;
};

// The CryptoException that `call` raises, or nothing when it returns.
inline std::optional<Raised> CryptoErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CryptoException& ex) {
    return Raised{static_cast<int>(ex.GetErrorCode()), ex.what()};
  }
  return std::nullopt;
}

}  // namespace ksencrypt::testing
