#include "crypto/encrypt/pem_export.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/secblock.h>

#include "base/string_conversion.h"
#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/crypto_utils.h"
#include "crypto/encrypt/random_adapter.h"
#include "crypto/encrypt/rsa_key_access.h"

namespace ksencrypt {
namespace {

constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kLineLength = 64;

std::string UpperHex(const unsigned char* data, std::size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0F]);
  }
  return text;
}

}  // namespace

std::unique_ptr<CryptoPP::SymmetricCipher> CryptoFormatPEM::CipherForPEM(const std::string& password,
                                                                         const unsigned char* iv) {
  CryptoPP::Weak::MD5 md5;
  CryptoPP::SecByteBlock derived(kAesKeySize);
  // The string's data is never null, so an empty password still derives a
  // key (from the salt alone), as OpenSSL does.
  const std::size_t length =
      OpenSSLBytesToKey(md5, iv, reinterpret_cast<const unsigned char*>(password.data()), password.size(), 1,
                        derived.data(), derived.size(), nullptr, 0);
  if (length != kAesKeySize) {
    throw CryptoException("CryptoFormatPEM::CipherForPEM: EVP_BytesToKey failed", CryptoError::InternalError);
  }
  auto cipher = std::make_unique<CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption>();
  cipher->SetKeyWithIV(derived.data(), derived.size(), iv, kIvSize);
  return cipher;
}

std::string CryptoFormatPEM::ExportPrivateKeyPEM(const std::string& password,
                                                 const std::shared_ptr<ICryptoKey>& key,
                                                 ksrandom::IRandomSource& random) {
  if (!key) {
    throw CryptoException("CryptoFormatPEM::ExportPrivateKeyPEM: Passed CryptoKey is invalid.",
                          CryptoError::InvalidKey);
  }
  const auto privateKey = rsa_access::PrivateKeyOf(*key);
  if (!privateKey) {
    throw CryptoException("CryptoFormatPEM::ExportPrivateKeyPEM: Passed CryptoKey holds no RSA private key.",
                          CryptoError::InvalidKey);
  }

  std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n";

  unsigned char iv[kIvSize];
  RandomAdapter(random).GenerateBlock(iv, sizeof iv);
  const std::unique_ptr<CryptoPP::SymmetricCipher> cipher = CipherForPEM(password, iv);

  pem += "DEK-Info: AES-256-CBC,";
  pem += UpperHex(iv, sizeof iv);
  pem += "\n\n";

  // The DER and the ciphertext stay in wiping buffers: the DER is the bare
  // private key.
  CryptoPP::ByteQueue der;
  privateKey->DEREncodePrivateKey(der);
  CryptoPP::SecByteBlock plain(static_cast<std::size_t>(der.MaxRetrievable()));
  der.Get(plain.data(), plain.size());

  std::string encrypted;
  CryptoPP::StringSource(plain.data(), plain.size(), true,
                         new CryptoPP::StreamTransformationFilter(
                             *cipher, new CryptoPP::StringSink(encrypted),
                             CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));

  const std::string base64 = ksstd::Base64Encode(encrypted.data(), encrypted.size(), ksstd::kBase64Standard, true);
  for (std::size_t offset = 0; offset < base64.size(); offset += kLineLength) {
    pem.append(base64, offset, kLineLength);
    pem += '\n';
  }

  pem += "-----END RSA PRIVATE KEY-----\n";
  return pem;
}

}  // namespace ksencrypt
