#include "crypto/lowlevel/signing_key.h"

#include <cryptopp/asn.h>
#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <cryptopp/oids.h>
#include <cryptopp/secblock.h>
#include <cryptopp/xed25519.h>

#include <string>
#include <utility>

#include "crypto/lowlevel/lowlevel_error.h"
#include "crypto/lowlevel/random_adapter.h"
#include "crypto/random/random_source.h"

namespace kslowlevelcrypto {

namespace {

constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kSignatureLength = 64;

// The order of the base point, L = 2^252 + 27742317777372353535851937790883648493,
// little-endian as S is stored in the signature's second half.
constexpr unsigned char kEd25519Order[kKeyLength] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032, section 5.1.7: a signature whose S is not below L is invalid.
// The library checks only the top three bits of S, so S + L (which passes
// its equation just as S does) would make a second valid encoding of every
// signature. S and L are public: no constant-time comparison is needed.
bool IsBelowEd25519Order(const unsigned char* s) {
  for (std::size_t i = kKeyLength; i-- > 0;) {
    if (s[i] != kEd25519Order[i]) {
      return s[i] < kEd25519Order[i];
    }
  }
  return false;  // S == L
}

// The key validation level the library documents as "thorough" without
// being expensive; for Ed25519 it refuses only points of small order.
constexpr unsigned kValidationLevel = 2;

void Wipe(std::vector<unsigned char>& bytes) { CryptoPP::SecureWipeBuffer(bytes.data(), bytes.size()); }

ksresult::Error LoadKeyError(const CryptoPP::Exception& e) {
  return MakeError(LowLevelCryptoError::KeyDecodingError,
                   "load key: " + std::to_string(static_cast<int>(e.GetErrorType())) + ": " + e.what());
}

ksresult::Result<std::unique_ptr<ISigningPrivateKey>> ImportSeed(const unsigned char* seed, std::size_t size) {
  if (size != kKeyLength) {
    return MakeError(LowLevelCryptoError::InvalidKeyLengthError);
  }
  auto key = std::make_unique<CryptoPP::ed25519PrivateKey>();
  key->SetPrivateExponent(seed);
  ksrandom::RandomSource source;
  RandomAdapter rng(source);
  if (!key->Validate(rng, kValidationLevel)) {
    return MakeError(LowLevelCryptoError::KeyValidationError);
  }
  return std::make_unique<Ed25519SigningPrivateKey>(ksstd::nn_checked(std::move(key)));
}

ksresult::Result<std::unique_ptr<ISigningPrivateKey>> DecodeCurvePrivateKey(const unsigned char* der,
                                                                            std::size_t size) {
  CryptoPP::SecByteBlock seed;
  try {
    CryptoPP::StringSource source(der, size, true);
    // The decoder refuses a length above what the source holds before it
    // allocates anything.
    CryptoPP::BERDecodeOctetString(source, seed);
  } catch (const CryptoPP::BERDecodeErr& e) {
    return LoadKeyError(e);
  }
  return ImportSeed(seed.data(), seed.size());
}

}  // namespace

Ed25519SigningPublicKey::Ed25519SigningPublicKey(ksstd::nn<std::unique_ptr<CryptoPP::ed25519PublicKey>> key)
    : m_Key(std::move(key)) {}

Ed25519SigningPublicKey::~Ed25519SigningPublicKey() = default;

std::vector<unsigned char> Ed25519SigningPublicKey::EncodePublicKey() const {
  std::vector<unsigned char> encoded{0x03, 0x21, 0x00};
  const unsigned char* raw = m_Key->GetPublicKeyBytePtr();
  encoded.insert(encoded.end(), raw, raw + kKeyLength);
  return encoded;
}

SigningAlgorithm Ed25519SigningPublicKey::GetAlgorithm() const { return SigningAlgorithm::Ed25519; }

bool Ed25519SigningPublicKey::Verify(const std::vector<unsigned char>& message,
                                     const std::vector<unsigned char>& signature) const {
  // The library would judge only the first 64 bytes of a longer signature;
  // trailing bytes must not pass.
  if (signature.size() != kSignatureLength) {
    return false;
  }
  if (!IsBelowEd25519Order(signature.data() + kKeyLength)) {
    return false;
  }
  try {
    CryptoPP::ed25519Verifier verifier(m_Key->GetPublicKeyBytePtr());
    return verifier.VerifyMessage(message.data(), message.size(), signature.data(), signature.size());
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

Ed25519SigningPrivateKey::Ed25519SigningPrivateKey(ksstd::nn<std::unique_ptr<CryptoPP::ed25519PrivateKey>> key)
    : m_Key(std::move(key)) {}

Ed25519SigningPrivateKey::~Ed25519SigningPrivateKey() = default;

std::vector<unsigned char> Ed25519SigningPrivateKey::EncodePrivateKey() const {
  std::vector<unsigned char> encoded;
  encoded.reserve(2 + kKeyLength);
  encoded.push_back(0x04);
  encoded.push_back(0x20);
  const unsigned char* seed = m_Key->GetPrivateKeyBytePtr();
  encoded.insert(encoded.end(), seed, seed + kKeyLength);
  return encoded;
}

std::vector<unsigned char> Ed25519SigningPrivateKey::Sign(ksrandom::IRandomSource& random,
                                                          const std::vector<unsigned char>& message) const {
  // Built from both halves so the signer does not derive the public key again.
  CryptoPP::ed25519Signer signer(m_Key->GetPublicKeyBytePtr(), m_Key->GetPrivateKeyBytePtr());
  RandomAdapter rng(random);
  std::vector<unsigned char> signature(kSignatureLength);
  signature.resize(signer.SignMessage(rng, message.data(), message.size(), signature.data()));
  return signature;
}

SigningAlgorithm Ed25519SigningPrivateKey::GetAlgorithm() const { return SigningAlgorithm::Ed25519; }

std::unique_ptr<ISigningPublicKey> Ed25519SigningPrivateKey::GetPublicKey() const {
  auto publicKey = std::make_unique<CryptoPP::ed25519PublicKey>();
  m_Key->MakePublicKey(*publicKey);
  return std::make_unique<Ed25519SigningPublicKey>(ksstd::nn_checked(std::move(publicKey)));
}

std::unique_ptr<ISigningPrivateKey> GenerateEd25519SigningPrivateKey(ksrandom::IRandomSource& random) {
  CryptoPP::FixedSizeSecBlock<unsigned char, kKeyLength> seed;
  CryptoPP::memset_z(seed.data(), 0, seed.size());
  ksrandom::CreateRandomNumberGenerator(random)->GenerateBlock(seed.data(), seed.size());
  auto key = std::make_unique<CryptoPP::ed25519PrivateKey>();
  key->SetPrivateExponent(seed.data());
  return std::make_unique<Ed25519SigningPrivateKey>(ksstd::nn_checked(std::move(key)));
}

ksresult::Result<std::unique_ptr<ISigningPrivateKey>> ImportEd25519SigningPrivateKey(
    const std::vector<unsigned char>& seed) {
  return ImportSeed(seed.data(), seed.size());
}

ksresult::Result<std::unique_ptr<ISigningPrivateKey>> DecodeEd25519SigningPrivateKey(
    const std::vector<unsigned char>& der) {
  return DecodeCurvePrivateKey(der.data(), der.size());
}

ksresult::Result<std::vector<unsigned char>> EncodeSigningPrivateKeyPKCS8(const ISigningPrivateKey& key) {
  if (key.GetAlgorithm() != SigningAlgorithm::Ed25519) {
    return MakeError(LowLevelCryptoError::KeyEncodingError, "invalid parameters");
  }
  const CryptoPP::OID algorithm = CryptoPP::ASN1::Ed25519();

  std::vector<unsigned char> privateKey = key.EncodePrivateKey();
  CryptoPP::ByteQueue queue;
  {
    CryptoPP::DERSequenceEncoder privateKeyInfo(queue);
    CryptoPP::DEREncodeUnsigned<CryptoPP::word32>(privateKeyInfo, 0);
    {
      CryptoPP::DERSequenceEncoder algorithmIdentifier(privateKeyInfo);
      algorithm.DEREncode(algorithmIdentifier);
      algorithmIdentifier.MessageEnd();
    }
    CryptoPP::DEREncodeOctetString(privateKeyInfo, privateKey.data(), privateKey.size());
    privateKeyInfo.MessageEnd();
  }
  Wipe(privateKey);

  std::vector<unsigned char> encoded(static_cast<std::size_t>(queue.MaxRetrievable()));
  queue.Get(encoded.data(), encoded.size());
  return encoded;
}

ksresult::Result<std::unique_ptr<ISigningPrivateKey>> DecodeSigningPrivateKeyPKCS8(
    const std::vector<unsigned char>& der) {
  CryptoPP::OID algorithm;
  CryptoPP::SecByteBlock privateKey;
  try {
    CryptoPP::StringSource source(der.data(), der.size(), true);
    CryptoPP::BERSequenceDecoder privateKeyInfo(source);
    CryptoPP::word32 version = 0;
    // 0 is RFC 5208, 1 the RFC 5958 form that may carry a public key; we
    // accept the number but none of the optional fields after the key.
    CryptoPP::BERDecodeUnsigned<CryptoPP::word32>(privateKeyInfo, version, CryptoPP::INTEGER, 0, 1);
    {
      CryptoPP::BERSequenceDecoder algorithmIdentifier(privateKeyInfo);
      algorithm.BERDecode(algorithmIdentifier);
      // RFC 8410 forbids parameters for the curve identifiers.
      algorithmIdentifier.MessageEnd();
    }
    CryptoPP::BERDecodeOctetString(privateKeyInfo, privateKey);
    privateKeyInfo.MessageEnd();
  } catch (const CryptoPP::BERDecodeErr& e) {
    return LoadKeyError(e);
  }
  if (algorithm != CryptoPP::ASN1::Ed25519()) {
    return MakeError(LowLevelCryptoError::KeyDecodingError, "unsupported algorithm");
  }
  return DecodeCurvePrivateKey(privateKey.data(), privateKey.size());
}

ksresult::Result<std::unique_ptr<ISigningPublicKey>> ImportEd25519SigningPublicKey(
    const std::vector<unsigned char>& raw) {
  if (raw.size() != kKeyLength) {
    return MakeError(LowLevelCryptoError::InvalidKeyLengthError);
  }
  auto key = std::make_unique<CryptoPP::ed25519PublicKey>();
  key->SetPublicElement(raw.data());
  ksrandom::RandomSource source;
  RandomAdapter rng(source);
  if (!key->Validate(rng, kValidationLevel)) {
    return MakeError(LowLevelCryptoError::KeyValidationError);
  }
  return std::make_unique<Ed25519SigningPublicKey>(ksstd::nn_checked(std::move(key)));
}

}  // namespace kslowlevelcrypto
