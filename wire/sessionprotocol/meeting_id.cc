#include "wire/sessionprotocol/meeting_id.h"

#include "base/string_conversion.h"

#include <algorithm>
#include <cwctype>

namespace kssessionprotocol {

namespace {

constexpr std::size_t kPaddedDigits = 8;

std::wstring Trimmed(const std::wstring& text) {
  auto isSpace = [](wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
  return first < last ? std::wstring(first, last) : std::wstring();
}

}  // namespace

std::wstring MeetingId::ToString() const {
  if (m_NewMeeting) {
    return std::wstring(kNewMeetingIdText);
  }
  std::wstring digits = std::to_wstring(m_Number);
  if (digits.size() < kPaddedDigits) {
    digits.insert(0, kPaddedDigits - digits.size(), L'0');
  }
  return L"m" + digits.substr(0, 3) + L"-" + digits.substr(3, 3) + L"-" + digits.substr(6);
}

void MeetingId::FromString(const std::wstring& text) {
  Clear();
  std::wstring copy = Trimmed(text);
  if (copy == kNewMeetingIdText) {
    m_NewMeeting = true;
    return;
  }
  if (copy.empty() || std::towlower(static_cast<wint_t>(copy[0])) != L'm') {
    return;
  }
  std::erase(copy, L'-');
  m_Number = ksstd::WStringToInt(copy.substr(1), 0);
}

}  // namespace kssessionprotocol
