#pragma once

// RSA of the older connection protocol: the device's own key-exchange and
// signature key pairs (process-wide), the public keys of a connection's
// partner, RSA encryption of short data such as session keys, and the check
// of a partner's signature.
//
// Layouts follow the Microsoft CryptoAPI: public keys travel as 148-byte
// PUBLICKEYBLOBs (modulus least significant byte first) and every RSA block
// (RSAES-PKCS1-v1_5 ciphertext, RSASSA-PKCS1-v1_5/MD5 signature) is stored
// with its bytes reversed.
//
// Nothing here throws for bad input: failures return false and are logged.
// The own key pairs are set once at start-up, before connections use them;
// readers work on a snapshot, so a late replacement is safe but not atomic
// across both pairs.

#include <cstdint>
#include <memory>

#include "base/byte_array.h"

namespace kslegacyencryption {

// Key identifier of the export operations: this one selects the signature key
// pair, every other value the key-exchange pair.
inline constexpr std::uint32_t kSignatureKeyId = 1;
inline constexpr std::uint32_t kExchangeKeyId = 0;

inline constexpr std::uint32_t kPublicKeyBlobSize = 148;
// Own keys are always 1024-bit: the blob and the block size of the protocol
// have no room for anything else.
inline constexpr std::uint32_t kRsaBlockSize = 128;

// Partner keys are accepted from 1024 bits (nothing weaker is trusted) up to
// 16384 bits (keeps the sanity check and the encryption of hostile keys
// bounded). The exponent must be odd and at least 3; the blob holds it in 32
// bits, so 2^32 - 1 is the natural upper bound.
inline constexpr unsigned kMinPartnerModulusBits = 1024;
inline constexpr unsigned kMaxPartnerModulusBits = 16384;

// The machine setting "UseTestMasterKeys". The settings layer sets this from
// the machine settings; until it does, the production master keys are used.
void SetUseTestMasterKeys(bool useTestKeys);
bool GetUseTestMasterKeys();

struct PartnerKeys;

class CEncryption {
 public:
  CEncryption();
  CEncryption(const CEncryption& other);
  CEncryption& operator=(const CEncryption& other);
  virtual ~CEncryption();

  // --- Process-wide own key pairs ---

  // New 1024-bit key pairs with exponent 17. A library error is logged; a
  // pair generated before it stays in place.
  static void GeneratePrivateKeys();
  // PKCS #8 PrivateKeyInfo (DER or BER) of both private keys. Both must pass
  // the library's level-1 validation and be 1024-bit keys; otherwise nothing
  // changes and false is returned.
  static bool SetPrivateKeys(const unsigned char* exchangeKey, std::uint32_t exchangeKeyLength,
                             const unsigned char* signatureKey, std::uint32_t signatureKeyLength);
  // DER PKCS #8 of the selected private key. True only when the encoding is
  // shorter than *length (an exact fit counts as too large, as it always
  // has); then *length holds the bytes written. On false nothing is written.
  static bool ExportPrivateKey(std::uint32_t keyId, unsigned char* out, std::uint32_t* length);
  // The 148-byte public-key blob of the selected pair; false when *length is
  // below 148 or the pair has not been set.
  static bool ExportPublicKey(std::uint32_t keyId, unsigned char* out, std::uint32_t* length);
  // Sum of the bytes of both public blobs; 0 while no pair is set.
  static std::uint32_t GetPublicKeysChecksum();
  // Decrypts 128-byte reversed blocks in place with the own key-exchange key;
  // the plaintexts are packed from the start of the buffer. On failure the
  // buffer and *length are unchanged.
  static bool RSADecrypt(unsigned char* buffer, std::uint32_t* length);

  // --- The partner of this connection ---

  bool ReadPartnersPublicKey(const unsigned char* blob, std::uint32_t length);
  bool ReadPartnersSignatureKey(const unsigned char* blob, std::uint32_t length);
  // The built-in master server keys as partner keys: the test pair or the
  // production pair. The overload without argument follows
  // GetUseTestMasterKeys(). False if a built-in blob were refused.
  bool LoadMasterPublicKeys(bool useTestKeys);
  bool LoadMasterPublicKeys();

  // Encrypts *length bytes to the partner's key-exchange key in chunks of at
  // most k - 11 bytes, one reversed k-byte block each. Fails without touching
  // the buffer when the result would exceed `capacity`.
  bool RSAEncrypt(unsigned char* buffer, std::uint32_t* length, std::uint32_t capacity);
  // RSASSA-PKCS1-v1_5 with MD5 under the partner's signature key; the
  // signature is given in its reversed byte order and is not modified.
  bool VerifySignature(const unsigned char* message, std::uint32_t messageLength,
                       const unsigned char* signature, std::uint32_t signatureLength) const;

  // --- Byte-array ciphers under the legacy key (legacy_byte_array_cipher.cc) ---

  // Zero-fills to a multiple of 16 and encrypts with AES-128-CBC; the
  // plaintext length is not recorded.
  static TByteArrayPtrTuple EnCryptByteArray(const unsigned char* data, unsigned long length);
  // All `length` bytes decrypted, zero padding included; empty when the
  // length is not a multiple of 16.
  static TByteArrayPtrTuple DeCryptByteArray(const unsigned char* data, unsigned long length);

  // --- Encrypted buddy commands (legacy_aes_session.cc) ---

  // An RSA ciphertext (a non-zero multiple of 128 bytes) or a 4-byte CRC-32C
  // of the plaintext followed by AES-128-CBC blocks under the command session
  // key. The plaintext replaces the ciphertext in place; on the AES path the
  // data pointer and length are advanced past the checksum once the input
  // has passed the length checks.
  bool DeCryptBCommand(unsigned char** data, std::uint32_t* length, const TByteArrayPtrTuple& sessionKey);

 private:
  std::unique_ptr<PartnerKeys> m_partnerKeys;
};

}  // namespace kslegacyencryption
