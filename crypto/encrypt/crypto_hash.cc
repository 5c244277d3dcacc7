#include "crypto/encrypt/crypto_hash.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hmac.h>
#include <cryptopp/md5.h>
#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

#include "crypto/encrypt/crypto_exception.h"

namespace ksencrypt {
namespace {

bool EqualInConstantTime(const TByteArrayPtrTuple& actual, const unsigned char* expected, std::size_t length) {
  if (ksstd::ByteArrayTupleSize(actual) != length) return false;
  if (length == 0) return true;
  if (expected == nullptr) return false;
  return CryptoPP::VerifyBufsEqual(ksstd::ByteArrayTupleData(actual), expected, length);
}

}  // namespace

// ---------------------------------------------------------------------------
// CryptoHash

CryptoHash::CryptoHash(std::unique_ptr<CryptoPP::HashTransformation> algorithm) : hash(std::move(algorithm)) {}

CryptoHash::~CryptoHash() = default;

void CryptoHash::Update(std::string_view bytes) {
  UpdateRaw(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void CryptoHash::Update(const ByteBuffer& bytes) { UpdateRaw(bytes.second, bytes.first); }

void CryptoHash::Update(const TByteArrayPtrTuple& bytes) {
  UpdateRaw(ksstd::ByteArrayTupleData(bytes), ksstd::ByteArrayTupleSize(bytes));
}

void CryptoHash::UpdateRaw(const unsigned char* data, std::uint64_t length) {
  if (!ksstd::IsByteArrayTupleEmpty(digest) || length == 0 || data == nullptr) return;
  hash->Update(data, static_cast<std::size_t>(length));
}

TByteArrayPtrTuple CryptoHash::GetDigest() {
  if (ksstd::IsByteArrayTupleEmpty(digest)) {
    TByteArrayPtrTuple value = ksstd::CreateByteArrayTuple(hash->DigestSize());
    hash->Final(ksstd::ByteArrayTupleData(value));
    digest = value;
  }
  return ksstd::CopyByteArrayTuple(digest);
}

TByteArrayPtrTuple CryptoHash::GetDigestCopy() { return GetDigest(); }

bool CryptoHash::Verify(const ksstd::ByteArrayWrapper& expected) {
  GetDigest();
  return EqualInConstantTime(digest, expected.Data(), expected.Size());
}

bool CryptoHash::Verify(const TByteArrayPtrTuple& expected) {
  GetDigest();
  return EqualInConstantTime(digest, ksstd::ByteArrayTupleData(expected), ksstd::ByteArrayTupleSize(expected));
}

CryptoHashSHA2_256::CryptoHashSHA2_256() : CryptoHash(std::make_unique<CryptoPP::SHA256>()) {}
CryptoHashSHA2_384::CryptoHashSHA2_384() : CryptoHash(std::make_unique<CryptoPP::SHA384>()) {}
CryptoHashSHA2_512::CryptoHashSHA2_512() : CryptoHash(std::make_unique<CryptoPP::SHA512>()) {}

namespace broken {
CryptoHashMD5::CryptoHashMD5() : CryptoHash(std::make_unique<CryptoPP::Weak::MD5>()) {}
}  // namespace broken

ICryptoHashPtr CryptoHashFactory(CryptoHashAlgorithm algorithm) {
  switch (algorithm) {
    case CryptoHashAlgorithm::SHA2_256:
      return std::make_shared<CryptoHashSHA2_256>();
    case CryptoHashAlgorithm::SHA2_512:
      return std::make_shared<CryptoHashSHA2_512>();
    case CryptoHashAlgorithm::SHA2_384:
      return std::make_shared<CryptoHashSHA2_384>();
    case CryptoHashAlgorithm::Last:
      throw CryptoException("CryptoHashFactory: Unknown Hash algorithm (used last as hash algorithm)",
                            CryptoError::UnknownHashAlgorithm);
  }
  throw CryptoException("CryptoHashFactory: Unknown Hash algorithm", CryptoError::UnknownHashAlgorithm);
}

TByteArrayPtrTuple ChainedHashSHA256(const TByteArrayPtrTuple& first, const TByteArrayPtrTuple& second) {
  if (ksstd::IsByteArrayTupleEmpty(first) || ksstd::IsByteArrayTupleEmpty(second)) return TByteArrayPtrTuple(0, nullptr);
  CryptoPP::SHA256 sha;
  CryptoPP::byte inner[CryptoPP::SHA256::DIGESTSIZE];
  sha.CalculateDigest(inner, ksstd::ByteArrayTupleData(first), ksstd::ByteArrayTupleSize(first));
  sha.Update(inner, sizeof(inner));
  sha.Update(ksstd::ByteArrayTupleData(second), ksstd::ByteArrayTupleSize(second));
  TByteArrayPtrTuple result = ksstd::CreateByteArrayTuple(CryptoPP::SHA256::DIGESTSIZE);
  sha.Final(ksstd::ByteArrayTupleData(result));
  return result;
}

// ---------------------------------------------------------------------------
// CryptoMAC

CryptoMAC::CryptoMAC(std::unique_ptr<CryptoPP::MessageAuthenticationCode> algorithm, const ICryptoKeyPtr& key)
    : mac(std::move(algorithm)) {
  const auto* macKey =
      key && key->GetKeyType() == KeyType::MAC ? dynamic_cast<const CryptoKeyMAC*>(key.get()) : nullptr;
  if (macKey == nullptr) throw CryptoException("CryptoMAC::CryptoMAC: Key is of the wrong type", CryptoError::InvalidKey);
  const std::size_t length = macKey->GetKeySize();
  if (!mac->IsValidKeyLength(length))
    throw CryptoException("CryptoMAC::CryptoMAC: invalid key length", CryptoError::InvalidKey);
  const TByteArrayPtrTuple bytes = macKey->GetKeyData();
  // The library copies from the pointer even for an empty key.
  static const CryptoPP::byte kNoKey = 0;
  mac->SetKey(length == 0 ? &kNoKey : ksstd::ByteArrayTupleData(bytes), length);
}

CryptoMAC::~CryptoMAC() = default;

void CryptoMAC::Update(const unsigned char* data, std::uint64_t length) {
  if (!ksstd::IsByteArrayTupleEmpty(macValue) || length == 0 || data == nullptr) return;
  mac->Update(data, static_cast<std::size_t>(length));
}

void CryptoMAC::Update(const TByteArrayPtrTuple& bytes) {
  Update(ksstd::ByteArrayTupleData(bytes), ksstd::ByteArrayTupleSize(bytes));
}

void CryptoMAC::Update(const ByteBuffer& bytes) { Update(bytes.second, bytes.first); }

void CryptoMAC::Update(std::string_view bytes) {
  Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

const TByteArrayPtrTuple& CryptoMAC::GetMac() {
  if (ksstd::IsByteArrayTupleEmpty(macValue)) {
    TByteArrayPtrTuple value = ksstd::CreateByteArrayTuple(mac->DigestSize());
    mac->Final(ksstd::ByteArrayTupleData(value));
    macValue = value;
  }
  return macValue;
}

bool CryptoMAC::Verify(const TByteArrayPtrTuple& expected) {
  GetMac();
  return EqualInConstantTime(macValue, ksstd::ByteArrayTupleData(expected), ksstd::ByteArrayTupleSize(expected));
}

CryptoMAC_HMAC_SHA2_512::CryptoMAC_HMAC_SHA2_512(const ICryptoKeyPtr& key)
    : CryptoMAC(std::make_unique<CryptoPP::HMAC<CryptoPP::SHA512>>(), key) {}

}  // namespace ksencrypt
