#pragma once

// Meeting-control records: the commands of class 6 that the meeting control
// of routed sessions and the participant managers exchange. Each record
// wraps its command and offers one accessor per parameter; getters read an
// absent or malformed parameter as the kind's default and never throw.
//
// Parameter 1 names the participant that sends a record, parameter 2 the
// participant it is aimed at. Flags whose meaning belongs to the meeting
// control are named after their parameter IDs.

#include "wire/sessionprotocol/participant_identifier.h"
#include "wire/sessionprotocol/session_record.h"
#include "wire/sessionprotocol/session_vocabulary.h"
#include "wire/sessionprotocol/sparse_array.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kssessionprotocol {

inline constexpr uint8_t kMeetingControlCommandClass = 6;

// Permission number -> value for the permissions granted; an alteration set
// holds 1 or 2 to set a permission to that value and 3 to remove it.
using PermissionSet = PermissionSparseArray;
using PermissionAlterations = PermissionSparseArray;
using DefaultRights = std::map<ParticipantType, PermissionSet>;
using CustomRights = std::map<ParticipantIdentifier, PermissionSet>;

inline constexpr PermissionAlterationValue kPermissionRemoved = 3;

// The base with the record's fresh command (type Type, class 6) and the copy
// of a received command.
template <uint8_t Type>
class MeetingControlRecord : public SessionPropertyRecord {
 public:
  static constexpr uint8_t kCommandType = Type;

  MeetingControlRecord() : SessionPropertyRecord(Type, kMeetingControlCommandClass) {}
  explicit MeetingControlRecord(const ksbcommand::BCommand& command) : SessionPropertyRecord(command) {}
};

class MeetingChangeRoleMessage : public MeetingControlRecord<8> {
 public:
  using MeetingControlRecord::MeetingControlRecord;

  ParticipantIdentifier GetSender() const { return GetIdentifier(1); }
  void SetSender(const ParticipantIdentifier& id) { SetIdentifier(1, id); }
  // The new role bits.
  ParticipantType GetParticipantType() const { return GetEnum<ParticipantType>(100); }
  void SetParticipantType(ParticipantType type) { SetEnum(100, type); }
  ParticipantIdentifier GetParticipant101() const { return GetIdentifier(101); }
  void SetParticipant101(const ParticipantIdentifier& id) { SetIdentifier(101, id); }
  void SetParticipant102(const ParticipantIdentifier& id) { SetIdentifier(102, id); }
  bool GetFlag103() const { return GetBool(103); }
  void SetFlag103(bool value) { SetBool(103, value); }
  bool GetFlag104() const { return GetBool(104); }
  void SetFlag104(bool value) { SetBool(104, value); }
};

class MeetingSetDefaultRightsMessage : public MeetingControlRecord<21> {
 public:
  using MeetingControlRecord::MeetingControlRecord;

  ParticipantIdentifier GetSender() const { return GetIdentifier(1); }
  bool GetFlag5() const { return GetBool(5); }
  bool GetFlag6() const { return GetBool(6); }
  // Empty when absent or malformed.
  DefaultRights GetRights() const;
  void SetRights(const DefaultRights& rights);
};

class MeetingSetCustomRightsMessage : public MeetingControlRecord<22> {
 public:
  using MeetingControlRecord::MeetingControlRecord;

  ParticipantIdentifier GetSender() const { return GetIdentifier(1); }
  void SetSender(const ParticipantIdentifier& id) { SetIdentifier(1, id); }
  void SetTarget(const ParticipantIdentifier& id) { SetIdentifier(2, id); }
  bool GetFlag5() const { return GetBool(5); }
  bool GetFlag6() const { return GetBool(6); }
  // Empty when absent or malformed; a key of the wrong length reads {0, 0}.
  CustomRights GetRights() const;
  void SetRights(const CustomRights& rights);
};

// The seven meeting settings, addressed by setting number 1 to 7. A command
// of type 1 without a class; fresh with no parameters. Setting numbers
// outside 1 to 7 are not present, read false and are not stored.
class MeetingSettings : public SessionPropertyRecord {
 public:
  static constexpr uint8_t kCommandType = 1;
  static constexpr int kFirstSetting = 1;
  static constexpr int kLastSetting = 7;

  MeetingSettings() : SessionPropertyRecord(kCommandType, 0) {}
  explicit MeetingSettings(const ksbcommand::BCommand& command) : SessionPropertyRecord(command) {}

  // The parameter that carries a setting; empty for an unknown number.
  static std::optional<uint8_t> SettingParamId(int setting);

  void SetSender(const ParticipantIdentifier& id) { SetIdentifier(1, id); }
  bool HasSetting(int setting) const;
  bool GetSetting(int setting) const;
  void SetSetting(int setting, bool value);

  friend bool operator==(const MeetingSettings& a, const MeetingSettings& b) { return a.Command() == b.Command(); }
};

class MeetingSetSettingsMessage : public MeetingControlRecord<23> {
 public:
  using MeetingControlRecord::MeetingControlRecord;

  ParticipantIdentifier GetSender() const { return GetIdentifier(1); }
  void SetSender(const ParticipantIdentifier& id) { SetIdentifier(1, id); }
  bool GetFlag5() const { return GetBool(5); }
  bool GetFlag6() const { return GetBool(6); }
  // Fresh settings when absent; settings holding an empty command when the
  // bytes are not exactly one well-formed command.
  MeetingSettings GetSettings() const { return GetRecord<MeetingSettings>(kSettings); }
  void SetSettings(const MeetingSettings& settings) { SetRecord(kSettings, settings); }

 private:
  static constexpr uint8_t kSettings = 121;
};

// Carries changed participant properties; a participant takes them over with
// Participant::ApplyChanges.
class MeetingChangeParticipantMessage : public MeetingControlRecord<24> {
 public:
  using MeetingControlRecord::MeetingControlRecord;

  bool HasSender() const { return Has(1); }
  ParticipantIdentifier GetSender() const { return GetIdentifier(1); }
  void SetSender(const ParticipantIdentifier& id) { SetIdentifier(1, id); }
  bool HasTarget() const { return Has(2); }
  ParticipantIdentifier GetTarget() const { return GetIdentifier(2); }
  void SetTarget(const ParticipantIdentifier& id) { SetIdentifier(2, id); }
  bool HasName() const { return Has(101); }
  std::wstring GetName() const { return GetWString(101); }
  void SetName(const std::wstring& name) { SetWString(101, name); }
  bool HasProperty107() const { return Has(107); }
  int32_t GetProperty107() const { return GetInt32(107); }
  void SetProperty107(int32_t value) { SetInt32(107, value); }
  bool HasProperty108() const { return Has(108); }
  std::string GetProperty108() const { return GetString(108); }
  void SetProperty108(const std::string& value) { SetString(108, value); }
};

class MeetingTargetedMessage : public MeetingControlRecord<26> {
 public:
  using MeetingControlRecord::MeetingControlRecord;

  void SetSender(const ParticipantIdentifier& id) { SetIdentifier(1, id); }
  ParticipantIdentifier GetTarget() const { return GetIdentifier(2); }
  void SetTarget(const ParticipantIdentifier& id) { SetIdentifier(2, id); }
  int32_t GetValue4() const { return GetInt32(4); }
  bool GetFlag100() const { return GetBool(100); }
  void SetFlag100(bool value) { SetBool(100, value); }
};

// Command type 27: passed on as it is, without typed accessors.
class MeetingType27Message : public MeetingControlRecord<27> {
 public:
  using MeetingControlRecord::MeetingControlRecord;
};

// Built from a received stream-registration command of any type.
class MeetingStreamRegisteredMessage : public SessionPropertyRecord {
 public:
  explicit MeetingStreamRegisteredMessage(const ksbcommand::BCommand& command) : SessionPropertyRecord(command) {}

  uint32_t GetStreamId() const { return static_cast<uint32_t>(GetInt32(3)); }
  uint32_t GetStreamType() const { return static_cast<uint32_t>(GetInt32(100)); }
  bool GetFlag111() const { return GetBool(111); }
};

// Built from a received command of any type.
class ParticipantRemovedMessage : public SessionPropertyRecord {
 public:
  explicit ParticipantRemovedMessage(const ksbcommand::BCommand& command) : SessionPropertyRecord(command) {}

  ParticipantIdentifier GetParticipantIdentifier() const { return GetIdentifier(1); }
  bool HasParticipant101() const { return Has(101); }
  ParticipantIdentifier GetParticipant101() const { return GetIdentifier(101); }
};

// base with every alteration applied in ascending permission order: 1 or 2
// sets the permission to that value, 3 removes it, other values are ignored.
PermissionSet ApplyAlterations(const PermissionSet& base, const PermissionAlterations& alterations);
void ApplyAlterationsInPlace(PermissionSet& base, const PermissionAlterations& alterations);
// The alterations that turn oldSet into newSet.
PermissionAlterations MakeAlterations(const PermissionSet& newSet, const PermissionSet& oldSet);

// One stream of a session as a stream-registration command describes it.
struct DataStream {
  ParticipantIdentifier source;
  uint32_t streamId = 0;
  uint32_t type = StreamType::Unknown;
  boost::uuids::uuid streamTypeUuid{};
  uint8_t flagByte = 0x80;
  bool flag102 = false;
  bool flag103 = false;
  bool isPrivate = false;
  uint32_t features = 0;
  bool flag106 = false;
  uint64_t compression = 0;
  uint32_t answeredRequest = 0;
  uint32_t reserved = 0;
  bool flag240 = false;
  bool flag110 = false;
  bool flag112 = false;

  friend bool operator==(const DataStream&, const DataStream&) = default;
};

// The meeting control's reading of a stream-registration command: the stream
// ID, the answered request and flag 240 stay 0 (the network side reads
// those); an absent or wrongly sized parameter reads 0.
DataStream ReadDataStream(const ParticipantIdentifier& source, const ksbcommand::BCommand& command);
DataStream MakeDefaultDataStream();
// True when flag 106 is set or bit 0x80 of the flag byte is clear.
bool IsDataStreamFlag106OrNotMarked(const DataStream& stream);

}  // namespace kssessionprotocol
