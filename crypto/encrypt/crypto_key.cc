#include "crypto/encrypt/crypto_key.h"

#include <cryptopp/integer.h>
#include <cryptopp/modarith.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <ostream>
#include <sstream>

#include "base/little_endian.h"
#include "base/string_conversion.h"
#include "base/text_format.h"
#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/random_adapter.h"
#include "crypto/random/random_source.h"

namespace ksencrypt {
namespace {

constexpr std::size_t kAES256KeyLength = 32;
constexpr std::size_t kMaxField = 0xFFFF;
constexpr std::size_t kCipherModeSubHeaderSize = 4;
constexpr std::size_t kRSASubHeaderSize = 8;
constexpr std::uint16_t kFlagWrapping = 0x1;
constexpr std::uint16_t kFlagSecret = 0x2;

// How many bases the factor recovery of an imported private key tries. Each
// base finds the factors of a genuine key with probability at least 1/2.
constexpr int kFactorRecoveryBases = 128;

[[noreturn]] void ThrowInvalidKey(const std::string& message) {
  throw CryptoException(message, CryptoError::InvalidKey);
}

const char* const kNoHeader = "StoredDataKey::GetKeyType: invalid key (no header)";

TByteArrayPtrTuple CopyBytes(const unsigned char* data, std::size_t length) {
  return ksstd::ByteArrayTupleFromBuffer(data, length);
}

CryptoPP::Integer DecodeUnsigned(const unsigned char* data, std::size_t length) {
  return CryptoPP::Integer(data, length, CryptoPP::Integer::UNSIGNED, CryptoPP::BIG_ENDIAN_ORDER);
}

// Rebuilds p and q from (n, e, d). The library's own recovery tries base
// after base without end, so a forged key whose n is prime (or a prime
// power) would hang the import; here the number of bases is bounded.
struct Factors {
  CryptoPP::Integer p, q;
};

bool RecoverFactors(const CryptoPP::Integer& n, const CryptoPP::Integer& e, const CryptoPP::Integer& d,
                    Factors& out) {
  using CryptoPP::Integer;
  if (n <= Integer(3) || n.IsEven() || e <= Integer::One() || d <= Integer::One()) return false;
  Integer r = d * e - Integer::One();
  unsigned int s = 0;
  while (r.IsEven()) {
    r >>= 1;
    ++s;
  }
  const Integer nMinusOne = n - Integer::One();
  CryptoPP::ModularArithmetic modn(n);
  for (int base = 2; base < kFactorRecoveryBases + 2; ++base) {
    Integer a = modn.Exponentiate(Integer(base), r);
    if (a == Integer::One() || a == nMinusOne) continue;
    for (unsigned int j = 0; j < s; ++j) {
      Integer b = modn.Square(a);
      if (b == Integer::One()) {
        // a is a square root of 1 other than +-1: gcd(a - 1, n) splits n.
        out.p = CryptoPP::GCD(a - Integer::One(), n);
        if (out.p <= Integer::One() || out.p >= n) return false;
        out.q = n / out.p;
        return out.p * out.q == n;
      }
      if (b == nMinusOne) break;
      a = b;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// CryptoKey

CryptoKey::Material CryptoKey::ReadHeader(const TByteArrayPtrTuple& exported) {
  const std::size_t total = ksstd::ByteArrayTupleSize(exported);
  const unsigned char* data = ksstd::ByteArrayTupleData(exported);
  if (total < kHeaderSize || data == nullptr) ThrowInvalidKey(kNoHeader);
  const std::size_t headerLength = ksstd::LoadLittleEndian<std::uint16_t>(data);
  const std::size_t materialLength = ksstd::LoadLittleEndian<std::uint16_t>(data + 2);
  const std::uint16_t flags = ksstd::LoadLittleEndian<std::uint16_t>(data + 4);
  const std::uint16_t type = ksstd::LoadLittleEndian<std::uint16_t>(data + 6);
  if (total != headerLength + materialLength)
    ThrowInvalidKey("StoredDataKey::GetKeyType: invalid key (header missmatch)");
  if (static_cast<std::int32_t>(type) != static_cast<std::int32_t>(keyType))
    ThrowInvalidKey("StoredDataKey::GetKeyType: invalid keytype");
  secret = (flags & kFlagSecret) != 0;
  wrapping = (flags & kFlagWrapping) != 0;
  return Material{data + headerLength, materialLength};
}

TByteArrayPtrTuple CryptoKey::AllocateExport(std::size_t materialSize, bool publicOnly) const {
  if (materialSize > kMaxField)
    throw CryptoException("Key too large", CryptoError::InvalidSize);
  TByteArrayPtrTuple result = ksstd::CreateByteArrayTuple(kHeaderSize + materialSize);
  unsigned char* out = ksstd::ByteArrayTupleData(result);
  std::uint16_t flags = 0;
  if (wrapping) flags |= kFlagWrapping;
  if (secret && !publicOnly) flags |= kFlagSecret;
  ksstd::StoreLittleEndian<std::uint16_t>(out, kHeaderSize);
  ksstd::StoreLittleEndian<std::uint16_t>(out + 2, static_cast<std::uint16_t>(materialSize));
  ksstd::StoreLittleEndian<std::uint16_t>(out + 4, flags);
  ksstd::StoreLittleEndian<std::uint16_t>(out + 6, static_cast<std::uint16_t>(keyType));
  return result;
}

// ---------------------------------------------------------------------------
// CryptoKeyAES

CryptoKeyAES::CryptoKeyAES(bool wrappingKey, ksrandom::IRandomSource& random)
    : CryptoKey(KeyType::AES, wrappingKey) {
  auto generator = ksrandom::CreateRandomNumberGenerator(random);
  key = ksrandom::RandomBytes(generator, kAES256KeyLength);
}

CryptoKeyAES::CryptoKeyAES(bool wrappingKey, const TByteArrayPtrTuple& randomData)
    : CryptoKey(KeyType::AES, wrappingKey) {
  const std::size_t length = ksstd::ByteArrayTupleSize(randomData);
  if (length < kAES256KeyLength || ksstd::ByteArrayTupleData(randomData) == nullptr) {
    ThrowInvalidKey(ksstd::FormatUtf8("CryptoKeyAES: randomData too short for AES Key: %1% (needs at least 32)", length));
  }
  // A copy, not the caller's buffer: keys never change once built.
  key = CopyBytes(ksstd::ByteArrayTupleData(randomData), kAES256KeyLength);
}

CryptoKeyAES::CryptoKeyAES(const TByteArrayPtrTuple& exported) : CryptoKey(KeyType::AES, false) {
  CryptoKeyAES::Import(exported);
}

void CryptoKeyAES::Import(const TByteArrayPtrTuple& exported) {
  const Material material = ReadHeader(exported);
  if (!IsAESKeyLength(material.size))
    ThrowInvalidKey(ksstd::FormatUtf8("CryptoKeyAES: Invalid Keylength for AES Key: %1%", material.size));
  key = CopyBytes(material.data, material.size);
}

TByteArrayPtrTuple CryptoKeyAES::Export() const {
  const std::size_t length = ksstd::ByteArrayTupleSize(key);
  TByteArrayPtrTuple result = AllocateExport(length, false);
  std::memcpy(ksstd::ByteArrayTupleData(result) + kHeaderSize, ksstd::ByteArrayTupleData(key), length);
  return result;
}

std::uint32_t CryptoKeyAES::GetKeySize() const {
  return static_cast<std::uint32_t>(ksstd::ByteArrayTupleSize(key));
}

// ---------------------------------------------------------------------------
// CryptoKeyAESCipherMode

CryptoKeyAESCipherMode::CryptoKeyAESCipherMode(const TByteArrayPtrTuple& exported)
    : CryptoKeyAES(KeyType::AESCipherMode) {
  CryptoKeyAESCipherMode::Import(exported);
}

void CryptoKeyAESCipherMode::Import(const TByteArrayPtrTuple& exported) {
  const Material material = ReadHeader(exported);
  if (material.size < kCipherModeSubHeaderSize) ThrowInvalidKey(kNoHeader);
  const std::uint32_t word = ksstd::LoadLittleEndian<std::uint32_t>(material.data);
  const std::size_t subHeaderLength = word & 0xFFFF;
  const std::uint16_t mode = static_cast<std::uint16_t>(word >> 16);
  if (mode != 1 && mode != 2 && mode != 4 && mode != 8) {
    throw CryptoException(
        ksstd::FormatUtf8("CryptoKeyAESCipherMode: Invalid ciphermode provided with value: %1%", mode),
        CryptoError::InvalidCipherMode);
  }
  // A sub-header that claims more than the material leaves no valid key.
  const std::size_t keyLength = subHeaderLength <= material.size ? material.size - subHeaderLength : 0;
  if (!IsAESKeyLength(keyLength)) {
    ThrowInvalidKey(
        ksstd::FormatUtf8("CryptoKeyAESCipherMode: Invalid Keylength for AES Key: %1%", keyLength));
  }
  cipherMode = static_cast<CipherMode>(mode);
  key = CopyBytes(material.data + subHeaderLength, keyLength);
}

TByteArrayPtrTuple CryptoKeyAESCipherMode::Export() const {
  const std::size_t length = ksstd::ByteArrayTupleSize(key);
  TByteArrayPtrTuple result = AllocateExport(kCipherModeSubHeaderSize + length, false);
  unsigned char* out = ksstd::ByteArrayTupleData(result) + kHeaderSize;
  ksstd::StoreLittleEndian<std::uint32_t>(
      out, (static_cast<std::uint32_t>(cipherMode) << 16) | static_cast<std::uint32_t>(kCipherModeSubHeaderSize));
  std::memcpy(out + kCipherModeSubHeaderSize, ksstd::ByteArrayTupleData(key), length);
  return result;
}

// ---------------------------------------------------------------------------
// CryptoKeyChacha20Poly1305

CryptoKeyChacha20Poly1305::CryptoKeyChacha20Poly1305(const TByteArrayPtrTuple& exported)
    : CryptoKey(KeyType::Chacha20Poly1305, false) {
  const Material material = ReadHeader(exported);
  if (material.size != 16 && material.size != 32) {
    ThrowInvalidKey(
        ksstd::FormatUtf8("CryptoKeyChacha20Poly1305: Invalid Keylength for ChaCha Key: %1%", material.size));
  }
  key = CopyBytes(material.data, material.size);
}

TByteArrayPtrTuple CryptoKeyChacha20Poly1305::Export() const {
  const std::size_t length = ksstd::ByteArrayTupleSize(key);
  TByteArrayPtrTuple result = AllocateExport(length, false);
  std::memcpy(ksstd::ByteArrayTupleData(result) + kHeaderSize, ksstd::ByteArrayTupleData(key), length);
  return result;
}

std::uint32_t CryptoKeyChacha20Poly1305::GetKeySize() const {
  return static_cast<std::uint32_t>(ksstd::ByteArrayTupleSize(key));
}

// ---------------------------------------------------------------------------
// CryptoKeyMAC

CryptoKeyMAC::CryptoKeyMAC(const unsigned char* keyBytes, std::size_t length) : CryptoKey(KeyType::MAC, false) {
  key = length == 0 ? TByteArrayPtrTuple(0, nullptr) : CopyBytes(keyBytes, length);
}

CryptoKeyMAC::CryptoKeyMAC(std::size_t length, ksrandom::IRandomSource& random) : CryptoKey(KeyType::MAC, false) {
  auto generator = ksrandom::CreateRandomNumberGenerator(random);
  key = ksrandom::RandomBytes(generator, length);
}

CryptoKeyMAC::CryptoKeyMAC(const TByteArrayPtrTuple& exported) : CryptoKey(KeyType::MAC, false) {
  const Material material = ReadHeader(exported);
  key = material.size == 0 ? TByteArrayPtrTuple(0, nullptr) : CopyBytes(material.data, material.size);
}

TByteArrayPtrTuple CryptoKeyMAC::Export() const {
  const std::size_t length = ksstd::ByteArrayTupleSize(key);
  TByteArrayPtrTuple result = AllocateExport(length, false);
  if (length != 0)
    std::memcpy(ksstd::ByteArrayTupleData(result) + kHeaderSize, ksstd::ByteArrayTupleData(key), length);
  return result;
}

std::uint32_t CryptoKeyMAC::GetKeySize() const { return static_cast<std::uint32_t>(ksstd::ByteArrayTupleSize(key)); }

// ---------------------------------------------------------------------------
// CryptoKeyPassword

CryptoKeyPassword::CryptoKeyPassword(const std::wstring& password) : CryptoKey(KeyType::Password, true) {
  const std::string utf8 = ksstd::WideToUtf8Checked(password, false);
  passwordHash = ksstd::CreateByteArrayTuple(CryptoPP::SHA512::DIGESTSIZE);
  CryptoPP::SHA512().CalculateDigest(ksstd::ByteArrayTupleData(passwordHash),
                                     reinterpret_cast<const CryptoPP::byte*>(utf8.data()), utf8.size());
}

TByteArrayPtrTuple CryptoKeyPassword::DeriveKey(const TByteArrayPtrTuple& salt, std::uint64_t keyLength,
                                                std::int32_t iterations) const {
  if (keyLength < 1 || keyLength > 0xFFFFFFFFull)
    throw CryptoException("StoredDataKeyPassword:: invalid requested keylength", CryptoError::InvalidCipherText);
  const unsigned int rounds = iterations < 1 ? 1u : static_cast<unsigned int>(iterations);
  TByteArrayPtrTuple derived = ksstd::CreateByteArrayTuple(static_cast<unsigned long>(keyLength));
  CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA512> pbkdf2;
  pbkdf2.DeriveKey(ksstd::ByteArrayTupleData(derived), static_cast<std::size_t>(keyLength), 0,
                   ksstd::ByteArrayTupleData(passwordHash), ksstd::ByteArrayTupleSize(passwordHash),
                   ksstd::ByteArrayTupleData(salt), ksstd::ByteArrayTupleSize(salt), rounds, 0);
  return derived;
}

// ---------------------------------------------------------------------------
// CryptoKeyRSA

CryptoKeyRSA::CryptoKeyRSA(bool wrappingKey, ksrandom::IRandomSource& random, unsigned int modulusBits)
    : CryptoKey(KeyType::RSA, wrappingKey) {
  RandomAdapter rng(random);
  privateKey = std::make_shared<CryptoPP::InvertibleRSAFunction>();
  do {
    privateKey->GenerateRandomWithKeySize(rng, modulusBits);
  } while (!privateKey->Validate(rng, 3));
  publicKey = std::make_shared<CryptoPP::RSAFunction>();
  publicKey->Initialize(privateKey->GetModulus(), privateKey->GetPublicExponent());
}

CryptoKeyRSA::CryptoKeyRSA(const TByteArrayPtrTuple& exported, int validationMode, ksrandom::IRandomSource& random)
    : CryptoKey(KeyType::RSA, false) {
  UnpackKey(exported, validationMode, random);
}

CryptoKeyRSA::~CryptoKeyRSA() = default;

void CryptoKeyRSA::UnpackKey(const TByteArrayPtrTuple& exported, int validationMode,
                             ksrandom::IRandomSource& random) {
  if (ksstd::IsByteArrayTupleEmpty(exported)) ThrowInvalidKey("StoredDataKeyRSA: empty key import");
  const Material material = ReadHeader(exported);
  if (secret) privateKey = std::make_shared<CryptoPP::InvertibleRSAFunction>();

  if (material.size < kRSASubHeaderSize) ThrowInvalidKey("UnpackKey: not enought data");
  const std::size_t subHeaderLength = ksstd::LoadLittleEndian<std::uint16_t>(material.data);
  const std::size_t nLength = ksstd::LoadLittleEndian<std::uint16_t>(material.data + 2);
  const std::size_t eLength = ksstd::LoadLittleEndian<std::uint16_t>(material.data + 4);
  const std::size_t dLength = ksstd::LoadLittleEndian<std::uint16_t>(material.data + 6);
  if (material.size != subHeaderLength + nLength + eLength + dLength) ThrowInvalidKey("UnpackKey: wrong length");
  if ((dLength == 0) == secret) ThrowInvalidKey("UnpackKey: invalid header");

  const unsigned char* p = material.data + subHeaderLength;
  const CryptoPP::Integer n = DecodeUnsigned(p, nLength);
  const CryptoPP::Integer e = DecodeUnsigned(p + nLength, eLength);

  if (secret) {
    const CryptoPP::Integer d = DecodeUnsigned(p + nLength + eLength, dLength);
    try {
      Factors factors;
      if (!RecoverFactors(n, e, d, factors))
        throw CryptoPP::InvalidArgument("InvertibleRSAFunction: input is not a valid RSA private key");
      const CryptoPP::Integer& fp = factors.p;
      const CryptoPP::Integer& fq = factors.q;
      privateKey->Initialize(n, e, d, fp, fq, d % (fp - CryptoPP::Integer::One()),
                             d % (fq - CryptoPP::Integer::One()), fq.InverseMod(fp));
    } catch (const CryptoPP::Exception& ex) {
      ThrowInvalidKey(ksstd::FormatUtf8("Could not load PrivateKey, error: \"%1%\"", ex.what()));
    }
  }

  try {
    publicKey = std::make_shared<CryptoPP::RSAFunction>();
    publicKey->Initialize(n, e);
  } catch (const CryptoPP::Exception& ex) {
    ThrowInvalidKey(ksstd::FormatUtf8("Could not load PublicKey, error: \"%1%\"", ex.what()));
  }

  RandomAdapter rng(random);
  if (secret) {
    if (!privateKey->Validate(rng, validationMode == kQuickValidation ? 1 : 3))
      ThrowInvalidKey("StoredDataKeyRSA: invalid private key");
  } else if (!publicKey->Validate(rng, 3)) {
    ThrowInvalidKey("StoredDataKeyRSA: invalid public key");
  }
}

TByteArrayPtrTuple CryptoKeyRSA::Pack(bool withPrivate) const {
  const CryptoPP::Integer& n = publicKey->GetModulus();
  const CryptoPP::Integer& e = publicKey->GetPublicExponent();
  const std::size_t nLength = n.ByteCount();
  const std::size_t eLength = e.ByteCount();
  const std::size_t dLength = withPrivate ? privateKey->GetPrivateExponent().ByteCount() : 0;
  if (nLength > kMaxField || eLength > kMaxField || dLength > kMaxField)
    throw CryptoException("Key too large to pack (>65kb)", CryptoError::InvalidSize);

  TByteArrayPtrTuple result = AllocateExport(kRSASubHeaderSize + nLength + eLength + dLength, !withPrivate);
  unsigned char* out = ksstd::ByteArrayTupleData(result) + kHeaderSize;
  ksstd::StoreLittleEndian<std::uint16_t>(out, kRSASubHeaderSize);
  ksstd::StoreLittleEndian<std::uint16_t>(out + 2, static_cast<std::uint16_t>(nLength));
  ksstd::StoreLittleEndian<std::uint16_t>(out + 4, static_cast<std::uint16_t>(eLength));
  ksstd::StoreLittleEndian<std::uint16_t>(out + 6, static_cast<std::uint16_t>(dLength));
  out += kRSASubHeaderSize;
  n.Encode(out, nLength);
  e.Encode(out + nLength, eLength);
  if (withPrivate) privateKey->GetPrivateExponent().Encode(out + nLength + eLength, dLength);
  return result;
}

TByteArrayPtrTuple CryptoKeyRSA::Export() const { return Pack(privateKey != nullptr); }

TByteArrayPtrTuple CryptoKeyRSA::ExportPublicKey() const { return Pack(false); }

std::uint32_t CryptoKeyRSA::GetKeySize() const { return publicKey->GetModulus().ByteCount(); }

// ---------------------------------------------------------------------------
// Factory and texts

KeyType GetExportedKeyType(const TByteArrayPtrTuple& exported) {
  if (ksstd::ByteArrayTupleSize(exported) < 8 || ksstd::ByteArrayTupleData(exported) == nullptr)
    ThrowInvalidKey(kNoHeader);
  return static_cast<KeyType>(ksstd::LoadLittleEndian<std::uint16_t>(ksstd::ByteArrayTupleData(exported) + 6));
}

ICryptoKeyPtr CryptoKeyFactory::ImportKey(const TByteArrayPtrTuple& exported) {
  switch (GetExportedKeyType(exported)) {
    case KeyType::RSA: {
      ksrandom::RandomSource random;
      return std::make_shared<CryptoKeyRSA>(exported, 0, random);
    }
    case KeyType::AES:
      return std::make_shared<CryptoKeyAES>(exported);
    case KeyType::AESCipherMode:
      return std::make_shared<CryptoKeyAESCipherMode>(exported);
    case KeyType::Chacha20Poly1305:
      return std::make_shared<CryptoKeyChacha20Poly1305>(exported);
    default:
      ThrowInvalidKey("CryptoKeyFactory::ImportKey: invalid keytype");
  }
}

std::ostream& operator<<(std::ostream& out, KeyType type) {
  switch (type) {
    case KeyType::Undefined: return out << "Undefined";
    case KeyType::RSA: return out << "RSA";
    case KeyType::AES: return out << "AES";
    case KeyType::Password: return out << "Password";
    case KeyType::Legacy: return out << "Legacy";
    case KeyType::Master: return out << "Master";
    case KeyType::Token: return out << "Token";
    case KeyType::MAC: return out << "MAC";
    case KeyType::AESCipherMode: return out << "AES cipher mode";
    case KeyType::Chacha20Poly1305: return out << "Chacha20Poly1305";
  }
  return out << "Unknown key type " << static_cast<std::int32_t>(type);
}

std::wstring KeyTypeToString(KeyType type) {
  std::ostringstream text;
  text << type;
  return ksstd::Utf8ToWide(text.str());
}

}  // namespace ksencrypt
