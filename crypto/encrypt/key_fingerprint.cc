#include "crypto/encrypt/key_fingerprint.h"

#include <cryptopp/sha.h>

#include <cstring>

#include "base/little_endian.h"
#include "base/string_conversion.h"
#include "crypto/encrypt/crypto_exception.h"
#include "wire/bcommand.h"

namespace ksencrypt {

std::string GetKeyFingerprint(const ICryptoKey& key) {
  const TByteArrayPtrTuple publicForm = key.ExportPublicKey();
  CryptoPP::SHA256 sha;
  unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
  sha.CalculateDigest(digest, ksstd::ByteArrayTupleData(publicForm), ksstd::ByteArrayTupleSize(publicForm));
  return "SHA256:" + ksstd::Base64Encode(digest, sizeof digest, ksstd::kBase64Standard, false);
}

TByteArrayPtrTuple CreateSignableRepresentation(const ksbcommand::BCommand& command, std::uint8_t listParam) {
  constexpr std::uint64_t kRecordHeader = 5;
  const ksbcommand::ParamValue* list = command.FindParam(listParam);
  if (list == nullptr || list->Length() == 0) {
    return TByteArrayPtrTuple(0, nullptr);
  }
  const unsigned char* ids = list->Data();
  const std::uint64_t count = list->Length();

  // Size everything first: nothing is allocated for a request we refuse.
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const ksbcommand::ParamValue* value = command.FindParam(ids[i]);
    const std::uint64_t length = value ? value->Length() : 0;
    if (length > kMaxSignableRepresentationSize - kRecordHeader ||
        total > kMaxSignableRepresentationSize - kRecordHeader - length) {
      throw CryptoException("signable representation size overflowed", CryptoError::InvalidSize);
    }
    total += kRecordHeader + length;
  }

  TByteArrayPtrTuple out = ksstd::CreateByteArrayTuple(total);
  unsigned char* cursor = ksstd::ByteArrayTupleData(out);
  for (std::uint64_t i = 0; i < count; ++i) {
    const ksbcommand::ParamValue* value = command.FindParam(ids[i]);
    const std::uint64_t length = value ? value->Length() : 0;
    *cursor++ = ids[i];
    ksstd::StoreLittleEndian(cursor, static_cast<std::uint32_t>(length));
    cursor += 4;
    if (length != 0) {
      std::memcpy(cursor, value->Data(), length);
      cursor += length;
    }
  }
  return out;
}

}  // namespace ksencrypt
