#pragma once

// One participant of a multi-party session. Its whole state is a
// command-backed property record (command type 4, class 6) that is also its
// wire form; a reader-writer lock makes each getter and setter atomic.
// Sequences of calls are not atomic: owners that read, change and write back
// serialise those sequences themselves.

#include "wire/sessionprotocol/participant_identifier.h"
#include "wire/sessionprotocol/session_record.h"
#include "wire/sessionprotocol/session_vocabulary.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kssessionprotocol {

class MeetingChangeParticipantMessage;

namespace ParticipantParam {
inline constexpr uint8_t kIdentifier = 1;
inline constexpr uint8_t kType = 100;
inline constexpr uint8_t kName = 101;
inline constexpr uint8_t kPresenterOrOrganizer = 102;
inline constexpr uint8_t kProperty104 = 104;
inline constexpr uint8_t kProperty105 = 105;
inline constexpr uint8_t kProperty106 = 106;
inline constexpr uint8_t kProperty107 = 107;
inline constexpr uint8_t kProperty108 = 108;
inline constexpr uint8_t kCompressionModes = 121;
inline constexpr uint8_t kProperty123 = 123;
// The properties a change message may carry: the name and 107 to 119.
inline constexpr uint8_t kFirstChangeable = 107;
inline constexpr uint8_t kLastChangeable = 119;
}  // namespace ParticipantParam

inline constexpr uint8_t kParticipantCommandType = 4;
inline constexpr uint8_t kParticipantCommandClass = 6;

// The participant's property record without any locking; Participant guards it.
class ParticipantRecord : public SessionPropertyRecord {
 public:
  ParticipantRecord() : SessionPropertyRecord(kParticipantCommandType, kParticipantCommandClass) {}
  explicit ParticipantRecord(const ksbcommand::BCommand& command) : SessionPropertyRecord(command) {}

  ParticipantIdentifier GetParticipantIdentifier() const { return GetIdentifier(ParticipantParam::kIdentifier); }
  void SetParticipantIdentifier(const ParticipantIdentifier& id) { SetIdentifier(ParticipantParam::kIdentifier, id); }

  ParticipantType GetParticipantType() const { return GetEnum<ParticipantType>(ParticipantParam::kType); }
  void SetParticipantType(ParticipantType type) { SetEnum(ParticipantParam::kType, type); }

  std::wstring GetName() const { return GetWString(ParticipantParam::kName); }
  void SetName(const std::wstring& name) { SetWString(ParticipantParam::kName, name); }

  bool GetPresenterOrOrganizerFlag() const { return GetBool(ParticipantParam::kPresenterOrOrganizer); }
  void SetPresenterOrOrganizerFlag(bool value) { SetBool(ParticipantParam::kPresenterOrOrganizer, value); }

  uint32_t GetProperty104() const;
  void SetProperty104(uint32_t value) { SetInt32(ParticipantParam::kProperty104, static_cast<int32_t>(value)); }

  std::vector<uint64_t> GetProperty105() const { return GetUnsignedVector(ParticipantParam::kProperty105); }
  void SetProperty105(const std::vector<uint64_t>& values) { SetVector(ParticipantParam::kProperty105, values); }

  int32_t GetProperty106() const { return GetInt32(ParticipantParam::kProperty106); }
  void SetProperty106(int32_t value) { SetInt32(ParticipantParam::kProperty106, value); }

  std::optional<int32_t> GetProperty107() const;
  void SetProperty107(int32_t value) { SetInt32(ParticipantParam::kProperty107, value); }

  std::string GetProperty108() const { return GetString(ParticipantParam::kProperty108); }
  void SetProperty108(const std::string& value) { SetString(ParticipantParam::kProperty108, value); }

  uint64_t GetCompressionModes() const {
    return static_cast<uint64_t>(GetInt64(ParticipantParam::kCompressionModes));
  }
  void SetCompressionModes(uint64_t modes) {
    SetInt64(ParticipantParam::kCompressionModes, static_cast<int64_t>(modes));
  }

  int64_t GetProperty123() const { return GetInt64(ParticipantParam::kProperty123); }
  void SetProperty123(int64_t value) { SetInt64(ParticipantParam::kProperty123, value); }
};

class Participant {
 public:
  Participant(const ParticipantIdentifier& id, ParticipantType type, const std::wstring& name,
              std::optional<int32_t> property107, bool presenterOrOrganizer, uint32_t property104,
              const std::vector<uint64_t>& property105, int32_t property106, const std::string& property108,
              int64_t property123);
  explicit Participant(const ParticipantIdentifier& id);
  // Takes the command over when it is a participant command (type 4);
  // otherwise the participant is a spectator with no other properties.
  explicit Participant(const ksbcommand::BCommand& command);

  Participant(const Participant& other);
  Participant& operator=(const Participant& other);
  virtual ~Participant();

  // True when the participant's type has any bit of mask.
  virtual bool HasParticipantType(ParticipantType mask) const;
  // A copy of the participant's wire form.
  virtual ksbcommand::BCommand GetCommand() const;
  // Takes over the name and properties 107 to 119 that the message carries;
  // every other parameter of the message is ignored.
  virtual void ApplyChanges(const MeetingChangeParticipantMessage& message);

  ParticipantIdentifier GetParticipantIdentifier() const;
  // True when either field of the identifier is not 0.
  bool HasParticipantIdentifier() const;

  ParticipantType GetParticipantType() const;
  void SetParticipantType(ParticipantType type);
  bool IsPresenter() const { return HasParticipantType(ParticipantType::Presenter); }
  bool IsOrganizer() const { return HasParticipantType(ParticipantType::Organizer); }
  bool IsRouter() const { return HasParticipantType(ParticipantType::Router); }

  std::wstring GetName() const;
  void SetName(const std::wstring& name);

  bool GetPresenterOrOrganizerFlag() const;
  void SetPresenterOrOrganizerFlag(bool value);

  // 0, 1, or 2 for any other stored value.
  uint32_t GetProperty104() const;
  void SetProperty104(uint32_t value);

  std::vector<uint64_t> GetProperty105() const;
  // The element at index when 0 < index < size; 0 otherwise (index 0
  // included).
  uint64_t GetProperty105Element(std::size_t index) const;

  int32_t GetProperty106() const;
  // MatchesFlagWord(a, property 106).
  bool TestProperty106(int32_t a) const;

  std::optional<int32_t> GetProperty107() const;
  void SetProperty107(int32_t value);

  std::string GetProperty108() const;
  void SetProperty108(const std::string& value);

  // Bit n set: compression mode n is supported.
  uint64_t GetCompressionModes() const;

  int64_t GetProperty123() const;

 private:
  mutable std::shared_mutex m_Lock;
  ParticipantRecord m_Record;
};

}  // namespace kssessionprotocol
