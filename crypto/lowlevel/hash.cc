#include "crypto/lowlevel/hash.h"

#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include <stdexcept>
#include <utility>

namespace kslowlevelcrypto {

namespace {

template <typename H>
class HashImpl : public IHash {
 public:
  void Update(const std::vector<unsigned char>& data) override { m_Hash.Update(data.data(), data.size()); }

  std::vector<unsigned char> GetDigest() const override {
    H copy(m_Hash);
    std::vector<unsigned char> digest(H::DIGESTSIZE);
    copy.Final(digest.data());
    return digest;
  }

 private:
  H m_Hash;
};

template <typename H>
class HMACImpl : public IHMAC {
 public:
  explicit HMACImpl(const std::vector<unsigned char>& key) : m_HMAC(key.data(), key.size()) {}

  void Update(const std::vector<unsigned char>& data) override { m_HMAC.Update(data.data(), data.size()); }

  std::vector<unsigned char> GetDigest() const override {
    CryptoPP::HMAC<H> copy(m_HMAC);
    std::vector<unsigned char> digest(H::DIGESTSIZE);
    copy.Final(digest.data());
    return digest;
  }

 private:
  CryptoPP::HMAC<H> m_HMAC;
};

template <typename H>
HKDF::HMACFactory MakeHMACFactory() {
  return [] {
    return ksstd::nn<std::unique_ptr<CryptoPP::HMAC_Base>>(ksstd::i_promise_i_checked_for_null,
                                                           std::make_unique<CryptoPP::HMAC<H>>());
  };
}

// RFC 5869 allows at most 255 output blocks: the counter is one byte.
constexpr std::size_t kMaxExpandBlocks = 255;

}  // namespace

HKDF::HKDF(HMACFactory factory) : m_HMACFactory(std::move(factory)) {}

HKDF::~HKDF() = default;

std::vector<unsigned char> HKDF::DeriveKey(const std::vector<unsigned char>& inputKeyingMaterial,
                                           const std::vector<unsigned char>& salt,
                                           const std::vector<unsigned char>& info, std::size_t length) const {
  std::vector<unsigned char> pseudoRandomKey = Extract(inputKeyingMaterial, salt);
  std::vector<unsigned char> output = Expand(pseudoRandomKey, info, length);
  // The intermediate key is as secret as the output.
  CryptoPP::SecureWipeBuffer(pseudoRandomKey.data(), pseudoRandomKey.size());
  return output;
}

std::vector<unsigned char> HKDF::Extract(const std::vector<unsigned char>& inputKeyingMaterial,
                                         const std::vector<unsigned char>& salt) const {
  auto hmac = m_HMACFactory();
  // An empty salt stays empty: HMAC pads any key to the block size with zero
  // bytes, which is what RFC 5869 asks for a missing salt.
  hmac->SetKey(salt.data(), salt.size());
  std::vector<unsigned char> pseudoRandomKey(hmac->DigestSize());
  hmac->CalculateDigest(pseudoRandomKey.data(), inputKeyingMaterial.data(), inputKeyingMaterial.size());
  return pseudoRandomKey;
}

std::vector<unsigned char> HKDF::Expand(const std::vector<unsigned char>& pseudoRandomKey,
                                        const std::vector<unsigned char>& info, std::size_t length) const {
  auto hmac = m_HMACFactory();
  const std::size_t hashLength = hmac->DigestSize();
  if (pseudoRandomKey.size() < hashLength) {
    throw std::invalid_argument("HKDF expand: pseudorandom key shorter than the digest");
  }
  const std::size_t blocks = length / hashLength + (length % hashLength != 0 ? 1 : 0);
  if (blocks > kMaxExpandBlocks) {
    throw std::invalid_argument("HKDF expand: output length above 255 blocks");
  }

  hmac->SetKey(pseudoRandomKey.data(), pseudoRandomKey.size());
  std::vector<unsigned char> output(blocks * hashLength);
  unsigned char counter = 1;
  for (std::size_t offset = 0; offset < output.size(); offset += hashLength) {
    hmac->Update(info.data(), info.size());
    hmac->Update(&counter, 1);
    // Final restarts the keyed HMAC, so the block just written opens the
    // input of the next one: T(i) = HMAC(PRK, T(i-1) | info | i).
    hmac->Final(output.data() + offset);
    if (offset + hashLength < output.size()) {
      hmac->Update(output.data() + offset, hashLength);
    }
    ++counter;
  }
  output.resize(length);
  return output;
}

std::unique_ptr<IHash> CreateHashSHA256() { return std::make_unique<HashImpl<CryptoPP::SHA256>>(); }

std::unique_ptr<IHash> CreateHashSHA384() { return std::make_unique<HashImpl<CryptoPP::SHA384>>(); }

std::unique_ptr<IHMAC> CreateHMACSHA256(const std::vector<unsigned char>& key) {
  return std::make_unique<HMACImpl<CryptoPP::SHA256>>(key);
}

std::unique_ptr<IHMAC> CreateHMACSHA384(const std::vector<unsigned char>& key) {
  return std::make_unique<HMACImpl<CryptoPP::SHA384>>(key);
}

std::unique_ptr<IHKDF> CreateHKDFSHA256() { return std::make_unique<HKDF>(MakeHMACFactory<CryptoPP::SHA256>()); }

std::unique_ptr<IHKDF> CreateHKDFSHA384() { return std::make_unique<HKDF>(MakeHMACFactory<CryptoPP::SHA384>()); }

}  // namespace kslowlevelcrypto
