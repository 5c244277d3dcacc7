#pragma once

// Byte-array ciphers and key helpers of the legacy encryption that settings
// storage, networking, IPC and chat call directly:
// - AES-CBC under the legacy key (CEncryption::EnCryptByteArray and
//   DeCryptByteArray, legacy_rsa.h) for values stored without padding;
// - AES-CBC with a random IV and PKCS #7 padding under a caller's key;
// - PBKDF2-HMAC-SHA1 key derivation for meeting passwords;
// - MD5 for the IPC authentication and MD5 hex texts.
// Everything runs on the caller's thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/byte_array.h"
#include "crypto/legacy/legacy_rsa.h"

namespace kslegacyencryption {

// The AES-128 key and IV of the unpadded byte-array cipher. Data stored under
// one pair is only readable with the same pair, so a deployment never changes
// it once data exists.
struct LegacyKeyAndIV {
  std::array<unsigned char, 16> key;
  std::array<unsigned char, 16> iv;
};

// The pair the program was delivered with.
LegacyKeyAndIV DefaultLegacyKeyAndIV();
// Process-wide. The settings layer sets this from the machine settings at
// start-up; until then the default pair is in effect.
void SetLegacyKeyAndIV(const LegacyKeyAndIV& keyAndIV);
LegacyKeyAndIV GetLegacyKeyAndIV();

// IV (16 random bytes) followed by AES-CBC with PKCS #7 padding. The key is
// 16, 24 or 32 bytes; empty plaintext gives an empty result. A key of another
// length is logged and gives an empty result.
TByteArrayPtrTuple EncryptByteArrayWithPadding(const TByteArrayPtrTuple& plaintext, const TByteArrayPtrTuple& key);
// The inverse. Empty input gives an empty result; throws
// ksencrypt::EncryptionError for a short, misaligned or badly padded
// ciphertext and for a key of the wrong length.
TByteArrayPtrTuple DecryptByteArrayWithPadding(const TByteArrayPtrTuple& ciphertext, const TByteArrayPtrTuple& key);

// PBKDF2-HMAC-SHA1, 1000 iterations, salt SHA-1(little-endian `number`).
// A *keyLength of 0 asks for 32 bytes and is set to 32. `out` receives a new
// buffer of *keyLength bytes.
void DeriveKeyFromPassword(const TByteArrayPtrTuple& password, std::uint32_t number,
                           std::unique_ptr<unsigned char[]>& out, std::uint32_t* keyLength);
// The same over the UTF-16 little-endian encoding of the password.
void DeriveKeyFromPassword(const std::wstring& password, std::uint32_t number,
                           std::unique_ptr<unsigned char[]>& out, std::uint32_t* keyLength);

// A running MD5 computation.
class MD5Hash {
 public:
  static constexpr std::size_t kDigestSize = 16;

  MD5Hash();
  MD5Hash(const MD5Hash& other);
  MD5Hash& operator=(const MD5Hash&) = delete;
  ~MD5Hash();

  void Update(const void* data, std::size_t length);
  // Writes the digest and starts over.
  void Final(unsigned char* digest);
  std::array<unsigned char, kDigestSize> Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

std::unique_ptr<MD5Hash> CreateMD5();
// A copy with the same state: both continue independently.
std::unique_ptr<MD5Hash> CloneMD5(const MD5Hash& hash);

// 32 upper-case hex digits of the MD5 of the bytes.
std::string CalculateMD5Hex(const TByteArrayPtrTuple& data);
// The same over the UTF-16 little-endian encoding, without terminator.
std::string CalculateMD5HexOfWideString(const std::wstring& text);

}  // namespace kslegacyencryption
