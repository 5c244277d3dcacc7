#include "crypto/legacy/legacy_byte_array_cipher.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <mutex>

#include "base/little_endian.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/text_format.h"
#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/crypto_key.h"
#include "crypto/legacy/legacy_random_pool.h"

namespace ksrandom {

KSAutoSeededRandomPool::KSAutoSeededRandomPool(bool blocking, unsigned int seedSize) {
  if (seedSize == 0) {
    throw CryptoPP::InvalidArgument("KSAutoSeededRandomPool: seed size must not be 0");
  }
  CryptoPP::SecByteBlock seed(seedSize);
  CryptoPP::OS_GenerateRandomBlock(blocking, seed, seed.size());
  IncorporateEntropy(seed, seed.size());
}

void KSAutoSeededRandomPool::IncorporateEntropy(const CryptoPP::byte* input, size_t length) {
  std::lock_guard lock(m_mutex);
  RandomPool::IncorporateEntropy(input, length);
}

void KSAutoSeededRandomPool::GenerateIntoBufferedTransformation(CryptoPP::BufferedTransformation& target,
                                                                const std::string& channel,
                                                                CryptoPP::lword size) {
  std::lock_guard lock(m_mutex);
  RandomPool::GenerateIntoBufferedTransformation(target, channel, size);
}

KSAutoSeededRandomPool& GetSharedRandomPool() {
  // Deliberately never destroyed: connection threads may still draw during
  // static destruction at exit.
  static KSAutoSeededRandomPool* pool = new KSAutoSeededRandomPool(false, 32);
  return *pool;
}

}  // namespace ksrandom

namespace kslegacyencryption {

namespace {

// The one place that holds the delivered legacy key and IV. Values stored by
// earlier releases were written under exactly these bytes.
constexpr LegacyKeyAndIV kDefaultLegacyKeyAndIV = {
    {0xf2, 0xc1, 0xc6, 0x0e, 0x90, 0xb9, 0xbc, 0xe2, 0xd9, 0x12, 0x43, 0xbd, 0xde, 0xd6, 0x3d, 0x67},
    {0x1b, 0x0d, 0x78, 0x72, 0x46, 0xc0, 0x9c, 0x58, 0x85, 0xf1, 0x03, 0xe0, 0xbd, 0xc2, 0xec, 0x3d},
};

struct LegacyKeyState {
  std::mutex mutex;
  LegacyKeyAndIV value = kDefaultLegacyKeyAndIV;
};

LegacyKeyState& GetLegacyKeyState() {
  static LegacyKeyState state;
  return state;
}

constexpr std::size_t kAesBlock = CryptoPP::AES::BLOCKSIZE;
constexpr unsigned kPbkdf2Iterations = 1000;
constexpr std::uint32_t kDefaultDerivedKeyLength = 32;

TByteArrayPtrTuple EmptyByteArray() { return TByteArrayPtrTuple(0, nullptr); }

void DeriveKey(const unsigned char* password, std::size_t passwordLength, std::uint32_t number,
               std::unique_ptr<unsigned char[]>& out, std::uint32_t* keyLength) {
  if (*keyLength == 0) {
    *keyLength = kDefaultDerivedKeyLength;
  }
  unsigned char numberBytes[4];
  ksstd::StoreLittleEndian<std::uint32_t>(numberBytes, number);
  unsigned char salt[CryptoPP::SHA1::DIGESTSIZE];
  CryptoPP::SHA1().CalculateDigest(salt, numberBytes, sizeof(numberBytes));

  // The library wants a valid pointer even for an empty password.
  static const unsigned char kNoBytes[1] = {0};
  auto key = std::make_unique<unsigned char[]>(*keyLength);
  CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1> pbkdf2;
  pbkdf2.DeriveKey(key.get(), *keyLength, 0, passwordLength != 0 ? password : kNoBytes, passwordLength, salt,
                   sizeof(salt), kPbkdf2Iterations);
  out = std::move(key);
}

}  // namespace

LegacyKeyAndIV DefaultLegacyKeyAndIV() { return kDefaultLegacyKeyAndIV; }

void SetLegacyKeyAndIV(const LegacyKeyAndIV& keyAndIV) {
  LegacyKeyState& state = GetLegacyKeyState();
  std::lock_guard lock(state.mutex);
  state.value = keyAndIV;
}

LegacyKeyAndIV GetLegacyKeyAndIV() {
  LegacyKeyState& state = GetLegacyKeyState();
  std::lock_guard lock(state.mutex);
  return state.value;
}

TByteArrayPtrTuple CEncryption::EnCryptByteArray(const unsigned char* data, unsigned long length) {
  if (length == 0) {
    return EmptyByteArray();
  }
  const unsigned long padded = (length + kAesBlock - 1) / kAesBlock * kAesBlock;
  TByteArrayPtrTuple result = ksstd::CreateZeroedByteArrayTuple(padded);
  unsigned char* bytes = ksstd::ByteArrayTupleData(result);
  std::memcpy(bytes, data, length);

  const LegacyKeyAndIV keyAndIV = GetLegacyKeyAndIV();
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(keyAndIV.key.data(), keyAndIV.key.size(),
                                                       keyAndIV.iv.data());
  cipher.ProcessData(bytes, bytes, padded);
  return result;
}

TByteArrayPtrTuple CEncryption::DeCryptByteArray(const unsigned char* data, unsigned long length) {
  if (length % kAesBlock != 0) {
    kslogging::Log(kslogging::Error, L"CEncryption::DeCryptByteArray: invalid input size %1%", length);
    return EmptyByteArray();
  }
  if (length == 0) {
    return EmptyByteArray();
  }
  TByteArrayPtrTuple result = ksstd::ByteArrayTupleFromBuffer(data, length);
  unsigned char* bytes = ksstd::ByteArrayTupleData(result);

  const LegacyKeyAndIV keyAndIV = GetLegacyKeyAndIV();
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(keyAndIV.key.data(), keyAndIV.key.size(),
                                                       keyAndIV.iv.data());
  cipher.ProcessData(bytes, bytes, length);
  return result;
}

TByteArrayPtrTuple EncryptByteArrayWithPadding(const TByteArrayPtrTuple& plaintext, const TByteArrayPtrTuple& key) {
  const unsigned long length = ksstd::ByteArrayTupleSize(plaintext);
  if (ksstd::IsByteArrayTupleEmpty(plaintext)) {
    return EmptyByteArray();
  }
  const unsigned long keyLength = ksstd::ByteArrayTupleSize(key);
  if (ksstd::IsByteArrayTupleEmpty(key) || !ksencrypt::IsAESKeyLength(keyLength)) {
    kslogging::Log(kslogging::Error, L"EncryptByteArrayWithPadding: invalid key length %1%", keyLength);
    return EmptyByteArray();
  }

  unsigned char iv[kAesBlock];
  ksrandom::KSAutoSeededRandomPool(false, 32).GenerateBlock(iv, sizeof(iv));

  const unsigned long cipherLength = (length / kAesBlock + 1) * kAesBlock;
  TByteArrayPtrTuple result = ksstd::CreateByteArrayTuple(kAesBlock + cipherLength);
  unsigned char* out = ksstd::ByteArrayTupleData(result);
  std::memcpy(out, iv, kAesBlock);

  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(ksstd::ByteArrayTupleData(key), keyLength, iv);
  CryptoPP::StreamTransformationFilter filter(cipher, new CryptoPP::ArraySink(out + kAesBlock, cipherLength),
                                              CryptoPP::StreamTransformationFilter::PKCS_PADDING);
  filter.Put(ksstd::ByteArrayTupleData(plaintext), length);
  filter.MessageEnd();
  return result;
}

TByteArrayPtrTuple DecryptByteArrayWithPadding(const TByteArrayPtrTuple& ciphertext, const TByteArrayPtrTuple& key) {
  const unsigned long length = ksstd::ByteArrayTupleSize(ciphertext);
  if (ksstd::IsByteArrayTupleEmpty(ciphertext)) {
    return EmptyByteArray();
  }
  if (length <= 2 * kAesBlock - 1) {
    throw ksencrypt::EncryptionError("DecryptByteArrayWithPadding: Invalid Ciphertext, ciphertext too short");
  }
  if (length % kAesBlock != 0) {
    throw ksencrypt::EncryptionError(
        ksstd::FormatUtf8("DecryptByteArrayWithPadding: Invalid Ciphertext length, not multiple of blocksize : %1%", length));
  }
  const unsigned long keyLength = ksstd::ByteArrayTupleSize(key);
  if (ksstd::IsByteArrayTupleEmpty(key) || !ksencrypt::IsAESKeyLength(keyLength)) {
    throw ksencrypt::EncryptionError(
        ksstd::FormatUtf8("DecryptByteArrayWithPadding: Invalid key length : %1%", keyLength));
  }

  const unsigned char* in = ksstd::ByteArrayTupleData(ciphertext);
  // The padded plaintext is at most the ciphertext's length; the filter tells
  // how much of it survives the padding check.
  CryptoPP::SecByteBlock plain(length - kAesBlock);
  std::size_t plainLength = 0;
  try {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(ksstd::ByteArrayTupleData(key), keyLength, in);
    auto* sink = new CryptoPP::ArraySink(plain, plain.size());
    CryptoPP::StreamTransformationFilter filter(cipher, sink, CryptoPP::StreamTransformationFilter::PKCS_PADDING);
    filter.Put(in + kAesBlock, length - kAesBlock);
    filter.MessageEnd();
    plainLength = static_cast<std::size_t>(sink->TotalPutLength());
  } catch (const CryptoPP::Exception& e) {
    throw ksencrypt::EncryptionError(
        ksstd::FormatUtf8("StoredDataCipherAES: Invalid Ciphertext, error: \"%1%\"", e.what()));
  }
  if (plainLength == 0) {
    return EmptyByteArray();
  }
  return ksstd::ByteArrayTupleFromBuffer(plain.data(), plainLength);
}

void DeriveKeyFromPassword(const TByteArrayPtrTuple& password, std::uint32_t number,
                           std::unique_ptr<unsigned char[]>& out, std::uint32_t* keyLength) {
  const bool empty = ksstd::IsByteArrayTupleEmpty(password);
  DeriveKey(empty ? nullptr : ksstd::ByteArrayTupleData(password), empty ? 0 : ksstd::ByteArrayTupleSize(password),
            number, out, keyLength);
}

void DeriveKeyFromPassword(const std::wstring& password, std::uint32_t number,
                           std::unique_ptr<unsigned char[]>& out, std::uint32_t* keyLength) {
  DeriveKeyFromPassword(ksstd::WStringToUtf16ByteArray(password, false), number, out, keyLength);
}

struct MD5Hash::Impl {
  CryptoPP::Weak::MD5 md5;
};

MD5Hash::MD5Hash() : m_impl(std::make_unique<Impl>()) {}
MD5Hash::MD5Hash(const MD5Hash& other) : m_impl(std::make_unique<Impl>(*other.m_impl)) {}
MD5Hash::~MD5Hash() = default;

void MD5Hash::Update(const void* data, std::size_t length) {
  if (length != 0) {
    m_impl->md5.Update(static_cast<const CryptoPP::byte*>(data), length);
  }
}

void MD5Hash::Final(unsigned char* digest) { m_impl->md5.Final(digest); }

std::array<unsigned char, MD5Hash::kDigestSize> MD5Hash::Final() {
  std::array<unsigned char, kDigestSize> digest{};
  Final(digest.data());
  return digest;
}

std::unique_ptr<MD5Hash> CreateMD5() { return std::make_unique<MD5Hash>(); }

std::unique_ptr<MD5Hash> CloneMD5(const MD5Hash& hash) { return std::make_unique<MD5Hash>(hash); }

std::string CalculateMD5Hex(const TByteArrayPtrTuple& data) {
  MD5Hash hash;
  if (!ksstd::IsByteArrayTupleEmpty(data)) {
    hash.Update(ksstd::ByteArrayTupleData(data), ksstd::ByteArrayTupleSize(data));
  }
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * MD5Hash::kDigestSize);
  for (unsigned char byte : hash.Final()) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::string CalculateMD5HexOfWideString(const std::wstring& text) {
  return CalculateMD5Hex(ksstd::WStringToUtf16ByteArray(text, false));
}

}  // namespace kslegacyencryption
