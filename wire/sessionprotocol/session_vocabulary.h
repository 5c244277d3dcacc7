#pragma once

// The small shared vocabulary of multi-party sessions and their streams:
// participant roles, stream types, compression modes, bandwidth-test kinds,
// result qualities, and the bit logic of the flag words that sessions and
// streams exchange. Numbers are what peers send; the names are the texts
// written to logs and reports.

#include <cstdint>
#include <string>

namespace kssessionprotocol {

// A set of role bits.
enum class ParticipantType : uint32_t {
  Unknown = 0,
  Presenter = 1,
  Spectator = 2,
  Organizer = 4,
  Conferencee = 8,
  SipClient = 16,
  Recorder = 32,
  Router = 64,
};

constexpr ParticipantType operator|(ParticipantType a, ParticipantType b) {
  return static_cast<ParticipantType>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr ParticipantType operator&(ParticipantType a, ParticipantType b) {
  return static_cast<ParticipantType>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}
constexpr ParticipantType operator~(ParticipantType a) {
  return static_cast<ParticipantType>(~static_cast<uint32_t>(a));
}
constexpr ParticipantType& operator|=(ParticipantType& a, ParticipantType b) { return a = a | b; }
constexpr ParticipantType& operator&=(ParticipantType& a, ParticipantType b) { return a = a & b; }
constexpr bool SharesRoleBit(ParticipantType a, ParticipantType b) {
  return (static_cast<uint32_t>(a) & static_cast<uint32_t>(b)) != 0;
}

// Every role whose bit is set, in ascending bit order, joined with ","; each
// name carries "Role_" when withPrefix is set. No known bit gives "Unknown".
std::wstring RoleToString(ParticipantType value, bool withPrefix);

// Stream type numbers (unsigned 32-bit on the wire).
namespace StreamType {
enum Value : uint32_t {
  Unknown = 0,
  Misc = 1,
  Screen = 2,
  Audio = 3,
  Video = 4,
  Chat = 5,
  File = 6,
  VPN = 7,
  FileBox = 8,
  DragDrop = 9,
  ScreenVideo = 10,
  RemoteAudio = 11,
  RemoteAudioControl = 12,
  Print = 13,
  RemoteSupport = 14,
  RS_Misc = 15,
  RS_Monitoring = 16,
  RS_Apps = 17,
  RS_Processes = 18,
  RS_Configuration = 19,
  RS_Logs = 20,
  RS_Screenshot = 21,
  RS_Chat = 22,
  RS_Legacy = 23,
  Clipboard = 24,
  VoIP_Control = 25,
  VoIP_Data = 26,
  Vornick_Misc = 27,
  Vornick_WebControl = 28,
  VideoControl = 29,
  Vornick_RemoteShell = 30,
  Vornick_PortForwarding_High_Prio = 31,
  Vornick_PortForwarding_Normal_Prio = 32,
  Vornick_PortForwarding_Min_Prio = 33,
  Vornick_PortForwarding_Lossy = 34,
};
}  // namespace StreamType

// The name, with "StreamType_" in front when asked; "?" for an unknown type.
std::wstring StreamTypeToString(uint32_t type, bool withPrefix);

// The names of the compression modes of ksdatacompression::CompressionMode;
// a mode without a name gives its decimal number.
std::wstring CompressionModeToString(uint32_t mode);

namespace BandwidthKind {
enum Value : uint32_t {
  Invalid = 0,
  Capacity = 1,
  RTT = 2,
  // One more than the highest kind; 3 is a kind without a name.
  MaxCommandTypePlusOne = 4,
};
}  // namespace BandwidthKind

namespace Quality {
enum Value : int32_t {
  Aborted = -2,
  Invalid = 0,
  Poor = 1,
  Average = 2,
  High = 3,
};
}  // namespace Quality

// The name, or the decimal number of the value taken as unsigned 32-bit.
std::string BandwidthKindToString(uint32_t kind);
std::string QualityToString(int32_t quality);

struct BandwidthResult {
  uint32_t kind = BandwidthKind::Invalid;
  uint32_t value = 0;
  int32_t quality = Quality::Invalid;
  uint32_t reserved = 0;

  BandwidthResult() = default;
  explicit BandwidthResult(uint32_t resultKind) : kind(resultKind) {}

  friend bool operator==(const BandwidthResult&, const BandwidthResult&) = default;
};

// Bit 3 of a stream's flag word: the stream is compressed (mode 3,
// "ZLibLevel6"), otherwise it is sent with mode 1 ("None").
bool HasStreamCompressionFlag(uint32_t flags);
// Unless a carries 0x40, 0x40 of b is ignored; true when b then equals a or
// carries 2 or 4.
bool MatchesFlagWord(int32_t a, int32_t b);
// The connection check between a session's flag word a and a peer's b.
bool EvaluateSessionFlagWords(int32_t a, int32_t b);

}  // namespace kssessionprotocol
