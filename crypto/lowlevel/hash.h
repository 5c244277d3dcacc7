#pragma once

// Transcript hashes, HMAC and HKDF (RFC 5869) over SHA-256 and SHA-384, the
// two hashes of the TLS 1.3 cipher suites. The TLS labels and the key
// schedule live with the TLS engine; these objects only see finished info
// strings.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/nn.h"

namespace CryptoPP {
class HMAC_Base;
}

namespace kslowlevelcrypto {

// A running hash. Not thread-safe: its owner serialises access.
class IHash {
 public:
  virtual ~IHash() = default;
  virtual void Update(const std::vector<unsigned char>& data) = 0;
  // The digest of everything fed so far (32 or 48 bytes). Finalises a copy, so
  // feeding may go on and the digest may be asked again later.
  virtual std::vector<unsigned char> GetDigest() const = 0;
};

// A running keyed MAC. Not thread-safe: its owner serialises access.
class IHMAC {
 public:
  virtual ~IHMAC() = default;
  virtual void Update(const std::vector<unsigned char>& data) = 0;
  // The MAC of everything fed so far; like IHash::GetDigest it leaves the
  // running state alone.
  virtual std::vector<unsigned char> GetDigest() const = 0;
};

// Stateless apart from its hash choice: safe for concurrent use, and one
// instance per hash may live for the whole process.
class IHKDF {
 public:
  virtual ~IHKDF() = default;
  // Expand(Extract(inputKeyingMaterial, salt), info, length).
  virtual std::vector<unsigned char> DeriveKey(const std::vector<unsigned char>& inputKeyingMaterial,
                                               const std::vector<unsigned char>& salt,
                                               const std::vector<unsigned char>& info,
                                               std::size_t length) const = 0;
  // Note the order: keying material first, salt second. The result is one
  // digest long.
  virtual std::vector<unsigned char> Extract(const std::vector<unsigned char>& inputKeyingMaterial,
                                             const std::vector<unsigned char>& salt) const = 0;
  // Exactly `length` bytes. Throws std::invalid_argument when the key is
  // shorter than one digest or more than 255 blocks are asked for: both are
  // programming errors of the caller, never peer input.
  virtual std::vector<unsigned char> Expand(const std::vector<unsigned char>& pseudoRandomKey,
                                            const std::vector<unsigned char>& info,
                                            std::size_t length) const = 0;
};

class HKDF : public IHKDF {
 public:
  // Makes a new, unkeyed HMAC of the chosen hash; called once per operation so
  // that concurrent calls never share library state.
  using HMACFactory = std::function<ksstd::nn<std::unique_ptr<CryptoPP::HMAC_Base>>()>;

  explicit HKDF(HMACFactory factory);
  ~HKDF() override;

  std::vector<unsigned char> DeriveKey(const std::vector<unsigned char>& inputKeyingMaterial,
                                       const std::vector<unsigned char>& salt,
                                       const std::vector<unsigned char>& info,
                                       std::size_t length) const override;
  std::vector<unsigned char> Extract(const std::vector<unsigned char>& inputKeyingMaterial,
                                     const std::vector<unsigned char>& salt) const override;
  std::vector<unsigned char> Expand(const std::vector<unsigned char>& pseudoRandomKey,
                                    const std::vector<unsigned char>& info,
                                    std::size_t length) const override;

 private:
  HMACFactory m_HMACFactory;
};

std::unique_ptr<IHash> CreateHashSHA256();
std::unique_ptr<IHash> CreateHashSHA384();
// Keys of any length are accepted, the empty key too.
std::unique_ptr<IHMAC> CreateHMACSHA256(const std::vector<unsigned char>& key);
std::unique_ptr<IHMAC> CreateHMACSHA384(const std::vector<unsigned char>& key);
std::unique_ptr<IHKDF> CreateHKDFSHA256();
std::unique_ptr<IHKDF> CreateHKDFSHA384();

}  // namespace kslowlevelcrypto
