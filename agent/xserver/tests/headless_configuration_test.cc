#include "agent/xserver/headless_process.h"
#include "agent/xserver/headless_session.h"
#include "agent/xserver/testing/fake_deadline_timer.h"
#include "agent/xserver/testing/fake_headless_process.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace ksvornick::XServer {
namespace {

using testing::FakeDeadlineTimerFactory;
using testing::FakeHeadlessProcessImplementation;
using testing::FakeProcess;

constexpr const wchar_t* kResolutionWarning =
    L"[Headless] Resolution string has wrong syntax! Using default value. Use: WxHxD (Max. D = 24!)";

class HeadlessInitializeTest : public ::testing::Test {
 protected:
  HeadlessInitializeTest() {
    std::ofstream(m_Dir.PathOf("headless_run")) << "#!/bin/sh\n";
    m_Command = m_Dir.PathOf("headless_run");
    m_Session = std::make_shared<HeadlessSession>(m_TimerFactory, m_CommandProcess,
                                                  std::make_unique<FakeHeadlessProcessImplementation>(m_Server));
  }

  ksstd::testing::CapturingLog m_Log;
  ksstd::testing::TempDir m_Dir{"ks-headless"};
  std::string m_Command;
  std::shared_ptr<ksstd::testing::FakeTimerQueue> m_Clock = std::make_shared<ksstd::testing::FakeTimerQueue>();
  FakeDeadlineTimerFactory m_TimerFactory{m_Clock};
  std::shared_ptr<FakeProcess> m_CommandProcess = std::make_shared<FakeProcess>();
  std::shared_ptr<FakeHeadlessProcessImplementation::State> m_Server =
      std::make_shared<FakeHeadlessProcessImplementation::State>();
  std::shared_ptr<HeadlessSession> m_Session;
};

TEST_F(HeadlessInitializeTest, StoresTheGeometryNormalisedOrFallsBackToTheDefault) {
  struct Case {
    const char* given;
    const char* stored;
    bool warned;
  };
  for (const Case& c : {Case{"1280x720", "1280x720x24", false}, Case{"1920x1080x16", "1920x1080x16", false},
                        Case{"800x600x24", "800x600x24", false}, Case{"1024x786x24", "1024x768x24", true},
                        Case{"319x240", "1024x768x24", true}, Case{"800x600x32", "1024x768x24", true},
                        Case{"abc", "1024x768x24", true}, Case{"", "1024x768x24", true},
                        Case{"800x600x24x1", "1024x768x24", true}}) {
    SCOPED_TRACE(c.given);
    m_Log.Clear();
    HeadlessSession session(m_TimerFactory, m_CommandProcess,
                            std::make_unique<FakeHeadlessProcessImplementation>(m_Server));
    ASSERT_TRUE(session.Initialize("kstest", m_Command, c.given, 10));
    EXPECT_EQ(session.GetResolution(), c.stored);
    EXPECT_EQ(m_Server->options, (HeadlessOptions{{"resolution", c.stored}}));
    EXPECT_EQ(m_Log.Contains(kResolutionWarning, 200), c.warned);
  }
}

TEST_F(HeadlessInitializeTest, RefusesWhatCannotRunANamedUsersDesktop) {
  struct Case {
    const char* name;
    bool available;
    std::string user;
    std::string command;
    std::wstring error;
  };
  const std::string missing = m_Dir.PathOf("no-such-program");
  for (const Case& c : {
           Case{"no X server program", false, "kstest", m_Command,
                L"[Headless] No headless tool is installed. Please install a headless tool via your distributions "
                L"packet management system (e.g. Xvfb)"},
           Case{"missing command", true, "kstest", missing,
                L"[Headless] Startup command '" + std::wstring(missing.begin(), missing.end()) + L"' not found"},
           Case{"no user", true, "", m_Command, L"[Headless] No user configured, access prohibited"},
           Case{"unknown user", true, "ks-no-such-user", m_Command,
                L"[Headless] Invalid user configured 'ks-no-such-user'"},
           Case{"superuser", true, "root", m_Command, L"[Headless] Invalid user configured 'root'"},
       }) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    m_Server->available = c.available;
    HeadlessSession session(m_TimerFactory, m_CommandProcess,
                            std::make_unique<FakeHeadlessProcessImplementation>(m_Server));
    EXPECT_FALSE(session.Initialize(c.user, c.command, "1024x768x24", 10));
    EXPECT_FALSE(session.IsInitialized());
    EXPECT_TRUE(m_Log.Contains(c.error, 300));
    // And nothing can be started.
    EXPECT_FALSE(session.Start());
    EXPECT_TRUE(m_Log.Contains(L"[Headless] Headless session is not initialized. Aborting", 300));
    EXPECT_EQ(m_Server->starts, 0);
  }
}

TEST_F(HeadlessInitializeTest, ConfigurationIsFixedOnceInitialised) {
  ASSERT_TRUE(m_Session->Initialize("kstest", m_Command, "1280x720", 30));
  EXPECT_TRUE(m_Session->IsInitialized());
  EXPECT_EQ(m_Server->user.GetName(), "kstest");

  EXPECT_TRUE(m_Session->Initialize("kstest", m_Command, "1280x720x24", 30));
  EXPECT_FALSE(m_Session->Initialize("kstest", m_Command, "1280x720", 30));
  EXPECT_FALSE(m_Session->Initialize("kstest", m_Command, "1280x720x24", 31));
  EXPECT_FALSE(m_Session->Initialize("nobody", m_Command, "1280x720x24", 30));
  EXPECT_TRUE(m_Log.Contains(L"[Headless] HeadlessSession is already initialized: user [kstest], command [" +
                                 std::wstring(m_Command.begin(), m_Command.end()) +
                                 L"], graceTime [30], resolution: [1280x720x24]",
                             200));
  EXPECT_EQ(m_Session->GetResolution(), "1280x720x24");
  EXPECT_EQ(m_Server->user.GetName(), "kstest");
}

TEST_F(HeadlessInitializeTest, DisplayIsUnknownBeforeTheFirstStart) {
  ASSERT_TRUE(m_Session->Initialize("kstest", m_Command, "1280x720", 30));
  EXPECT_EQ(m_Session->GetDisplay(), -1);
  EXPECT_FALSE(m_Session->IsRunning());
  // A session end before any start arms nothing that could stop anything.
}

TEST_F(HeadlessInitializeTest, SessionOverBeforeInitialisationArmsNoTimer) {
  m_Session->HandleSessionOver();
  EXPECT_EQ(m_Clock->PendingWaits(), 0u);
}

// --- choosing the display ---------------------------------------------------

class FreeDisplayTest : public ::testing::Test {
 protected:
  void Touch(const std::string& path, const std::string& content = "") { std::ofstream(path) << content; }
  int Find() { return detail::FindFreeDisplay(m_Sockets.Path(), m_Locks.Path() + "/"); }

  ksstd::testing::TempDir m_Sockets{"ks-x11-unix"};
  ksstd::testing::TempDir m_Locks{"ks-x11-locks"};
};

TEST_F(FreeDisplayTest, SkipsDisplaysWhoseSocketOrLiveLockExists) {
  EXPECT_EQ(Find(), 42);
  Touch(m_Sockets.PathOf("X42"));
  EXPECT_EQ(Find(), 43);
  // A lock file of a living process (this one), as the X server writes it.
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
  Touch(m_Locks.PathOf(".X43-lock"), text);
  EXPECT_EQ(Find(), 44);
  // Holes are used.
  Touch(m_Sockets.PathOf("X45"));
  EXPECT_EQ(Find(), 44);
  // A dangling link still marks the socket as there.
  ASSERT_EQ(::symlink("/nonexistent", m_Sockets.PathOf("X44").c_str()), 0);
  EXPECT_EQ(Find(), 46);
}

TEST_F(FreeDisplayTest, StaleLockCountsAsFreeButAnUnreadableOneDoesNot) {
  // No process ID reaches the kernel's limit.
  int pidMax = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  ASSERT_GT(pidMax, 0);
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", pidMax);
  Touch(m_Locks.PathOf(".X42-lock"), text);
  EXPECT_EQ(Find(), 42);

  Touch(m_Locks.PathOf(".X42-lock"), "garbage\n");
  EXPECT_EQ(Find(), 43);
  Touch(m_Locks.PathOf(".X43-lock"), "");
  EXPECT_EQ(Find(), 44);
}

// --- finding the program ----------------------------------------------------

TEST(SearchPathTest, FindsAnExecutableFileInAnyPieceInOrder) {
  ksstd::testing::TempDir dir("ks-search-path");
  ASSERT_EQ(::mkdir(dir.PathOf("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.PathOf("b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.PathOf("c").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.PathOf("c/Xvfb").c_str(), 0755), 0);  // a directory is no program
  std::ofstream(dir.PathOf("b/Xvfb")) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(dir.PathOf("b/Xvfb").c_str(), 0755), 0);
  std::ofstream(dir.PathOf("a/plain")) << "";

  const std::string a = dir.PathOf("a");
  const std::string b = dir.PathOf("b");
  const std::string c = dir.PathOf("c");
  EXPECT_TRUE(detail::IsProgramOnSearchPath(a + "::" + b, "Xvfb"));
  EXPECT_TRUE(detail::IsProgramOnSearchPath(b, "Xvfb"));
  EXPECT_FALSE(detail::IsProgramOnSearchPath(a + ":" + c, "Xvfb"));
  EXPECT_FALSE(detail::IsProgramOnSearchPath("", "Xvfb"));
  // Not executable.
  EXPECT_FALSE(detail::IsProgramOnSearchPath(a, "plain"));
  // An empty piece is the root directory.
  EXPECT_TRUE(detail::IsProgramOnSearchPath(a + "::" + c, "bin/sh"));
}

// --- choosing the program ---------------------------------------------------

class FakeCandidate final : public IHeadlessProcess {
 public:
  explicit FakeCandidate(bool installed) : installed(installed) {}
  bool IsInstalled() override { return installed; }
  bool IsRunning() override { return running; }
  bool Start() override {
    ++starts;
    running = true;
    return true;
  }
  void Stop() override { running = false; }
  void Configure(const HeadlessOptions& o, const kssystem::SysUser& u) override {
    options = o;
    user = u;
  }
  std::int32_t GetDisplay() override { return 7; }
  void AddEnvironment(kssystem::ProcessEnvironment& environment) override { environment.Set("DISPLAY") = ":7"; }

  bool installed;
  bool running = false;
  int starts = 0;
  HeadlessOptions options;
  kssystem::SysUser user;
};

TEST(HeadlessProcessImplementationTest, StartsTheFirstInstalledCandidateAndChoosesAfreshAfterStop) {
  auto missing = std::make_shared<FakeCandidate>(false);
  auto first = std::make_shared<FakeCandidate>(true);
  auto second = std::make_shared<FakeCandidate>(true);
  HeadlessProcessImplementation implementation({missing, first, second});
  EXPECT_TRUE(implementation.IsAvailable());
  EXPECT_EQ(implementation.GetDisplay(), -1);
  kssystem::ProcessEnvironment environment;
  implementation.AddEnvironment(environment);
  EXPECT_EQ(environment.Size(), 0u);

  implementation.Configure({{"resolution", "800x600x24"}}, kssystem::SysUser("kstest"));
  EXPECT_TRUE(implementation.Start());
  EXPECT_EQ(first->starts, 1);
  EXPECT_EQ(first->options.at("resolution"), "800x600x24");
  EXPECT_EQ(first->user.GetName(), "kstest");
  EXPECT_EQ(implementation.GetDisplay(), 7);
  // Running: not started again.
  EXPECT_TRUE(implementation.Start());
  EXPECT_EQ(first->starts, 1);

  implementation.Stop();
  EXPECT_FALSE(implementation.IsRunning());
  EXPECT_EQ(implementation.GetDisplay(), -1);
  first->installed = false;
  EXPECT_TRUE(implementation.Start());
  EXPECT_EQ(second->starts, 1);

  second->installed = false;
  implementation.Stop();
  EXPECT_FALSE(implementation.IsAvailable());
  EXPECT_FALSE(implementation.Start());
}

}  // namespace
}  // namespace ksvornick::XServer
