#pragma once

// The TLS 1.3 key schedule of RFC 8446 section 7 for a full handshake
// without a pre-shared key: handshake and application traffic secrets, the
// exporter master secret, finished keys and verify data, and record keys.
// Pre-shared keys, early data, resumption and key updates are not part of
// it.
//
// Every value produced here is secret: none of it is ever logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "crypto/lowleveltls/crypto_provider.h"
#include "crypto/lowleveltls/wire_codes.h"

namespace kslowleveltls::Crypto {

class IKeyDerivation {
 public:
  virtual ~IKeyDerivation() = default;
  // Each returns a new secret of the suite's hash length. Any endpoint other
  // than Server selects the client label.
  virtual std::vector<unsigned char> DeriveHandshakeTrafficSecret(
      Endpoint endpoint, const std::vector<unsigned char>& transcriptHash) const = 0;
  virtual std::vector<unsigned char> DeriveApplicationTrafficSecret(
      Endpoint endpoint, const std::vector<unsigned char>& transcriptHash) const = 0;
  virtual std::vector<unsigned char> DeriveExporterMasterSecret(
      const std::vector<unsigned char>& transcriptHash) const = 0;
};

// Holds the handshake and master secrets of one handshake; immutable after
// construction. The early secret and the intermediate values are not kept.
class KeyDerivation final : public IKeyDerivation {
 public:
  KeyDerivation(const ICipherSuite& suite, const std::vector<unsigned char>& sharedSecret);
  ~KeyDerivation() override;

  KeyDerivation(const KeyDerivation&) = delete;
  KeyDerivation& operator=(const KeyDerivation&) = delete;

  std::vector<unsigned char> DeriveHandshakeTrafficSecret(
      Endpoint endpoint, const std::vector<unsigned char>& transcriptHash) const override;
  std::vector<unsigned char> DeriveApplicationTrafficSecret(
      Endpoint endpoint, const std::vector<unsigned char>& transcriptHash) const override;
  std::vector<unsigned char> DeriveExporterMasterSecret(
      const std::vector<unsigned char>& transcriptHash) const override;

 private:
  std::shared_ptr<const kslowlevelcrypto::IHKDF> m_Hkdf;
  std::uint16_t m_HashLength;
  std::vector<unsigned char> m_HandshakeSecret;
  std::vector<unsigned char> m_MasterSecret;
};

// Never null. The handshake driver's default key-derivation factory.
std::unique_ptr<IKeyDerivation> CreateKeyDerivation(const ICipherSuite& suite,
                                                    const std::vector<unsigned char>& sharedSecret);

// The replaceable factory the driver holds.
using KeyDerivationFactory =
    std::function<std::unique_ptr<IKeyDerivation>(const ICipherSuite&, const std::vector<unsigned char>&)>;

// HKDF-Expand-Label of RFC 8446 section 7.1. The label and the context come
// from the engine, never from a peer; a label or context over 255 bytes, a
// secret shorter than one hash or more than 255 hash blocks are programming
// errors and end the process.
std::vector<unsigned char> HkdfExpandLabel(const kslowlevelcrypto::IHKDF& hkdf, const std::vector<unsigned char>& secret,
                                           std::string_view label, const std::vector<unsigned char>& context,
                                           std::uint16_t length);

struct TrafficKeys {
  std::vector<unsigned char> key;
  std::vector<unsigned char> iv;
};

// The record key and IV of a traffic secret ("key" and "iv", empty context).
TrafficKeys DeriveTrafficKeys(const kslowlevelcrypto::IHKDF& hkdf, const std::vector<unsigned char>& secret,
                              std::uint16_t keyLength, std::uint16_t ivLength);

// HKDF-Expand-Label(baseSecret, "finished", empty, L): the server's finished
// uses the server handshake traffic secret, the client's the client's.
std::vector<unsigned char> DeriveFinishedKey(const ICipherSuite& suite, const std::vector<unsigned char>& baseSecret);

// HMAC of the suite's hash, keyed with the finished key, over the transcript
// digest taken before the finished message is added.
std::vector<unsigned char> ComputeVerifyData(const ICipherSuite& suite, const std::vector<unsigned char>& finishedKey,
                                             const std::vector<unsigned char>& transcriptHash);

// Compares a received verify data with the expected one in constant time for
// equal lengths; a length difference is a mismatch.
bool VerifyDataEqual(const std::vector<unsigned char>& received, const std::vector<unsigned char>& expected);

}  // namespace kslowleveltls::Crypto
