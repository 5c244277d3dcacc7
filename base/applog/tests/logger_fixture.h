#pragma once

// A logger on fakes (clock, process facts, retry timers) writing real files
// in a private temporary folder, and helpers to read them back.

#include "base/applog/logging_impl.h"
#include "base/applog/testing/fake_log_info.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/temp_dir.h"
#include "base/logging.h"
#include "base/string_conversion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ksapplog::testing {

using ksstd::testing::FakeSteadyTimerFactory;
using ksstd::testing::FakeTimerQueue;

class LoggerFixture : public ::testing::Test {
 protected:

  // A logger with the names test.log, test2.log and test_OLD.log in the
  // temporary folder, still undecided (state 2).
  // `directory` empty means the temporary folder.
  std::unique_ptr<LoggingImpl> MakeLogger(std::unique_ptr<ILogfile> file = nullptr,
                                          const std::wstring& directory = std::wstring()) {
    auto logger = std::make_unique<LoggingImpl>(
        std::make_unique<FakeProcessInformation>(m_Facts), std::make_unique<ProductInformation>(),
        std::make_unique<FakeTimeInformation>(m_Clock),
        file ? std::move(file) : std::make_unique<LogfilePosix>(),
        std::make_unique<FakeSteadyTimerFactory>(m_Timers));
    logger->SetFileNames(L"test.log", L"test2.log", L"test_OLD.log");
    logger->SetLogDirectory(directory.empty() ? Dir() : directory);
    return logger;
  }

  std::wstring Dir() const { return ksstd::Utf8ToWide(m_Dir); }
  std::string PathOf(const std::string& name) const { return m_Dir + name; }

  std::string Read(const std::string& name = "test.log") const {
    std::ifstream in(PathOf(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(PathOf(name)); }

  // The line the logger writes now for process 4711, thread 4712.
  std::string Line(const std::string& marker, const std::string& message) const {
    return Line(ksstd::WideToUtf8(m_Clock->TimeText()), 4712, marker, message);
  }
  static std::string Line(const std::string& time, std::uint64_t thread,
                          const std::string& marker, const std::string& message) {
    std::string tid = std::to_string(thread);
    if (tid.size() < 5) {
      tid.insert(0, 5 - tid.size(), ' ');
    }
    return time + "  4711 " + tid + "  " + marker + message + "\n";
  }

  void SetErrno(int value) {
    std::lock_guard lock(m_Facts->mutex);
    m_Facts->lastError = value;
  }
  void SetThread(std::uint64_t id) {
    std::lock_guard lock(m_Facts->mutex);
    m_Facts->threadId = id;
  }

  ksstd::testing::TempDir m_Temp{"ks_applog"};
  // With a trailing separator, as the logger keeps directories.
  std::string m_Dir = m_Temp.Path() + "/";
  std::shared_ptr<FakeClock> m_Clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeProcessFacts> m_Facts = std::make_shared<FakeProcessFacts>();
  std::shared_ptr<FakeTimerQueue> m_Timers = std::make_shared<FakeTimerQueue>();
};

// Equality of two file texts that reports where they part instead of
// printing megabytes.
inline ::testing::AssertionResult SameText(const std::string& expected, const std::string& actual) {
  if (expected == actual) {
    return ::testing::AssertionSuccess();
  }
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) {
    ++at;
  }
  return ::testing::AssertionFailure()
         << "texts differ at byte " << at << " (sizes " << expected.size() << " and "
         << actual.size() << "): expected \"" << expected.substr(at, 80) << "\", got \""
         << actual.substr(at, 80) << "\"";
}

inline void Info(ILoggingImpl& logger, const std::wstring& message) {
  logger.Write(kslogging::Info, message, std::wstring(), false, 0);
}

}  // namespace ksapplog::testing
