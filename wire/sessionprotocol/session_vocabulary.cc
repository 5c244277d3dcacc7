#include "wire/sessionprotocol/session_vocabulary.h"

#include "base/stream_data.h"

#include <array>

namespace kssessionprotocol {

namespace {

struct RoleName {
  uint32_t bit;
  const wchar_t* name;
};

// Ascending by bit: the order in which names are joined.
constexpr std::array<RoleName, 8> kRoleNames{{
    {0, L"Unknown"},
    {1, L"Presenter"},
    {2, L"Spectator"},
    {4, L"Organizer"},
    {8, L"Conferencee"},
    {16, L"SipClient"},
    {32, L"Recorder"},
    {64, L"Router"},
}};

// Indexed by stream type number.
constexpr std::array<const wchar_t*, 35> kStreamTypeNames{
    L"Unknown",
    L"Misc",
    L"Screen",
    L"Audio",
    L"Video",
    L"Chat",
    L"File",
    L"VPN",
    L"FileBox",
    L"DragDrop",
    L"ScreenVideo",
    L"RemoteAudio",
    L"RemoteAudioControl",
    L"Print",
    L"RemoteSupport",
    L"RS_Misc",
    L"RS_Monitoring",
    L"RS_Apps",
    L"RS_Processes",
    L"RS_Configuration",
    L"RS_Logs",
    L"RS_Screenshot",
    L"RS_Chat",
    L"RS_Legacy",
    L"Clipboard",
    L"VoIP_Control",
    L"VoIP_Data",
    L"Vornick_Misc",
    L"Vornick_WebControl",
    L"VideoControl",
    L"Vornick_RemoteShell",
    L"Vornick_PortForwarding_High_Prio",
    L"Vornick_PortForwarding_Normal_Prio",
    L"Vornick_PortForwarding_Min_Prio",
    L"Vornick_PortForwarding_Lossy",
};

const wchar_t* CompressionModeName(uint32_t mode) {
  using namespace ksdatacompression;
  switch (mode) {
    case None: return L"None";
    case ZLibLevel9: return L"ZLibLevel9";
    case ZLibLevel6: return L"ZLibLevel6";
    case ZLibLevel3: return L"ZLibLevel3";
    case ZLibLevel3RLE: return L"ZLibLevel3RLE";
    case ZLibLevel1: return L"ZLibLevel1";
    case ZLibLevel1RLE: return L"ZLibLevel1RLE";
    case ZLibLevel0: return L"ZLibLevel0";
    case LZ4: return L"LZ4";
    case LzmaGood: return L"LzmaGood";
    case LzmaFast: return L"LzmaFast";
    default: return nullptr;
  }
}

bool HasBit(int32_t word, int32_t bit) { return (word & bit) != 0; }

struct SessionFlagRow {
  int32_t bit;
  int32_t excluded;
  int32_t accepted;
};

// Checked in this order; the first row that accepts decides.
constexpr std::array<SessionFlagRow, 7> kSessionFlagRows{{
    {0x200, 0x400, 0x3B9},
    {0x100, 0x600, 0x1B9},
    {0x80, 0x700, 0xB9},
    {0x20, 0x780, 0x39},
    {0x10, 0x7A0, 0x19},
    {0x8, 0x7B0, 0x9},
    {0x1, 0x7B8, 0x1},
}};

constexpr int32_t kAlwaysAcceptedBits = 0x6;

}  // namespace

std::wstring RoleToString(ParticipantType value, bool withPrefix) {
  const std::wstring prefix = withPrefix ? L"Role_" : L"";
  const uint32_t bits = static_cast<uint32_t>(value);
  std::wstring result;
  for (const RoleName& role : kRoleNames) {
    if ((bits & role.bit) == 0) {
      continue;
    }
    if (!result.empty()) {
      result += L",";
    }
    result += prefix;
    result += role.name;
  }
  if (result.empty()) {
    result = prefix + L"Unknown";
  }
  return result;
}

std::wstring StreamTypeToString(uint32_t type, bool withPrefix) {
  if (type >= kStreamTypeNames.size()) {
    return L"?";
  }
  std::wstring name = withPrefix ? L"StreamType_" : L"";
  name += kStreamTypeNames[type];
  return name;
}

std::wstring CompressionModeToString(uint32_t mode) {
  if (const wchar_t* name = CompressionModeName(mode)) {
    return name;
  }
  return std::to_wstring(mode);
}

std::string BandwidthKindToString(uint32_t kind) {
  switch (kind) {
    case BandwidthKind::Invalid: return "Invalid";
    case BandwidthKind::Capacity: return "Capacity";
    case BandwidthKind::RTT: return "RTT";
    case BandwidthKind::MaxCommandTypePlusOne: return "MaxCommandTypePlusOne";
    default: return std::to_string(kind);
  }
}

std::string QualityToString(int32_t quality) {
  switch (quality) {
    case Quality::Invalid: return "Invalid";
    case Quality::Poor: return "Poor";
    case Quality::Average: return "Average";
    case Quality::High: return "High";
    case Quality::Aborted: return "Aborted";
    default: return std::to_string(static_cast<uint32_t>(quality));
  }
}

bool HasStreamCompressionFlag(uint32_t flags) { return (flags & 0x8u) != 0; }

bool MatchesFlagWord(int32_t a, int32_t b) {
  if (!HasBit(a, 0x40)) {
    b &= ~0x40;
  }
  return b == a || HasBit(b, kAlwaysAcceptedBits);
}

bool EvaluateSessionFlagWords(int32_t a, int32_t b) {
  if (HasBit(a, 0x40)) {
    return HasBit(b, 0x40);
  }
  if (HasBit(a, 0x400)) {
    return !HasBit(b, 0x40) || HasBit(b, 0x400);
  }
  for (const SessionFlagRow& row : kSessionFlagRows) {
    if (HasBit(a, row.bit) && !HasBit(b, row.excluded) && (b == 0 || HasBit(b, row.accepted))) {
      return true;
    }
  }
  if (a == 0 && b == 0) {
    return true;
  }
  return HasBit(b, kAlwaysAcceptedBits);
}

}  // namespace kssessionprotocol
