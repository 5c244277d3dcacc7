#pragma once

// Turns a key into the cipher that goes with it.

#include <cstdint>

#include "crypto/encrypt/authenticated_cipher.h"
#include "crypto/encrypt/crypto_key.h"

namespace ksencrypt {

// Chosen by the caller for plain AES keys and stored by the key store: never
// renumber. Not the same numbers as the CipherMode that AES-cipher-mode keys
// carry.
enum class BlockCipherMode : std::int32_t {
  CBC = 1,
  CCM = 2,
  EAX = 3,
  GCM = 4,
};

// For keys that carry their cipher: RSA, AES cipher mode, ChaCha20-Poly1305.
ICipherPtr CreateCipher(const ICryptoKeyPtr& key);
// For keys whose cipher the caller chooses: RSA and master keys (mode
// ignored), AES and token keys (by mode), password keys (mode ignored).
ICipherPtr CreateCipher(const ICryptoKeyPtr& key, BlockCipherMode mode);

}  // namespace ksencrypt
