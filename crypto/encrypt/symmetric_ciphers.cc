#include "crypto/encrypt/symmetric_ciphers.h"

#include <cryptopp/aes.h>
#include <cryptopp/chachapoly.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <cstring>

#include "base/little_endian.h"
#include "base/text_format.h"
#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/crypto_key.h"
#include "crypto/random/random_source.h"

namespace ksencrypt {
namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kPasswordHeaderLength = 8;
constexpr std::size_t kChachaKeyLength = 32;

const char* const kAESName = "StoredDataCipherAES";

// Only a password key with a password-key class behind it can derive keys.
const CryptoKeyPassword* AsPasswordKey(const ICryptoKeyPtr& key) {
  if (!key || key->GetKeyType() != KeyType::Password) return nullptr;
  return dynamic_cast<const CryptoKeyPassword*>(key.get());
}

const CryptoKeyAES* AsAESKey(const ICryptoKeyPtr& key) {
  if (!key) return nullptr;
  const KeyType type = key->GetKeyType();
  if (type != KeyType::AES && type != KeyType::Token && type != KeyType::AESCipherMode) return nullptr;
  return dynamic_cast<const CryptoKeyAES*>(key.get());
}

}  // namespace

// ---------------------------------------------------------------------------
// CipherChacha20Poly1305

CipherChacha20Poly1305::CipherChacha20Poly1305(const ICryptoKeyPtr& cipherKey)
    : CipherSymmetricAuthenticatedBase(cipherKey) {
  const auto* chachaKey = cipherKey->GetKeyType() == KeyType::Chacha20Poly1305
                              ? dynamic_cast<const CryptoKeyChacha20Poly1305*>(cipherKey.get())
                              : nullptr;
  if (chachaKey == nullptr) {
    throw CryptoException("CipherChacha20Poly1305: Non Chacha20Poly1305 key in Chacha20Poly1305 crypto",
                          CryptoError::InternalError);
  }
  // A 16-byte key imports, but the cipher is defined for 32 bytes only:
  // refuse it here rather than at the first message.
  const TByteArrayPtrTuple bytes = chachaKey->GetKeyData();
  if (ksstd::ByteArrayTupleSize(bytes) != kChachaKeyLength) {
    throw CryptoException(ksstd::FormatUtf8("CipherChacha20Poly1305: Invalid Keylength for ChaCha Key: %1% (needs 32)", ksstd::ByteArrayTupleSize(bytes)),
                          CryptoError::InvalidKey);
  }
  key = cipherKey;
  keyBytes = bytes;
}

std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherChacha20Poly1305::NewEncryptionObject() const {
  return std::make_unique<CryptoPP::ChaCha20Poly1305::Encryption>();
}

std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherChacha20Poly1305::NewDecryptionObject() const {
  return std::make_unique<CryptoPP::ChaCha20Poly1305::Decryption>();
}

// ---------------------------------------------------------------------------
// CipherAESCBC

CipherAESCBC::CipherAESCBC(const ICryptoKeyPtr& cipherKey) {
  if (AsAESKey(cipherKey) == nullptr)
    throw CryptoException("StoredDataCipherAES: Non AES key in AES crypto", CryptoError::InternalError);
  key = cipherKey;
}

TByteArrayPtrTuple CipherAESCBC::Encrypt(const TByteArrayPtrTuple& plaintext, ksrandom::IRandomSource& random) {
  return EncryptWithKey(plaintext, AsAESKey(key)->GetKeyData(), random);
}

TByteArrayPtrTuple CipherAESCBC::Decrypt(const TByteArrayPtrTuple& ciphertext, ksrandom::IRandomSource&) {
  return DecryptWithKey(ciphertext, AsAESKey(key)->GetKeyData());
}

TByteArrayPtrTuple CipherAESCBC::EncryptWithKey(const TByteArrayPtrTuple& plaintext,
                                                const TByteArrayPtrTuple& keyBytes,
                                                ksrandom::IRandomSource& random) {
  const std::size_t length = ksstd::ByteArrayTupleSize(plaintext);
  if (length == 0) return TByteArrayPtrTuple(0, nullptr);
  const std::size_t total = kBlockSize + kBlockSize * (length / kBlockSize + 1);
  TByteArrayPtrTuple output = ksstd::CreateByteArrayTuple(total);
  unsigned char* out = ksstd::ByteArrayTupleData(output);
  {
    auto generator = ksrandom::CreateRandomNumberGenerator(random);
    generator->GenerateBlock(out, kBlockSize);
  }
  try {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption(ksstd::ByteArrayTupleData(keyBytes),
                                                             ksstd::ByteArrayTupleSize(keyBytes), out);
    CryptoPP::StreamTransformationFilter filter(encryption, new CryptoPP::ArraySink(out + kBlockSize, total - kBlockSize),
                                                CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
    filter.Put(ksstd::ByteArrayTupleData(plaintext), length);
    filter.MessageEnd();
  } catch (const CryptoPP::Exception& ex) {
    throw CryptoException(ksstd::FormatUtf8("%1%: Error Encrypting plaintext, error: \"%2%\"", kAESName, ex.what()),
                          CryptoError::InternalError);
  }
  return output;
}

TByteArrayPtrTuple CipherAESCBC::DecryptWithKey(const TByteArrayPtrTuple& ciphertext,
                                                const TByteArrayPtrTuple& keyBytes) {
  const std::size_t size = ksstd::ByteArrayTupleSize(ciphertext);
  if (size == 0) return TByteArrayPtrTuple(0, nullptr);
  if (size < 2 * kBlockSize)
    throw CryptoException("StoredDataCipherAES: Invalid Ciphertext, ciphertext too short", CryptoError::InvalidCipherText);
  if (size % kBlockSize != 0) {
    throw CryptoException(
        ksstd::FormatUtf8("StoredDataCipherAES: Invalid Ciphertext length, not multiple of blocksize : %1%", size),
        CryptoError::InvalidCipherText);
  }
  const unsigned char* in = ksstd::ByteArrayTupleData(ciphertext);
  std::string plaintext;
  try {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(ksstd::ByteArrayTupleData(keyBytes),
                                                             ksstd::ByteArrayTupleSize(keyBytes), in);
    CryptoPP::StreamTransformationFilter filter(decryption, new CryptoPP::StringSink(plaintext),
                                                CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
    filter.Put(in + kBlockSize, size - kBlockSize);
    filter.MessageEnd();
  } catch (const CryptoPP::Exception& ex) {
    throw CryptoException(ksstd::FormatUtf8("StoredDataCipherAES: Invalid Ciphertext, error: \"%1%\"", ex.what()),
                          CryptoError::InvalidCipherText);
  }
  if (plaintext.empty()) return TByteArrayPtrTuple(0, nullptr);
  return ksstd::ByteArrayTupleFromBuffer(plaintext.data(), plaintext.size());
}

// ---------------------------------------------------------------------------
// CipherPassword

CipherPassword::CipherPassword(const ICryptoKeyPtr& key) {
  if (AsPasswordKey(key) == nullptr) {
    throw CryptoException("StoredDataCipherPassword: Non Password key in Password crypto",
                          CryptoError::InternalError);
  }
  passwordKey = key;
}

TByteArrayPtrTuple CipherPassword::Encrypt(const TByteArrayPtrTuple& plaintext, ksrandom::IRandomSource& random) {
  TByteArrayPtrTuple salt;
  {
    auto generator = ksrandom::CreateRandomNumberGenerator(random);
    salt = ksrandom::RandomBytes(generator, kSaltLength);
  }
  const TByteArrayPtrTuple derived = AsPasswordKey(passwordKey)->DeriveKey(salt, kDerivedKeyLength, kIterations);
  const TByteArrayPtrTuple body = EncryptWithKey(plaintext, derived, random);

  const std::size_t bodyLength = ksstd::ByteArrayTupleSize(body);
  TByteArrayPtrTuple output = ksstd::CreateByteArrayTuple(kPasswordHeaderLength + kSaltLength + bodyLength);
  unsigned char* out = ksstd::ByteArrayTupleData(output);
  ksstd::StoreLittleEndian<std::uint16_t>(out, kPasswordHeaderLength);
  ksstd::StoreLittleEndian<std::uint16_t>(out + 2, kIterations);
  ksstd::StoreLittleEndian<std::uint16_t>(out + 4, kDerivedKeyLength);
  ksstd::StoreLittleEndian<std::uint16_t>(out + 6, kSaltLength);
  std::memcpy(out + kPasswordHeaderLength, ksstd::ByteArrayTupleData(salt), kSaltLength);
  if (bodyLength != 0)
    std::memcpy(out + kPasswordHeaderLength + kSaltLength, ksstd::ByteArrayTupleData(body), bodyLength);
  return output;
}

TByteArrayPtrTuple CipherPassword::Decrypt(const TByteArrayPtrTuple& ciphertext, ksrandom::IRandomSource&) {
  const std::size_t size = ksstd::ByteArrayTupleSize(ciphertext);
  const unsigned char* in = ksstd::ByteArrayTupleData(ciphertext);
  if (size < kPasswordHeaderLength || in == nullptr)
    throw CryptoException("StoredDataCipherPassword::Decrypt: invalid ciphertext", CryptoError::InvalidCipherText);
  const std::size_t headerLength = ksstd::LoadLittleEndian<std::uint16_t>(in);
  const std::int32_t iterations = ksstd::LoadLittleEndian<std::uint16_t>(in + 2);
  const std::size_t keyLength = ksstd::LoadLittleEndian<std::uint16_t>(in + 4);
  const std::size_t saltLength = ksstd::LoadLittleEndian<std::uint16_t>(in + 6);
  if (size < headerLength + saltLength) {
    throw CryptoException("StoredDataCipherPassword::Decrypt: invalid ciphertext (too small)",
                          CryptoError::InvalidCipherText);
  }
  // Only AES key lengths can decrypt anything; refusing others before the
  // derivation keeps a forged header from asking for megabytes of PBKDF2
  // output. A length of 0 is left to the derivation, which refuses it.
  if (keyLength != 0 && !IsAESKeyLength(keyLength))
    throw CryptoException("StoredDataCipherPassword::Decrypt: invalid ciphertext", CryptoError::InvalidCipherText);
  const TByteArrayPtrTuple salt = ksstd::ByteArrayTupleFromBuffer(in + headerLength, saltLength);
  const TByteArrayPtrTuple derived = AsPasswordKey(passwordKey)->DeriveKey(salt, keyLength, iterations);
  const std::size_t bodyOffset = headerLength + saltLength;
  const TByteArrayPtrTuple body = size == bodyOffset ? TByteArrayPtrTuple(0, nullptr)
                                                     : ksstd::ByteArrayTupleFromBuffer(in + bodyOffset, size - bodyOffset);
  return DecryptWithKey(body, derived);
}

}  // namespace ksencrypt
