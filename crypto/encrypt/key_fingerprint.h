#pragma once

// Short identities of keys and the bytes that are signed for a command.

#include <cstdint>
#include <string>

#include "base/byte_array.h"
#include "crypto/encrypt/crypto_key.h"

namespace ksbcommand {
class BCommand;
}

namespace ksencrypt {

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the key's
// public form: 50 characters. Symmetric keys have an empty public form and so
// all share the fingerprint of no bytes.
std::string GetKeyFingerprint(const ICryptoKey& key);

// Parameter `listParam` of the command lists parameter ids, one byte each, in
// signing order. For each listed id (repeats included) the result holds:
// id (1 byte) | value length (32-bit little-endian) | value; a missing
// parameter counts as an empty value. No list parameter gives no bytes.
// Throws CryptoException code 8 "signable representation size overflowed"
// when the result would exceed kMaxSignableRepresentationSize.
TByteArrayPtrTuple CreateSignableRepresentation(const ksbcommand::BCommand& command, std::uint8_t listParam);

// A listed id may repeat, so a small command could otherwise ask for an
// output far larger than itself; no command value is larger than this either.
inline constexpr std::uint64_t kMaxSignableRepresentationSize = (std::uint64_t{1} << 31) - 1;

}  // namespace ksencrypt
