#include "base/time_utils.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "base/text_format.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kstimeutils {

namespace {

std::int64_t ReadClockNanoseconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

std::int64_t GetTimeOfDayMicroseconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

std::uint64_t GetMillisecondsSinceBoot() {
  // CLOCK_BOOTTIME starts at boot, keeps counting while suspended and is
  // never stepped, so differences of two readings are real elapsed time even
  // when the wall clock is set later (NTP on a board without RTC).
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::uint64_t TickCount64::GetSeconds() const { return GetMillisecondsSinceBoot() / 1000; }

std::uint64_t TickCount64::GetMilliseconds() const { return GetMillisecondsSinceBoot(); }

ksstd::nn_unique_ptr<ITickCount64> CreateTickCount64() {
  return ksstd::nn_make_unique<TickCount64>();
}

// ---------------------------------------------------------------------------
// MicroTimer

MicroTimer::MicroTimer() : MicroTimer(Clocks{}) {}

MicroTimer::MicroTimer(Clocks clocks) : m_Clocks(std::move(clocks)) { Start(); }

void MicroTimer::Start() {
  m_StartWallMicroseconds = m_Clocks.wallMicroseconds();
  m_StartTick = m_Clocks.tickMilliseconds();
}

std::int64_t MicroTimer::ElapsedMicroseconds() const {
  return m_Clocks.wallMicroseconds() - m_StartWallMicroseconds;
}

std::int64_t MicroTimer::GetNowMicroseconds() const { return m_Clocks.wallMicroseconds(); }

ElapsedTime MicroTimer::ElapsedBetween() const {
  ElapsedTime result;
  if (m_StartWallMicroseconds == 0) {
    result.error = L"not started";
    return result;
  }
  const std::int64_t nowMicroseconds = m_Clocks.wallMicroseconds();
  const std::uint64_t nowTick = m_Clocks.tickMilliseconds();
  const std::int64_t high = nowMicroseconds - m_StartWallMicroseconds;
  const std::int64_t low = static_cast<std::int64_t>(nowTick - m_StartTick) * 1000;
  if (nowMicroseconds < m_StartWallMicroseconds) {
    result.value = low;
    result.error = ksstd::Format(L"not monotonic start %1% > end %2%", m_StartWallMicroseconds, nowMicroseconds);
    return result;
  }
  if (std::llabs(high - low) <= kMaxDifferenceMicroseconds) {
    result.value = high;
    result.valid = true;
    return result;
  }
  result.value = low;
  result.error = ksstd::Format(L"difference highres %1% to lowres %2% too large", high, low);
  return result;
}

// ---------------------------------------------------------------------------
// SteadyStopwatch

SteadyStopwatch::SteadyStopwatch() : m_StartNanoseconds(ReadClockNanoseconds(CLOCK_MONOTONIC)) {}

void SteadyStopwatch::Restart() { m_StartNanoseconds = ReadClockNanoseconds(CLOCK_MONOTONIC); }

std::int64_t SteadyStopwatch::ElapsedMilliseconds() const {
  return (ReadClockNanoseconds(CLOCK_MONOTONIC) - m_StartNanoseconds) / 1000000;
}

// ---------------------------------------------------------------------------
// OffsetClock

OffsetClock::OffsetClock() : OffsetClock(CreateTickCount64()) {}

OffsetClock::OffsetClock(ksstd::nn_unique_ptr<ITickCount64> tickSource)
    : m_TickSource(std::move(tickSource)) {}

void OffsetClock::SetReferenceTime(const boost::posix_time::ptime& time) {
  const std::uint64_t tick = m_TickSource->GetMilliseconds();
  std::lock_guard lock(m_Mutex);
  m_ReferenceTime = time;
  m_ReferenceTick = tick;
}

void OffsetClock::ResetReferenceTime() {
  std::lock_guard lock(m_Mutex);
  m_ReferenceTime = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  m_ReferenceTick = kUnsetTick;
}

boost::posix_time::ptime OffsetClock::GetCurrentTime() const {
  const std::uint64_t tick = m_TickSource->GetMilliseconds();
  boost::posix_time::ptime referenceTime;
  std::uint64_t referenceTick;
  {
    std::lock_guard lock(m_Mutex);
    referenceTime = m_ReferenceTime;
    referenceTick = m_ReferenceTick;
  }
  if (referenceTime.is_not_a_date_time() || tick < referenceTick) {
    return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  }
  return referenceTime +
         boost::posix_time::milliseconds(static_cast<std::int64_t>(tick - referenceTick));
}

// ---------------------------------------------------------------------------
// Conversions and texts

std::int64_t GetUtcMillisecondsFrom1970OrValue(std::int64_t fallback) {
  const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
  if (now.is_not_a_date_time()) {
    if (kslogging::ShouldLog(kslogging::Error)) {
      kslogging::WriteLog(L"GetUtcMillisecondsFrom1970OrValue: Invalid universal time",
                          kslogging::Error);
    }
    return fallback;
  }
  const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return (now - epoch).total_microseconds() / 1000;
}

boost::posix_time::ptime TimeUtils::Utc2LocalTime(const boost::posix_time::ptime& utc) {
  try {
    return boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(utc);
  } catch (const std::exception& e) {
    if (kslogging::ShouldLog(kslogging::Error)) {
      kslogging::WriteLogException(L"TimeUtils::Utc2LocalTime: cannot convert time", e);
    }
    return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  }
}

std::tm TimeUtils::LocalTimeIfValid(std::time_t seconds) {
  std::tm result{};
  result.tm_sec = result.tm_min = result.tm_hour = -1;
  result.tm_mday = result.tm_mon = result.tm_year = -1;
  result.tm_wday = result.tm_yday = result.tm_isdst = -1;
  result.tm_gmtoff = 0;
  result.tm_zone = nullptr;
  // Negative times and times past 2038-01-19 stay invalid.
  if (static_cast<std::uint64_t>(seconds) <= 2147483646u) {
    localtime_r(&seconds, &result);
  }
  return result;
}

std::wstring TimeUtils::FormatTime(const boost::posix_time::ptime& time,
                                   const std::wstring& format, bool asUtc) {
  const boost::posix_time::ptime shown = asUtc ? time : Utc2LocalTime(time);
  if (!asUtc && shown.is_not_a_date_time()) {
    return std::wstring();
  }
  std::wostringstream out;
  // The stream's locale owns the facet.
  out.imbue(std::locale(out.getloc(), new boost::posix_time::wtime_facet(format.c_str())));
  out << shown;
  return out.str();
}

std::wstring TimeUtils::ToReadableIsoString(const boost::posix_time::ptime& time, bool toLocal) {
  std::wstring text = boost::posix_time::to_iso_extended_wstring(
      toLocal ? boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(time)
              : time);
  std::replace(text.begin(), text.end(), L'T', L' ');
  return text;
}

std::wstring TimeUtils::GetLocalTimestampText(bool omitYear) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return FormatLocalTimestamp(now, omitYear);
}

std::wstring TimeUtils::FormatLocalTimestamp(const std::timespec& realtime, bool omitYear) {
  std::tm local{};
  const std::time_t seconds = realtime.tv_sec;
  localtime_r(&seconds, &local);
  const int milliseconds = static_cast<int>(realtime.tv_nsec / 1000000);
  wchar_t buffer[64];
  if (omitYear) {
    std::swprintf(buffer, std::size(buffer), L"%02d/%02d %02d:%02d:%02d.%03d", local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds);
  } else {
    std::swprintf(buffer, std::size(buffer), L"%d/%02d/%02d %02d:%02d:%02d.%03d",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, milliseconds);
  }
  return buffer;
}

std::wstring TimeUtils::GetTimeZoneText(bool withName) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    return L"UNKNOWN";
  }
  // Sign, hours and minutes are taken apart so that a zone west of UTC with
  // minutes reads "-3:30" and one less than an hour west still shows its
  // sign ("-0:30").
  const long offset = local.tm_gmtoff;
  const wchar_t sign = offset < 0 ? L'-' : L'+';
  const long absolute = offset < 0 ? -offset : offset;
  const long hours = absolute / 3600;
  const long minutes = (absolute / 60) % 60;
  wchar_t buffer[128];
  if (withName && local.tm_zone != nullptr) {
    std::swprintf(buffer, std::size(buffer), L"%s (UTC%lc%ld:%02ld)", local.tm_zone,
                  static_cast<wint_t>(sign), hours, minutes);
  } else {
    std::swprintf(buffer, std::size(buffer), L" (UTC%lc%ld:%02ld)", static_cast<wint_t>(sign),
                  hours, minutes);
  }
  return buffer;
}

std::string TimeUtils::FormatDuration(std::uint64_t seconds) {
  const unsigned long long hours = seconds / 3600;
  const unsigned long long minutes = (seconds % 3600) / 60;
  const unsigned long long rest = seconds % 60;
  char buffer[64];
  if (seconds > 3599) {
    std::snprintf(buffer, sizeof(buffer), "%llu:%02llu:%02llu", hours, minutes, rest);
  } else {
    std::snprintf(buffer, sizeof(buffer), "%llu:%02llu", minutes, rest);
  }
  return buffer;
}

}  // namespace kstimeutils
