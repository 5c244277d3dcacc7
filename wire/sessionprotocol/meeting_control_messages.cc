#include "wire/sessionprotocol/meeting_control_messages.h"

#include "wire/element_codec.h"

#include <array>

namespace kssessionprotocol {

namespace {

constexpr uint8_t kRights = 101;

// Setting number n is carried by kSettingParams[n - 1]. The numbers are what
// the participant managers use; the IDs are what travels.
constexpr std::array<uint8_t, 7> kSettingParams{98, 100, 96, 102, 97, 99, 101};

auto DefaultRightsSerializer() {
  return ksbcommand::Serialization::MakePairSerializer(
      [](ParticipantType type) { return ksbcommand::UIntToByteArrayTuple(static_cast<uint32_t>(type)); },
      [](const PermissionSet& set) { return SerializeSparseArray(set); });
}

auto DefaultRightsDeserializer() {
  return ksbcommand::Serialization::MakePairDeserializer(
      [](const ksstd::ByteArrayTuple& bytes) {
        return static_cast<ParticipantType>(ksbcommand::DeserializeUnsignedInteger(bytes));
      },
      [](const ksstd::ByteArrayTuple& bytes) { return DeserializeSparseArray(bytes); });
}

auto CustomRightsSerializer() {
  return ksbcommand::Serialization::MakePairSerializer(
      [](const ParticipantIdentifier& id) { return SerializeParticipantId(id); },
      [](const PermissionSet& set) { return SerializeSparseArray(set); });
}

auto CustomRightsDeserializer() {
  return ksbcommand::Serialization::MakePairDeserializer(
      [](const ksstd::ByteArrayTuple& bytes) { return DeserializeParticipantId(bytes); },
      [](const ksstd::ByteArrayTuple& bytes) { return DeserializeSparseArray(bytes); });
}

}  // namespace

DefaultRights MeetingSetDefaultRightsMessage::GetRights() const {
  return GetContainer<DefaultRights>(kRights, DefaultRightsDeserializer());
}

void MeetingSetDefaultRightsMessage::SetRights(const DefaultRights& rights) {
  SetContainer(kRights, rights, DefaultRightsSerializer());
}

CustomRights MeetingSetCustomRightsMessage::GetRights() const {
  return GetContainer<CustomRights>(kRights, CustomRightsDeserializer());
}

void MeetingSetCustomRightsMessage::SetRights(const CustomRights& rights) {
  SetContainer(kRights, rights, CustomRightsSerializer());
}

std::optional<uint8_t> MeetingSettings::SettingParamId(int setting) {
  if (setting < kFirstSetting || setting > kLastSetting) {
    return std::nullopt;
  }
  return kSettingParams[static_cast<std::size_t>(setting - kFirstSetting)];
}

bool MeetingSettings::HasSetting(int setting) const {
  const std::optional<uint8_t> id = SettingParamId(setting);
  return id && Has(*id);
}

bool MeetingSettings::GetSetting(int setting) const {
  const std::optional<uint8_t> id = SettingParamId(setting);
  return id && GetBool(*id);
}

void MeetingSettings::SetSetting(int setting, bool value) {
  if (const std::optional<uint8_t> id = SettingParamId(setting)) {
    SetBool(*id, value);
  }
}

PermissionSet ApplyAlterations(const PermissionSet& base, const PermissionAlterations& alterations) {
  PermissionSet result = base;
  for (const auto& [permission, value] : alterations) {
    if (value == 1 || value == 2) {
      result.Set(permission, value);
    } else if (value == kPermissionRemoved) {
      result.Remove(permission);
    }
  }
  return result;
}

void ApplyAlterationsInPlace(PermissionSet& base, const PermissionAlterations& alterations) {
  base = ApplyAlterations(base, alterations);
}

PermissionAlterations MakeAlterations(const PermissionSet& newSet, const PermissionSet& oldSet) {
  PermissionAlterations result = newSet;
  for (const auto& [permission, value] : oldSet) {
    if (!newSet.Contains(permission)) {
      result.Set(permission, kPermissionRemoved);
    }
  }
  return result;
}

DataStream ReadDataStream(const ParticipantIdentifier& source, const ksbcommand::BCommand& command) {
  DataStream stream;
  stream.source = source;
  stream.type = std::get<1>(command.GetParamUInt(100));
  stream.streamTypeUuid = std::get<1>(command.GetParamUUID(113));
  stream.flagByte = std::get<1>(command.GetParamByte(101));
  stream.flag102 = std::get<1>(command.GetParamBool(102));
  stream.flag103 = std::get<1>(command.GetParamBool(103));
  stream.isPrivate = std::get<1>(command.GetParamBool(104));
  stream.features = std::get<1>(command.GetParamUInt(105));
  stream.flag106 = std::get<1>(command.GetParamBool(106));
  stream.compression = std::get<1>(command.GetParamUInt64(107));
  stream.flag110 = std::get<1>(command.GetParamBool(110));
  stream.flag112 = std::get<1>(command.GetParamBool(112));
  return stream;
}

DataStream MakeDefaultDataStream() { return DataStream{}; }

bool IsDataStreamFlag106OrNotMarked(const DataStream& stream) {
  return stream.flag106 || (stream.flagByte & 0x80) == 0;
}

}  // namespace kssessionprotocol
