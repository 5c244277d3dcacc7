#include "ipc/control_center_crypto.h"

#include "crypto/encrypt/authenticated_cipher.h"
#include "crypto/encrypt/crypto_key.h"
#include "crypto/encrypt/rsa_cipher.h"
#include "crypto/random/random_source.h"

namespace ksclientbase::DeviceManagement {

std::shared_ptr<ksencrypt::CryptoKeyRSA> ControlCenterCrypto::ImportRSAKey(const ksstd::ByteArrayTuple& exported) {
  ksrandom::RandomSource random;
  return std::make_shared<ksencrypt::CryptoKeyRSA>(exported, 0, random);
}

std::shared_ptr<ksencrypt::CryptoKeyMAC> ControlCenterCrypto::ImportMACKey(const ksstd::ByteArrayTuple& exported) {
  return std::make_shared<ksencrypt::CryptoKeyMAC>(exported);
}

ksstd::ByteArrayTuple ControlCenterCrypto::ExportMACKey(const ksencrypt::CryptoKeyMAC& key) { return key.Export(); }

ksstd::ByteArrayTuple ControlCenterCrypto::DecryptPacket(const std::shared_ptr<ksencrypt::CryptoKeyRSA>& accountKey,
                                                         const ksstd::ByteArrayTuple& encryptedAesKey,
                                                         const ksstd::ByteArrayTuple& encryptedPayload) {
  ksrandom::RandomSource random;
  ksencrypt::CipherRSA rsa(accountKey);
  const ksstd::ByteArrayTuple aesKeyBytes = rsa.Decrypt(encryptedAesKey, random);
  auto aesKey = std::make_shared<ksencrypt::CryptoKeyAES>(false, aesKeyBytes);
  ksencrypt::CipherAESGCM gcm(aesKey);
  return gcm.Decrypt(encryptedPayload, random);
}

}  // namespace ksclientbase::DeviceManagement
