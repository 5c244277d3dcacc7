#include "crypto/securenetworktls/records.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "crypto/lowleveltls/error.h"
#include "crypto/securenetworktls/error.h"

namespace kssecurenetworktls::Records {

namespace {

using kslowleveltls::Crypto::TrafficKeys;
using LowLevelCode = kslowleveltls::ErrorCode;

constexpr unsigned char kMagic[4] = {'K', 'S', '0', '0'};

// IV with its last eight bytes XORed with the big-endian sequence number.
std::vector<unsigned char> MakeNonce(const std::vector<unsigned char>& iv, std::uint64_t sequenceNumber) {
  std::vector<unsigned char> nonce = iv;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<unsigned char>(sequenceNumber >> (8 * i));
  }
  return nonce;
}

void RequireUsableKeys(const std::shared_ptr<const kslowlevelcrypto::IAEAD>& aead, const TrafficKeys& keys) {
  // Keys come from our own key schedule; a short IV or a missing AEAD is a
  // programming error, never peer input.
  if (!aead || keys.iv.size() < 8) {
    std::abort();
  }
}

const std::vector<unsigned char>& CloseNotifyBytes() {
  static const std::vector<unsigned char> bytes = kslowleveltls::AlertForError(LowLevelCode::CloseNotify);
  return bytes;
}

}  // namespace

ksstd::ByteArrayTuple RecordToBytes(const Payload& payload) {
  ksstd::ByteArrayTuple bytes = ksstd::CreateByteArrayTuple(payload.fragment.size() + 1);
  unsigned char* data = ksstd::ByteArrayTupleData(bytes);
  data[0] = payload.contentType;
  if (!payload.fragment.empty()) {
    std::memcpy(data + 1, payload.fragment.data(), payload.fragment.size());
  }
  return bytes;
}

Payload RecordFromBytes(const ksstd::ByteArrayTuple& bytes) {
  Payload payload;
  if (ksstd::IsByteArrayTupleEmpty(bytes)) {
    return payload;
  }
  const unsigned char* data = ksstd::ByteArrayTupleData(bytes);
  const unsigned long size = ksstd::ByteArrayTupleSize(bytes);
  payload.contentType = data[0];
  payload.fragment.assign(data + 1, data + size);
  return payload;
}

std::vector<unsigned char> MakeAdditionalData(std::uint32_t ciphertextLength, std::uint64_t sequenceNumber) {
  std::vector<unsigned char> aad(kMagic, kMagic + 4);
  aad.reserve(16);
  for (int shift = 24; shift >= 0; shift -= 8) {
    aad.push_back(static_cast<unsigned char>(ciphertextLength >> shift));
  }
  for (int shift = 56; shift >= 0; shift -= 8) {
    aad.push_back(static_cast<unsigned char>(sequenceNumber >> shift));
  }
  return aad;
}

ksresult::Error CheckForAlert(const Payload& payload) {
  if (payload.contentType != kContentTypeAlert) {
    return {};
  }
  ksresult::Result<LowLevelCode> code = kslowleveltls::ErrorForAlert(payload.fragment);
  if (code.HasError()) {
    return ksresult::Error::WithContext(MakeError(ErrorCode::TLSError, code.GetError()), "invalid alert");
  }
  return ksresult::Error::WithContext(MakeError(ErrorCode::RemoteTLSError, kslowleveltls::MakeError(code.Value())),
                                      "alert");
}

Decrypter::Decrypter(std::shared_ptr<const kslowlevelcrypto::IAEAD> aead, TrafficKeys keys,
                     std::uint32_t maximumCiphertextLength)
    : m_Aead(std::move(aead)), m_Keys(std::move(keys)), m_MaximumCiphertextLength(maximumCiphertextLength) {
  RequireUsableKeys(m_Aead, m_Keys);
}

Decrypter::~Decrypter() = default;

ksresult::Result<Payload> Decrypter::Decrypt(std::uint64_t sequenceNumber,
                                             const std::vector<unsigned char>& ciphertext,
                                             std::uint8_t contentType) const {
  if (contentType != kContentTypeApplicationData) {
    return kslowleveltls::MakeError(LowLevelCode::UnexpectedMessage,
                                    "unexpected content type: " + std::to_string(contentType));
  }
  if (ciphertext.size() > m_MaximumCiphertextLength) {
    return kslowleveltls::MakeError(LowLevelCode::DecryptError,
                                    "ciphertext exceeds maximum size: " + std::to_string(ciphertext.size()));
  }
  // A ciphertext shorter than the tag is refused by the AEAD itself.
  ksresult::Result<std::vector<unsigned char>> plaintext =
      m_Aead->Decrypt(m_Keys.key, MakeNonce(m_Keys.iv, sequenceNumber), ciphertext,
                      MakeAdditionalData(static_cast<std::uint32_t>(ciphertext.size()), sequenceNumber));
  if (plaintext.HasError()) {
    return ksresult::Error::WithContext(
        ksresult::Error(kslowleveltls::make_error_code(LowLevelCode::DecryptError), plaintext.GetError()),
        "decryption failed");
  }
  std::vector<unsigned char>& inner = plaintext.Value();
  while (!inner.empty() && inner.back() == 0) {
    inner.pop_back();
  }
  if (inner.empty()) {
    return kslowleveltls::MakeError(LowLevelCode::DecodeError, "no content type in record plaintext");
  }
  Payload payload;
  payload.contentType = inner.back();
  inner.pop_back();
  payload.fragment = std::move(inner);
  return payload;
}

Encrypter::Encrypter(std::shared_ptr<const kslowlevelcrypto::IAEAD> aead, TrafficKeys keys,
                     std::uint32_t maximumCiphertextLength, std::uint64_t firstSequenceNumber)
    : m_Aead(std::move(aead)),
      m_Keys(std::move(keys)),
      m_MaximumCiphertextLength(maximumCiphertextLength),
      m_NextSequenceNumber(firstSequenceNumber) {
  RequireUsableKeys(m_Aead, m_Keys);
}

Encrypter::~Encrypter() = default;

ksresult::Result<ProtectedRecord> Encrypter::Encrypt(const std::vector<unsigned char>& plaintext,
                                                     std::uint8_t contentType) {
  std::uint64_t sequenceNumber = m_NextSequenceNumber.load();
  do {
    // The last value stays unused, so an exhausted counter never wraps to a
    // nonce that was used before.
    if (sequenceNumber == std::numeric_limits<std::uint64_t>::max()) {
      return MakeError(ErrorCode::InternalError, "encryption sequence number reached maximum value");
    }
  } while (!m_NextSequenceNumber.compare_exchange_weak(sequenceNumber, sequenceNumber + 1));

  const std::uint64_t length = std::uint64_t{m_Aead->GetTagSize()} + plaintext.size() + 1;
  if (length > m_MaximumCiphertextLength) {
    return kslowleveltls::MakeError(LowLevelCode::InternalError,
                                    "ciphertext exceeds maximum size: " + std::to_string(length));
  }
  std::vector<unsigned char> inner;
  inner.reserve(plaintext.size() + 1);
  inner.insert(inner.end(), plaintext.begin(), plaintext.end());
  inner.push_back(contentType);

  ksresult::Result<std::vector<unsigned char>> ciphertext =
      m_Aead->Encrypt(m_Keys.key, MakeNonce(m_Keys.iv, sequenceNumber), inner,
                      MakeAdditionalData(static_cast<std::uint32_t>(length), sequenceNumber));
  if (ciphertext.HasError()) {
    return ksresult::Error::WithContext(
        ksresult::Error(kslowleveltls::make_error_code(LowLevelCode::InternalError), ciphertext.GetError()),
        "encryption failed");
  }
  ProtectedRecord record;
  record.sequenceNumber = sequenceNumber;
  record.payload.fragment = std::move(ciphertext).Value();
  record.payload.contentType = kContentTypeApplicationData;
  return record;
}

Protocol::Protocol(ksstd::nn<std::unique_ptr<const IDecrypter>> decrypter,
                   ksstd::nn<std::unique_ptr<IEncrypter>> encrypter)
    : m_Decrypter(std::move(decrypter)), m_Encrypter(std::move(encrypter)) {}

Protocol::~Protocol() = default;

ksresult::Result<ProtectedRecord> Protocol::EncryptCloseNotify() {
  return m_Encrypter->Encrypt(CloseNotifyBytes(), kContentTypeAlert);
}

ksresult::Result<ProtectedRecord> Protocol::EncryptApplicationData(const std::vector<unsigned char>& data) {
  return m_Encrypter->Encrypt(data, kContentTypeApplicationData);
}

ksresult::Result<std::vector<unsigned char>> Protocol::DecryptApplicationData(
    std::uint64_t sequenceNumber, const std::vector<unsigned char>& ciphertext, std::uint8_t contentType) {
  ksresult::Result<Payload> payload = m_Decrypter->Decrypt(sequenceNumber, ciphertext, contentType);
  if (payload.HasError()) {
    return std::move(payload).TakeError();
  }
  if (payload.Value().contentType == kContentTypeAlert) {
    return CheckForAlert(payload.Value());
  }
  if (payload.Value().contentType != kContentTypeApplicationData) {
    return kslowleveltls::MakeError(LowLevelCode::UnexpectedMessage,
                                    "unexpected content type: " + std::to_string(payload.Value().contentType));
  }
  return std::move(payload.Value().fragment);
}

ksstd::nn<std::unique_ptr<IDecrypter>> CreateDecrypter(const kslowleveltls::Crypto::ICipherSuite& suite,
                                                       const std::vector<unsigned char>& trafficSecret) {
  TrafficKeys keys = kslowleveltls::Crypto::DeriveTrafficKeys(*suite.GetHkdf(), trafficSecret, suite.GetKeyLength(),
                                                              suite.GetIvLength());
  return ksstd::nn<std::unique_ptr<IDecrypter>>(ksstd::i_promise_i_checked_for_null,
                                                std::make_unique<Decrypter>(suite.GetAead(), std::move(keys)));
}

ksstd::nn<std::unique_ptr<IEncrypter>> CreateEncrypter(const kslowleveltls::Crypto::ICipherSuite& suite,
                                                       const std::vector<unsigned char>& trafficSecret) {
  TrafficKeys keys = kslowleveltls::Crypto::DeriveTrafficKeys(*suite.GetHkdf(), trafficSecret, suite.GetKeyLength(),
                                                              suite.GetIvLength());
  return ksstd::nn<std::unique_ptr<IEncrypter>>(ksstd::i_promise_i_checked_for_null,
                                                std::make_unique<Encrypter>(suite.GetAead(), std::move(keys)));
}

ksstd::nn<std::unique_ptr<IProtocol>> CreateProtocol(ksstd::nn<std::unique_ptr<const IDecrypter>> decrypter,
                                                     ksstd::nn<std::unique_ptr<IEncrypter>> encrypter) {
  return ksstd::nn<std::unique_ptr<IProtocol>>(
      ksstd::i_promise_i_checked_for_null, std::make_unique<Protocol>(std::move(decrypter), std::move(encrypter)));
}

}  // namespace kssecurenetworktls::Records
