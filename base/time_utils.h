#pragma once

// Clocks and time texts used across the system: a millisecond tick since
// boot, a self-checking microsecond stopwatch, a clock that carries a
// reference time forward by the tick, UTC/local conversions of ptime values
// and a few fixed text forms.

#include "base/nn.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kstimeutils {

// gettimeofday as microseconds since 1970.
std::int64_t GetTimeOfDayMicroseconds();

// Milliseconds since boot. Monotonic and counting time spent suspended: it
// never follows changes of the wall clock (boards without a real-time clock
// set their wall clock long after boot).
std::uint64_t GetMillisecondsSinceBoot();

class ITickCount64 {
 public:
  virtual ~ITickCount64() = default;
  virtual std::uint64_t GetSeconds() const = 0;
  virtual std::uint64_t GetMilliseconds() const = 0;
};

// The system tick: GetMillisecondsSinceBoot().
class TickCount64 final : public ITickCount64 {
 public:
  std::uint64_t GetSeconds() const override;
  std::uint64_t GetMilliseconds() const override;
};

ksstd::nn_unique_ptr<ITickCount64> CreateTickCount64();

struct ElapsedTime {
  std::int64_t value = 0;  // microseconds
  bool valid = false;
  std::wstring error;  // empty when valid
};

class IMicroTimer {
 public:
  virtual ~IMicroTimer() = default;
  virtual void Start() = 0;
  virtual std::int64_t ElapsedMicroseconds() const = 0;
  virtual std::int64_t GetNowMicroseconds() const = 0;
  // Elapsed wall time since Start(), cross-checked against the tick so that
  // a wall clock that was set in between is detected.
  virtual ElapsedTime ElapsedBetween() const = 0;
};

class MicroTimer final : public IMicroTimer {
 public:
  // Where the timer reads its two clocks; tests replace them.
  struct Clocks {
    std::function<std::int64_t()> wallMicroseconds = &GetTimeOfDayMicroseconds;
    std::function<std::uint64_t()> tickMilliseconds = &GetMillisecondsSinceBoot;
  };

  // Both start the timer.
  MicroTimer();
  explicit MicroTimer(Clocks clocks);

  void Start() override;
  std::int64_t ElapsedMicroseconds() const override;
  std::int64_t GetNowMicroseconds() const override;
  ElapsedTime ElapsedBetween() const override;

  // Largest accepted difference between the wall and the tick measurement.
  static constexpr std::int64_t kMaxDifferenceMicroseconds = 17000;

 private:
  Clocks m_Clocks;
  std::int64_t m_StartWallMicroseconds = 0;  // 0: not started
  std::uint64_t m_StartTick = 0;
};

// Measures elapsed time on CLOCK_MONOTONIC; not affected by the wall clock.
class SteadyStopwatch {
 public:
  SteadyStopwatch();
  void Restart();
  std::int64_t ElapsedMilliseconds() const;

 private:
  std::int64_t m_StartNanoseconds;
};

// Carries a reference time (for example the router time) forward by the tick.
class OffsetClock {
 public:
  OffsetClock();  // uses the system tick
  explicit OffsetClock(ksstd::nn_unique_ptr<ITickCount64> tickSource);
  OffsetClock(const OffsetClock&) = delete;
  OffsetClock& operator=(const OffsetClock&) = delete;

  void SetReferenceTime(const boost::posix_time::ptime& time);
  void ResetReferenceTime();
  // Not-a-date-time when unset or when the tick is below the reference tick.
  boost::posix_time::ptime GetCurrentTime() const;

  static constexpr std::uint64_t kUnsetTick = 4294967295u;

 private:
  ksstd::nn_unique_ptr<ITickCount64> m_TickSource;
  mutable std::mutex m_Mutex;
  boost::posix_time::ptime m_ReferenceTime;  // not-a-date-time when unset
  std::uint64_t m_ReferenceTick = kUnsetTick;
};

// A clock that tells the time of the router servers rather than the
// machine's own; implementations keep the last received time in an
// OffsetClock.
class IBaseClock {
 public:
  virtual ~IBaseClock() = default;
  // Not-a-date-time while no time is known.
  virtual boost::posix_time::ptime GetTime() = 0;
  // Forgets the known time and asks for a fresh one.
  virtual void Invalidate() = 0;
};

// The current UTC time in milliseconds since 1970, or fallback when the
// clock gives no valid time.
std::int64_t GetUtcMillisecondsFrom1970OrValue(std::int64_t fallback);

class TimeUtils {
 public:
  // Local time by the C library's zone rules; not-a-date-time (and a log
  // line) when the time cannot be converted.
  static boost::posix_time::ptime Utc2LocalTime(const boost::posix_time::ptime& utc);

  // All fields -1 (zone offset 0, no zone name) unless seconds, read as
  // unsigned, is at most 2147483646.
  static std::tm LocalTimeIfValid(std::time_t seconds);

  // strftime-style format, for example L"%d-%m-%Y %H:%M:%S". Empty when the
  // local conversion fails.
  static std::wstring FormatTime(const boost::posix_time::ptime& time,
                                 const std::wstring& format, bool asUtc);

  // "2024-03-05 07:08:09.012000"; the local conversion's exceptions pass
  // through to the caller.
  static std::wstring ToReadableIsoString(const boost::posix_time::ptime& time, bool toLocal);

  // Local wall time as YYYY/MM/DD hh:mm:ss.mmm, without "YYYY/" when omitYear.
  static std::wstring GetLocalTimestampText(bool omitYear);
  // The same for a given CLOCK_REALTIME value.
  static std::wstring FormatLocalTimestamp(const std::timespec& realtime, bool omitYear);

  // "CET (UTC+1:00)" with the name, " (UTC+1:00)" without; "UNKNOWN" when
  // the local time cannot be determined.
  static std::wstring GetTimeZoneText(bool withName);

  // h:mm:ss from one hour on, else m:ss.
  static std::string FormatDuration(std::uint64_t seconds);
};

}  // namespace kstimeutils
