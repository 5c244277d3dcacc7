#pragma once

// Time and process information for loggers under test: a clock that moves
// only when told to, and fixed process facts the test can change.

#include "base/applog/log_info.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace ksapplog::testing {

// Shared by the test and the logger's FakeTimeInformation.
class FakeClock {
 public:
  // 2024/03/05 07:08:09.000 local time, 1000 s after boot.
  FakeClock()
      : m_Local(boost::gregorian::date(2024, 3, 5),
                boost::posix_time::time_duration(7, 8, 9)) {}

  void Advance(std::chrono::milliseconds step) {
    std::lock_guard lock(m_Mutex);
    m_Milliseconds += static_cast<std::uint64_t>(step.count());
    m_Local += boost::posix_time::milliseconds(step.count());
  }
  std::uint64_t Milliseconds() const {
    std::lock_guard lock(m_Mutex);
    return m_Milliseconds;
  }
  boost::posix_time::ptime LocalTime() const {
    std::lock_guard lock(m_Mutex);
    return m_Local;
  }
  // The logger's time text of the current moment.
  std::wstring TimeText() const {
    const boost::posix_time::ptime now = LocalTime();
    const auto date = now.date();
    const auto clock = now.time_of_day();
    wchar_t text[40];
    std::swprintf(text, std::size(text), L"%d/%02d/%02d %02d:%02d:%02d.%03d",
                  static_cast<int>(date.year()), static_cast<int>(date.month()),
                  static_cast<int>(date.day()), static_cast<int>(clock.hours()),
                  static_cast<int>(clock.minutes()), static_cast<int>(clock.seconds()),
                  static_cast<int>(clock.fractional_seconds() / 1000));
    return text;
  }

 private:
  mutable std::mutex m_Mutex;
  std::uint64_t m_Milliseconds = 1000000;
  boost::posix_time::ptime m_Local;
};

class FakeTimeInformation final : public ITimeInformation {
 public:
  explicit FakeTimeInformation(std::shared_ptr<FakeClock> clock) : m_Clock(std::move(clock)) {}
  std::wstring GetTimeText() const override { return m_Clock->TimeText(); }
  std::uint64_t GetMilliseconds() const override { return m_Clock->Milliseconds(); }
  boost::posix_time::ptime GetLocalTime() const override {
    const boost::posix_time::ptime now = m_Clock->LocalTime();
    return boost::posix_time::ptime(now.date(),
                                    boost::posix_time::seconds(now.time_of_day().total_seconds()));
  }

 private:
  std::shared_ptr<FakeClock> m_Clock;
};

struct FakeProcessFacts {
  std::mutex mutex;
  std::uint32_t processId = 4711;
  std::uint64_t threadId = 4712;
  int lastError = 0;
  bool root = true;
};

class FakeProcessInformation final : public IProcessInformation {
 public:
  explicit FakeProcessInformation(std::shared_ptr<FakeProcessFacts> facts)
      : m_Facts(std::move(facts)) {}
  bool IsRoot() const override {
    std::lock_guard lock(m_Facts->mutex);
    return m_Facts->root;
  }
  std::uint64_t GetThreadId() const override {
    std::lock_guard lock(m_Facts->mutex);
    return m_Facts->threadId;
  }
  std::uint32_t GetProcessId() const override {
    std::lock_guard lock(m_Facts->mutex);
    return m_Facts->processId;
  }
  std::uint32_t GetSessionId() const override { return 1337; }
  int GetLastError() const override {
    std::lock_guard lock(m_Facts->mutex);
    return m_Facts->lastError;
  }

 private:
  std::shared_ptr<FakeProcessFacts> m_Facts;
};

}  // namespace ksapplog::testing
