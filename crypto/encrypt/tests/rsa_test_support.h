#pragma once

// Shared helpers of the RSA tests: keys made once per test executable, byte
// helpers and a replayable random source.

#include <cryptopp/integer.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/byte_array.h"
#include "base/little_endian.h"
#include "crypto/encrypt/crypto_key.h"
#include "crypto/random/random_source.h"

namespace ksencrypt::rsatest {

using Bytes = std::vector<unsigned char>;

inline TByteArrayPtrTuple Tuple(const Bytes& bytes) { return ksstd::ByteArrayTupleFromVector(bytes); }
inline TByteArrayPtrTuple Tuple(const std::string& text) {
  return ksstd::ByteArrayTupleFromBuffer(text.data(), text.size());
}
inline Bytes Vec(const TByteArrayPtrTuple& tuple) { return ksstd::ByteArrayTupleToVector(tuple); }

// Hex digits; white space and anything else between them is skipped.
inline Bytes FromHex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<unsigned char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline Bytes IntegerBytes(const CryptoPP::Integer& value) {
  Bytes out(value.MinEncodedSize());
  value.Encode(out.data(), out.size());
  return out;
}

// The exported form of an RSA key built from its numbers (d empty for a
// public key), as other subsystems persist it.
inline Bytes ExportedRsa(const Bytes& n, const Bytes& e, const Bytes& d, bool wrapping) {
  const std::size_t material = 8 + n.size() + e.size() + d.size();
  Bytes out(8 + material);
  ksstd::StoreLittleEndian<std::uint16_t>(&out[0], 8);
  ksstd::StoreLittleEndian<std::uint16_t>(&out[2], static_cast<std::uint16_t>(material));
  ksstd::StoreLittleEndian<std::uint16_t>(&out[4], static_cast<std::uint16_t>((wrapping ? 1 : 0) | (d.empty() ? 0 : 2)));
  ksstd::StoreLittleEndian<std::uint16_t>(&out[6], 1);
  ksstd::StoreLittleEndian<std::uint16_t>(&out[8], 8);
  ksstd::StoreLittleEndian<std::uint16_t>(&out[10], static_cast<std::uint16_t>(n.size()));
  ksstd::StoreLittleEndian<std::uint16_t>(&out[12], static_cast<std::uint16_t>(e.size()));
  ksstd::StoreLittleEndian<std::uint16_t>(&out[14], static_cast<std::uint16_t>(d.size()));
  auto it = out.begin() + 16;
  it = std::copy(n.begin(), n.end(), it);
  it = std::copy(e.begin(), e.end(), it);
  std::copy(d.begin(), d.end(), it);
  return out;
}

inline std::shared_ptr<CryptoKeyRSA> ImportRsa(const Bytes& exported) {
  ksrandom::RandomSource random;
  return std::make_shared<CryptoKeyRSA>(Tuple(exported), 0, random);
}

// Key generation is the slow part of these tests: each size and role is made
// once per executable and shared, read-only, by every test.
inline std::shared_ptr<CryptoKeyRSA> SharedRsaKey(unsigned bits, bool wrapping = false) {
  static std::mutex mutex;
  static std::map<std::pair<unsigned, bool>, std::shared_ptr<CryptoKeyRSA>> keys;
  std::lock_guard<std::mutex> lock(mutex);
  auto& key = keys[{bits, wrapping}];
  if (!key) {
    ksrandom::RandomSource random;
    key = std::make_shared<CryptoKeyRSA>(wrapping, random, bits);
  }
  return key;
}

// The public half of a key, through the exported form.
inline std::shared_ptr<CryptoKeyRSA> PublicHalf(const CryptoKeyRSA& key) { return ImportRsa(Vec(key.ExportPublicKey())); }

// Hands out the queued bytes first, then zeros: makes the library's random
// draws (OAEP seeds, PSS salts, IVs) repeatable.
class ReplayRandomSource : public ksrandom::IRandomSource {
 public:
  explicit ReplayRandomSource(Bytes bytes) : queue(std::make_shared<std::deque<unsigned char>>(bytes.begin(), bytes.end())) {}

  std::unique_ptr<ksrandom::IRandomNumberGenerator> CreateRandomNumberGenerator() override {
    return std::make_unique<Generator>(queue);
  }

 private:
  class Generator : public ksrandom::IRandomNumberGenerator {
   public:
    explicit Generator(std::shared_ptr<std::deque<unsigned char>> q) : queue(std::move(q)) {}
    void GenerateBlock(unsigned char* output, std::uint64_t size) override {
      for (std::uint64_t i = 0; i < size; ++i) {
        if (queue->empty()) {
          output[i] = 0;
        } else {
          output[i] = queue->front();
          queue->pop_front();
        }
      }
    }

   private:
    std::shared_ptr<std::deque<unsigned char>> queue;
  };

  std::shared_ptr<std::deque<unsigned char>> queue;
};

// The library's DER forms of a key, for handing it to openssl.
inline Bytes PrivateKeyDer(const CryptoKeyRSA& key) {
  CryptoPP::ByteQueue queue;
  key.GetPrivateKey()->DEREncodePrivateKey(queue);
  Bytes out(static_cast<std::size_t>(queue.MaxRetrievable()));
  queue.Get(out.data(), out.size());
  return out;
}
inline Bytes PublicKeyDer(const CryptoKeyRSA& key) {
  CryptoPP::ByteQueue queue;
  key.GetPublicKey()->DEREncode(queue);
  Bytes out(static_cast<std::size_t>(queue.MaxRetrievable()));
  queue.Get(out.data(), out.size());
  return out;
}

}  // namespace ksencrypt::rsatest
