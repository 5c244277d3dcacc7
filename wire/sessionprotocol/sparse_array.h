#pragma once

// Sparse permission arrays: an ordered map from permission number to a
// small value (1, 2 or 3), sent packed at two bits per permission. A
// permission that is not in the map has no value.

#include "base/byte_array.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>

namespace kssessionprotocol {

// A permission number; never negative on the wire.
using ParticipantPermission = int32_t;
// A permission's value (1 or 2), or in an alteration set 1 or 2 to set the
// permission to that value and 3 to remove it.
using PermissionAlterationValue = uint32_t;

namespace Impl {

template <typename Permission, typename Value>
class CSparseArray {
 public:
  using Map = std::map<Permission, Value>;
  using const_iterator = typename Map::const_iterator;

  CSparseArray() = default;
  CSparseArray(std::initializer_list<typename Map::value_type> values) : m_Values(values) {}

  // Inserts or replaces.
  void Set(Permission permission, Value value) { m_Values[permission] = value; }
  bool Remove(Permission permission) { return m_Values.erase(permission) != 0; }
  bool Contains(Permission permission) const { return m_Values.count(permission) != 0; }
  std::optional<Value> Get(Permission permission) const {
    const auto it = m_Values.find(permission);
    if (it == m_Values.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  bool IsEmpty() const { return m_Values.empty(); }
  std::size_t Size() const { return m_Values.size(); }
  void Clear() { m_Values.clear(); }

  // Ascending permission order.
  const_iterator begin() const { return m_Values.begin(); }
  const_iterator end() const { return m_Values.end(); }
  const Map& Values() const { return m_Values; }

  friend bool operator==(const CSparseArray& a, const CSparseArray& b) { return a.m_Values == b.m_Values; }

 private:
  Map m_Values;
};

}  // namespace Impl

using PermissionSparseArray = Impl::CSparseArray<ParticipantPermission, PermissionAlterationValue>;

// Permission 4k takes the two most significant bits of byte k, 4k+3 the two
// least significant; the result has (highest permission)/4 + 1 bytes, none
// for an empty array. Only the low two bits of each value are written;
// negative permissions are skipped (they have no place in the packing).
ksstd::ByteArrayTuple SerializeSparseArray(const PermissionSparseArray& values);
// Zero bit pairs are absent permissions. Never fails.
PermissionSparseArray DeserializeSparseArray(const ksstd::ByteArrayTuple& bytes);

}  // namespace kssessionprotocol
