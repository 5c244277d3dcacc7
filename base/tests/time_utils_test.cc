#include "base/time_utils.h"

#include "base/testing/capturing_log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

namespace kstimeutils {
namespace {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

// Sets TZ for one test and puts the previous value back afterwards. POSIX TZ
// strings need no zone database.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* previous = std::getenv("TZ")) {
      m_Previous = previous;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_Previous) {
      setenv("TZ", m_Previous->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> m_Previous;
};

std::uint64_t BootTimeMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// The tick counts from boot and not from the wall clock: a wall clock that
// is set after boot must not move it.
TEST(TickTest, CountsMillisecondsOfBootTime) {
  const std::uint64_t before = BootTimeMilliseconds();
  const std::uint64_t tick = GetMillisecondsSinceBoot();
  const TickCount64 counter;
  const std::uint64_t counted = counter.GetMilliseconds();
  const std::uint64_t seconds = CreateTickCount64()->GetSeconds();
  const std::uint64_t after = BootTimeMilliseconds();
  EXPECT_GE(tick, before);
  EXPECT_LE(tick, counted);
  EXPECT_LE(counted, after);
  EXPECT_GE(seconds, before / 1000);
  EXPECT_LE(seconds, after / 1000);
}

TEST(ClockTest, TimeOfDayAndUtcMillisecondsFollowTheWallClock) {
  timeval before{};
  gettimeofday(&before, nullptr);
  const std::int64_t micro = GetTimeOfDayMicroseconds();
  const std::int64_t milli = GetUtcMillisecondsFrom1970OrValue(-1);
  timeval after{};
  gettimeofday(&after, nullptr);
  const std::int64_t beforeMicro = std::int64_t{before.tv_sec} * 1000000 + before.tv_usec;
  const std::int64_t afterMicro = std::int64_t{after.tv_sec} * 1000000 + after.tv_usec;
  EXPECT_GE(micro, beforeMicro);
  EXPECT_LE(micro, afterMicro);
  EXPECT_GE(milli, beforeMicro / 1000);
  EXPECT_LE(milli, afterMicro / 1000);
}

TEST(ClockTest, SteadyStopwatchMeasuresAtLeastTheSleptTime) {
  SteadyStopwatch stopwatch;
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  EXPECT_GE(stopwatch.ElapsedMilliseconds(), 15);
  stopwatch.Restart();
  EXPECT_LT(stopwatch.ElapsedMilliseconds(), 15000);
}

// A MicroTimer on hand-set clocks.
struct FakeClocks {
  std::int64_t wall = 0;
  std::uint64_t tick = 0;
  MicroTimer::Clocks Get() {
    return MicroTimer::Clocks{[this] { return wall; }, [this] { return tick; }};
  }
};

struct ElapsedCase {
  const char* name;
  std::int64_t startWall;
  std::uint64_t startTick;
  std::int64_t nowWall;
  std::uint64_t nowTick;
  ElapsedTime expected;
};

class ElapsedBetweenTest : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedBetweenTest, CrossChecksWallTimeAgainstTheTick) {
  const ElapsedCase& c = GetParam();
  FakeClocks clocks{c.startWall, c.startTick};
  MicroTimer timer(clocks.Get());
  clocks.wall = c.nowWall;
  clocks.tick = c.nowTick;
  const ElapsedTime result = timer.ElapsedBetween();
  EXPECT_EQ(result.value, c.expected.value);
  EXPECT_EQ(result.valid, c.expected.valid);
  EXPECT_EQ(result.error, c.expected.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElapsedBetweenTest,
    ::testing::Values(
        ElapsedCase{"Agreeing", 1000000, 5000, 1250000, 5250, {250000, true, L""}},
        ElapsedCase{"ApartByTheLimit", 1000000, 5000, 1117000, 5100, {117000, true, L""}},
        ElapsedCase{"TickAheadByTheLimit", 1000000, 5000, 1083000, 5100, {83000, true, L""}},
        ElapsedCase{"ApartByMoreThanTheLimit",
                    1000000, 5000, 1117001, 5100,
                    {100000, false, L"difference highres 117001 to lowres 100000 too large"}},
        // The wall clock was set forward by an hour meanwhile.
        ElapsedCase{"WallClockJumpedForward",
                    1000000, 5000, 3601000000, 5100,
                    {100000, false, L"difference highres 3600000000 to lowres 100000 too large"}},
        ElapsedCase{"WallClockWentBack",
                    1000000, 5000, 900000, 5100,
                    {100000, false, L"not monotonic start 1000000 > end 900000"}},
        ElapsedCase{"NotStarted", 0, 5000, 1000000, 5100, {0, false, L"not started"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MicroTimerTest, StartRestartsBothClocks) {
  FakeClocks clocks{1000000, 5000};
  MicroTimer timer(clocks.Get());
  clocks.wall = 2000000;
  clocks.tick = 6000;
  EXPECT_EQ(timer.ElapsedMicroseconds(), 1000000);
  EXPECT_EQ(timer.GetNowMicroseconds(), 2000000);
  timer.Start();
  clocks.wall += 10;
  EXPECT_EQ(timer.ElapsedMicroseconds(), 10);
  EXPECT_EQ(timer.ElapsedBetween().value, 10);
  EXPECT_TRUE(timer.ElapsedBetween().valid);
}

TEST(MicroTimerTest, RealClocksAgree) {
  MicroTimer timer;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const ElapsedTime result = timer.ElapsedBetween();
  EXPECT_TRUE(result.valid) << result.error;
  EXPECT_GE(result.value, 5000);
}

class FakeTick final : public ITickCount64 {
 public:
  explicit FakeTick(std::shared_ptr<std::atomic<std::uint64_t>> now) : m_Now(std::move(now)) {}
  std::uint64_t GetSeconds() const override { return *m_Now / 1000; }
  std::uint64_t GetMilliseconds() const override { return *m_Now; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> m_Now;
};

TEST(OffsetClockTest, CarriesTheReferenceTimeForwardByTheTick) {
  auto now = std::make_shared<std::atomic<std::uint64_t>>(5000);
  OffsetClock clock(ksstd::nn_make_unique<FakeTick>(now));
  EXPECT_TRUE(clock.GetCurrentTime().is_not_a_date_time());

  const pt::ptime noon(gr::date(2024, 3, 5), pt::hours(12));
  clock.SetReferenceTime(noon);
  *now = 6500;
  EXPECT_EQ(clock.GetCurrentTime(), noon + pt::milliseconds(1500));

  *now = 4999;  // below the reference tick
  EXPECT_TRUE(clock.GetCurrentTime().is_not_a_date_time());

  *now = 7000;
  clock.ResetReferenceTime();
  EXPECT_TRUE(clock.GetCurrentTime().is_not_a_date_time());
}

TEST(OffsetClockTest, DefaultClockUsesTheSystemTick) {
  OffsetClock clock;
  const pt::ptime reference(gr::date(2030, 1, 1));
  clock.SetReferenceTime(reference);
  const pt::ptime current = clock.GetCurrentTime();
  EXPECT_GE(current, reference);
  EXPECT_LT(current, reference + pt::seconds(60));
}

TEST(TimeTextTest, FormatDuration) {
  const struct {
    std::uint64_t seconds;
    const char* expected;
  } cases[] = {{0, "0:00"},       {59, "0:59"},         {61, "1:01"},
               {3599, "59:59"},   {3600, "1:00:00"},    {3725, "1:02:05"},
               {36000, "10:00:00"}, {360000, "100:00:00"}};
  for (const auto& c : cases) {
    EXPECT_EQ(TimeUtils::FormatDuration(c.seconds), c.expected) << c.seconds;
  }
}

TEST(TimeTextTest, TimeZoneTextShowsSignHoursAndAbsoluteMinutes) {
  const struct {
    const char* tz;
    const wchar_t* withName;
    const wchar_t* withoutName;
  } cases[] = {
      {"UTC0", L"UTC (UTC+0:00)", L" (UTC+0:00)"},
      {"XST-5:30", L"XST (UTC+5:30)", L" (UTC+5:30)"},
      {"NST3:30", L"NST (UTC-3:30)", L" (UTC-3:30)"},
      {"AAA0:30", L"AAA (UTC-0:30)", L" (UTC-0:30)"},
      {"EST5", L"EST (UTC-5:00)", L" (UTC-5:00)"},
      {"LHT-10:30", L"LHT (UTC+10:30)", L" (UTC+10:30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(TimeUtils::GetTimeZoneText(true), c.withName);
    EXPECT_EQ(TimeUtils::GetTimeZoneText(false), c.withoutName);
  }
}

TEST(TimeTextTest, LocalTimestampText) {
  ScopedTimeZone zone("UTC0");
  const std::time_t seconds = 1709622489;  // 2024-03-05 07:08:09 UTC
  const std::timespec at{seconds, 12345678};
  EXPECT_EQ(TimeUtils::FormatLocalTimestamp(at, true), L"03/05 07:08:09.012");
  EXPECT_EQ(TimeUtils::FormatLocalTimestamp(at, false), L"2024/03/05 07:08:09.012");

  const std::wstring now = TimeUtils::GetLocalTimestampText(false);
  ASSERT_GE(now.size(), 23u);
  EXPECT_EQ(now.substr(now.size() - 19, 1), L"/");
  EXPECT_EQ(now[now.size() - 4], L'.');
}

TEST(TimeTextTest, FormatTimeAsUtcAndLocal) {
  ksstd::testing::CapturingLog log;
  ScopedTimeZone zone("XST-5:30");
  const pt::ptime t(gr::date(2024, 3, 5), pt::time_duration(7, 8, 9));
  const std::wstring format = L"%d-%m-%Y %H:%M:%S";
  EXPECT_EQ(TimeUtils::FormatTime(t, format, true), L"05-03-2024 07:08:09");
  EXPECT_EQ(TimeUtils::FormatTime(t, format, false), L"05-03-2024 12:38:09");
  EXPECT_EQ(TimeUtils::FormatTime(pt::ptime(pt::not_a_date_time), format, true), L"not-a-date-time");
  EXPECT_EQ(TimeUtils::FormatTime(pt::ptime(pt::not_a_date_time), format, false), L"");
  EXPECT_EQ(TimeUtils::FormatTime(pt::ptime(gr::date(1969, 12, 31)), format, false), L"");
  EXPECT_EQ(log.Count(L"TimeUtils::Utc2LocalTime: cannot convert time"), 2u);
}

TEST(TimeConversionTest, Utc2LocalTimeBefore1970LogsAndGivesNotADateTime) {
  ksstd::testing::CapturingLog log;
  ScopedTimeZone zone("UTC0");
  const pt::ptime before(gr::date(1969, 12, 31), pt::time_duration(23, 59, 59));
  EXPECT_TRUE(TimeUtils::Utc2LocalTime(before).is_not_a_date_time());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, kslogging::Error);
  EXPECT_EQ(log.Lines()[0].message.rfind(L"TimeUtils::Utc2LocalTime: cannot convert time", 0), 0u);

  const pt::ptime epoch(gr::date(1970, 1, 1), pt::microseconds(5));
  EXPECT_EQ(TimeUtils::Utc2LocalTime(epoch), epoch);
}

TEST(TimeConversionTest, LocalTimeIfValidRejectsNegativeAndPost2038Times) {
  ScopedTimeZone zone("UTC0");
  for (std::time_t invalid : {std::time_t{2147483647}, std::time_t{-1}, std::time_t{4102444800}}) {
    SCOPED_TRACE(invalid);
    const std::tm tm = TimeUtils::LocalTimeIfValid(invalid);
    EXPECT_EQ(tm.tm_year, -1);
    EXPECT_EQ(tm.tm_mon, -1);
    EXPECT_EQ(tm.tm_mday, -1);
    EXPECT_EQ(tm.tm_hour, -1);
    EXPECT_EQ(tm.tm_sec, -1);
    EXPECT_EQ(tm.tm_isdst, -1);
    EXPECT_EQ(tm.tm_gmtoff, 0);
    EXPECT_EQ(tm.tm_zone, nullptr);
  }
  const std::tm last = TimeUtils::LocalTimeIfValid(2147483646);
  EXPECT_EQ(last.tm_year, 138);
  EXPECT_EQ(last.tm_sec, 6);
}

TEST(TimeTextTest, ToReadableIsoString) {
  const pt::ptime t(gr::date(2024, 3, 5), pt::time_duration(7, 8, 9) + pt::milliseconds(12));
  EXPECT_EQ(TimeUtils::ToReadableIsoString(t, false), L"2024-03-05 07:08:09.012000");
  EXPECT_EQ(TimeUtils::ToReadableIsoString(pt::ptime(pt::not_a_date_time), false), L"not-a-date-time");
  EXPECT_EQ(TimeUtils::ToReadableIsoString(pt::ptime(pt::pos_infin), false), L"+infinity");
  EXPECT_EQ(TimeUtils::ToReadableIsoString(pt::ptime(pt::neg_infin), false), L"-infinity");

  ScopedTimeZone zone("NST3:30");
  EXPECT_EQ(TimeUtils::ToReadableIsoString(t, true), L"2024-03-05 03:38:09.012000");
  EXPECT_THROW(TimeUtils::ToReadableIsoString(pt::ptime(gr::date(1960, 1, 1)), true), std::out_of_range);
}

}  // namespace
}  // namespace kstimeutils
