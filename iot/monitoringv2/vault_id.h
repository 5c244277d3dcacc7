#pragma once

// The identifier of the device's vault at the IoT provider: 16 bytes, all
// zero for "no vault". Only a vault ID with at least one non-zero byte names
// a vault; the all-zero value is what a device without monitoring keeps.

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <string>

namespace ksiotmonitoring {

class VaultID {
 public:
  VaultID() = default;
  explicit VaultID(const boost::uuids::uuid& value) : m_Value(value) {}

  const boost::uuids::uuid& Get() const { return m_Value; }
  bool IsValid() const { return !m_Value.is_nil(); }
  // Lower case, 8-4-4-4-12 with dashes.
  std::wstring ToString() const { return boost::uuids::to_wstring(m_Value); }

  friend bool operator==(const VaultID& a, const VaultID& b) { return a.m_Value == b.m_Value; }

 private:
  boost::uuids::uuid m_Value{};
};

}  // namespace ksiotmonitoring
