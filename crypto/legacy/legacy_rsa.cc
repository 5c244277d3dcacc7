#include "crypto/legacy/legacy_rsa.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/pkcspad.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/secblock.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/little_endian.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "crypto/legacy/legacy_random_pool.h"

namespace kslegacyencryption {

struct PartnerKeys {
  // In order: the partner's key-exchange (encryption) key and its signature key.
  CryptoPP::RSA::PublicKey exchange;
  CryptoPP::RSA::PublicKey signature;
};

namespace {

using Encryptor = CryptoPP::RSAES<CryptoPP::PKCS1v15>::Encryptor;
using Decryptor = CryptoPP::RSAES<CryptoPP::PKCS1v15>::Decryptor;
using Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::Weak::MD5>::Verifier;

constexpr unsigned kOwnModulusBits = 8 * kRsaBlockSize;
constexpr unsigned kOwnPublicExponent = 17;
constexpr std::uint32_t kBlobHeaderSize = 20;
constexpr std::uint32_t kAlgExchange = 0xA400;
constexpr std::uint32_t kAlgSignature = 0x2400;

// The master servers' public keys, production and test pair, one key-exchange
// and one signature blob each. Values of the build: keep them here and only
// here.
// clang-format off
constexpr unsigned char kProductionExchangeBlob[148] = {
    0x06, 0x02, 0x00, 0x00, 0x00, 0xa4, 0x00, 0x00, 0x52, 0x53, 0x41, 0x31,
    0x00, 0x04, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x67, 0x6b, 0x8c, 0xcc,
    0xc2, 0x05, 0x00, 0x79, 0xd2, 0xef, 0x88, 0x3a, 0xbd, 0x31, 0xa6, 0x59,
    0xe7, 0xf8, 0xe0, 0x25, 0x60, 0xf4, 0xb6, 0x23, 0xed, 0xf7, 0xd7, 0x8d,
    0xb6, 0x20, 0x22, 0x7d, 0x3d, 0x81, 0xfe, 0xbe, 0xb0, 0x33, 0xcc, 0x3f,
    0x80, 0x10, 0xdb, 0x9a, 0x1e, 0x2c, 0x0b, 0xa4, 0xad, 0x69, 0xbd, 0xc3,
    0x62, 0x97, 0x10, 0xd1, 0x2e, 0xa7, 0x9f, 0x02, 0x48, 0xe1, 0xe1, 0x55,
    0xf5, 0x8e, 0x45, 0x31, 0x23, 0x17, 0x18, 0x40, 0xd3, 0xe7, 0xe6, 0xca,
    0x2c, 0xbc, 0xca, 0x97, 0x43, 0xc2, 0xfb, 0xe9, 0x1d, 0xeb, 0xa3, 0xa1,
    0x20, 0xfe, 0x5f, 0x84, 0x05, 0x26, 0xef, 0x07, 0x4b, 0x42, 0x6c, 0x53,
    0x5c, 0xc0, 0x9b, 0x51, 0xd6, 0x60, 0x8c, 0x24, 0x0c, 0x09, 0x0a, 0x17,
    0x00, 0x3c, 0xb9, 0x42, 0x02, 0x1b, 0x36, 0x8e, 0x21, 0x7b, 0xcd, 0x56,
    0x6e, 0x04, 0x93, 0xbe,
};
constexpr unsigned char kProductionSignatureBlob[148] = {
    0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x52, 0x53, 0x41, 0x31,
    0x00, 0x04, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0xd9, 0x18, 0xc3, 0x94,
    0x3d, 0xff, 0x65, 0x98, 0x04, 0xc8, 0x5e, 0x71, 0x8f, 0x07, 0x00, 0xd8,
    0xf5, 0xc8, 0x45, 0xce, 0xfc, 0xf0, 0x2c, 0xbc, 0xaf, 0x84, 0x3e, 0x37,
    0xd8, 0x56, 0x54, 0xf8, 0xe8, 0x2b, 0x78, 0xc1, 0xb6, 0x1e, 0xe7, 0x23,
    0x28, 0x6f, 0x6a, 0x0f, 0x37, 0xcc, 0x48, 0x2f, 0xa2, 0xbe, 0x4a, 0x9b,
    0xaf, 0x23, 0x5c, 0xd1, 0xa1, 0xe8, 0x32, 0xa5, 0x11, 0x20, 0xa2, 0xb1,
    0x4e, 0xdf, 0xcc, 0xe4, 0x93, 0x97, 0x8c, 0x82, 0xff, 0x07, 0x2b, 0xca,
    0x22, 0xbc, 0xc3, 0x64, 0x0c, 0x49, 0xef, 0x08, 0x15, 0xea, 0xb8, 0x64,
    0xc0, 0x38, 0xcc, 0xc4, 0xe9, 0x86, 0x91, 0x5f, 0x63, 0xa9, 0x58, 0xc5,
    0x1a, 0xf5, 0xe1, 0x54, 0x19, 0xce, 0x7e, 0x37, 0x2d, 0x9b, 0xd6, 0x52,
    0xb4, 0xf4, 0x63, 0xa0, 0x12, 0xfb, 0xba, 0xf3, 0xaf, 0x54, 0xd9, 0x62,
    0xbf, 0xd6, 0x41, 0xc9,
};
constexpr unsigned char kTestExchangeBlob[148] = {
    0x06, 0x02, 0x00, 0x00, 0x00, 0xa4, 0x00, 0x00, 0x52, 0x53, 0x41, 0x31,
    0x00, 0x04, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0xef, 0x9a, 0xd7, 0xa1,
    0x7a, 0xfd, 0x11, 0xa4, 0x15, 0xaa, 0xba, 0x92, 0x72, 0x2e, 0x07, 0x37,
    0xa1, 0x79, 0x22, 0x55, 0x5d, 0xd7, 0x6e, 0xf6, 0x80, 0xeb, 0xc0, 0x76,
    0xf4, 0x4b, 0x64, 0x91, 0x00, 0x0f, 0x68, 0x9b, 0xa6, 0x70, 0x69, 0x90,
    0xdc, 0xaf, 0xc2, 0x7c, 0x5d, 0x3a, 0xac, 0x2f, 0x52, 0xc5, 0x4d, 0x01,
    0xba, 0x94, 0x87, 0x68, 0xe8, 0x35, 0xfb, 0x79, 0x81, 0x2e, 0x23, 0xdd,
    0x82, 0x10, 0x88, 0xa9, 0xf6, 0x21, 0xce, 0x05, 0x20, 0xca, 0x72, 0xc1,
    0x43, 0x81, 0xf2, 0xa1, 0xaf, 0xaa, 0xae, 0x3e, 0xdf, 0xe4, 0x07, 0xfa,
    0x56, 0x60, 0x62, 0xf4, 0xf0, 0xec, 0x92, 0xc3, 0xe6, 0x1f, 0x73, 0x8b,
    0xc6, 0xb3, 0x6d, 0xcf, 0x1e, 0x10, 0xa0, 0xe4, 0xfd, 0xef, 0xf7, 0x0d,
    0xd8, 0xf4, 0x9c, 0x2c, 0x85, 0x92, 0x82, 0x4b, 0x1f, 0xc0, 0x89, 0xf7,
    0x80, 0x2b, 0xf3, 0x9e,
};
constexpr unsigned char kTestSignatureBlob[148] = {
    0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x52, 0x53, 0x41, 0x31,
    0x00, 0x04, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x6f, 0xcd, 0x20, 0xd8,
    0xd5, 0x46, 0x1f, 0x04, 0x0a, 0x7c, 0x80, 0x0c, 0xe3, 0xff, 0x59, 0x93,
    0xeb, 0x87, 0xdd, 0xe2, 0xb4, 0x44, 0xf0, 0x87, 0x2a, 0x07, 0x64, 0xc5,
    0x8e, 0x6d, 0x0b, 0x34, 0x67, 0x19, 0x7d, 0x6c, 0x8d, 0x5c, 0x1b, 0x82,
    0xf9, 0x01, 0x08, 0x55, 0x9e, 0x96, 0x9a, 0x76, 0x5a, 0x10, 0x47, 0x9d,
    0x11, 0xa5, 0xfc, 0x6e, 0x3e, 0x64, 0x88, 0x6c, 0x89, 0x3b, 0x0d, 0x60,
    0x36, 0x2d, 0x50, 0xc7, 0xec, 0x50, 0x0f, 0xb6, 0x57, 0x3e, 0xe5, 0x55,
    0x85, 0xbe, 0xf2, 0x7a, 0x80, 0x0d, 0xe5, 0xed, 0x7f, 0x5b, 0x17, 0x6a,
    0xb7, 0x95, 0xab, 0x13, 0xf2, 0xf6, 0x73, 0xd1, 0xc4, 0x4e, 0x2a, 0x6d,
    0x41, 0x85, 0xc5, 0xb8, 0xb8, 0xe6, 0xf1, 0xf9, 0x3c, 0x2c, 0x3e, 0x92,
    0xc2, 0xdf, 0x09, 0x22, 0x89, 0x2c, 0xb1, 0x63, 0xbb, 0x27, 0x87, 0xf7,
    0x10, 0x91, 0x49, 0xf3,
};
// clang-format on

struct OwnKeyPair {
  CryptoPP::RSA::PrivateKey privateKey;
  CryptoPP::RSA::PublicKey publicKey;
};

// The own key pairs. Operations take a snapshot under the lock and work on
// it, so a pair replaced at start-up never changes under a running operation.
struct OwnKeys {
  std::mutex mutex;
  std::shared_ptr<const OwnKeyPair> exchange;
  std::shared_ptr<const OwnKeyPair> signature;
};

OwnKeys& GetOwnKeys() {
  static OwnKeys keys;
  return keys;
}

std::shared_ptr<const OwnKeyPair> SnapshotOwnKey(bool signature) {
  OwnKeys& keys = GetOwnKeys();
  std::lock_guard lock(keys.mutex);
  return signature ? keys.signature : keys.exchange;
}

void StoreOwnKey(bool signature, std::shared_ptr<const OwnKeyPair> pair) {
  OwnKeys& keys = GetOwnKeys();
  std::lock_guard lock(keys.mutex);
  (signature ? keys.signature : keys.exchange) = std::move(pair);
}

std::atomic<bool> g_useTestMasterKeys{false};

void LogLibraryError(const wchar_t* context, const std::exception& error) {
  if (kslogging::ShouldLog(kslogging::Error)) {
    kslogging::WriteLogException(context, error);
  }
}

std::shared_ptr<OwnKeyPair> MakeOwnKeyPair(const CryptoPP::RSA::PrivateKey& privateKey) {
  auto pair = std::make_shared<OwnKeyPair>();
  pair->privateKey = privateKey;
  pair->publicKey.Initialize(privateKey.GetModulus(), privateKey.GetPublicExponent());
  return pair;
}

std::shared_ptr<OwnKeyPair> DecodeOwnKey(const unsigned char* der, std::uint32_t length) {
  CryptoPP::RSA::PrivateKey key;
  CryptoPP::ArraySource source(der, length, true);
  key.Load(source);
  return MakeOwnKeyPair(key);
}

bool IsUsableOwnKey(const OwnKeyPair& pair, unsigned level) {
  // The blob and the 128-byte blocks of the protocol fix the modulus size.
  return pair.privateKey.GetModulus().BitCount() == kOwnModulusBits &&
         pair.privateKey.Validate(ksrandom::GetSharedRandomPool(), level);
}

bool IsValidPublicKey(const CryptoPP::RSA::PublicKey& key) {
  try {
    return key.Validate(ksrandom::GetSharedRandomPool(), 0);
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

void WriteBlob(const CryptoPP::RSA::PublicKey& key, std::uint32_t algorithm, unsigned char* out) {
  out[0] = 0x06;
  out[1] = 0x02;
  out[2] = 0;
  out[3] = 0;
  ksstd::StoreLittleEndian<std::uint32_t>(out + 4, algorithm);
  std::memcpy(out + 8, "RSA1", 4);
  ksstd::StoreLittleEndian<std::uint32_t>(out + 12, kOwnModulusBits);
  ksstd::StoreLittleEndian<std::uint32_t>(out + 16, static_cast<std::uint32_t>(key.GetPublicExponent().ConvertToLong()));
  unsigned char* modulus = out + kBlobHeaderSize;
  key.GetModulus().Encode(modulus, kRsaBlockSize);
  std::reverse(modulus, modulus + kRsaBlockSize);
}

// Imports a public-key blob into `target`. A refused key leaves `target`
// empty, so a connection never goes on encrypting to a partner's earlier key.
bool ImportPublicKeyBlob(const unsigned char* blob, std::uint32_t length, CryptoPP::RSA::PublicKey& target) {
  if (blob == nullptr || length <= kBlobHeaderSize) {
    kslogging::Log(kslogging::Error, L"Failed: not enough data!");
    target = CryptoPP::RSA::PublicKey();
    return false;
  }
  const std::uint32_t exponent = ksstd::LoadLittleEndian<std::uint32_t>(blob + 16);
  const std::uint32_t modulusBytes = length - kBlobHeaderSize;
  bool sane = modulusBytes <= kMaxPartnerModulusBits / 8 && exponent >= 3 && exponent % 2 == 1;
  CryptoPP::RSA::PublicKey candidate;
  if (sane) {
    try {
      const CryptoPP::Integer modulus(blob + kBlobHeaderSize, modulusBytes, CryptoPP::Integer::UNSIGNED,
                                      CryptoPP::LITTLE_ENDIAN_ORDER);
      sane = modulus.BitCount() >= kMinPartnerModulusBits;
      if (sane) {
        candidate.Initialize(modulus, CryptoPP::Integer(static_cast<CryptoPP::word>(exponent)));
        sane = candidate.Validate(ksrandom::GetSharedRandomPool(), 1);
      }
    } catch (const CryptoPP::Exception&) {
      sane = false;
    }
  }
  if (!sane) {
    kslogging::Log(kslogging::Error, L"Key failed sanity check!");
    target = CryptoPP::RSA::PublicKey();
    return false;
  }
  target = candidate;
  return true;
}

}  // namespace

void SetUseTestMasterKeys(bool useTestKeys) { g_useTestMasterKeys.store(useTestKeys); }

bool GetUseTestMasterKeys() { return g_useTestMasterKeys.load(); }

CEncryption::CEncryption() : m_partnerKeys(std::make_unique<PartnerKeys>()) {}

CEncryption::CEncryption(const CEncryption& other) : m_partnerKeys(std::make_unique<PartnerKeys>(*other.m_partnerKeys)) {}

CEncryption& CEncryption::operator=(const CEncryption& other) {
  if (this != &other) {
    *m_partnerKeys = *other.m_partnerKeys;
  }
  return *this;
}

CEncryption::~CEncryption() = default;

void CEncryption::GeneratePrivateKeys() {
  kslogging::Log(kslogging::Info, L"Generating new RSA private/public key pair");
  try {
    ksrandom::KSAutoSeededRandomPool pool(false, 32);
    for (bool signature : {false, true}) {
      CryptoPP::RSA::PrivateKey key;
      key.Initialize(pool, kOwnModulusBits, CryptoPP::Integer(static_cast<CryptoPP::word>(kOwnPublicExponent)));
      StoreOwnKey(signature, MakeOwnKeyPair(key));
    }
  } catch (const CryptoPP::Exception& e) {
    LogLibraryError(L"Encryption.GeneratePrivateKeys", e);
  }
}

bool CEncryption::SetPrivateKeys(const unsigned char* exchangeKey, std::uint32_t exchangeKeyLength,
                                 const unsigned char* signatureKey, std::uint32_t signatureKeyLength) {
  std::shared_ptr<OwnKeyPair> exchange;
  std::shared_ptr<OwnKeyPair> signature;
  try {
    exchange = DecodeOwnKey(exchangeKey, exchangeKeyLength);
    signature = DecodeOwnKey(signatureKey, signatureKeyLength);
  } catch (const CryptoPP::Exception& e) {
    LogLibraryError(L"Encryption.SetPrivateKeys", e);
    return false;
  }
  bool valid = false;
  try {
    valid = IsUsableOwnKey(*exchange, 1) && IsUsableOwnKey(*signature, 1);
  } catch (const CryptoPP::Exception&) {
    valid = false;
  }
  if (!valid) {
    kslogging::Log(kslogging::Error, L"Validation of saved private key failed!");
    return false;
  }
  // Install only keys that passed: a refused pair must not replace working ones.
  StoreOwnKey(false, std::move(exchange));
  StoreOwnKey(true, std::move(signature));
  return true;
}

bool CEncryption::ExportPrivateKey(std::uint32_t keyId, unsigned char* out, std::uint32_t* length) {
  const auto pair = SnapshotOwnKey(keyId == kSignatureKeyId);
  if (!pair || out == nullptr || length == nullptr) {
    return false;
  }
  try {
    if (!pair->privateKey.Validate(ksrandom::GetSharedRandomPool(), 0)) {
      return false;
    }
    // ByteQueue keeps its bytes in wiped blocks: the encoding is a secret.
    CryptoPP::ByteQueue encoded;
    pair->privateKey.Save(encoded);
    const CryptoPP::lword size = encoded.MaxRetrievable();
    if (size >= *length) {
      return false;
    }
    encoded.Get(out, static_cast<size_t>(size));
    *length = static_cast<std::uint32_t>(size);
    return true;
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

bool CEncryption::ExportPublicKey(std::uint32_t keyId, unsigned char* out, std::uint32_t* length) {
  if (out == nullptr || length == nullptr || *length < kPublicKeyBlobSize) {
    return false;
  }
  const bool signature = keyId == kSignatureKeyId;
  const auto pair = SnapshotOwnKey(signature);
  if (!pair) {
    return false;
  }
  WriteBlob(pair->publicKey, signature ? kAlgSignature : kAlgExchange, out);
  *length = kPublicKeyBlobSize;
  return true;
}

std::uint32_t CEncryption::GetPublicKeysChecksum() {
  unsigned char blobs[2][kPublicKeyBlobSize];
  std::uint32_t sum = 0;
  for (std::uint32_t id : {kExchangeKeyId, kSignatureKeyId}) {
    std::uint32_t length = kPublicKeyBlobSize;
    if (!ExportPublicKey(id, blobs[id == kSignatureKeyId], &length)) {
      return 0;
    }
    for (unsigned char byte : blobs[id == kSignatureKeyId]) {
      sum += byte;
    }
  }
  return sum;
}

bool CEncryption::RSADecrypt(unsigned char* buffer, std::uint32_t* length) {
  const auto pair = SnapshotOwnKey(false);
  bool valid = false;
  try {
    valid = pair && pair->privateKey.Validate(ksrandom::GetSharedRandomPool(), 0);
  } catch (const CryptoPP::Exception&) {
    valid = false;
  }
  if (!valid) {
    kslogging::Log(kslogging::Error, L"RSADecrypt: invalid private key");
    return false;
  }
  const std::uint32_t inputLength = *length;
  if (inputLength == 0) {
    return true;
  }
  try {
    Decryptor decryptor(pair->privateKey);
    const std::size_t blockSize = decryptor.FixedCiphertextLength();
    const std::size_t maxPlain = decryptor.FixedMaxPlaintextLength();
    const std::size_t blocks = (inputLength + blockSize - 1) / blockSize;
    // Collected apart from the input so that a failure leaves the caller's
    // buffer as it was.
    CryptoPP::SecByteBlock plain(blocks * maxPlain);
    CryptoPP::SecByteBlock block(blockSize);
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < inputLength; offset += blockSize) {
      const std::size_t chunk = std::min<std::size_t>(blockSize, inputLength - offset);
      if (chunk != blockSize) {
        throw CryptoPP::InvalidCiphertext("RSADecrypt: incomplete RSA block");
      }
      std::reverse_copy(buffer + offset, buffer + offset + chunk, block.begin());
      const CryptoPP::DecodingResult result =
          decryptor.Decrypt(ksrandom::GetSharedRandomPool(), block, chunk, plain + written);
      if (!result.isValidCoding) {
        throw CryptoPP::InvalidCiphertext("RSADecrypt: invalid PKCS #1 v1.5 block");
      }
      written += result.messageLength;
    }
    std::memcpy(buffer, plain, written);
    *length = static_cast<std::uint32_t>(written);
    return true;
  } catch (const CryptoPP::Exception& e) {
    LogLibraryError(L"Encryption.RSADecrypt", e);
    return false;
  }
}

bool CEncryption::ReadPartnersPublicKey(const unsigned char* blob, std::uint32_t length) {
  kslogging::Log(kslogging::Verbose, L"Reading partners public key");
  return ImportPublicKeyBlob(blob, length, m_partnerKeys->exchange);
}

bool CEncryption::ReadPartnersSignatureKey(const unsigned char* blob, std::uint32_t length) {
  kslogging::Log(kslogging::Verbose, L"Reading partners signature key");
  return ImportPublicKeyBlob(blob, length, m_partnerKeys->signature);
}

bool CEncryption::LoadMasterPublicKeys(bool useTestKeys) {
  const unsigned char* exchange = useTestKeys ? kTestExchangeBlob : kProductionExchangeBlob;
  const unsigned char* signature = useTestKeys ? kTestSignatureBlob : kProductionSignatureBlob;
  const bool exchangeOk = ImportPublicKeyBlob(exchange, kPublicKeyBlobSize, m_partnerKeys->exchange);
  const bool signatureOk = ImportPublicKeyBlob(signature, kPublicKeyBlobSize, m_partnerKeys->signature);
  return exchangeOk && signatureOk;
}

bool CEncryption::LoadMasterPublicKeys() { return LoadMasterPublicKeys(GetUseTestMasterKeys()); }

bool CEncryption::RSAEncrypt(unsigned char* buffer, std::uint32_t* length, std::uint32_t capacity) {
  const CryptoPP::RSA::PublicKey& key = m_partnerKeys->exchange;
  if (!IsValidPublicKey(key)) {
    return false;
  }
  try {
    Encryptor encryptor(key);
    const std::size_t maxChunk = encryptor.FixedMaxPlaintextLength();
    const std::size_t blockSize = encryptor.FixedCiphertextLength();
    const std::uint64_t inputLength = *length;
    const std::uint64_t blocks = (inputLength + maxChunk - 1) / maxChunk;
    const std::uint64_t outputLength = blocks * blockSize;
    if (outputLength > capacity) {
      kslogging::Log(kslogging::Error, L"EncryptRSA: output buffer too small");
      return false;
    }
    std::vector<unsigned char> output(static_cast<std::size_t>(outputLength));
    for (std::uint64_t i = 0; i < blocks; ++i) {
      const std::size_t offset = static_cast<std::size_t>(i * maxChunk);
      const std::size_t chunk = std::min<std::size_t>(maxChunk, static_cast<std::size_t>(inputLength) - offset);
      unsigned char* block = output.data() + i * blockSize;
      encryptor.Encrypt(ksrandom::GetSharedRandomPool(), buffer + offset, chunk, block);
      std::reverse(block, block + blockSize);
    }
    if (!output.empty()) {
      std::memcpy(buffer, output.data(), output.size());
    }
    *length = static_cast<std::uint32_t>(outputLength);
    return true;
  } catch (const CryptoPP::Exception& e) {
    LogLibraryError(L"Encryption.RSAEncrypt", e);
    return false;
  }
}

bool CEncryption::VerifySignature(const unsigned char* message, std::uint32_t messageLength,
                                  const unsigned char* signature, std::uint32_t signatureLength) const {
  const CryptoPP::RSA::PublicKey& key = m_partnerKeys->signature;
  if (!IsValidPublicKey(key)) {
    kslogging::Log(kslogging::Error, L"Invalid signature key");
    return false;
  }
  bool verified = false;
  try {
    Verifier verifier(key);
    const std::size_t k = verifier.SignatureLength();
    if (signature != nullptr && signatureLength >= k) {
      // Reversed on a copy: the caller's signature may be checked again or
      // forwarded as received.
      std::vector<unsigned char> reversed(signature, signature + signatureLength);
      std::reverse(reversed.begin(), reversed.end());
      static const unsigned char kNoBytes[1] = {0};
      verified = verifier.VerifyMessage(messageLength != 0 ? message : kNoBytes, messageLength, reversed.data(), k);
    }
  } catch (const CryptoPP::Exception&) {
    verified = false;
  }
  if (!verified) {
    kslogging::Log(kslogging::Error, L"Failed to verify signature!");
  }
  return verified;
}

}  // namespace kslegacyencryption
