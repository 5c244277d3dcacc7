#include "settings/policy/settings_ipc_container.h"

#include "base/log_format.h"
#include "settings/shared/property_change_command.h"
#include "wire/bcommand.h"

#include <vector>

namespace kshelper {

namespace {

using ksbcommand::BCommand;
using kssettings::PropertyValue;

constexpr uint8_t kParamUuid = 1;
constexpr uint8_t kParamPriority = 2;
constexpr uint8_t kParamName = 3;
constexpr uint8_t kParamEntries = 4;
constexpr uint8_t kParamVersionId = 5;

constexpr uint8_t kEntryParamKey = 1;
constexpr uint8_t kEntryParamValue = 2;
constexpr uint8_t kEntryParamValueKind = 3;
constexpr uint8_t kEntryParamFlag = 4;

constexpr std::size_t kUuidSize = 16;

BCommand MakeContainerCommand() {
  return BCommand(kSettingsIPCContainerCommandType, kSettingsIPCContainerCommandClass);
}

void LogParseFailure(const std::wstring& reason) {
  kslogging::Log(kslogging::Error, L"SettingsIPCContainerDeserialize bcmd.Deserialize() %1%", reason);
}

// A parameter that is there must have the width its field calls for; only an
// absent one falls back to the field's default.
bool HasWrongWidth(const BCommand& command, uint8_t id, uint64_t width) {
  const ksbcommand::ParamValue* value = command.FindParam(id);
  return value != nullptr && value->Length() != width;
}

// Adds one serialised entry to the container; false (logged) when the
// element is not an entry.
bool AddEntry(SettingsIPCContainer& container, const ksstd::ByteArrayTuple& element, std::size_t index) {
  BCommand entry;
  if (!entry.TryDeserializeAll(element)) {
    LogParseFailure(L"entry " + std::to_wstring(index) + L" is not one complete command record");
    return false;
  }
  // With the byte length in the result: 0 is a missing or unterminated key,
  // 2 the empty key.
  const auto [keyBytes, key] = entry.GetParamString(kEntryParamKey, true);
  if (keyBytes == 0) {
    LogParseFailure(L"entry " + std::to_wstring(index) + L" has no key");
    return false;
  }
  const std::optional<PropertyValue> value = ksbcommand::GetParamAny(entry, kEntryParamValue, kEntryParamValueKind);
  if (!value) {
    kslogging::Log(kslogging::Error,
                   L"SettingsIPCContainerDeserialize: the value of entry '%1%' does not decode; entry skipped", key);
    return false;
  }
  if (HasWrongWidth(entry, kEntryParamFlag, 1)) {
    kslogging::Log(kslogging::Error,
                   L"SettingsIPCContainerDeserialize: the flag of entry '%1%' is not one byte; entry skipped", key);
    return false;
  }
  container.SetEntry(key, *value, std::get<1>(entry.GetParamByte(kEntryParamFlag)));
  return true;
}

}  // namespace

SettingsIPCContainer::SettingsIPCContainer() = default;

SettingsIPCContainer::SettingsIPCContainer(const boost::uuids::uuid& uuid, int32_t priority, std::string name,
                                           std::optional<boost::uuids::uuid> versionId)
    : m_Name(std::move(name)), m_Uuid(uuid), m_Priority(priority), m_VersionId(versionId) {}

void SettingsIPCContainer::SetEntry(const std::wstring& key, const PropertyValue& value, uint8_t flag) {
  m_Entries[key] = {value, flag};
}

void SettingsIPCContainer::VisitEntries(const EntryVisitor& visitor) const {
  for (const auto& [key, entry] : m_Entries) {
    visitor(key, entry.first, entry.second);
  }
}

bool SettingsIPCContainer::operator==(const SettingsIPCContainer& other) const {
  return m_Entries == other.m_Entries && m_Name == other.m_Name && m_Uuid == other.m_Uuid &&
         m_Priority == other.m_Priority && m_VersionId == other.m_VersionId;
}

ksstd::ByteArrayTuple SettingsIPCContainerSerialize(const SettingsIPCContainer& container) {
  BCommand command = MakeContainerCommand();
  command.SetParamUUID(kParamUuid, container.GetUuid());
  command.SetParamInt(kParamPriority, container.GetPriority());
  command.SetParamBuffer(kParamName, std::string_view(container.GetName()));
  std::vector<ksstd::ByteArrayTuple> entries;
  entries.reserve(container.GetEntryCount());
  container.VisitEntries([&entries](const std::wstring& key, const PropertyValue& value, uint8_t flag) {
    BCommand entry = MakeContainerCommand();
    entry.SetParamString(kEntryParamKey, key);
    ksbcommand::SetParamAny(entry, kEntryParamValue, value, kEntryParamValueKind);
    entry.SetParamByte(kEntryParamFlag, flag);
    entries.push_back(entry.Serialize());
  });
  command.SetParamVectorOfByteArray(kParamEntries, entries);
  if (container.GetVersionId()) {
    command.SetParamUUID(kParamVersionId, *container.GetVersionId());
  }
  return command.Serialize();
}

std::optional<SettingsIPCContainer> SettingsIPCContainerTryDeserialize(const ksstd::ByteArrayTuple& bytes) {
  BCommand command;
  if (!command.TryDeserializeAll(bytes)) {
    LogParseFailure(L"the container is not one complete command record (" +
                    std::to_wstring(ksstd::ByteArrayTupleSize(bytes)) + L" bytes)");
    return std::nullopt;
  }
  for (const auto& [id, width] : {std::pair{kParamUuid, kUuidSize}, std::pair{kParamPriority, sizeof(int32_t)},
                                  std::pair{kParamVersionId, kUuidSize}}) {
    if (HasWrongWidth(command, id, width)) {
      LogParseFailure(L"parameter " + std::to_wstring(id) + L" of the container is not " +
                      std::to_wstring(width) + L" bytes");
      return std::nullopt;
    }
  }
  std::optional<boost::uuids::uuid> versionId;
  if (command.HasParam(kParamVersionId)) {
    versionId = std::get<1>(command.GetParamUUID(kParamVersionId));
  }
  SettingsIPCContainer container(std::get<1>(command.GetParamUUID(kParamUuid)),
                                 std::get<1>(command.GetParamInt(kParamPriority)),
                                 std::get<1>(command.GetParamRawString(kParamName)), versionId);

  const ksbcommand::ParamValue* entryList = command.FindParam(kParamEntries);
  if (entryList != nullptr && entryList->Length() != 0) {
    // The vector reader bounds every element length by the bytes left; a
    // list it cannot walk to its end is refused whole.
    auto [consumed, elements] = command.GetParamVectorOfByteArray(kParamEntries);
    if (consumed != entryList->Length()) {
      LogParseFailure(L"the entry list of the container is malformed");
      return std::nullopt;
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
      AddEntry(container, elements[i], i);
    }
  }
  return container;
}

SettingsIPCContainer SettingsIPCContainerDeserialize(const ksstd::ByteArrayTuple& bytes) {
  std::optional<SettingsIPCContainer> container = SettingsIPCContainerTryDeserialize(bytes);
  return container ? std::move(*container) : SettingsIPCContainer();
}

}  // namespace kshelper
