#include "crypto/legacy/legacy_aes_session.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <cstring>

#include "base/little_endian.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "crypto/encrypt/crc32.h"
#include "crypto/legacy/legacy_random_pool.h"

namespace kslegacyencryption {

// One direction of a legacy session. The parts are shared with clones, which
// is how a clone continues the same key stream.
struct AESDirection {
  std::shared_ptr<CryptoPP::OFB_Mode<CryptoPP::AES>::Encryption> cipher;
  std::shared_ptr<CryptoPP::SecByteBlock> key;
  std::shared_ptr<CryptoPP::SecByteBlock> iv;
};

namespace {

constexpr std::uint32_t kBlockSize = CryptoPP::AES::BLOCKSIZE;
constexpr std::uint32_t kChecksumSize = 4;
constexpr std::uint32_t kRsaCommandBlock = 128;

void Rekey(AESDirection& direction, const unsigned char* key, const unsigned char* iv) {
  // New parts rather than changing the shared ones: clones made before keep
  // the stream they had.
  direction.key = std::make_shared<CryptoPP::SecByteBlock>(key, kAesSessionKeySize);
  direction.iv = std::make_shared<CryptoPP::SecByteBlock>(iv, kAesSessionIvSize);
  direction.cipher = std::make_shared<CryptoPP::OFB_Mode<CryptoPP::AES>::Encryption>(
      direction.key->data(), direction.key->size(), direction.iv->data());
}

bool SetSessionKey(AESDirection& direction, const unsigned char* bytes, std::uint32_t length) {
  if (bytes == nullptr || length != kAesSessionKeyBlobSize) {
    kslogging::Log(kslogging::Info, L"Reading session key failed: not enough data");
    return false;
  }
  Rekey(direction, bytes, bytes + kAesSessionKeySize);
  return true;
}

bool GetSessionKey(const AESDirection& direction, unsigned char* out, std::uint32_t* length) {
  if (out == nullptr || length == nullptr || *length < kAesSessionKeyBlobSize || !direction.key || !direction.iv) {
    return false;
  }
  std::memcpy(out, direction.key->data(), kAesSessionKeySize);
  std::memcpy(out + kAesSessionKeySize, direction.iv->data(), kAesSessionIvSize);
  *length = kAesSessionKeyBlobSize;
  return true;
}

// OFB: encryption and decryption are the same transformation.
TByteArrayPtrTuple RunKeyStream(AESDirection& direction, const TByteArrayPtrTuple& data, std::uint64_t sequence) {
  if (!direction.cipher || ksstd::IsByteArrayTupleEmpty(data)) {
    return TByteArrayPtrTuple();
  }
  if (sequence != 0) {
    CryptoPP::SecByteBlock iv(*direction.iv);
    ksstd::StoreLittleEndian<std::uint64_t>(iv.data(), sequence);
    direction.cipher->Resynchronize(iv.data(), static_cast<int>(iv.size()));
  }
  TByteArrayPtrTuple result = ksstd::CopyByteArrayTuple(data);
  unsigned char* bytes = ksstd::ByteArrayTupleData(result);
  direction.cipher->ProcessData(bytes, bytes, ksstd::ByteArrayTupleSize(result));
  return result;
}

}  // namespace

CAESEncryption::CAESEncryption()
    : m_encryptionDirection(std::make_unique<AESDirection>()), m_decryptionDirection(std::make_unique<AESDirection>()) {}

CAESEncryption::CAESEncryption(const CAESEncryption& other)
    : CSymmetricEncryption(other),
      m_encryptionDirection(std::make_unique<AESDirection>(*other.m_encryptionDirection)),
      m_decryptionDirection(std::make_unique<AESDirection>(*other.m_decryptionDirection)) {}

CAESEncryption::~CAESEncryption() = default;

std::shared_ptr<CSymmetricEncryption> CAESEncryption::Clone() const { return std::make_shared<CAESEncryption>(*this); }

TByteArrayPtrTuple CAESEncryption::Encrypt(const TByteArrayPtrTuple& data, std::uint64_t sequence) {
  return RunKeyStream(*m_encryptionDirection, data, sequence);
}

TByteArrayPtrTuple CAESEncryption::Decrypt(const TByteArrayPtrTuple& data, std::uint64_t sequence) {
  return RunKeyStream(*m_decryptionDirection, data, sequence);
}

bool CAESEncryption::SetEncryptionSessionKey(const unsigned char* bytes, std::uint32_t length) {
  return SetSessionKey(*m_encryptionDirection, bytes, length);
}

bool CAESEncryption::SetDecryptionSessionKey(const unsigned char* bytes, std::uint32_t length) {
  return SetSessionKey(*m_decryptionDirection, bytes, length);
}

bool CAESEncryption::GetEncryptionSessionKey(unsigned char* out, std::uint32_t* length) const {
  return GetSessionKey(*m_encryptionDirection, out, length);
}

bool CAESEncryption::GetDecryptionSessionKey(unsigned char* out, std::uint32_t* length) const {
  return GetSessionKey(*m_decryptionDirection, out, length);
}

void CAESEncryption::GenerateSessionKeys() {
  ksrandom::KSAutoSeededRandomPool pool(false, 32);
  for (AESDirection* direction : {m_encryptionDirection.get(), m_decryptionDirection.get()}) {
    CryptoPP::SecByteBlock iv(kAesSessionIvSize);
    CryptoPP::SecByteBlock key(kAesSessionKeySize);
    pool.GenerateBlock(iv, iv.size());
    pool.GenerateBlock(key, key.size());
    Rekey(*direction, key, iv);
  }
}

bool CAESEncryption::DeriveSessionKeys(const unsigned char* bytes, std::uint32_t length) {
  if (bytes == nullptr || length < kAesSessionKeyBlobSize) {
    kslogging::Log(kslogging::Error, L"CAESEncryption::DeriveSessionKeys: not enough data, len = %1%", length);
    return false;
  }
  CryptoPP::SecByteBlock digest(CryptoPP::SHA512::DIGESTSIZE);
  CryptoPP::SHA512().CalculateDigest(digest, bytes, kAesSessionKeyBlobSize);
  // Deliberately the same key and IV for both directions: legacy peers derive
  // it this way, so both ends run one key stream each way.
  return SetEncryptionSessionKey(digest, kAesSessionKeyBlobSize) &&
         SetDecryptionSessionKey(digest, kAesSessionKeyBlobSize);
}

TByteArrayPtrTuple CreateCommandSessionKey() {
  TByteArrayPtrTuple key = ksstd::CreateByteArrayTuple(kCommandSessionKeySize);
  ksrandom::KSAutoSeededRandomPool(false, 32).GenerateBlock(ksstd::ByteArrayTupleData(key), kCommandSessionKeySize);
  return key;
}

bool DecryptWithCommandSessionKey(unsigned char* data, std::uint32_t length, const TByteArrayPtrTuple& sessionKey) {
  if (ksstd::IsByteArrayTupleEmpty(sessionKey) || ksstd::ByteArrayTupleSize(sessionKey) < kCommandSessionKeySize) {
    return false;
  }
  const std::uint32_t whole = length / kBlockSize * kBlockSize;
  if (whole == 0) {
    return true;
  }
  const unsigned char zeroIv[kBlockSize] = {};
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(ksstd::ByteArrayTupleData(sessionKey), kCommandSessionKeySize,
                                                       zeroIv);
  cipher.ProcessData(data, data, whole);
  return true;
}

bool CEncryption::DeCryptBCommand(unsigned char** data, std::uint32_t* length, const TByteArrayPtrTuple& sessionKey) {
  if (*length % kRsaCommandBlock == 0) {
    // An empty command would otherwise "decrypt" to nothing and pass as a
    // genuine one.
    if (*length == 0) {
      kslogging::Log(kslogging::Error, L"CEncryption::DeCryptBCommand(): not enough data, len = %1%", *length);
      return false;
    }
    if (RSADecrypt(*data, length)) {
      return true;
    }
    kslogging::Log(kslogging::Critical, L"CEncryption::DeCryptBCommand(): decrypt CMD_BUDDY_ENCRYPTED failed!");
    return false;
  }
  if (ksstd::IsByteArrayTupleEmpty(sessionKey) || ksstd::ByteArrayTupleSize(sessionKey) < kCommandSessionKeySize) {
    kslogging::Log(kslogging::Critical, L"CEncryption::DeCryptBCommand(): sessionKey is NULL");
    return false;
  }
  // The checksum alone (no AES block) is refused like a shorter input: it
  // would pass with a stored checksum of 0 as an empty command.
  if (*length <= kChecksumSize) {
    kslogging::Log(kslogging::Error, L"CEncryption::DeCryptBCommand(): not enough data, len = %1%", *length);
    return false;
  }
  if ((*length - kChecksumSize) % kBlockSize != 0) {
    kslogging::Log(kslogging::Error, L"CEncryption::DeCryptBCommand(): invalid data length, len = %1%", *length);
    return false;
  }
  const std::uint32_t storedChecksum = ksstd::LoadLittleEndian<std::uint32_t>(*data);
  *data += kChecksumSize;
  *length -= kChecksumSize;
  DecryptWithCommandSessionKey(*data, *length, sessionKey);
  const std::uint32_t dataChecksum = ksencrypt::CalculateCrc32c(*data, *length);
  if (dataChecksum == storedChecksum) {
    return true;
  }
  kslogging::Log(kslogging::Error,
                 L"CEncryption::DeCryptBCommand(): decrypt checksum error, dataChecksum = %1% checksum = %2%",
                 dataChecksum, storedChecksum);
  return false;
}

}  // namespace kslegacyencryption
