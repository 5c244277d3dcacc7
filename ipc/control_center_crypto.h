#pragma once

// The control center's key operations over the ksencrypt layer. Header-only
// on purpose: ks_ipc does not link the cryptography library, so a target
// that does (the daemon, the command-line front end) includes this file and
// installs it once at start-up:
//
//   ksclientbase::DeviceManagement::SetControlCenterCrypto(
//       std::make_shared<ksclientbase::DeviceManagement::ControlCenterCrypto>());

#include "crypto/encrypt/authenticated_cipher.h"
#include "crypto/encrypt/crypto_key.h"
#include "crypto/encrypt/rsa_cipher.h"
#include "crypto/random/random_source.h"
#include "ipc/control_center_records.h"

#include <memory>

namespace ksclientbase::DeviceManagement {

class ControlCenterCrypto : public IControlCenterCrypto {
 public:
  std::shared_ptr<ksencrypt::CryptoKeyRSA> ImportRSAKey(const ksstd::ByteArrayTuple& exported) override {
    ksrandom::RandomSource random;
    return std::make_shared<ksencrypt::CryptoKeyRSA>(exported, 0, random);
  }
  std::shared_ptr<ksencrypt::CryptoKeyMAC> ImportMACKey(const ksstd::ByteArrayTuple& exported) override {
    return std::make_shared<ksencrypt::CryptoKeyMAC>(exported);
  }
  ksstd::ByteArrayTuple ExportMACKey(const ksencrypt::CryptoKeyMAC& key) override { return key.Export(); }
  // The RSA layer opens the AES-256 key bytes; the payload is an AES-GCM
  // message in the layer's own layout (nonce, ciphertext, tag).
  ksstd::ByteArrayTuple DecryptPacket(const std::shared_ptr<ksencrypt::CryptoKeyRSA>& accountKey,
                                      const ksstd::ByteArrayTuple& encryptedAesKey,
                                      const ksstd::ByteArrayTuple& encryptedPayload) override {
    ksrandom::RandomSource random;
    ksencrypt::CipherRSA rsa(accountKey);
    const ksstd::ByteArrayTuple aesKeyBytes = rsa.Decrypt(encryptedAesKey, random);
    auto aesKey = std::make_shared<ksencrypt::CryptoKeyAES>(false, aesKeyBytes);
    ksencrypt::CipherAESGCM gcm(aesKey);
    return gcm.Decrypt(encryptedPayload, random);
  }
};

}  // namespace ksclientbase::DeviceManagement
