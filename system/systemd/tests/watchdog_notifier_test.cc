#include "system/systemd/watchdog_notifier.h"

#include "base/basic_io_service.h"
#include "base/file_descriptor.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/wait_until.h"
#include "system/systemd/systemd_vtable.h"
#include "system/systemd/testing/notify_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kssystemdclient_test {
namespace {

using kssystemdclient::SystemdVTable;
using kssystemdclient::WatchdogNotifier;
using ksstd::testing::CapturingLog;
using ksstd::testing::FakeSteadyTimer;
using ksstd::testing::FakeSteadyTimerFactory;
using ksstd::testing::FakeTimerQueue;
using namespace std::chrono_literals;

using Messages = std::vector<std::string>;

// Puts the variables back as they were, set or unset, whatever the test did.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::string> names) {
    for (std::string& name : names) {
      const char* value = ::getenv(name.c_str());
      m_Saved.push_back({std::move(name), value != nullptr ? std::optional<std::string>(value) : std::nullopt});
    }
  }
  ~ScopedEnvironment() {
    for (const Saved& saved : m_Saved) {
      if (saved.value) {
        ::setenv(saved.name.c_str(), saved.value->c_str(), 1);
      } else {
        ::unsetenv(saved.name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> m_Saved;
};

using kssystemdclient::testing::NotifySocket;

// Passes an error of the test's choosing to a wait that would have succeeded.
class ErrorInjectingTimer final : public ksasyncwrapper::ISteadyTimer {
 public:
  ErrorInjectingTimer(std::shared_ptr<FakeTimerQueue> queue, std::shared_ptr<boost::system::error_code> error)
      : m_Inner(std::move(queue)), m_Error(std::move(error)) {}
  Duration ExpiresFromNow() const override { return m_Inner.ExpiresFromNow(); }
  std::size_t ExpiresAfter(const Duration& duration) override { return m_Inner.ExpiresAfter(duration); }
  TimePoint Expiry() const override { return m_Inner.Expiry(); }
  std::size_t ExpiresAt(const TimePoint& expiry) override { return m_Inner.ExpiresAt(expiry); }
  void AsyncWait(const ksasyncwrapper::TimerHandler& handler) override {
    m_Inner.AsyncWait([handler, error = m_Error](const boost::system::error_code& result) {
      handler(result ? result : *error);
    });
  }
  std::size_t Cancel() override { return m_Inner.Cancel(); }

 private:
  FakeSteadyTimer m_Inner;
  std::shared_ptr<boost::system::error_code> m_Error;
};

class ErrorInjectingTimerFactory final : public ksasyncwrapper::ISteadyTimerFactory {
 public:
  ErrorInjectingTimerFactory(std::shared_ptr<FakeTimerQueue> queue, std::shared_ptr<boost::system::error_code> error)
      : m_Queue(std::move(queue)), m_Error(std::move(error)) {}
  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> Clone() const override {
    return std::make_unique<ErrorInjectingTimerFactory>(m_Queue, m_Error);
  }
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> Create() override {
    return std::make_unique<ErrorInjectingTimer>(m_Queue, m_Error);
  }

 private:
  std::shared_ptr<FakeTimerQueue> m_Queue;
  std::shared_ptr<boost::system::error_code> m_Error;
};

const Messages kNothing;
const Messages kStart{"READY=1", "WATCHDOG=1"};
const Messages kFeed{"WATCHDOG=1"};
const Messages kStop{"STOPPING=1"};

class WatchdogNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NOTIFY_SOCKET", m_Socket.Address().c_str(), 1);
    ::unsetenv("WATCHDOG_USEC");
  }

  static void SetInterval(const char* value) { ::setenv("WATCHDOG_USEC", value, 1); }

  std::vector<std::wstring> LinesAt(int level) const {
    std::vector<std::wstring> lines;
    for (const auto& line : m_Log.Lines()) {
      if (line.level == level) {
        lines.push_back(line.message);
      }
    }
    return lines;
  }

  CapturingLog m_Log;
  ScopedEnvironment m_Environment{{"NOTIFY_SOCKET", "WATCHDOG_USEC"}};
  NotifySocket m_Socket;
  std::shared_ptr<FakeTimerQueue> m_Queue = std::make_shared<FakeTimerQueue>();
  FakeSteadyTimerFactory m_TimerFactory{m_Queue};
};

TEST_F(WatchdogNotifierTest, TheProcessWideTableBindsLibsystemd) {
  const SystemdVTable& table = SystemdVTable::Instance();
  EXPECT_TRUE(table.IsAvailable());
  EXPECT_EQ(table.GetLibraryName(), "libsystemd.so");
  EXPECT_EQ(&table, &SystemdVTable::Instance());
}

TEST_F(WatchdogNotifierTest, AnnouncesReadinessAndFeedsTheWatchdogAtHalfTheInterval) {
  SetInterval("30000000");
  auto notifier = WatchdogNotifier::Create(m_TimerFactory);
  ASSERT_NE(notifier, nullptr);
  EXPECT_EQ(notifier->GetPeriod(), 15000000u);
  EXPECT_EQ(m_Socket.Take(), kStart);
  EXPECT_EQ(LinesAt(kslogging::Verbose),
            (std::vector<std::wstring>{
                L"[Systemd Watchdog] Period is 30000000 usec",
                L"[Systemd Watchdog] Calling sd_notify(0, \"READY=1\")",
                L"[Systemd Watchdog] Calling sd_notify(0, \"WATCHDOG=1\") and sleeping 15000000 usec",
            }));

  m_Queue->Advance(15s - 1us);
  EXPECT_EQ(m_Socket.Take(), kNothing);
  m_Queue->Advance(1us);
  EXPECT_EQ(m_Socket.Take(), kFeed);
  m_Queue->Advance(15s);
  EXPECT_EQ(m_Socket.Take(), kFeed);
  EXPECT_EQ(m_Queue->PendingWaits(), 1u);

  m_Log.Clear();
  notifier.reset();
  EXPECT_EQ(m_Socket.Take(), kStop);
  EXPECT_EQ(m_Queue->PendingWaits(), 0u);
  // The cancelled wait still completes, and only logs.
  m_Queue->RunReady();
  m_Queue->Advance(1h);
  EXPECT_EQ(m_Socket.Take(), kNothing);
  EXPECT_EQ(LinesAt(kslogging::Verbose), (std::vector<std::wstring>{
                                             L"[Systemd Watchdog] Stopping notifications",
                                             L"[Systemd Watchdog] Calling sd_notify(0, \"STOPPING=1\")",
                                             L"[Systemd Watchdog] Canceled",
                                         }));
}

TEST_F(WatchdogNotifierTest, ReadsTheIntervalAsTheCLibraryDoesAndKeepsAMinimumPeriod) {
  const std::uint64_t minimum = WatchdogNotifier::kMinimumPeriod.count();
  struct Case {
    const char* value;
    const wchar_t* periodLine;
    std::uint64_t period;
  };
  const Case cases[] = {
      {"123abc", L"[Systemd Watchdog] Period is 123 usec", minimum},
      {"  +40000", L"[Systemd Watchdog] Period is 40000 usec", 20000},
      {"1", L"[Systemd Watchdog] Period is 1 usec", minimum},
      {"20000", L"[Systemd Watchdog] Period is 20000 usec", minimum},
      {"18446744073709551614", L"[Systemd Watchdog] Period is 18446744073709551614 usec", 9223372036854775807u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    m_Log.Clear();
    SetInterval(c.value);
    auto notifier = WatchdogNotifier::Create(m_TimerFactory);
    ASSERT_NE(notifier, nullptr);
    EXPECT_TRUE(m_Log.Contains(c.periodLine, kslogging::Verbose));
    EXPECT_EQ(notifier->GetPeriod(), c.period);
    // Only a raised period is worth a warning.
    EXPECT_EQ(LinesAt(kslogging::Warning).size(), std::strtoull(c.value, nullptr, 10) / 2 < minimum ? 1u : 0u);
    EXPECT_EQ(m_Socket.Take(), kStart);
    notifier.reset();
    EXPECT_EQ(m_Socket.Take(), kStop);
  }
}

TEST_F(WatchdogNotifierTest, ATinyIntervalIsFedAtTheMinimumPeriodInsteadOfInABusyLoop) {
  SetInterval("1");
  auto notifier = WatchdogNotifier::Create(m_TimerFactory);
  ASSERT_NE(notifier, nullptr);
  EXPECT_EQ(LinesAt(kslogging::Warning),
            std::vector<std::wstring>{L"[Systemd Watchdog] A period of 0 usec is too short, using 10000 usec"});
  EXPECT_EQ(m_Socket.Take(), kStart);

  m_Queue->RunReady();
  m_Queue->Advance(WatchdogNotifier::kMinimumPeriod - 1ns);
  EXPECT_EQ(m_Socket.Take(), kNothing);
  m_Queue->Advance(1ns);
  EXPECT_EQ(m_Socket.Take(), kFeed);
  EXPECT_EQ(m_Queue->PendingWaits(), 1u);
}

TEST_F(WatchdogNotifierTest, AMalformedIntervalSendsNothing) {
  for (const char* value : {"abc", "", "0", "-0", "18446744073709551615", "99999999999999999999", "-1"}) {
    SCOPED_TRACE(value);
    m_Log.Clear();
    SetInterval(value);
    EXPECT_EQ(WatchdogNotifier::Create(m_TimerFactory), nullptr);
    EXPECT_EQ(LinesAt(kslogging::Warning),
              std::vector<std::wstring>{L"[Systemd Watchdog] WATCHDOG_USEC environment variable is malformed"});
    EXPECT_EQ(m_Socket.Take(), kNothing);
  }
  EXPECT_EQ(m_Queue->TimersCreated(), 0u);
}

TEST_F(WatchdogNotifierTest, WithoutTheVariableNotEvenReadinessIsSent) {
  EXPECT_EQ(WatchdogNotifier::Create(m_TimerFactory), nullptr);
  EXPECT_EQ(LinesAt(kslogging::Verbose), std::vector<std::wstring>{L"[Systemd Watchdog] Not enabled, nothing to do"});
  EXPECT_EQ(m_Socket.Take(), kNothing);
  EXPECT_EQ(m_Queue->TimersCreated(), 0u);
}

TEST_F(WatchdogNotifierTest, WithoutLibsystemdTheCriticalLineComesWhateverTheValue) {
  const SystemdVTable absent(std::vector<std::string>{"libks-no-systemd.so", "libks-no-systemd.so.0"});
  ASSERT_FALSE(absent.IsAvailable());
  for (const char* value : {"30000000", "abc"}) {
    SCOPED_TRACE(value);
    m_Log.Clear();
    SetInterval(value);
    EXPECT_EQ(WatchdogNotifier::Create(m_TimerFactory, absent), nullptr);
    EXPECT_EQ(LinesAt(kslogging::Critical),
              std::vector<std::wstring>{L"[Systemd Watchdog] WATCHDOG_USEC is set, but libsystemd.so[.0] is not "
                                        L"present! This may cause an endless restart loop"});
    EXPECT_TRUE(LinesAt(kslogging::Warning).empty());
  }
  EXPECT_EQ(m_Socket.Take(), kNothing);
  EXPECT_EQ(m_Queue->TimersCreated(), 0u);
}

TEST_F(WatchdogNotifierTest, TimerErrorsOtherThanCancellationDoNotStopTheNotifications) {
  auto error = std::make_shared<boost::system::error_code>();
  ErrorInjectingTimerFactory timerFactory(m_Queue, error);
  SetInterval("30000000");
  auto notifier = WatchdogNotifier::Create(timerFactory);
  ASSERT_NE(notifier, nullptr);
  EXPECT_EQ(m_Socket.Take(), kStart);

  *error = boost::asio::error::fault;
  m_Queue->Advance(15s);
  EXPECT_EQ(m_Socket.Take(), kFeed);
  m_Queue->Advance(15s);
  EXPECT_EQ(m_Socket.Take(), kFeed);
  EXPECT_EQ(m_Queue->PendingWaits(), 1u);
}

TEST_F(WatchdogNotifierTest, FeedsTheWatchdogOnARealPoolUntilDestroyed) {
  auto pool = ksasyncwrapper::BasicIOService::Create(2, [](uint64_t) {}, "");
  SetInterval("20000");
  auto notifier = WatchdogNotifier::Create(*pool);
  ASSERT_NE(notifier, nullptr);

  Messages received;
  auto collect = [&] {
    Messages more = m_Socket.Take();
    received.insert(received.end(), more.begin(), more.end());
  };
  EXPECT_TRUE(ksstd::testing::WaitUntil([&] {
    collect();
    return std::count(received.begin(), received.end(), "WATCHDOG=1") >= 4;
  }));
  notifier.reset();
  EXPECT_TRUE(ksstd::testing::WaitUntil([&] { return m_Log.Contains(L"[Systemd Watchdog] Canceled"); }));
  pool->Stop(std::chrono::seconds(5));
  collect();

  ASSERT_GE(received.size(), 6u);
  EXPECT_EQ(received.front(), "READY=1");
  EXPECT_EQ(received.back(), "STOPPING=1");
  EXPECT_TRUE(std::all_of(received.begin() + 1, received.end() - 1, [](const std::string& m) {
    return m == "WATCHDOG=1";
  }));
}

}  // namespace
}  // namespace kssystemdclient_test
