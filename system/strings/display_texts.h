#pragma once

// Texts the session code shows or logs about partners and transfers: display
// names of participants ("name (123 456 789)"), device IDs grouped by three,
// byte sizes with units, and the zipped-transfer test.
//
// The session objects these read belong to higher layers; they reach this
// code through the narrow interfaces below, which those layers implement.
//
// The agent's interface language is written left to right, so the
// right-to-left marks of these texts never appear in the agent.

#include "wire/sessionprotocol/participant_identifier.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace ksshared {

// What a display name needs of one participant record.
struct DisplayParticipant {
  kssessionprotocol::ParticipantIdentifier id;  // {0, 0}: no such participant
  std::wstring name;
  bool hasFirstAttribute = false;  // the record's attribute test with value 1
  bool hasRight4 = false;          // the record holds right 4
};

// The participant manager of a session.
class IDisplayParticipants {
 public:
  virtual ~IDisplayParticipants() = default;
  // A record with id {0, 0} when the session has no such participant.
  virtual DisplayParticipant GetParticipant(const kssessionprotocol::ParticipantIdentifier& id) const = 0;
  virtual kssessionprotocol::ParticipantIdentifier GetPartnerParticipantId(std::uint32_t flags) const = 0;
  // Used when the session names no partner for the flags.
  virtual kssessionprotocol::ParticipantIdentifier GetFallbackParticipantId() const = 0;
};

// The session information record.
class IDisplaySession {
 public:
  virtual ~IDisplaySession() = default;
  // May be null.
  virtual std::shared_ptr<const IDisplayParticipants> GetParticipants() const = 0;
  virtual bool IsDirectLan() const = 0;
  virtual std::int32_t GetConnectionType() const = 0;  // 9: a meeting
  virtual std::wstring GetPartnerAddressText() const = 0;
  virtual std::wstring GetMeetingIdText() const = 0;
};

// Names the connection information knows by device ID.
class IDisplayNameSource {
 public:
  virtual ~IDisplayNameSource() = default;
  // Empty when the source knows no name.
  virtual std::wstring GetName(std::int64_t deviceId) const = 0;
};

// The process-wide name source; null (the default) when there is none.
void SetDisplayNameSource(std::shared_ptr<const IDisplayNameSource> source);
std::shared_ptr<const IDisplayNameSource> GetDisplayNameSource();

// Display-name flags. Outside meetings: bit 0 or 4 shows the ID, bit 1 the
// role, bit 5 asks the name source. In meetings: bit 0 shows the ID, bit 1 or
// 6 the role; the name source is never asked.
inline constexpr std::uint32_t kDisplayShowId = 0x01;
inline constexpr std::uint32_t kDisplayShowRole = 0x02;
inline constexpr std::uint32_t kDisplayShowIdOutsideMeetings = 0x10;
inline constexpr std::uint32_t kDisplayUseNameSource = 0x20;
inline constexpr std::uint32_t kDisplayShowRoleInMeetings = 0x40;

// Numbers of the string-table texts used here.
inline constexpr std::int32_t kTextUnknownParticipant = 742;
inline constexpr std::int32_t kTextRoleRight4 = 2470;
inline constexpr std::int32_t kTextRoleFirstAttribute = 2471;

// Whether the interface language is written right to left (never, here).
bool IsInterfaceRightToLeft();
// In right-to-left interface text, wraps the text in U+202A ... U+202C.
void EmbedLeftToRight(std::wstring& text);

// "123456789" -> "123 456 789".
void GroupDigitsByThree(std::wstring& text);

// `participants` may be null. Device IDs outside 0..4294967295 are shown as 0.
std::wstring FormatParticipantDisplayName(const IDisplayParticipants* participants,
                                          const kssessionprotocol::ParticipantIdentifier& id, std::uint32_t flags,
                                          bool lanConnection, bool meeting, const std::wstring& addressText);
// Empty when the session has no participant manager.
std::wstring GetParticipantDisplayName(const IDisplaySession& session,
                                       const kssessionprotocol::ParticipantIdentifier& id, std::uint32_t flags);
std::wstring GetPartnerDisplayName(const IDisplaySession& session, std::uint32_t flags);

inline constexpr std::int32_t kAllDigitsSignificant = std::numeric_limits<std::int32_t>::max();

// "1.50 kB": the value in the largest unit (Bytes, kB, MB, GB, TB; at least
// the unit of index minUnit, 1 being Bytes) that keeps it at or above 1, with
// two decimals (one with oneDecimal) truncated. Digits beyond `digits`
// significant ones are written as 0. Empty for a divisor of 0.
std::wstring FormatByteSize(std::uint64_t value, std::int32_t minUnit = 0,
                            std::int32_t digits = kAllDigitsSignificant, std::uint64_t divisor = 1024,
                            bool oneDecimal = false);

// The process's protocol level, 5 unless start-up sets another.
void SetLocalProtocolLevel(std::int32_t level);
std::int32_t GetLocalProtocolLevel();
// Both sides at level 6 or above.
bool IsZipTransferSupported(std::int32_t partnerLevel);

}  // namespace ksshared
