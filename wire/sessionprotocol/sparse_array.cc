#include "wire/sessionprotocol/sparse_array.h"

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace kssessionprotocol {

ksstd::ByteArrayTuple SerializeSparseArray(const PermissionSparseArray& values) {
  std::vector<unsigned char> packed;
  for (const auto& [permission, value] : values) {
    if (permission < 0) {
      continue;
    }
    const auto index = static_cast<std::size_t>(permission / 4);
    if (packed.size() < index + 1) {
      packed.resize(index + 1, 0);
    }
    // Only two bits per permission: a wider value must not spill into its
    // neighbours.
    const unsigned shift = static_cast<unsigned>(3 - permission % 4) * 2;
    packed[index] |= static_cast<unsigned char>((value & 3u) << shift);
  }
  if (packed.empty()) {
    return ksstd::ByteArrayTuple(0, nullptr);
  }
  return ksstd::ByteArrayTupleFromVector(packed);
}

PermissionSparseArray DeserializeSparseArray(const ksstd::ByteArrayTuple& bytes) {
  PermissionSparseArray values;
  const unsigned char* data = ksstd::ByteArrayTupleData(bytes);
  const uint64_t size = data == nullptr ? 0 : ksstd::ByteArrayTupleSize(bytes);
  constexpr int64_t kHighestPermission = std::numeric_limits<ParticipantPermission>::max();
  for (uint64_t i = 0; i < size; ++i) {
    for (unsigned j = 0; j < 4; ++j) {
      const int64_t permission = static_cast<int64_t>(i) * 4 + j;
      if (permission > kHighestPermission) {
        // Permission numbers past the type's range cannot be named.
        return values;
      }
      const unsigned bits = (data[i] >> (6 - 2 * j)) & 3u;
      if (bits != 0) {
        values.Set(static_cast<ParticipantPermission>(permission), bits);
      }
    }
  }
  return values;
}

}  // namespace kssessionprotocol
