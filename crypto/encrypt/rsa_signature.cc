#include "crypto/encrypt/rsa_signature.h"

#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "base/text_format.h"
#include "crypto/encrypt/crypto_exception.h"
#include "crypto/encrypt/random_adapter.h"
#include "crypto/encrypt/rsa_key_access.h"

namespace ksencrypt {
namespace {

template <typename Hash>
using PssScheme = CryptoPP::RSASS<CryptoPP::PSS, Hash>;

template <typename Hash>
TByteArrayPtrTuple SignWith(const ICryptoKey& key, const TByteArrayPtrTuple& data, ksrandom::IRandomSource& random,
                            const char* name) {
  const auto privateKey = rsa_access::PrivateKeyOf(key);
  if (!privateKey) {
    throw CryptoException(std::string(name) + ": no private key to sign with", CryptoError::InvalidKey);
  }
  try {
    typename PssScheme<Hash>::Signer signer(*privateKey);
    RandomAdapter rng(random);
    TByteArrayPtrTuple signature = ksstd::CreateByteArrayTuple(signer.MaxSignatureLength());
    const std::size_t produced =
        signer.SignMessage(rng, ksstd::ByteArrayTupleData(data), ksstd::ByteArrayTupleSize(data),
                           ksstd::ByteArrayTupleData(signature));
    boost::get<0>(signature) = produced;
    return signature;
  } catch (const CryptoPP::Exception& e) {
    throw CryptoException(ksstd::FormatUtf8("%1%: Signing error: \"%2%\"", name, e.what()),
                          CryptoError::SignError);
  }
}

template <typename Hash>
bool VerifyWith(const ICryptoKey& key, const TByteArrayPtrTuple& data, const TByteArrayPtrTuple& signature) {
  const auto publicKey = rsa_access::PublicKeyOf(key);
  if (!publicKey) {
    throw CryptoException("SignatureRSA: key holds no RSA public key", CryptoError::InvalidKey);
  }
  typename PssScheme<Hash>::Verifier verifier(*publicKey);
  const std::size_t length = ksstd::ByteArrayTupleSize(signature);
  // The library reduces the signature modulo n before the public operation,
  // so s + n would verify as well as s. A signature is exactly one
  // modulus-length integer below n; anything else is not a signature.
  if (length != verifier.SignatureLength() ||
      CryptoPP::Integer(ksstd::ByteArrayTupleData(signature), length) >= publicKey->GetModulus()) {
    return false;
  }
  return verifier.VerifyMessage(ksstd::ByteArrayTupleData(data), ksstd::ByteArrayTupleSize(data),
                                ksstd::ByteArrayTupleData(signature), length);
}

}  // namespace

SignatureRSA::SignatureRSA(std::shared_ptr<ICryptoKey> cryptoKey) : key(std::move(cryptoKey)) {
  if (!key || key->GetKeyType() != KeyType::RSA) {
    throw CryptoException("SignatureRSA::SignatureRSA: Non RSA Key in RSA Crypto", CryptoError::InvalidKey);
  }
}

SignatureRSA_SHA2_256::SignatureRSA_SHA2_256(std::shared_ptr<ICryptoKey> cryptoKey)
    : SignatureRSA(std::move(cryptoKey)) {}

TByteArrayPtrTuple SignatureRSA_SHA2_256::Sign(const TByteArrayPtrTuple& data, ksrandom::IRandomSource& random) {
  return SignWith<CryptoPP::SHA256>(*key, data, random, "SignatureRSA_SHA2_256");
}

bool SignatureRSA_SHA2_256::Verify(const TByteArrayPtrTuple& data, const TByteArrayPtrTuple& signature) {
  return VerifyWith<CryptoPP::SHA256>(*key, data, signature);
}

SignatureRSA_SHA2_512::SignatureRSA_SHA2_512(std::shared_ptr<ICryptoKey> cryptoKey)
    : SignatureRSA(std::move(cryptoKey)) {}

TByteArrayPtrTuple SignatureRSA_SHA2_512::Sign(const TByteArrayPtrTuple& data, ksrandom::IRandomSource& random) {
  return SignWith<CryptoPP::SHA512>(*key, data, random, "SignatureRSA_SHA2_512");
}

bool SignatureRSA_SHA2_512::Verify(const TByteArrayPtrTuple& data, const TByteArrayPtrTuple& signature) {
  try {
    return VerifyWith<CryptoPP::SHA512>(*key, data, signature);
  } catch (const CryptoPP::Exception& e) {
    throw CryptoException(ksstd::FormatUtf8("SignatureRSA_SHA2_512: Verify error: \"%1%\"", e.what()),
                          CryptoError::VerificationError);
  }
}

std::shared_ptr<ISignature> SignatureFactory(std::uint32_t algorithm, std::shared_ptr<ICryptoKey> key) {
  switch (algorithm) {
    case RSA_SHA2_256:
      return std::make_shared<SignatureRSA_SHA2_256>(std::move(key));
    case RSA_SHA2_512:
      return std::make_shared<SignatureRSA_SHA2_512>(std::move(key));
    case SignatureAlgorithmEnd:
      throw CryptoException("SignatureFactory: Unknown Signature algorithm (used last as signature algorithm)",
                            CryptoError::UnknownSignatureAlgorithm);
    default:
      throw CryptoException("SignatureFactory: Unknown Signature algorithm", CryptoError::UnknownSignatureAlgorithm);
  }
}

}  // namespace ksencrypt
