#include "crypto/encrypt/crypto_stream.h"

#include <cryptopp/filters.h>
#include <cryptopp/secblock.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/text_format.h"
#include "crypto/encrypt/crypto_exception.h"

namespace ksencrypt {

namespace {

[[noreturn]] void ThrowStreamError(const char* operation, const std::string& detail) {
  throw CryptoException(ksstd::FormatUtf8("CryptoStream::%1%(): Error: \"%2%\"", operation, detail),
                        CryptoError::InternalError);
}

}  // namespace

// Declaration order is destruction order reversed: the filter goes first,
// since it refers to the sink and the cipher.
struct CryptoStream::Chain {
  // Plaintext kept until Finish by a stream that declares the lengths. The
  // block grows as needed (never beyond the bound) and wipes what it drops.
  struct Declared {
    std::size_t maxPlaintext = 0;
    CryptoPP::SecByteBlock plaintext;
    std::size_t length = 0;
    // Set by Finish and by any error.
    bool closed = false;

    void Close() {
      closed = true;
      plaintext.CleanNew(0);
      length = 0;
    }
  };

  std::unique_ptr<Declared> declared;
  std::string buffer;
  std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> cipher;
  std::shared_ptr<CryptoPP::StringSink> sink;
  std::shared_ptr<CryptoPP::Filter> filter;

  void SetPrefix(const TByteArrayPtrTuple& prefix) {
    if (!ksstd::IsByteArrayTupleEmpty(prefix)) {
      buffer.assign(reinterpret_cast<const char*>(ksstd::ByteArrayTupleData(prefix)),
                    ksstd::ByteArrayTupleSize(prefix));
    }
  }

  TByteArrayPtrTuple TakeOutput() {
    TByteArrayPtrTuple output = buffer.empty() ? TByteArrayPtrTuple(0, nullptr)
                                               : ksstd::ByteArrayTupleFromBuffer(buffer.data(), buffer.size());
    buffer.clear();
    return output;
  }

  TByteArrayPtrTuple PutDeclared(const TByteArrayPtrTuple& chunk) {
    Declared& state = *declared;
    if (state.closed) ThrowStreamError("Put", "stream used after Finish or an error");
    const std::size_t length = ksstd::ByteArrayTupleSize(chunk);
    if (length > state.maxPlaintext - state.length) {
      state.Close();
      buffer.clear();
      ThrowStreamError("Put", ksstd::FormatUtf8("%1%: message longer than %2% bytes", cipher->AlgorithmName(),
                                                state.maxPlaintext));
    }
    if (length != 0) {
      const std::size_t needed = state.length + length;
      if (needed > state.plaintext.size()) {
        // Doubling keeps the copies linear in the message length.
        state.plaintext.CleanGrow(std::min(state.maxPlaintext, std::max(needed, 2 * state.plaintext.size())));
      }
      std::memcpy(state.plaintext.data() + state.length, ksstd::ByteArrayTupleData(chunk), length);
      state.length = needed;
    }
    return TakeOutput();
  }

  TByteArrayPtrTuple FinishDeclared() {
    Declared& state = *declared;
    if (state.closed) ThrowStreamError("Finish", "stream used after Finish or an error");
    try {
      cipher->SpecifyDataLengths(0, state.length, 0);
      const std::size_t tagLength = cipher->DigestSize();
      const std::size_t offset = buffer.size();
      buffer.resize(offset + state.length + tagLength);
      auto* out = reinterpret_cast<CryptoPP::byte*>(buffer.data()) + offset;
      if (state.length != 0) cipher->ProcessString(out, state.plaintext.data(), state.length);
      cipher->TruncatedFinal(out + state.length, tagLength);
    } catch (const CryptoPP::Exception& ex) {
      state.Close();
      buffer.clear();
      ThrowStreamError("Finish", ex.what());
    }
    state.Close();
    return TakeOutput();
  }
};

CryptoStream::CryptoStream(std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> cipher, Direction direction,
                           const TByteArrayPtrTuple& prefix)
    : chain(std::make_unique<Chain>()) {
  chain->SetPrefix(prefix);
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

// No filter: the library's filter cannot declare lengths it has not seen,
// so the cipher object is driven directly, as the one-shot encryption does.
CryptoStream::CryptoStream(std::shared_ptr<CryptoPP::AuthenticatedSymmetricCipher> cipher, DeclaredLengths lengths,
                           const TByteArrayPtrTuple& prefix)
    : chain(std::make_unique<Chain>()) {
  chain->SetPrefix(prefix);
  chain->cipher = std::move(cipher);
  chain->declared = std::make_unique<Chain::Declared>();
  chain->declared->maxPlaintext = lengths.maxPlaintext;
}

CryptoStream::~CryptoStream() = default;

TByteArrayPtrTuple CryptoStream::Put(const TByteArrayPtrTuple& chunk) {
  if (chain->declared) return chain->PutDeclared(chunk);
  try {
    const std::size_t length = ksstd::ByteArrayTupleSize(chunk);
    if (length != 0) chain->filter->Put(ksstd::ByteArrayTupleData(chunk), length, true);
  } catch (const CryptoPP::Exception& ex) {
    throw CryptoException(ksstd::FormatUtf8("CryptoStream::Put(): Error: \"%1%\"", ex.what()),
                          CryptoError::InternalError);
  }
  return chain->TakeOutput();
}

TByteArrayPtrTuple CryptoStream::Finish() {
  if (chain->declared) return chain->FinishDeclared();
  try {
    chain->filter->MessageEnd(-1, true);
  } catch (const CryptoPP::Exception& ex) {
    chain->buffer.clear();
    throw CryptoException(ksstd::FormatUtf8("CryptoStream::Finish(): Error: \"%1%\"", ex.what()),
                          CryptoError::InternalError);
  }
  return chain->TakeOutput();
}

}  // namespace ksencrypt
