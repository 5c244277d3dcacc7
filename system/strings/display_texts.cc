#include "system/strings/display_texts.h"

#include "system/machineid/ip_address.h"
#include "system/strings/string_table.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace ksshared {

namespace {

constexpr wchar_t kRightToLeftMark = L'\u200F';
constexpr std::int32_t kMeetingConnectionType = 9;
constexpr std::int32_t kInitialProtocolLevel = 5;
constexpr std::int32_t kZipTransferProtocolLevel = 6;
constexpr std::int32_t kLargestUnit = 5;
constexpr const wchar_t* kByteUnitNames[] = {L"", L"Bytes", L"kB", L"MB", L"GB", L"TB"};

struct NameSourceSlot {
  std::mutex mutex;
  std::shared_ptr<const IDisplayNameSource> source;
};

NameSourceSlot& NameSource() {
  // Never destroyed: names may be asked for while static objects go away.
  static NameSourceSlot* slot = new NameSourceSlot();
  return *slot;
}

std::atomic<std::int32_t> g_LocalProtocolLevel{kInitialProtocolLevel};

// Device IDs that do not fit 32 bits (and negative ones) show as 0.
std::uint32_t ShownDeviceId(std::int64_t deviceId) {
  return deviceId < 0 || deviceId > 0xFFFFFFFFll ? 0 : static_cast<std::uint32_t>(deviceId);
}

}  // namespace

void SetDisplayNameSource(std::shared_ptr<const IDisplayNameSource> source) {
  std::shared_ptr<const IDisplayNameSource> previous;
  std::lock_guard lock(NameSource().mutex);
  previous = std::exchange(NameSource().source, std::move(source));
}

std::shared_ptr<const IDisplayNameSource> GetDisplayNameSource() {
  std::lock_guard lock(NameSource().mutex);
  return NameSource().source;
}

bool IsInterfaceRightToLeft() { return false; }

void EmbedLeftToRight(std::wstring& text) {
  if (IsInterfaceRightToLeft()) {
    text = L'\u202A' + text + L'\u202C';
  }
}

void GroupDigitsByThree(std::wstring& text) {
  for (std::size_t at = text.size() >= 3 ? text.size() - 3 : 0; at > 0; at = at >= 3 ? at - 3 : 0) {
    text.insert(at, 1, L' ');
  }
  EmbedLeftToRight(text);
}

std::wstring FormatParticipantDisplayName(const IDisplayParticipants* participants,
                                          const kssessionprotocol::ParticipantIdentifier& id, std::uint32_t flags,
                                          bool lanConnection, bool meeting, const std::wstring& addressText) {
  if (!id.IsSet()) {
    return GetTextById(kTextUnknownParticipant);
  }
  const std::uint32_t shownId = ShownDeviceId(id.deviceId);
  std::wstring idText = std::to_wstring(shownId);
  GroupDigitsByThree(idText);
  if (lanConnection) {
    // On a LAN the device ID is the partner's IPv4 address.
    idText = !addressText.empty() ? addressText : ksmidhandling::IPv4ToString(shownId);
  }

  const bool showId = meeting ? (flags & kDisplayShowId) != 0
                              : (flags & (kDisplayShowId | kDisplayShowIdOutsideMeetings)) != 0;
  const bool showRole = meeting ? (flags & (kDisplayShowRole | kDisplayShowRoleInMeetings)) != 0
                                : (flags & kDisplayShowRole) != 0;
  const bool useNameSource = !meeting && (flags & kDisplayUseNameSource) != 0;

  const DisplayParticipant record = participants != nullptr ? participants->GetParticipant(id) : DisplayParticipant{};
  const bool validRecord = record.id.IsSet();

  std::wstring name;
  if (useNameSource && id.deviceId > 0) {
    if (const auto source = GetDisplayNameSource()) {
      name = source->GetName(id.deviceId);
    }
  }
  if (name.empty() && validRecord) {
    name = record.name;
  }
  if (name.empty()) {
    return idText;
  }

  std::wstring result = name;
  if (showId) {
    const std::wstring mark = IsInterfaceRightToLeft() ? std::wstring(1, kRightToLeftMark) : std::wstring();
    result += L" (" + mark + idText + mark + L")";
  }
  if (showRole && validRecord) {
    if (record.hasFirstAttribute) {
      result += L" (" + GetTextById(kTextRoleFirstAttribute) + L")";
    } else if (record.hasRight4) {
      result += L" (" + GetTextById(kTextRoleRight4) + L")";
    }
  }
  return result;
}

std::wstring GetParticipantDisplayName(const IDisplaySession& session,
                                       const kssessionprotocol::ParticipantIdentifier& id, std::uint32_t flags) {
  const auto participants = session.GetParticipants();
  if (!participants) {
    return std::wstring();
  }
  return FormatParticipantDisplayName(participants.get(), id, flags, session.IsDirectLan(),
                                      session.GetConnectionType() == kMeetingConnectionType,
                                      session.GetPartnerAddressText());
}

std::wstring GetPartnerDisplayName(const IDisplaySession& session, std::uint32_t flags) {
  if (session.GetConnectionType() == kMeetingConnectionType) {
    return session.GetMeetingIdText();
  }
  const auto participants = session.GetParticipants();
  if (!participants) {
    return std::wstring();
  }
  kssessionprotocol::ParticipantIdentifier partner = participants->GetPartnerParticipantId(flags);
  if (!partner.IsSet()) {
    partner = participants->GetFallbackParticipantId();
  }
  return GetParticipantDisplayName(session, partner, flags);
}

std::wstring FormatByteSize(std::uint64_t value, std::int32_t minUnit, std::int32_t digits, std::uint64_t divisor,
                            bool oneDecimal) {
  if (divisor == 0) {
    return std::wstring();
  }
  std::int32_t unit = 1;
  std::uint64_t remainder = 0;
  while ((value >= divisor || unit < minUnit) && unit != kLargestUnit) {
    remainder = value % divisor;
    value /= divisor;
    ++unit;
  }

  // The whole value is written, also beyond 32 bits, and the fraction is
  // computed in 128 bits so that a large divisor cannot overflow it.
  std::wstring number = std::to_wstring(value);
  if (unit > 1) {
    const unsigned scale = oneDecimal ? 10 : 100;
    const auto fraction =
        static_cast<std::uint64_t>(static_cast<unsigned __int128>(remainder) * scale / divisor);
    std::wstring fractionText = std::to_wstring(fraction);
    if (!oneDecimal && fractionText.size() < 2) {
      fractionText.insert(0, 1, L'0');
    }
    number += L'.' + fractionText;
  }

  if (digits != kAllDigitsSignificant) {
    std::int32_t counted = 0;
    for (wchar_t& c : number) {
      if (c < L'0' || c > L'9' || (counted == 0 && c == L'0')) {
        continue;
      }
      if (counted >= digits) {
        c = L'0';
      } else {
        ++counted;
      }
    }
  }

  std::wstring result = number + L' ' + kByteUnitNames[unit];
  EmbedLeftToRight(result);
  return result;
}

void SetLocalProtocolLevel(std::int32_t level) { g_LocalProtocolLevel.store(level); }

std::int32_t GetLocalProtocolLevel() { return g_LocalProtocolLevel.load(); }

bool IsZipTransferSupported(std::int32_t partnerLevel) {
  return GetLocalProtocolLevel() >= kZipTransferProtocolLevel && partnerLevel >= kZipTransferProtocolLevel;
}

}  // namespace ksshared
