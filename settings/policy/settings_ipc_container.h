#pragma once

// A policy as it travels between processes: a named, prioritised set of
// setting values with a UUID and an optional version ID, and its byte form.
//
// Byte form: a command of type 1, class 17 with
//   1  UUID, 16 bytes
//   2  priority, 32-bit integer
//   3  name, the raw bytes of the narrow text (left out when empty)
//   4  one serialised command (type 1, class 17) per entry, in key order, as
//      a vector of byte arrays (left out when there are no entries); each
//      holds 1 = key (string), 2 = value with its kind bits in 3 (the typed
//      value of ksbcommand::SetParamAny), 4 = flag (one byte)
//   5  version ID, 16 bytes (left out when there is none)
// Other processes and tools read this form: keep the IDs as they are.

#include "base/byte_array.h"
#include "settings/core/property_value.h"

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kshelper {

inline constexpr uint8_t kSettingsIPCContainerCommandType = 1;
inline constexpr uint8_t kSettingsIPCContainerCommandClass = 17;

class SettingsIPCContainer {
 public:
  using EntryVisitor =
      std::function<void(const std::wstring& key, const kssettings::PropertyValue& value, uint8_t flag)>;

  // Nil UUID, priority 0, no name, no version ID, no entries.
  SettingsIPCContainer();
  SettingsIPCContainer(const boost::uuids::uuid& uuid, int32_t priority, std::string name,
                       std::optional<boost::uuids::uuid> versionId = std::nullopt);

  // Inserts the entry or replaces the value and flag of an existing key.
  void SetEntry(const std::wstring& key, const kssettings::PropertyValue& value, uint8_t flag);
  // Key order (plain character comparison).
  void VisitEntries(const EntryVisitor& visitor) const;
  std::size_t GetEntryCount() const { return m_Entries.size(); }

  const boost::uuids::uuid& GetUuid() const { return m_Uuid; }
  int32_t GetPriority() const { return m_Priority; }
  const std::string& GetName() const { return m_Name; }
  const std::optional<boost::uuids::uuid>& GetVersionId() const { return m_VersionId; }

  bool operator==(const SettingsIPCContainer& other) const;

 private:
  std::map<std::wstring, std::pair<kssettings::PropertyValue, uint8_t>> m_Entries;
  std::string m_Name;
  boost::uuids::uuid m_Uuid{};
  int32_t m_Priority = 0;
  std::optional<boost::uuids::uuid> m_VersionId;
};

ksstd::ByteArrayTuple SettingsIPCContainerSerialize(const SettingsIPCContainer& container);

// Nullopt, with an Error line, when the bytes are not exactly one command
// record or when the UUID, priority, version ID or entry list is present but
// not of its width or form. A single entry that does not decode is logged
// and skipped; the others are kept.
std::optional<SettingsIPCContainer> SettingsIPCContainerTryDeserialize(const ksstd::ByteArrayTuple& bytes);
// The same, but an empty container where the other gives nullopt.
SettingsIPCContainer SettingsIPCContainerDeserialize(const ksstd::ByteArrayTuple& bytes);

}  // namespace kshelper
