#include "base/applog/log_throttle.h"

#include "base/applog/testing/fake_log_settings_store.h"
#include "base/applog/tests/logger_fixture.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/uuid/uuid.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ksapplog {
namespace {

using testing::FakeLogSettingsStore;
using testing::LoggerFixture;

boost::uuids::uuid Key(unsigned char n) {
  boost::uuids::uuid key{};
  key.data[15] = n;
  return key;
}

// One call: how long after the previous one, and what is written.
struct Step {
  std::uint64_t after;
  std::optional<std::wstring> written;
};

void RunScript(const std::vector<Step>& steps, std::uint64_t start, const char* name) {
  LogThrottle throttle;
  std::uint64_t now = start;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now += steps[i].after;
    EXPECT_EQ(steps[i].written, throttle.Next(Key(1), L"m", now, 5000, 5))
        << name << ", call " << i + 1;
  }
}

const std::wstring kCut = L"m -- next log entries will be omitted --";

TEST(LogThrottleTest, BurstsAreCutAndCounted) {
  const std::optional<std::wstring> none;
  // Six in a burst, three suppressed, 5 s quiet, then the count.
  RunScript({{0, L"m"}, {100, L"m"}, {100, L"m"}, {100, L"m"}, {100, L"m"}, {100, kCut},
             {100, none}, {100, none}, {100, none},
             {5001, L"m -- 3 previous log entries omitted --"}, {100, L"m"}},
            1000000, "burst");
  // Exactly six, then quiet: nothing was left out.
  RunScript({{0, L"m"}, {1, L"m"}, {1, L"m"}, {1, L"m"}, {1, L"m"}, {1, kCut}, {5001, L"m"}},
            1000000, "six");
  // Suppressed calls do not move the window: firing every 4 s stays silent,
  // and exactly 5 s after the last written line is still inside it.
  RunScript({{0, L"m"}, {0, L"m"}, {0, L"m"}, {0, L"m"}, {0, L"m"}, {0, kCut}, {4000, none},
             {1000, none}, {4000, L"m -- 2 previous log entries omitted --"}},
            1000000, "steady");
  // Right after boot the first window is not mistaken for a quiet period.
  RunScript({{0, L"m"}, {10, L"m"}, {10, L"m"}, {10, L"m"}, {10, L"m"}, {10, kCut}, {10, none}},
            0, "boot");
}

TEST(LogThrottleTest, KeysAreIndependent) {
  LogThrottle throttle;
  for (int i = 0; i < 8; ++i) {
    throttle.Next(Key(1), L"a", 100000, 5000, 5);
  }
  EXPECT_EQ(std::optional<std::wstring>(L"b"), throttle.Next(Key(2), L"b", 100000, 5000, 5));
  EXPECT_EQ(std::nullopt, throttle.Next(Key(1), L"a", 100000, 5000, 5));
}

class ThrottledWriteTest : public LoggerFixture {};

TEST_F(ThrottledWriteTest, WritesThroughTheLoggerOnItsClock) {
  auto logger = MakeLogger();
  logger->SetState(1);
  for (int i = 0; i < 8; ++i) {
    logger->WriteThrottled(kslogging::Warning, Key(7), L"noisy");
  }
  m_Clock->Advance(std::chrono::milliseconds(5001));
  logger->WriteThrottled(kslogging::Warning, Key(7), L"noisy");
  const std::string before = Line("2024/03/05 07:08:09.000", 4712, "!  ", "noisy");
  EXPECT_EQ(before + before + before + before + before +
                Line("2024/03/05 07:08:09.000", 4712, "!  ",
                     "noisy -- next log entries will be omitted --") +
                Line("!  ", "noisy -- 2 previous log entries omitted --"),
            Read());
}

TEST_F(ThrottledWriteTest, StartupInfoRunsTheLevelReset) {
  auto store = std::make_shared<FakeLogSettingsStore>();
  store->Set(kLogLevelKey, std::int32_t{50});
  store->Set(kVerboseStartedKey, std::wstring(L"2024/02/20 07:08:09.000"));
  auto logger = MakeLogger();
  logger->SetSettings(std::make_shared<ApplicationLoggingSettingsFacade>(store, kMaxLogFileSizeKey));
  logger->SetLogLevel(50);
  logger->SetState(1);
  logger->WriteStartupInfo();
  EXPECT_EQ(Line("   ", "LogLevelReset::ResetLogLevel(): Resetting log level from 50 to 100 after "
                      "336 hours"),
            Read());
  EXPECT_EQ(LogSettingValue(std::int32_t{100}), store->Get(kLogLevelKey));
}

// --- timed level reset --------------------------------------------------------

class LogLevelResetTest : public ::testing::Test {
 protected:
  LogLevelResetTest()
      : m_Settings(std::make_shared<ApplicationLoggingSettingsFacade>(m_Store, kMaxLogFileSizeKey)),
        m_Reset([this](int level, const std::wstring& message) { m_Lines.push_back({level, message}); },
                [this] { return m_Now; }) {}

  std::optional<LogSettingValue> Recorded() const { return m_Store->Get(kVerboseStartedKey); }

  std::shared_ptr<FakeLogSettingsStore> m_Store = std::make_shared<FakeLogSettingsStore>();
  std::shared_ptr<ILogSettings> m_Settings;
  boost::posix_time::ptime m_Now{boost::gregorian::date(2024, 3, 12),
                                 boost::posix_time::time_duration(7, 8, 9)};
  std::vector<std::pair<int, std::wstring>> m_Lines;
  LogLevelReset m_Reset;
};

TEST_F(LogLevelResetTest, FirstVerboseCheckRecordsTheStart) {
  m_Store->Set(kLogLevelKey, std::int32_t{50});
  m_Reset.Check(m_Settings, 50);
  EXPECT_EQ(LogSettingValue(std::wstring(L"2024/03/12 07:08:09.000")), Recorded());
  EXPECT_TRUE(m_Lines.empty());
  // The same start is kept by later checks within the week.
  m_Now += boost::posix_time::hours(24 * 7 - 1);
  m_Reset.Check(m_Settings, 50);
  EXPECT_EQ(LogSettingValue(std::wstring(L"2024/03/12 07:08:09.000")), Recorded());
  EXPECT_EQ(LogSettingValue(std::int32_t{50}), m_Store->Get(kLogLevelKey));
}

TEST_F(LogLevelResetTest, ResetsAfterSevenDays) {
  m_Store->Set(kLogLevelKey, std::int32_t{50});
  m_Store->Set(kVerboseStartedKey, std::wstring(L"2024/03/04 06:00:00.000"));
  m_Reset.Check(m_Settings, 50);
  ASSERT_EQ(1u, m_Lines.size());
  EXPECT_EQ(100, m_Lines[0].first);
  EXPECT_EQ(L"LogLevelReset::ResetLogLevel(): Resetting log level from 50 to 100 after 193 hours",
            m_Lines[0].second);
  EXPECT_EQ(LogSettingValue(std::wstring()), Recorded());
  EXPECT_EQ(LogSettingValue(std::int32_t{100}), m_Store->Get(kLogLevelKey));
}

TEST_F(LogLevelResetTest, UnreadableStartResetsAtOnce) {
  struct Case {
    const wchar_t* recorded;
    const wchar_t* reason;
  };
  const Case cases[] = {
      {L"not a date", L"LogLevelReset::Initialize(1): Unknown OldDate \"not a date\""},
      {L"2024/xx/01 00:00:00.000", L"LogLevelReset::Initialize(1): Unknown OldDate \"2024/xx/01 00:00:00.000\""},
      {L"2024/13/01 00:00:00.000", L"LogLevelReset::Initialize(2): Unknown OldDate \"2024/13/01 00:00:00.000\""},
      {L"2023/02/29 00:00:00.000", L"LogLevelReset::Initialize(2): Unknown OldDate \"2023/02/29 00:00:00.000\""},
      {L"2024/03/05 24:00:00.000", L"LogLevelReset::Initialize(2): Unknown OldDate \"2024/03/05 24:00:00.000\""},
  };
  for (const Case& c : cases) {
    m_Lines.clear();
    m_Store->Set(kLogLevelKey, std::int32_t{70});
    m_Store->Set(kVerboseStartedKey, std::wstring(c.recorded));
    m_Reset.Check(m_Settings, 70);
    ASSERT_EQ(2u, m_Lines.size()) << c.recorded;
    EXPECT_EQ(300, m_Lines[0].first);
    EXPECT_EQ(c.reason, m_Lines[0].second);
    EXPECT_EQ(L"LogLevelReset::ResetLogLevel(): Resetting log level from 70 to 100 after 0 hours",
              m_Lines[1].second);
    EXPECT_EQ(LogSettingValue(std::int32_t{100}), m_Store->Get(kLogLevelKey));
  }
}

TEST_F(LogLevelResetTest, ThresholdsQuietTheMessagesNotTheReset) {
  m_Store->Set(kVerboseStartedKey, std::wstring(L"garbage"));
  m_Store->SetDefault(kLogLevelKey, std::int32_t{400});
  m_Reset.Check(m_Settings, 350);  // above 300: nothing logged, still reset
  EXPECT_TRUE(m_Lines.empty());
  EXPECT_EQ(LogSettingValue(std::int32_t{400}), m_Store->Get(kLogLevelKey));
}

TEST_F(LogLevelResetTest, BackAtTheDefaultClearsALeftoverRecord) {
  m_Store->Set(kVerboseStartedKey, std::wstring(L"2024/03/04 06:00:00.000"));
  m_Store->Set(kLogLevelKey, std::int32_t{100});
  m_Reset.Check(m_Settings, 100);
  EXPECT_EQ(LogSettingValue(std::wstring()), Recorded());
  EXPECT_TRUE(m_Lines.empty());

  // The setting still below the default (not yet applied): keep the record.
  m_Store->Set(kVerboseStartedKey, std::wstring(L"2024/03/04 06:00:00.000"));
  m_Store->Set(kLogLevelKey, std::int32_t{50});
  m_Reset.Check(m_Settings, 100);
  EXPECT_EQ(LogSettingValue(std::wstring(L"2024/03/04 06:00:00.000")), Recorded());
}

TEST_F(LogLevelResetTest, NoSettingsOrNestedCheckDoesNothing) {
  m_Reset.Check(nullptr, 0);
  m_Reset.Check(std::make_shared<ApplicationLoggingSettingsFacade>(
                    std::weak_ptr<ILogSettingsStore>(), kMaxLogFileSizeKey),
                0);
  EXPECT_TRUE(m_Store->Writes().empty());

  // The reset's own log lines start a check from inside the running one;
  // it must be skipped rather than recurse.
  LogLevelReset* self = nullptr;
  int lines = 0;
  LogLevelReset reset(
      [&](int, const std::wstring&) {
        ++lines;
        self->Check(m_Settings, 0);
      },
      [this] { return m_Now; });
  self = &reset;
  m_Store->Set(kVerboseStartedKey, std::wstring(L"garbage"));
  reset.Check(m_Settings, 0);
  EXPECT_EQ(2, lines);
  EXPECT_EQ(2u, m_Store->Writes().size());
}

TEST(LogLevelResetFormatTest, RecordReadsBackAsTheSameTime) {
  const boost::posix_time::ptime times[] = {
      {boost::gregorian::date(2024, 2, 29), boost::posix_time::time_duration(23, 59, 59)},
      {boost::gregorian::date(1999, 1, 1), boost::posix_time::time_duration(0, 0, 0)},
  };
  for (const auto& time : times) {
    boost::posix_time::ptime back;
    ASSERT_EQ(LogLevelReset::ParseError::None,
              LogLevelReset::ParseStart(LogLevelReset::FormatStart(time), back));
    EXPECT_EQ(time, back);
  }
  EXPECT_EQ(L"2024/02/29 23:59:59.000", LogLevelReset::FormatStart(times[0]));
}

}  // namespace
}  // namespace ksapplog
