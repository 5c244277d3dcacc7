#include "crypto/encrypt/rsa_cipher.h"

#include <cryptopp/oaep.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>

#include "base/text_format.h"
#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/random_adapter.h"
#include "crypto/encrypt/rsa_key_access.h"

namespace ksencrypt {
namespace {

using OaepScheme = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>;

}  // namespace

CipherRSA::CipherRSA(std::shared_ptr<ICryptoKey> cryptoKey) : key(std::move(cryptoKey)) {
  if (!key || (key->GetKeyType() != KeyType::RSA && key->GetKeyType() != KeyType::Master)) {
    throw CryptoException("StoredDataCipherRSA: Non RSA key in RSA crypto", CryptoError::InternalError);
  }
}

TByteArrayPtrTuple CipherRSA::Encrypt(const TByteArrayPtrTuple& plaintext, ksrandom::IRandomSource& random) {
  const std::size_t size = ksstd::ByteArrayTupleSize(plaintext);
  if (size == 0) {
    return TByteArrayPtrTuple(0, nullptr);
  }
  const auto publicKey = rsa_access::PublicKeyOf(*key);
  if (!publicKey) {
    throw CryptoException("StoredDataCipherRSA: key holds no RSA public key", CryptoError::InvalidKey);
  }
  OaepScheme::Encryptor encryptor(*publicKey);
  RandomAdapter rng(random);

  const std::size_t chunkSize = encryptor.FixedMaxPlaintextLength();
  const std::size_t blockSize = encryptor.FixedCiphertextLength();
  if (chunkSize == 0) {
    throw CryptoException("StoredDataCipherRSA: key too small for OAEP", CryptoError::InvalidKey);
  }
  const std::size_t blocks = (size + chunkSize - 1) / chunkSize;
  TByteArrayPtrTuple out = ksstd::CreateByteArrayTuple(blocks * blockSize);
  const unsigned char* in = ksstd::ByteArrayTupleData(plaintext);
  unsigned char* block = ksstd::ByteArrayTupleData(out);
  for (std::size_t offset = 0; offset < size; offset += chunkSize, block += blockSize) {
    encryptor.Encrypt(rng, in + offset, std::min(chunkSize, size - offset), block);
  }
  return out;
}

TByteArrayPtrTuple CipherRSA::Decrypt(const TByteArrayPtrTuple& ciphertext, ksrandom::IRandomSource& random) {
  if (!key->IsSecret()) {
    throw CryptoException("StoredDataCipherRSA: key is not decryption key!", CryptoError::InvalidKey);
  }
  const std::size_t size = ksstd::ByteArrayTupleSize(ciphertext);
  if (size == 0) {
    return TByteArrayPtrTuple(0, nullptr);
  }
  const auto privateKey = rsa_access::PrivateKeyOf(*key);
  if (!privateKey) {
    throw CryptoException("StoredDataCipherRSA: key holds no RSA private key", CryptoError::InvalidKey);
  }
  try {
    OaepScheme::Decryptor decryptor(*privateKey);
    RandomAdapter rng(random);

    const std::size_t blockSize = decryptor.FixedCiphertextLength();
    const std::size_t chunkSize = decryptor.FixedMaxPlaintextLength();
    // A short last block is refused by the library below; sizing the output
    // from the input alone keeps the allocation bounded by what was received.
    const std::size_t blocks = (size + blockSize - 1) / blockSize;
    TByteArrayPtrTuple out = ksstd::CreateByteArrayTuple(blocks * chunkSize);
    const unsigned char* in = ksstd::ByteArrayTupleData(ciphertext);
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < size; offset += blockSize) {
      const CryptoPP::DecodingResult result = decryptor.Decrypt(
          rng, in + offset, std::min(blockSize, size - offset), ksstd::ByteArrayTupleData(out) + written);
      if (!result.isValidCoding) {
        throw CryptoPP::InvalidCiphertext(decryptor.AlgorithmName() + ": invalid ciphertext");
      }
      written += result.messageLength;
    }
    boost::get<0>(out) = written;
    return out;
  } catch (const CryptoPP::Exception& e) {
    throw CryptoException(ksstd::FormatUtf8("StoredDataCipherRSA: Invalid Ciphertext, error: \"%1%\"", e.what()),
                          CryptoError::InvalidCipherText);
  }
}

}  // namespace ksencrypt
