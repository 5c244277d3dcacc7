#pragma once

// Incremental hashes and HMAC-SHA-512.
//
// A hash or MAC object describes exactly the bytes given before its first
// read-out: the first GetDigest, GetMac or Verify finalises it, and later
// updates are dropped. Hashing more data needs a new object. Objects are
// used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/byte_array.h"
#include "crypto/encrypt/crypto_key.h"

namespace CryptoPP {
class HashTransformation;
class MessageAuthenticationCode;
}  // namespace CryptoPP

namespace ksencrypt {

// Negotiated and stored by other subsystems: never renumber.
enum class CryptoHashAlgorithm : std::uint32_t {
  SHA2_256 = 0,
  SHA2_512 = 1,
  SHA2_384 = 2,
  // Marks the end of the list; not an algorithm.
  Last = 3,
};

// Bytes as a (length, pointer) pair, as the byte-array helpers pass them.
using ByteBuffer = std::pair<unsigned long, const unsigned char*>;

class ICryptoHash {
 public:
  virtual ~ICryptoHash() = default;
  virtual void Update(std::string_view bytes) = 0;
  virtual void Update(const ByteBuffer& bytes) = 0;
  virtual void Update(const TByteArrayPtrTuple& bytes) = 0;
  virtual void UpdateRaw(const unsigned char* data, std::uint64_t length) = 0;
  virtual TByteArrayPtrTuple GetDigestCopy() = 0;
  // A new buffer each time: the caller may change it.
  virtual TByteArrayPtrTuple GetDigest() = 0;
  // Finalises if needed; compares length and bytes in constant time.
  virtual bool Verify(const ksstd::ByteArrayWrapper& expected) = 0;
  virtual bool Verify(const TByteArrayPtrTuple& expected) = 0;
};

using ICryptoHashPtr = std::shared_ptr<ICryptoHash>;

class CryptoHash : public ICryptoHash {
 public:
  ~CryptoHash() override;

  void Update(std::string_view bytes) override;
  void Update(const ByteBuffer& bytes) override;
  void Update(const TByteArrayPtrTuple& bytes) override;
  void UpdateRaw(const unsigned char* data, std::uint64_t length) override;
  TByteArrayPtrTuple GetDigestCopy() override;
  TByteArrayPtrTuple GetDigest() override;
  bool Verify(const ksstd::ByteArrayWrapper& expected) override;
  bool Verify(const TByteArrayPtrTuple& expected) override;

 protected:
  explicit CryptoHash(std::unique_ptr<CryptoPP::HashTransformation> algorithm);

 private:
  std::unique_ptr<CryptoPP::HashTransformation> hash;
  TByteArrayPtrTuple digest{0, nullptr};
};

class CryptoHashSHA2_256 : public CryptoHash {
 public:
  CryptoHashSHA2_256();
};

class CryptoHashSHA2_384 : public CryptoHash {
 public:
  CryptoHashSHA2_384();
};

class CryptoHashSHA2_512 : public CryptoHash {
 public:
  CryptoHashSHA2_512();
};

namespace broken {
// For old formats only.
class CryptoHashMD5 : public CryptoHash {
 public:
  CryptoHashMD5();
};
}  // namespace broken

ICryptoHashPtr CryptoHashFactory(CryptoHashAlgorithm algorithm);

// SHA-256 over (SHA-256 of first) followed by second; empty when either
// input is empty.
TByteArrayPtrTuple ChainedHashSHA256(const TByteArrayPtrTuple& first, const TByteArrayPtrTuple& second);

class CryptoMAC {
 public:
  virtual ~CryptoMAC();

  CryptoMAC(const CryptoMAC&) = delete;
  CryptoMAC& operator=(const CryptoMAC&) = delete;

  void Update(const unsigned char* data, std::uint64_t length);
  void Update(const TByteArrayPtrTuple& bytes);
  void Update(const ByteBuffer& bytes);
  void Update(std::string_view bytes);

  const TByteArrayPtrTuple& GetMac();
  // Finalises if needed; compares length and bytes in constant time.
  bool Verify(const TByteArrayPtrTuple& expected);

 protected:
  // Takes the algorithm; the key must be a MAC key of a length it accepts.
  CryptoMAC(std::unique_ptr<CryptoPP::MessageAuthenticationCode> algorithm, const ICryptoKeyPtr& key);

 private:
  std::unique_ptr<CryptoPP::MessageAuthenticationCode> mac;
  TByteArrayPtrTuple macValue{0, nullptr};
};

class CryptoMAC_HMAC_SHA2_512 : public CryptoMAC {
 public:
  explicit CryptoMAC_HMAC_SHA2_512(const ICryptoKeyPtr& key);
};

}  // namespace ksencrypt
