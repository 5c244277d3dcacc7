#pragma once

// The control center's key operations over the cryptography library: the
// process-wide default of GetControlCenterCrypto().

#include "ipc/control_center_records.h"

#include <memory>

namespace ksclientbase::DeviceManagement {

class ControlCenterCrypto : public IControlCenterCrypto {
 public:
  std::shared_ptr<ksencrypt::CryptoKeyRSA> ImportRSAKey(const ksstd::ByteArrayTuple& exported) override;
  std::shared_ptr<ksencrypt::CryptoKeyMAC> ImportMACKey(const ksstd::ByteArrayTuple& exported) override;
  ksstd::ByteArrayTuple ExportMACKey(const ksencrypt::CryptoKeyMAC& key) override;
  // The RSA layer opens the AES-256 key bytes; the payload is an AES-GCM
  // message in the cryptography layer's own layout (nonce, ciphertext, tag).
  ksstd::ByteArrayTuple DecryptPacket(const std::shared_ptr<ksencrypt::CryptoKeyRSA>& accountKey,
                                      const ksstd::ByteArrayTuple& encryptedAesKey,
                                      const ksstd::ByteArrayTuple& encryptedPayload) override;
};

}  // namespace ksclientbase::DeviceManagement
