#include "settings/configuration/decision_data.h"

#include "base/little_endian.h"
#include "base/log_format.h"
#include "wire/bcommand.h"

#include <limits>
#include <string>
#include <utility>

namespace ksconfiguration {

namespace {

// Parameters of the IPC entry form.
constexpr uint8_t kEntryKey = 4;
constexpr uint8_t kEntryValue = 5;
constexpr uint8_t kEntryType = 6;
// Commands written by the configuration hubs; the reader ignores the type.
constexpr uint8_t kEntryCommandType = 1;

// The provider form.
constexpr uint8_t kProviderClass = 37;
constexpr uint8_t kProviderType = 4;
constexpr uint8_t kProviderKey = 1;
constexpr uint8_t kProviderValueType = 2;
constexpr uint8_t kProviderValue = 3;

// Builds the value of a received entry. A type no encoding carries builds
// nothing and keeps the built type 0.
DecisionValue BuildValue(const ksbcommand::BCommand& entry, uint32_t receivedType) {
  switch (receivedType) {
    case kTagInt32:
      return DecisionValue::Int32(std::get<1>(entry.GetParamInt(kEntryValue)));
    case kTagString:
      return DecisionValue::String(std::get<1>(entry.GetParamRawString(kEntryValue)));
    case kTagUInt64:
      return DecisionValue::UInt64(std::get<1>(entry.GetParamUInt64(kEntryValue)));
    case kTagCompactInteger:
      return DecisionValue::CompactInteger(entry.GetParamCompactInteger(kEntryValue).value_or(0));
    default:
      return DecisionValue{};
  }
}

// Writes the value into the given parameter; false when the value's
// alternative does not fit its tag or the tag is not carried.
bool EncodeValue(ksbcommand::BCommand& command, uint8_t id, const DecisionValue& value) {
  switch (value.type) {
    case kTagInt32:
      if (const auto* v = std::get_if<int32_t>(&value.value)) {
        command.SetParamInt(id, *v);
        return true;
      }
      return false;
    case kTagString:
      if (const auto* v = std::get_if<std::string>(&value.value)) {
        command.SetParamBytesOrEmpty(id, *v);
        return true;
      }
      return false;
    case kTagUInt64:
      if (const auto* v = std::get_if<uint64_t>(&value.value)) {
        command.SetParamUInt64(id, *v);
        return true;
      }
      return false;
    case kTagCompactInteger:
      // The compact form is a signed 64-bit value that is never negative.
      if (const auto* v = std::get_if<uint64_t>(&value.value);
          v != nullptr && *v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        command.SetParamCompactInteger(id, static_cast<int64_t>(*v));
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

bool UpdateDataInContainer(ValueMap& container, const std::vector<ksstd::ByteArrayTuple>& entries) {
  bool changed = false;
  for (const ksstd::ByteArrayTuple& bytes : entries) {
    ksbcommand::BCommand entry;
    if (!entry.TryDeserializeAll(bytes)) {
      continue;
    }
    const uint32_t key = std::get<1>(entry.GetParamUInt(kEntryKey));
    const uint32_t receivedType = std::get<1>(entry.GetParamUInt(kEntryType));
    DecisionValue value = BuildValue(entry, receivedType);
    // Type 0 is refused here too: a stored value-less entry could not be sent
    // to the provider and would empty every parameter list, stopping all
    // configuration requests of the affected sessions.
    if (value.type == 0 || value.type != receivedType) {
      kslogging::Log(kslogging::Error, L"%1%: Change of decision data type (%2% -> %3%) not allowed, skipping",
                     kslogging::PrettyFunctionName(__PRETTY_FUNCTION__), receivedType, value.type);
      continue;
    }
    auto it = container.find(key);
    if (it == container.end()) {
      container.emplace(key, std::move(value));
      changed = true;
      continue;
    }
    // A value of another type is a change as well: the provider sees
    // different data either way.
    if (!(it->second == value)) {
      it->second = std::move(value);
      changed = true;
    }
  }
  return changed;
}

bool RemoveFromContainer(ValueMap& container, const std::vector<uint32_t>& keys) {
  bool removed = false;
  for (uint32_t key : keys) {
    removed = container.erase(key) != 0 || removed;
  }
  return removed;
}

std::vector<uint32_t> ReadKeyList(const ksbcommand::BCommand& command, uint8_t paramId) {
  std::vector<uint32_t> keys;
  const ksbcommand::ParamValue* param = command.FindParam(paramId);
  if (param == nullptr || param->Data() == nullptr) {
    return keys;
  }
  const uint64_t count = param->Length() / 4;
  keys.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    keys.push_back(ksstd::LoadLittleEndian<uint32_t>(param->Data() + 4 * i));
  }
  return keys;
}

std::optional<ksstd::ByteArrayTuple> EncodeIpcEntry(uint32_t key, const DecisionValue& value) {
  ksbcommand::BCommand entry(kEntryCommandType);
  entry.SetParamInt(kEntryKey, static_cast<int32_t>(key));
  entry.SetParamUInt(kEntryType, value.type);
  if (!EncodeValue(entry, kEntryValue, value)) {
    return std::nullopt;
  }
  return entry.Serialize();
}

std::optional<ksstd::ByteArrayTuple> EncodeProviderParameter(uint32_t key, const DecisionValue& value) {
  ksbcommand::BCommand parameter(kProviderType, kProviderClass);
  parameter.SetParamInt(kProviderKey, static_cast<int32_t>(key));
  parameter.SetParamUInt(kProviderValueType, value.type);
  if (!EncodeValue(parameter, kProviderValue, value)) {
    return std::nullopt;
  }
  return parameter.Serialize();
}

ValueMap MergeDecisionData(const ValueMap* session, const ValueMap& global) {
  ValueMap merged = session != nullptr ? *session : ValueMap{};
  // insert() keeps an existing key, so the session's entry wins.
  merged.insert(global.begin(), global.end());
  return merged;
}

std::vector<ksstd::ByteArrayTuple> EncodeParameterList(const ValueMap& merged) {
  std::vector<ksstd::ByteArrayTuple> parameters;
  parameters.reserve(merged.size());
  for (const auto& [key, value] : merged) {
    std::optional<ksstd::ByteArrayTuple> encoded = EncodeProviderParameter(key, value);
    if (!encoded) {
      kslogging::Log(kslogging::Error,
                     L"ConfigurationController::MakeParameterList(): Unexpected ValueType, aborting at parameter %1%",
                     key);
      return {};
    }
    parameters.push_back(std::move(*encoded));
  }
  return parameters;
}

}  // namespace ksconfiguration
