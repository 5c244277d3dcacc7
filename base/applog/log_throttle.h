#pragma once

// Two policies that keep log files useful over months of unattended running:
// per-call-site throttling of bursts, and the reset of a temporarily lowered
// log level after a week.

#include "base/applog/log_settings.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ksapplog {

// Cuts a burst of lines from one call site (one key) after `count` + 1 lines
// and stays silent until `window` ms pass without a written line; the first
// line after that says how many were left out. Lines that are suppressed do
// not move the window, so a call site firing more often than the window
// stays silent.
class LogThrottle {
 public:
  // The line to write for this call, or nothing. `now` is milliseconds on a
  // monotonic clock.
  std::optional<std::wstring> Next(const boost::uuids::uuid& key, const std::wstring& message,
                                   std::uint64_t now, std::uint32_t window, std::uint32_t count);

 private:
  struct Entry {
    std::uint64_t lastWritten = 0;
    std::int64_t count = 0;
  };

  std::mutex m_Mutex;
  // One entry per call site; call sites are a fixed set, so it never shrinks.
  std::map<boost::uuids::uuid, Entry> m_Entries;
};

// Sets "Log_Level" back to its default seven days after a more verbose level
// was first seen. The start of the verbose period lives in the settings, so
// the days are counted across restarts.
class LogLevelReset {
 public:
  using LogWriter = std::function<void(int level, const std::wstring& message)>;
  using LocalClock = std::function<boost::posix_time::ptime()>;

  static constexpr std::int64_t kResetAfterSeconds = 7 * 24 * 3600;

  LogLevelReset(LogWriter writer, LocalClock localNow);

  // `threshold` is the logger's level in force. Skipped, not waited for,
  // when another check is running.
  void Check(const std::shared_ptr<ILogSettings>& settings, int threshold);

  // The recorded start, or nothing when it is no date; logs why at 300.
  std::optional<boost::posix_time::ptime> Initialize(ILogSettings& settings, int threshold);
  void ResetLogLevel(ILogSettings& settings, int threshold, int defaultLevel,
                     std::int64_t elapsedSeconds);

  // "%Y/%m/%d %H:%M:%S.000".
  static std::wstring FormatStart(const boost::posix_time::ptime& time);

  enum class ParseError { None, NotANumber, OutOfRange };
  // Reads "Y/M/D h:m:s[.fff]"; the fraction is accepted and ignored.
  static ParseError ParseStart(const std::wstring& text, boost::posix_time::ptime& out);

 private:
  void ResetIfDue(ILogSettings& settings, int threshold, int defaultLevel);

  LogWriter m_Writer;
  LocalClock m_LocalNow;
  std::atomic<bool> m_Running{false};
};

}  // namespace ksapplog
