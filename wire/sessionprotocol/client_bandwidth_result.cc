#include "wire/sessionprotocol/client_bandwidth_result.h"

#include "base/little_endian.h"

#include <limits>
#include <memory>

namespace kssessionprotocol {

ksstd::ByteArrayTuple SerializeClientBandwidthResult(const ClientBandwidthResult& result) {
  ksstd::ByteArrayTuple bytes(kClientBandwidthResultSize,
                              std::make_shared_for_overwrite<unsigned char[]>(kClientBandwidthResultSize));
  unsigned char* out = ksstd::ByteArrayTupleData(bytes);
  // Older readers know only the 32-bit ID; they get 0 for one that does not
  // fit rather than a truncated, wrong ID.
  const bool fits = result.deviceId >= 0 && result.deviceId <= int64_t{std::numeric_limits<uint32_t>::max()};
  ksstd::StoreLittleEndian(out, fits ? static_cast<uint32_t>(result.deviceId) : uint32_t{0});
  ksstd::StoreLittleEndian(out + 4, result.kind);
  ksstd::StoreLittleEndian(out + 8, result.value);
  ksstd::StoreLittleEndian(out + 12, result.quality);
  ksstd::StoreLittleEndian(out + 16, result.deviceId);
  return bytes;
}

ClientBandwidthResult DeserializeClientBandwidthResult(const ksstd::ByteArrayTuple& bytes) {
  ClientBandwidthResult result;
  const unsigned char* in = ksstd::ByteArrayTupleData(bytes);
  const uint64_t size = in == nullptr ? 0 : ksstd::ByteArrayTupleSize(bytes);
  if (size < 16) {
    return result;
  }
  result.deviceId = ksstd::LoadLittleEndian<uint32_t>(in);
  result.kind = ksstd::LoadLittleEndian<uint32_t>(in + 4);
  result.value = ksstd::LoadLittleEndian<uint32_t>(in + 8);
  result.quality = ksstd::LoadLittleEndian<uint32_t>(in + 12);
  if (size >= kClientBandwidthResultSize) {
    const int64_t fullId = ksstd::LoadLittleEndian<int64_t>(in + 16);
    result.deviceId = fullId < 0 ? 0 : fullId;
  }
  return result;
}

}  // namespace kssessionprotocol
