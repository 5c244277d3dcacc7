#pragma once

// The number of a meeting, with a marker for "a meeting that does not exist
// yet". The text form is what users type and see: "m123-456-789".

#include <cstdint>
#include <string>
#include <string_view>

namespace kssessionprotocol {

// The text of the new-meeting marker.
inline constexpr std::wstring_view kNewMeetingIdText = L"SPECIAL_ID_NEW_MEETING";

class MeetingId {
 public:
  MeetingId() = default;
  explicit MeetingId(int32_t number) : m_Number(number) {}
  static MeetingId NewMeeting() {
    MeetingId id;
    id.m_NewMeeting = true;
    return id;
  }

  void Clear() {
    m_Number = 0;
    m_NewMeeting = false;
  }
  int32_t GetNumber() const { return m_Number; }
  bool IsNewMeeting() const { return m_NewMeeting; }
  bool IsSet() const { return m_Number != 0; }

  // The marker's text, or "m" and the number (left-padded with zeros to 8
  // digits) grouped 3-3-rest: 42 gives "m000-000-42".
  std::wstring ToString() const;
  // Accepts the marker's text or "m" followed by digits and dashes, with
  // white space around; anything else leaves the ID cleared.
  void FromString(const std::wstring& text);

  // Only the number takes part in comparisons.
  friend bool operator==(const MeetingId& a, const MeetingId& b) { return a.m_Number == b.m_Number; }
  friend bool operator<(const MeetingId& a, const MeetingId& b) { return a.m_Number < b.m_Number; }

 private:
  int32_t m_Number = 0;
  bool m_NewMeeting = false;
};

}  // namespace kssessionprotocol
