#pragma once

// Two meeting policies of the device management arrive as JSON documents:
// the interaction defaults of meeting participants (what a participant may
// do once admitted) and the meeting access of this device's user (which
// meeting actions are open to them). The functions here read each document
// into its record and write the record out as user settings through a
// setter callback.
//
// Readers never throw and never log: a document that is not a JSON object,
// a missing member, a member of another JSON type or a number outside the
// accepted set leaves the affected part of the record as it was.
// Writers call the setter once per setting with an int value; an empty
// setter throws std::bad_function_call.

#include "settings/core/property_value.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ksclientbase {

// What meeting participants may do by default. Type 0 and 1 are presets;
// only type 2 (custom) lets the individual access values change.
class CInteractionDefaults {
 public:
  enum Type : int32_t { kPresetDefault = 0, kPresetAllowAll = 1, kCustom = 2 };

  // Type 0: chat and file sharing 2, everything else 0. Any other type: every
  // access value 1.
  explicit CInteractionDefaults(int32_t type);
  virtual ~CInteractionDefaults() = default;
  CInteractionDefaults(const CInteractionDefaults&) = default;
  CInteractionDefaults& operator=(const CInteractionDefaults&) = default;

  int32_t GetType() const { return m_Type; }
  int32_t GetChatAccess() const { return m_Chat; }
  int32_t GetVideoAccess() const { return m_Video; }
  int32_t GetAudioAccess() const { return m_Audio; }
  int32_t GetWhiteboardAccess() const { return m_Whiteboard; }
  int32_t GetSeeAllParticipantsAccess() const { return m_SeeAllParticipants; }
  int32_t GetMarkerAccess() const { return m_Marker; }
  int32_t GetShareFilesAccess() const { return m_ShareFiles; }

  // No effect unless the type is custom: a preset stays what it says.
  void SetChatAccess(int32_t value);
  void SetVideoAccess(int32_t value);
  void SetAudioAccess(int32_t value);
  void SetWhiteboardAccess(int32_t value);
  void SetSeeAllParticipantsAccess(int32_t value);
  void SetMarkerAccess(int32_t value);
  void SetShareFilesAccess(int32_t value);

 private:
  int32_t m_Type;
  int32_t m_Chat;
  int32_t m_Video;
  int32_t m_Audio;
  int32_t m_Whiteboard;
  int32_t m_SeeAllParticipants;
  int32_t m_Marker;
  int32_t m_ShareFiles;
};

// Which meeting actions this device's user may perform: a type and eight
// flags, addressed by index.
class MeetingAccessControl {
 public:
  enum Flag : std::size_t {
    kHostMeeting = 0,
    kJoinMeeting = 1,
    kControlRemoteComputers = 2,
    kControlThisComputer = 3,
    kRecordMeeting = 4,
    kShareMyFiles = 5,
    kReceiveSharedFiles = 6,
    kReserved = 7,
  };
  static constexpr std::size_t kFlagCount = 8;

  // Preset 0 clears every flag; preset 1 sets flags 2 to 6 only; any other
  // preset sets all eight.
  explicit MeetingAccessControl(uint8_t preset = 0);

  uint8_t GetType() const { return m_Type; }
  // Only the type; the flags stay.
  void SetType(uint8_t type) { m_Type = type; }
  // Throw std::out_of_range for an index of kFlagCount or more.
  bool GetFlag(std::size_t index) const { return m_Flags.at(index); }
  void SetFlag(std::size_t index, bool value) { m_Flags.at(index) = value; }

 private:
  uint8_t m_Type;
  std::array<bool, kFlagCount> m_Flags{};
};

}  // namespace ksclientbase

namespace ksshared {

// The interaction defaults as the user settings keep them.
class InteractionDefaultsStorage : public ksclientbase::CInteractionDefaults {
 public:
  explicit InteractionDefaultsStorage(int32_t type) : CInteractionDefaults(type) {}
  ~InteractionDefaultsStorage() override = default;
};

// Receives one (setting key, value) pair.
using SettingSetter = std::function<void(const std::wstring& key, const kssettings::PropertyValue& value)>;

// True when the document has an "AccessType" member, whatever its value. An
// integer "AccessType" replaces the record by the preset of type 0 (for 0),
// 2 (for 2) or 1 (for any other number); the per-feature members are read
// only when the type then is custom.
bool ParseInteractionDefaults(const std::wstring& json, ksclientbase::CInteractionDefaults& defaults);
void WriteInteractionDefaultsType(const ksclientbase::CInteractionDefaults& defaults, const SettingSetter& setter);
// The seven access values, chat first, share files last.
void WriteInteractionDefaultsCustom(const ksclientbase::CInteractionDefaults& defaults, const SettingSetter& setter);

// True when the document has an "AccessType" member. An integer "AccessType"
// 0 or 1 replaces the record by that preset, 2 makes it custom keeping its
// flags, any other number grants everything (preset 3). Flag members (0
// clears, 2 sets) are read only for a custom record.
bool ParseMeetingAccessControl(const std::wstring& json, ksclientbase::MeetingAccessControl& record);
void WriteMeetingAccessControlType(const ksclientbase::MeetingAccessControl& record, const SettingSetter& setter);
// Flags 0 to 6 in index order, each as int 0 or 1.
void WriteMeetingAccessControlFlags(const ksclientbase::MeetingAccessControl& record, const SettingSetter& setter);

}  // namespace ksshared
