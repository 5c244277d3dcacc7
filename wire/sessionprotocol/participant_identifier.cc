#include "wire/sessionprotocol/participant_identifier.h"

#include "base/little_endian.h"

namespace kssessionprotocol {

namespace {
constexpr int64_t kLargestShortFormDevice = 0xFFFFFFFFll;
constexpr unsigned long kShortFormSize = 8;
constexpr unsigned long kLongFormSize = 12;
}  // namespace

ksstd::ByteArrayTuple SerializeParticipantId(const ParticipantIdentifier& id) {
  if (id.deviceId > kLargestShortFormDevice) {
    ksstd::ByteArrayTuple bytes = ksstd::CreateByteArrayTuple(kLongFormSize);
    unsigned char* data = ksstd::ByteArrayTupleData(bytes);
    ksstd::StoreLittleEndian<int64_t>(data, id.deviceId);
    ksstd::StoreLittleEndian<uint32_t>(data + 8, id.sessionNumber);
    return bytes;
  }
  const uint32_t device = id.deviceId < 0 ? 0u : static_cast<uint32_t>(id.deviceId);
  ksstd::ByteArrayTuple bytes = ksstd::CreateByteArrayTuple(kShortFormSize);
  unsigned char* data = ksstd::ByteArrayTupleData(bytes);
  ksstd::StoreLittleEndian<uint32_t>(data, id.sessionNumber);
  ksstd::StoreLittleEndian<uint32_t>(data + 4, device);
  return bytes;
}

ParticipantIdentifier DeserializeParticipantId(const ksstd::ByteArrayTuple& bytes) {
  const unsigned char* data = ksstd::ByteArrayTupleData(bytes);
  const unsigned long size = ksstd::ByteArrayTupleSize(bytes);
  if (data == nullptr) {
    return {};
  }
  if (size == kLongFormSize) {
    return {ksstd::LoadLittleEndian<int64_t>(data), ksstd::LoadLittleEndian<uint32_t>(data + 8)};
  }
  if (size == kShortFormSize) {
    return {static_cast<int64_t>(ksstd::LoadLittleEndian<uint32_t>(data + 4)),
            ksstd::LoadLittleEndian<uint32_t>(data)};
  }
  return {};
}

std::optional<ParticipantIdentifier> ToOptionalParticipantId(const ksstd::ByteArrayTuple& bytes) {
  return DeserializeParticipantId(bytes);
}

std::optional<ksstd::ByteArrayTuple> ParticipantIdToParamValue(const ParticipantIdentifier& id) {
  return SerializeParticipantId(id);
}

std::string ToString(const ParticipantIdentifier& id) {
  return "[" + std::to_string(id.deviceId) + "," + std::to_string(id.sessionNumber) + "]";
}

std::wstring ToWString(const ParticipantIdentifier& id) {
  return L"[" + std::to_wstring(id.deviceId) + L"," + std::to_wstring(id.sessionNumber) + L"]";
}

}  // namespace kssessionprotocol
