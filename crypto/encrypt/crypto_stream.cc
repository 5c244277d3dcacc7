#include "crypto/encrypt/crypto_stream.h"

#include <cryptopp/filters.h>

#include <boost/format.hpp>

#include <string>

#include "crypto/encrypt/crypto_exception.h"

namespace ksencrypt {

// Declaration order is destruction order reversed: the filter goes first,
// since it refers to the sink and the cipher.
struct CryptoStream::Chain {
  std::string buffer;
  std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> cipher;
  std::shared_ptr<CryptoPP::StringSink> sink;
  std::shared_ptr<CryptoPP::Filter> filter;

  TByteArrayPtrTuple TakeOutput() {
    TByteArrayPtrTuple output = buffer.empty() ? TByteArrayPtrTuple(0, nullptr)
                                               : ksstd::ByteArrayTupleFromBuffer(buffer.data(), buffer.size());
    buffer.clear();
    return output;
  }
};

CryptoStream::CryptoStream(std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> cipher, Direction direction,
                           const TByteArrayPtrTuple& prefix)
    : chain(std::make_unique<Chain>()) {
  if (!ksstd::IsByteArrayTupleEmpty(prefix)) {
    chain->buffer.assign(reinterpret_cast<const char*>(ksstd::ByteArrayTupleData(prefix)),
                         ksstd::ByteArrayTupleSize(prefix));
  }
  chain->cipher = std::move(cipher);
  chain->sink = std::make_shared<CryptoPP::StringSink>(chain->buffer);
  // The filters own what is attached to them; the redirector only forwards
  // to the sink, which the chain keeps.
  if (direction == Direction::Encrypt) {
    chain->filter = std::make_shared<CryptoPP::AuthenticatedEncryptionFilter>(
        *chain->cipher, new CryptoPP::Redirector(*chain->sink), false, -1);
  } else {
    chain->filter = std::make_shared<CryptoPP::AuthenticatedDecryptionFilter>(
        *chain->cipher, new CryptoPP::Redirector(*chain->sink),
        CryptoPP::AuthenticatedDecryptionFilter::MAC_AT_END | CryptoPP::AuthenticatedDecryptionFilter::THROW_EXCEPTION,
        -1);
  }
}

CryptoStream::~CryptoStream() = default;

TByteArrayPtrTuple CryptoStream::Put(const TByteArrayPtrTuple& chunk) {
  try {
    const std::size_t length = ksstd::ByteArrayTupleSize(chunk);
    if (length != 0) chain->filter->Put(ksstd::ByteArrayTupleData(chunk), length, true);
  } catch (const CryptoPP::Exception& ex) {
    throw CryptoException((boost::format("CryptoStream::Put(): Error: \"%1%\"") % ex.what()).str(),
                          CryptoError::InternalError);
  }
  return chain->TakeOutput();
}

TByteArrayPtrTuple CryptoStream::Finish() {
  try {
    chain->filter->MessageEnd(-1, true);
  } catch (const CryptoPP::Exception& ex) {
    chain->buffer.clear();
    throw CryptoException((boost::format("CryptoStream::Finish(): Error: \"%1%\"") % ex.what()).str(),
                          CryptoError::InternalError);
  }
  return chain->TakeOutput();
}

}  // namespace ksencrypt
