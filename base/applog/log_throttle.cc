#include "base/applog/log_throttle.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cwchar>
#include <exception>
#include <vector>

#include "base/text_format.h"

namespace ksapplog {

// --- LogThrottle -----------------------------------------------------------

std::optional<std::wstring> LogThrottle::Next(const boost::uuids::uuid& key,
                                              const std::wstring& message, std::uint64_t now,
                                              std::uint32_t window, std::uint32_t count) {
  const std::int64_t limit = count;
  std::lock_guard lock(m_Mutex);
  const auto found = m_Entries.find(key);
  // A call site never seen before starts quiet. Comparing elapsed time
  // instead of "last < now - window" keeps the first window after boot
  // (now < window) from counting as quiet for every call.
  const bool quiet = found == m_Entries.end() ||
                     (now >= found->second.lastWritten && now - found->second.lastWritten > window);
  Entry& entry = found == m_Entries.end() ? m_Entries[key] : found->second;
  if (quiet) {
    std::wstring line = message;
    if (entry.count > limit) {
      line += L" -- " + std::to_wstring(entry.count - limit) + L" previous log entries omitted --";
    }
    entry.count = 0;
    entry.lastWritten = now;
    return line;
  }
  if (entry.count < limit - 1) {
    ++entry.count;
    entry.lastWritten = now;
    return message;
  }
  if (entry.count < limit) {
    entry.count = limit;
    entry.lastWritten = now;
    return message + L" -- next log entries will be omitted --";
  }
  ++entry.count;
  return std::nullopt;
}

// --- LogLevelReset ---------------------------------------------------------

namespace {

// Reads the digits of [begin, end) into value.
LogLevelReset::ParseError ReadNumber(const std::wstring& text, std::size_t begin, std::size_t end,
                                     int& value) {
  if (begin >= end) {
    return LogLevelReset::ParseError::NotANumber;
  }
  std::int64_t number = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const wchar_t c = text[i];
    if (c < L'0' || c > L'9') {
      return LogLevelReset::ParseError::NotANumber;
    }
    number = number * 10 + (c - L'0');
    if (number > 1000000) {
      return LogLevelReset::ParseError::OutOfRange;
    }
  }
  value = static_cast<int>(number);
  return LogLevelReset::ParseError::None;
}

// Splits [begin, end) at each separator into exactly `fields` numbers.
LogLevelReset::ParseError ReadFields(const std::wstring& text, std::size_t begin, std::size_t end,
                                     const wchar_t* separators, std::vector<int>& fields,
                                     std::size_t count) {
  fields.clear();
  std::size_t start = begin;
  while (fields.size() < count) {
    std::size_t stop = start;
    while (stop < end && std::wcschr(separators, text[stop]) == nullptr) {
      ++stop;
    }
    int value = 0;
    const auto error = ReadNumber(text, start, stop, value);
    if (error != LogLevelReset::ParseError::None) {
      return error;
    }
    fields.push_back(value);
    if (stop >= end) {
      break;
    }
    start = stop + 1;
  }
  return fields.size() == count ? LogLevelReset::ParseError::None
                                : LogLevelReset::ParseError::NotANumber;
}

}  // namespace

LogLevelReset::LogLevelReset(LogWriter writer, LocalClock localNow)
    : m_Writer(std::move(writer)), m_LocalNow(std::move(localNow)) {}

std::wstring LogLevelReset::FormatStart(const boost::posix_time::ptime& time) {
  const auto date = time.date();
  const auto clock = time.time_of_day();
  wchar_t buffer[48];
  std::swprintf(buffer, std::size(buffer), L"%04d/%02d/%02d %02d:%02d:%02d.000",
                static_cast<int>(date.year()), static_cast<int>(date.month()),
                static_cast<int>(date.day()), static_cast<int>(clock.hours()),
                static_cast<int>(clock.minutes()), static_cast<int>(clock.seconds()));
  return buffer;
}

LogLevelReset::ParseError LogLevelReset::ParseStart(const std::wstring& text,
                                                    boost::posix_time::ptime& out) {
  const std::size_t blank = text.find(L' ');
  if (blank == std::wstring::npos) {
    return ParseError::NotANumber;
  }
  std::vector<int> date;
  ParseError error = ReadFields(text, 0, blank, L"/-", date, 3);
  if (error != ParseError::None) {
    return error;
  }
  // The fraction is written as ".000"; it is checked but not used.
  std::size_t timeEnd = text.size();
  const std::size_t dot = text.find(L'.', blank + 1);
  if (dot != std::wstring::npos) {
    int fraction = 0;
    error = ReadNumber(text, dot + 1, text.size(), fraction);
    if (error != ParseError::None) {
      return error;
    }
    timeEnd = dot;
  }
  std::vector<int> clock;
  error = ReadFields(text, blank + 1, timeEnd, L":", clock, 3);
  if (error != ParseError::None) {
    return error;
  }
  if (clock[0] > 23 || clock[1] > 59 || clock[2] > 59) {
    return ParseError::OutOfRange;
  }
  try {
    const boost::gregorian::date day(static_cast<unsigned short>(date[0]),
                                     static_cast<unsigned short>(date[1]),
                                     static_cast<unsigned short>(date[2]));
    out = boost::posix_time::ptime(day, boost::posix_time::hours(clock[0]) +
                                            boost::posix_time::minutes(clock[1]) +
                                            boost::posix_time::seconds(clock[2]));
  } catch (const std::out_of_range&) {
    return ParseError::OutOfRange;
  }
  return ParseError::None;
}

void LogLevelReset::Check(const std::shared_ptr<ILogSettings>& settings, int threshold) {
  if (!settings) {
    return;
  }
  bool expected = false;
  if (!m_Running.compare_exchange_strong(expected, true)) {
    return;
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{m_Running};

  const int defaultLevel = settings->GetDefaultLogLevel();
  if (defaultLevel > threshold) {
    ResetIfDue(*settings, threshold, defaultLevel);
  } else if (settings->GetLogLevel() >= defaultLevel &&
             settings->GetVerboseStarted() != settings->GetDefaultVerboseStarted()) {
    // Back at the default: the verbose period is over, forget when it began.
    settings->SetVerboseStarted(settings->GetDefaultVerboseStarted());
  }
}

std::optional<boost::posix_time::ptime> LogLevelReset::Initialize(ILogSettings& settings,
                                                                  int threshold) {
  const std::wstring recorded = settings.GetVerboseStarted();
  boost::posix_time::ptime start;
  const ParseError error = ParseStart(recorded, start);
  if (error == ParseError::None) {
    return start;
  }
  if (threshold <= 300) {
    const wchar_t* text = error == ParseError::NotANumber
                              ? L"LogLevelReset::Initialize(1): Unknown OldDate \"%1%\""
                              : L"LogLevelReset::Initialize(2): Unknown OldDate \"%1%\"";
    m_Writer(300, ksstd::Format(text, recorded));
  }
  return std::nullopt;
}

void LogLevelReset::ResetLogLevel(ILogSettings& settings, int threshold, int defaultLevel,
                                  std::int64_t elapsedSeconds) {
  if (threshold <= 100) {
    m_Writer(100, ksstd::Format(L"LogLevelReset::ResetLogLevel(): Resetting log level from %1% "
                                  L"to %2% after %3% hours", settings.GetLogLevel(), defaultLevel, (elapsedSeconds / 3600)));
  }
  settings.SetVerboseStarted(settings.GetDefaultVerboseStarted());
  settings.SetLogLevelSetting(defaultLevel);
}

void LogLevelReset::ResetIfDue(ILogSettings& settings, int threshold, int defaultLevel) {
  if (settings.GetVerboseStarted() == settings.GetDefaultVerboseStarted()) {
    settings.SetVerboseStarted(FormatStart(m_LocalNow()));
    return;
  }
  const std::optional<boost::posix_time::ptime> start = Initialize(settings, threshold);
  std::int64_t elapsed = 0;
  if (start) {
    elapsed = (m_LocalNow() - *start).total_seconds();
    if (elapsed < kResetAfterSeconds) {
      return;
    }
  }
  ResetLogLevel(settings, threshold, defaultLevel, elapsed);
}

}  // namespace ksapplog
