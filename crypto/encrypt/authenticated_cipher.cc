#include "crypto/encrypt/authenticated_cipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/ccm.h>
#include <cryptopp/eax.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/little_endian.h"
#include "base/text_format.h"
#include "crypto/encrypt/crypto_exception.h"
#include "crypto/random/random_source.h"

namespace ksencrypt {
namespace {

constexpr std::size_t kNonceLengthField = 4;
// Enough for the threads that share one cipher; more objects are made when
// needed and dropped afterwards.
constexpr std::size_t kMaxPooledObjects = 8;

std::string Format(const char* pattern, const std::string& name, const std::string& detail) {
  return ksstd::FormatUtf8(pattern, name, detail);
}

[[noreturn]] void ThrowEncryptError(const std::string& name, const std::string& detail) {
  throw CryptoException(Format("%1%: Error Encrypting plaintext, error: \"%2%\"", name, detail),
                        CryptoError::InternalError);
}

[[noreturn]] void ThrowDecryptError(const std::string& name, const CryptoPP::Exception& ex) {
  if (ex.GetErrorType() == CryptoPP::Exception::DATA_INTEGRITY_CHECK_FAILED) {
    throw CryptoException(Format("%1%: Verification Failed!, error: \"%2%\"", name, ex.what()),
                          CryptoError::VerificationError);
  }
  throw CryptoException(Format("%1%: Error Decrypting ciphertext, error: \"%2%\"", name, ex.what()),
                        CryptoError::InternalError);
}

[[noreturn]] void ThrowTooShort(const std::string& name) {
  throw CryptoException(Format("%1%: Invalid Ciphertext, error: \"%2%\"", name, "Ciphertext too short"),
                        CryptoError::InvalidCipherText);
}

const CryptoPP::byte* BytesOf(const TByteArrayPtrTuple& data) { return ksstd::ByteArrayTupleData(data); }

// The most plaintext an encryption stream keeps for a mode that must declare
// the message length before the data: one CCM message with the 13-byte
// nonce (its 2-byte length field).
constexpr std::size_t kMaxDeclaredLengthPlaintext = 65535;

// Modes that need the lengths up front get a stream that keeps the plaintext
// until Finish, so that stream and one-shot encryption give the same bytes.
std::unique_ptr<ICryptoStream> NewEncryptStream(std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> encryptor,
                                                bool declareLengths, const TByteArrayPtrTuple& prefix) {
  if (!declareLengths) {
    return std::make_unique<CryptoStream>(std::move(encryptor), CryptoStream::Direction::Encrypt, prefix);
  }
  const std::size_t maxPlaintext = static_cast<std::size_t>(
      std::min<CryptoPP::lword>(encryptor->MaxMessageLength(), kMaxDeclaredLengthPlaintext));
  return std::make_unique<CryptoStream>(std::move(encryptor), CryptoStream::DeclaredLengths{maxPlaintext}, prefix);
}

}  // namespace

// ---------------------------------------------------------------------------
// ICipher

ksstd::ByteArrayWrapper ICipher::Encrypt(const ksstd::ByteArrayWrapper& plaintext, ksrandom::IRandomSource& random) {
  const TByteArrayPtrTuple result = Encrypt(ksstd::ShareByteArrayTuple(plaintext.Tuple()), random);
  return ksstd::ByteArrayWrapper(ksstd::CopyByteArrayTuple(result));
}

ksstd::ByteArrayWrapper ICipher::Decrypt(const ksstd::ByteArrayWrapper& ciphertext, ksrandom::IRandomSource& random) {
  const TByteArrayPtrTuple result = Decrypt(ksstd::ShareByteArrayTuple(ciphertext.Tuple()), random);
  return ksstd::ByteArrayWrapper(ksstd::CopyByteArrayTuple(result));
}

// ---------------------------------------------------------------------------
// Pool of keyed library objects

struct CipherSymmetricAuthenticatedBase::Pool {
  using Object = std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher>;

  Object Take(bool encrypt) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& objects = encrypt ? encryptors : decryptors;
    if (objects.empty()) return nullptr;
    Object object = std::move(objects.back());
    objects.pop_back();
    return object;
  }

  void Give(bool encrypt, Object object) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& objects = encrypt ? encryptors : decryptors;
    if (objects.size() < kMaxPooledObjects) objects.push_back(std::move(object));
  }

  std::mutex mutex;
  std::vector<Object> encryptors;
  std::vector<Object> decryptors;
};

// ---------------------------------------------------------------------------
// CipherSymmetricAuthenticatedBase

CipherSymmetricAuthenticatedBase::CipherSymmetricAuthenticatedBase(const ICryptoKeyPtr& key)
    : pool(std::make_unique<Pool>()) {
  if (!key || !key->IsSymmetricCipherKey()) {
    throw CryptoException("CipherSymmetricAuthenticatedBase: Non symmetric key in symmetrtic cipher",
                          CryptoError::InternalError);
  }
}

CipherSymmetricAuthenticatedBase::~CipherSymmetricAuthenticatedBase() = default;

CipherSymmetricAuthenticatedBase::Pool& CipherSymmetricAuthenticatedBase::GetPool() { return *pool; }

void CipherSymmetricAuthenticatedBase::Seal(const unsigned char* plaintext, std::size_t length,
                                            const unsigned char* nonce, std::size_t nonceLength,
                                            unsigned char* output) {
  try {
    Pool::Object object = Ready(true, nonce, nonceLength);
    if (NeedsDataLengths()) object->SpecifyDataLengths(0, length, 0);
    if (length != 0) object->ProcessString(output, plaintext, length);
    object->TruncatedFinal(output + length, kTagLength);
    if (CanReuseObjects()) GetPool().Give(true, std::move(object));
  } catch (const CryptoPP::Exception& ex) {
    ThrowEncryptError(GetName(), ex.what());
  }
}

std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherSymmetricAuthenticatedBase::Ready(
    bool encrypt, const unsigned char* nonce, std::size_t nonceLength) {
  Pool::Object object = CanReuseObjects() ? GetPool().Take(encrypt) : nullptr;
  if (object) {
    object->Resynchronize(nonce, static_cast<int>(nonceLength));
    return object;
  }
  // Keyed with the nonce in one step: setting the nonce a second time
  // before any data breaks the library's EAX.
  object = encrypt ? NewEncryptionObject() : NewDecryptionObject();
  const TByteArrayPtrTuple keyBytes = GetKeyBytes();
  object->SetKeyWithIV(BytesOf(keyBytes), ksstd::ByteArrayTupleSize(keyBytes), nonce, nonceLength);
  return object;
}

TByteArrayPtrTuple CipherSymmetricAuthenticatedBase::Open(const unsigned char* input, std::size_t length,
                                                          const unsigned char* nonce, std::size_t nonceLength) {
  if (length < kTagLength) {
    // Modes that declare the message length refuse a negative one before
    // looking at any tag; the others simply find no valid tag.
    if (NeedsDataLengths())
      ThrowDecryptError(GetName(), CryptoPP::InvalidArgument(GetName() + ": message shorter than the tag"));
    ThrowDecryptError(GetName(), CryptoPP::HashVerificationFilter::HashVerificationFailed());
  }
  const std::size_t plainLength = length - kTagLength;
  TByteArrayPtrTuple plaintext =
      plainLength == 0 ? TByteArrayPtrTuple(0, nullptr) : ksstd::CreateByteArrayTuple(plainLength);
  bool authentic = false;
  try {
    Pool::Object object = Ready(false, nonce, nonceLength);
    if (NeedsDataLengths()) object->SpecifyDataLengths(0, plainLength, 0);
    if (plainLength != 0) object->ProcessString(ksstd::ByteArrayTupleData(plaintext), input, plainLength);
    // Compares in constant time.
    authentic = object->TruncatedVerify(input + plainLength, kTagLength);
    if (CanReuseObjects()) GetPool().Give(false, std::move(object));
  } catch (const CryptoPP::Exception& ex) {
    ThrowDecryptError(GetName(), ex);
  }
  if (!authentic) ThrowDecryptError(GetName(), CryptoPP::HashVerificationFilter::HashVerificationFailed());
  return plaintext;
}

TByteArrayPtrTuple CipherSymmetricAuthenticatedBase::Encrypt(const TByteArrayPtrTuple& plaintext,
                                                             ksrandom::IRandomSource& random) {
  const std::uint32_t nonceLength = GetNonceSize();
  const std::size_t length = ksstd::ByteArrayTupleSize(plaintext);
  TByteArrayPtrTuple message = ksstd::CreateByteArrayTuple(kNonceLengthField + nonceLength + length + kTagLength);
  unsigned char* out = ksstd::ByteArrayTupleData(message);
  ksstd::StoreLittleEndian<std::uint32_t>(out, nonceLength);
  {
    auto generator = ksrandom::CreateRandomNumberGenerator(random);
    generator->GenerateBlock(out + kNonceLengthField, nonceLength);
  }
  Seal(BytesOf(plaintext), length, out + kNonceLengthField, nonceLength, out + kNonceLengthField + nonceLength);
  return message;
}

TByteArrayPtrTuple CipherSymmetricAuthenticatedBase::Decrypt(const TByteArrayPtrTuple& message,
                                                             ksrandom::IRandomSource&) {
  const std::size_t size = ksstd::ByteArrayTupleSize(message);
  const unsigned char* in = BytesOf(message);
  if (size < kNonceLengthField || in == nullptr) ThrowTooShort(GetName());
  const std::size_t nonceLength = ksstd::LoadLittleEndian<std::uint32_t>(in);
  if (size - kNonceLengthField < nonceLength) ThrowTooShort(GetName());
  const unsigned char* nonce = in + kNonceLengthField;
  return Open(nonce + nonceLength, size - kNonceLengthField - nonceLength, nonce, nonceLength);
}

TByteArrayPtrTuple CipherSymmetricAuthenticatedBase::EncryptWithNonce(const TByteArrayPtrTuple& plaintext,
                                                                      const TByteArrayPtrTuple& nonce) {
  const std::size_t nonceLength = ksstd::ByteArrayTupleSize(nonce);
  if (nonceLength != GetNonceSize() || BytesOf(nonce) == nullptr) {
    ThrowEncryptError(GetName(), ksstd::FormatUtf8("nonce of %1% bytes, %2% needed", nonceLength, GetNonceSize()));
  }
  const std::size_t length = ksstd::ByteArrayTupleSize(plaintext);
  TByteArrayPtrTuple output = ksstd::CreateByteArrayTuple(length + kTagLength);
  Seal(BytesOf(plaintext), length, BytesOf(nonce), nonceLength, ksstd::ByteArrayTupleData(output));
  return output;
}

TByteArrayPtrTuple CipherSymmetricAuthenticatedBase::DecryptWithNonce(const TByteArrayPtrTuple& ciphertextAndTag,
                                                                      const TByteArrayPtrTuple& nonce) {
  return Open(BytesOf(ciphertextAndTag), ksstd::ByteArrayTupleSize(ciphertextAndTag), BytesOf(nonce),
              ksstd::ByteArrayTupleSize(nonce));
}

std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherSymmetricAuthenticatedBase::CreateEncryptor(
    const TByteArrayPtrTuple& nonce) const {
  const std::size_t nonceLength = ksstd::ByteArrayTupleSize(nonce);
  if (nonceLength != GetNonceSize() || BytesOf(nonce) == nullptr) {
    ThrowEncryptError(GetName(), ksstd::FormatUtf8("nonce of %1% bytes, %2% needed", nonceLength, GetNonceSize()));
  }
  std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> object = NewEncryptionObject();
  const TByteArrayPtrTuple keyBytes = GetKeyBytes();
  object->SetKeyWithIV(BytesOf(keyBytes), ksstd::ByteArrayTupleSize(keyBytes), BytesOf(nonce), nonceLength);
  return object;
}

std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherSymmetricAuthenticatedBase::CreateDecryptor(
    const TByteArrayPtrTuple& nonce) const {
  std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> object = NewDecryptionObject();
  const TByteArrayPtrTuple keyBytes = GetKeyBytes();
  object->SetKeyWithIV(BytesOf(keyBytes), ksstd::ByteArrayTupleSize(keyBytes), BytesOf(nonce),
                       ksstd::ByteArrayTupleSize(nonce));
  return object;
}

std::unique_ptr<ICryptoStream> CipherSymmetricAuthenticatedBase::CreateEncryptStream(ksrandom::IRandomSource& random) {
  const std::uint32_t nonceLength = GetNonceSize();
  TByteArrayPtrTuple prefix = ksstd::CreateByteArrayTuple(kNonceLengthField + nonceLength);
  unsigned char* out = ksstd::ByteArrayTupleData(prefix);
  ksstd::StoreLittleEndian<std::uint32_t>(out, nonceLength);
  {
    auto generator = ksrandom::CreateRandomNumberGenerator(random);
    generator->GenerateBlock(out + kNonceLengthField, nonceLength);
  }
  const TByteArrayPtrTuple nonce = ksstd::ByteArrayTupleFromBuffer(out + kNonceLengthField, nonceLength);
  try {
    return NewEncryptStream(CreateEncryptor(nonce), NeedsDataLengths(), prefix);
  } catch (const CryptoPP::Exception& ex) {
    ThrowEncryptError(GetName(), ex.what());
  }
}

std::unique_ptr<ICryptoStream> CipherSymmetricAuthenticatedBase::CreateEncryptStreamWithNonce(
    const TByteArrayPtrTuple& nonce) {
  try {
    return NewEncryptStream(CreateEncryptor(nonce), NeedsDataLengths(), TByteArrayPtrTuple(0, nullptr));
  } catch (const CryptoPP::Exception& ex) {
    ThrowEncryptError(GetName(), ex.what());
  }
}

std::unique_ptr<ICryptoStream> CipherSymmetricAuthenticatedBase::CreateDecryptStreamWithNonce(
    const TByteArrayPtrTuple& nonce) {
  try {
    auto decryptor = CreateDecryptor(nonce);
    // The filter cannot know the message length before the last piece.
    if (NeedsDataLengths()) throw std::runtime_error("Not supported");
    return std::make_unique<CryptoStream>(std::move(decryptor), CryptoStream::Direction::Decrypt,
                                          TByteArrayPtrTuple(0, nullptr));
  } catch (const CryptoPP::Exception& ex) {
    ThrowDecryptError(GetName(), ex);
  }
}

// ---------------------------------------------------------------------------
// AES modes

CipherAESAuthenticatedBase::CipherAESAuthenticatedBase(const ICryptoKeyPtr& cipherKey)
    : CipherSymmetricAuthenticatedBase(cipherKey) {
  const KeyType type = cipherKey->GetKeyType();
  // A token-typed key of another class would have no AES bytes to give.
  const auto* aesKey = dynamic_cast<const CryptoKeyAES*>(cipherKey.get());
  if ((type != KeyType::AES && type != KeyType::Token && type != KeyType::AESCipherMode) || aesKey == nullptr)
    throw CryptoException("CipherAESAuthenticatedBase: Non AES key in AES crypto", CryptoError::InternalError);
  key = cipherKey;
  keyBytes = aesKey->GetKeyData();
}

using GCMMode = CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>;
using CCMMode = CryptoPP::CCM<CryptoPP::AES, CipherSymmetricAuthenticatedBase::kTagLength>;
using EAXMode = CryptoPP::EAX<CryptoPP::AES>;

std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherAESGCM::NewEncryptionObject() const {
  return std::make_unique<GCMMode::Encryption>();
}
std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherAESGCM::NewDecryptionObject() const {
  return std::make_unique<GCMMode::Decryption>();
}
std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherAESCCM::NewEncryptionObject() const {
  return std::make_unique<CCMMode::Encryption>();
}
std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherAESCCM::NewDecryptionObject() const {
  return std::make_unique<CCMMode::Decryption>();
}
std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherAESEAX::NewEncryptionObject() const {
  return std::make_unique<EAXMode::Encryption>();
}
std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> CipherAESEAX::NewDecryptionObject() const {
  return std::make_unique<EAXMode::Decryption>();
}

}  // namespace ksencrypt
