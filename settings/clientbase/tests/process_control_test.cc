#include "settings/clientbase/process_control.h"

#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "base/process_info.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_generators.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override { kssystem::detail::ResetShutdownStateForTesting(); }
  void TearDown() override { kssystem::detail::ResetShutdownStateForTesting(); }
};

TEST_F(ShutdownTest, FirstRequestWinsAndFixesTheExitCode) {
  ksclientbase::ProcessControlFacade facade;
  ksclientbase::IProcessControl& control = facade;
  EXPECT_FALSE(control.IsShutdownRequested());
  EXPECT_EQ(0, control.GetExitCode());

  control.RequestShutdown(3);
  kssystem::RequestShutdown(7);

  EXPECT_TRUE(kssystem::IsShutdownRequested());
  EXPECT_TRUE(control.IsShutdownRequested());
  EXPECT_EQ(3, kssystem::GetExitCode());
  EXPECT_EQ(3, control.GetExitCode());
}

TEST_F(ShutdownTest, RecordedSignalsTurnIntoShutdownOnlyForShutdownSignals) {
  // The polling loop's signals are logged by name, the rest by number; a
  // signal the process sent itself comes from "self".
  const std::int32_t self = static_cast<std::int32_t>(::getpid());
  const std::int32_t other = self == 4242 ? 4243 : 4242;
  struct Case {
    int signalNumber;
    std::int32_t sender;
    bool shutdown;
    std::wstring logged;
  };
  const Case cases[] = {
      {SIGTERM, other, true, L"SIGTERM from process: " + std::to_wstring(other)},
      {SIGTERM, self, true, L"SIGTERM from process: self"},
      {SIGINT, other, true, L"SIGINT from process: " + std::to_wstring(other)},
      {SIGHUP, other, true, L"SIGHUP from process: " + std::to_wstring(other)},
      {SIGQUIT, other, true, L"SIGQUIT from process: " + std::to_wstring(other)},
      {SIGPIPE, other, false, std::to_wstring(SIGPIPE) + L" from process: " + std::to_wstring(other)},
      {SIGUSR1, self, false, L"SIGUSR1 from process: self"},
      {SIGCHLD, other, false, std::to_wstring(SIGCHLD) + L" from process: " + std::to_wstring(other)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signalNumber);
    kssystem::detail::ResetShutdownStateForTesting();
    ksstd::testing::CapturingLog log;

    kssystem::RecordReceivedSignal(c.signalNumber, c.sender);
    EXPECT_EQ(c.shutdown, kssystem::IsShutdownRequested());
    EXPECT_EQ(0, kssystem::GetExitCode());
    EXPECT_TRUE(log.Contains(L"Process received " + c.logged)) << ksstd::WideToUtf8(c.logged);
    // Taking the record clears it: the signal is handled once.
    EXPECT_EQ(0, kssystem::LogReceivedSignal());
  }
}

TEST_F(ShutdownTest, SignalShutdownDoesNotReplaceAnEarlierExitCode) {
  kssystem::RequestShutdown(5);
  kssystem::RecordReceivedSignal(SIGTERM, 1);
  EXPECT_TRUE(kssystem::IsShutdownRequested());
  EXPECT_EQ(5, kssystem::GetExitCode());
}

// A poller that sees the request must also see the winner's code, never the
// initial 0.
TEST_F(ShutdownTest, ConcurrentRequestsPublishExactlyOneCode) {
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::atomic<int> seenByPoller{-1};
  std::thread poller([&] {
    while (!kssystem::IsShutdownRequested()) {
    }
    seenByPoller = kssystem::GetExitCode();
  });
  std::vector<std::thread> requesters;
  for (int i = 1; i <= kThreads; ++i) {
    requesters.emplace_back([&go, i] {
      while (!go) {
      }
      kssystem::RequestShutdown(i);
    });
  }
  go = true;
  for (auto& t : requesters) {
    t.join();
  }
  poller.join();
  const int code = kssystem::GetExitCode();
  EXPECT_GE(code, 1);
  EXPECT_LE(code, kThreads);
  EXPECT_EQ(code, seenByPoller.load());
}

TEST(AvailableMemoryTest, ReadsMemAvailableInKibibytes) {
  struct Case {
    const char* name;
    const char* content;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"typical", "MemTotal:       16303456 kB\nMemFree:  100 kB\nMemAvailable:    2048 kB\nBuffers: 1 kB\n",
       2097152},
      {"first match counts", "MemAvailable: 1 kB\nMemAvailable: 2 kB\n", 1024},
      {"no such line", "MemTotal: 100 kB\nMemFree: 50 kB\n", 0},
      {"not a number", "MemAvailable: lots\n", 0},
      {"empty", "", 0},
  };
  ksstd::testing::TempDir dir("ks-meminfo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteText("meminfo", c.content);
    EXPECT_EQ(c.expected, kssystem::detail::GetAvailableMemoryBytesFrom(dir.PathOf("meminfo")));
  }
  EXPECT_EQ(0u, kssystem::detail::GetAvailableMemoryBytesFrom(dir.PathOf("missing")));
  EXPECT_GT(kssystem::GetAvailableMemoryBytes(), 0u);
}

TEST(SystemHelpersTest, ErrorTextAndFolders) {
  EXPECT_EQ(L"No such file or directory", kssystem::GetErrorText(ENOENT));
  EXPECT_FALSE(kssystem::GetErrorText(123456).empty());

  const std::string exeDir = kssystem::GetExecutableDirectory();
  ASSERT_FALSE(exeDir.empty());
  EXPECT_EQ(std::wstring(exeDir.begin(), exeDir.end()) + L"auditlogs", ksclientbase::GetAuditLogFolder());
}

TEST(SessionTypeToStringTest, NamesByTypeUnlessTheModularTypeIsValid) {
  struct Case {
    std::int32_t type;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {1, L"RemoteControl"}, {10, L"RemoteControl"}, {5, L"Filetransfer"}, {6, L"VPN"}, {7, L""},
      {9, L"Meeting"},       {11, L"WebControl"},    {3, L"Unknown"},      {0, L"Unknown"}, {-1, L"Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.expected, ksclientbase::SessionTypeToString(c.type));
  }

  const boost::uuids::uuid id = boost::uuids::random_generator()();
  EXPECT_EQ(L"Whiteboard", ksclientbase::SessionTypeToString(7, {id, L"Whiteboard"}));
  // Half a modular type is no modular type.
  EXPECT_EQ(L"", ksclientbase::SessionTypeToString(7, {boost::uuids::uuid{}, L"Whiteboard"}));
  EXPECT_EQ(L"VPN", ksclientbase::SessionTypeToString(6, {id, L""}));
}

TEST(ScreenResolutionTest, ChecksAndSplitsTheText) {
  struct Case {
    const char* text;
    bool valid;
    int width, height, depth;
  };
  const Case cases[] = {
      {"1920x1080", true, 1920, 1080, 0},
      {"1920x1080x24", true, 1920, 1080, 24},
      {"320x240x16", true, 320, 240, 16},
      {"1920x1080x32", false, 0, 0, 0},
      {"1922x1080", false, 0, 0, 0},
      {"1920x1082", false, 0, 0, 0},
      {"312x240", false, 0, 0, 0},
      {"1920x230", false, 0, 0, 0},
      {"1920", false, 0, 0, 0},
      {"1920x1080x24x1", false, 0, 0, 0},
      {"1920x1080x", false, 0, 0, 0},
      {"x1920x1080", false, 0, 0, 0},
      {"1920xx1080", false, 0, 0, 0},
      {"1920x1080y", false, 0, 0, 0},
      {"-1920x1080", false, 0, 0, 0},
      {"99999999999x1080", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int width = -7, height = -7, depth = -7;
    EXPECT_EQ(c.valid, ksclientbase::IsValidScreenResolution(c.text, &width, &height, &depth));
    if (c.valid) {
      EXPECT_EQ(c.width, width);
      EXPECT_EQ(c.height, height);
      EXPECT_EQ(c.depth, depth);
    } else {
      EXPECT_EQ(-7, width);
      EXPECT_EQ(-7, height);
      EXPECT_EQ(-7, depth);
    }
  }
  int height = 0;
  EXPECT_TRUE(ksclientbase::IsValidScreenResolution("1024x768x16", nullptr, &height, nullptr));
  EXPECT_EQ(768, height);
}

class IRegistrar {
 public:
  virtual ~IRegistrar() = default;
  virtual std::shared_ptr<int> Register(int commandClass, int commandType) = 0;
  virtual void Pass(const std::string& command) = 0;
};

class FakeRegistrar : public IRegistrar {
 public:
  std::shared_ptr<int> Register(int commandClass, int commandType) override {
    return std::make_shared<int>(commandClass * 1000 + commandType);
  }
  void Pass(const std::string& command) override { passed.push_back(command); }
  std::vector<std::string> passed;
};

TEST(WeakInterfaceHandleTest, ForwardsWhileAliveAndDoesNothingAfterwards) {
  auto target = std::make_shared<FakeRegistrar>();
  ksclientbase::WeakInterfaceHandle<IRegistrar> handle(target);

  ASSERT_TRUE(handle.IsAlive());
  const auto registration = handle.Call(&IRegistrar::Register, 3, 17);
  ASSERT_NE(nullptr, registration);
  EXPECT_EQ(3017, *registration);
  handle.Call(&IRegistrar::Pass, std::string("hello"));
  EXPECT_EQ(std::vector<std::string>{"hello"}, target->passed);
  // The handle does not keep the object alive.
  EXPECT_EQ(1, target.use_count());

  target.reset();
  EXPECT_FALSE(handle.IsAlive());
  EXPECT_EQ(nullptr, handle.Call(&IRegistrar::Register, 3, 17));
  handle.Call(&IRegistrar::Pass, std::string("lost"));
}

}  // namespace
