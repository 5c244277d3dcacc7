#include "crypto/lowlevel/aead.h"

#include <cryptopp/aes.h>
#include <cryptopp/chachapoly.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/misc.h>

#include <cstdint>
#include <string>

#include "crypto/lowlevel/lowlevel_error.h"

namespace kslowlevelcrypto {

namespace {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kChaChaKeySize = 32;

// The counter limits of the two modes with a 12-byte nonce: 2^32 - 2 AES
// blocks for GCM, 2^32 - 1 ChaCha20 blocks of 64 bytes.
constexpr std::uint64_t kMaxPlaintextAESGCM = (std::uint64_t{1} << 36) - 32;
constexpr std::uint64_t kMaxPlaintextChaCha20Poly1305 = (std::uint64_t{1} << 38) - 64;

enum class Direction { Encrypt, Decrypt };

ksresult::Error FromLibraryException(const CryptoPP::Exception& e, Direction direction) {
  if (direction == Direction::Decrypt && e.GetErrorType() == CryptoPP::Exception::DATA_INTEGRITY_CHECK_FAILED) {
    return MakeError(LowLevelCryptoError::DataIntegrityError, std::string("verification failed: ") + e.what());
  }
  if (e.GetErrorType() == CryptoPP::Exception::INVALID_ARGUMENT) {
    return MakeError(LowLevelCryptoError::InvalidArgumentError, std::string("invalid argument: ") + e.what());
  }
  return MakeError(LowLevelCryptoError::InternalError,
                   std::string(direction == Direction::Encrypt ? "encryption error: " : "decryption error: ") +
                       e.what());
}

ksresult::Error InvalidSize(const char* prefix, std::size_t size) {
  return MakeError(LowLevelCryptoError::InvalidArgumentError, prefix + std::to_string(size));
}

template <typename Encryption>
ksresult::Result<std::vector<unsigned char>> Seal(const std::vector<unsigned char>& key,
                                                  const std::vector<unsigned char>& nonce,
                                                  const std::vector<unsigned char>& plaintext,
                                                  const std::vector<unsigned char>& associatedData) {
  try {
    Encryption cipher;
    cipher.SetKeyWithIV(key.data(), key.size(), nonce.data(), nonce.size());
    std::vector<unsigned char> output(plaintext.size() + kTagSize);
    cipher.EncryptAndAuthenticate(output.data(), output.data() + plaintext.size(), kTagSize, nonce.data(),
                                  static_cast<int>(nonce.size()), associatedData.data(), associatedData.size(),
                                  plaintext.data(), plaintext.size());
    return output;
  } catch (const CryptoPP::Exception& e) {
    return FromLibraryException(e, Direction::Encrypt);
  }
}

template <typename Decryption>
ksresult::Result<std::vector<unsigned char>> Open(const std::vector<unsigned char>& key,
                                                  const std::vector<unsigned char>& nonce,
                                                  const std::vector<unsigned char>& ciphertext,
                                                  const std::vector<unsigned char>& associatedData) {
  if (ciphertext.size() < kTagSize) {
    return MakeError(LowLevelCryptoError::EncryptedDataLengthError,
                     "invalid data length: " + std::to_string(ciphertext.size()));
  }
  const std::size_t plaintextSize = ciphertext.size() - kTagSize;
  std::vector<unsigned char> plaintext(plaintextSize);
  try {
    Decryption cipher;
    cipher.SetKeyWithIV(key.data(), key.size(), nonce.data(), nonce.size());
    const bool verified = cipher.DecryptAndVerify(
        plaintext.data(), ciphertext.data() + plaintextSize, kTagSize, nonce.data(), static_cast<int>(nonce.size()),
        associatedData.data(), associatedData.size(), ciphertext.data(), plaintextSize);
    if (!verified) {
      // Raised here so a tag mismatch carries the library's own text, as it
      // does when the library's filters report it.
      throw CryptoPP::HashVerificationFilter::HashVerificationFailed();
    }
    return plaintext;
  } catch (const CryptoPP::Exception& e) {
    // The buffer holds bytes that were never authenticated.
    CryptoPP::SecureWipeBuffer(plaintext.data(), plaintext.size());
    return FromLibraryException(e, Direction::Decrypt);
  }
}

}  // namespace

unsigned int CipherAESGCM::GetTagSize() const { return kTagSize; }

ksresult::Result<std::vector<unsigned char>> CipherAESGCM::Encrypt(
    const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
    const std::vector<unsigned char>& plaintext, const std::vector<unsigned char>& associatedData) const {
  if (plaintext.size() > kMaxPlaintextAESGCM) {
    return InvalidSize("invalid data length: ", plaintext.size());
  }
  if (nonce.size() != kNonceSize) {
    return InvalidSize("invalid nonce size: ", nonce.size());
  }
  // AES itself refuses key sizes other than 16, 24 and 32.
  return Seal<CryptoPP::GCM<CryptoPP::AES>::Encryption>(key, nonce, plaintext, associatedData);
}

ksresult::Result<std::vector<unsigned char>> CipherAESGCM::Decrypt(
    const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
    const std::vector<unsigned char>& ciphertext, const std::vector<unsigned char>& associatedData) const {
  if (nonce.size() != kNonceSize) {
    return InvalidSize("invalid nonce size: ", nonce.size());
  }
  return Open<CryptoPP::GCM<CryptoPP::AES>::Decryption>(key, nonce, ciphertext, associatedData);
}

unsigned int CipherChaCha20Poly1305::GetTagSize() const { return kTagSize; }

ksresult::Result<std::vector<unsigned char>> CipherChaCha20Poly1305::Encrypt(
    const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
    const std::vector<unsigned char>& plaintext, const std::vector<unsigned char>& associatedData) const {
  if (plaintext.size() > kMaxPlaintextChaCha20Poly1305) {
    return InvalidSize("invalid data length: ", plaintext.size());
  }
  if (nonce.size() != kNonceSize) {
    return InvalidSize("invalid nonce size: ", nonce.size());
  }
  // The library's ChaCha20 would also take a 16-byte key; RFC 8439 does not.
  if (key.size() != kChaChaKeySize) {
    return InvalidSize("invalid key size: ", key.size());
  }
  return Seal<CryptoPP::ChaCha20Poly1305::Encryption>(key, nonce, plaintext, associatedData);
}

ksresult::Result<std::vector<unsigned char>> CipherChaCha20Poly1305::Decrypt(
    const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
    const std::vector<unsigned char>& ciphertext, const std::vector<unsigned char>& associatedData) const {
  if (nonce.size() != kNonceSize) {
    return InvalidSize("invalid nonce size: ", nonce.size());
  }
  if (key.size() != kChaChaKeySize) {
    return InvalidSize("invalid key size: ", key.size());
  }
  return Open<CryptoPP::ChaCha20Poly1305::Decryption>(key, nonce, ciphertext, associatedData);
}

}  // namespace kslowlevelcrypto
