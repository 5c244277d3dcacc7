#pragma once

// A logging back end for tests: installs itself in the front end's table and
// records every line that passes the threshold. Only one may exist at a time.
//
//   ksstd::testing::CapturingLog log;           // threshold 0: records all
//   ...
//   EXPECT_TRUE(log.Contains(L"Too many bytes left"));

#include "base/logging_entry_points.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace ksstd::testing {

struct CapturedLine {
  int level;
  std::wstring message;
  bool throttled;
};

class CapturingLog {
 public:
  explicit CapturingLog(int threshold = 0) {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    s.lines.clear();
    s.threshold = threshold;
    kslogging::LoggingEntryPoints entries;
    entries.writeLog = &WriteLog;
    entries.writeLogThrottled = &WriteThrottled;
    entries.setLoggingEnabled = [](bool) {};
    entries.setLogLevel = [](int level) {
      std::lock_guard lock(GetState().mutex);
      GetState().threshold = level;
    };
    entries.getLogLevel = [] {
      std::lock_guard lock(GetState().mutex);
      return GetState().threshold;
    };
    entries.getLogDirectory = [] { return std::wstring(L"/tmp/"); };
    entries.setLogDirectory = [](const std::wstring&) {};
    entries.setLogLineMark = [](int) {};
    entries.setLoggingPaused = [](bool) {};
    entries.setStartupInfo = [](const std::shared_ptr<kslogging::IStartupInfo>&) {};
    entries.stopLogRotation = [] {};
    kslogging::InstallEntryPoints(entries);
  }
  ~CapturingLog() { kslogging::InstallEntryPoints(kslogging::LoggingEntryPoints{}); }
  CapturingLog(const CapturingLog&) = delete;
  CapturingLog& operator=(const CapturingLog&) = delete;

  std::vector<CapturedLine> Lines() const {
    std::lock_guard lock(GetState().mutex);
    return GetState().lines;
  }
  void Clear() {
    std::lock_guard lock(GetState().mutex);
    GetState().lines.clear();
  }
  // Whether some recorded message contains the text (at the level, if given).
  bool Contains(const std::wstring& text, int level = -1) const {
    auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const CapturedLine& l) {
      return l.message.find(text) != std::wstring::npos && (level < 0 || l.level == level);
    });
  }
  size_t Count(const std::wstring& text) const {
    auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) {
      return l.message.find(text) != std::wstring::npos;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<CapturedLine> lines;
    int threshold = 0;
  };
  static State& GetState() {
    static State state;
    return state;
  }
  static void WriteLog(const std::wstring& message, int level) {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    if (s.threshold <= level) {
      s.lines.push_back({level, message, false});
    }
  }
  static void WriteThrottled(int level, const boost::uuids::uuid&, const std::wstring& message) {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    if (s.threshold <= level) {
      s.lines.push_back({level, message, true});
    }
  }
};

}  // namespace ksstd::testing
