// The session over a fake X server and a fake start-up command; Start still
// asks `su` for the user's login environment, hence this executable.

#include "agent/xserver/headless_session.h"
#include "agent/xserver/testing/fake_deadline_timer.h"
#include "agent/xserver/testing/fake_headless_process.h"
#include "base/basic_io_service.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace ksvornick::XServer {
namespace {

using namespace std::chrono_literals;
using testing::FakeDeadlineTimerFactory;
using testing::FakeHeadlessProcessImplementation;
using testing::FakeProcess;

class HeadlessSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(m_Dir.PathOf("headless_run")) << "#!/bin/sh\n";
    m_Command = m_Dir.PathOf("headless_run");
  }
  void Make(std::int32_t graceSeconds) {
    m_Session = std::make_shared<HeadlessSession>(m_TimerFactory, m_CommandProcess,
                                                  std::make_unique<FakeHeadlessProcessImplementation>(m_Server));
    ASSERT_TRUE(m_Session->Initialize("kstest", m_Command, "800x600", graceSeconds));
  }
  bool CommandRuns() const { return m_CommandProcess->IsAlive(); }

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

TEST_F(HeadlessSessionTest, StartRunsTheCommandAgainstTheNewDisplay) {
  Make(10);
  ASSERT_TRUE(m_Session->Start());
  EXPECT_EQ(m_Server->starts, 1);
  EXPECT_TRUE(m_Session->IsRunning());
  EXPECT_EQ(m_Session->GetDisplay(), 42);
  ASSERT_EQ(m_CommandProcess->starts.size(), 1u);
  const FakeProcess::Start& start = m_CommandProcess->starts[0];
  // As the agent itself; the command takes the user from its argument.
  EXPECT_FALSE(start.asUser);
  EXPECT_EQ(start.program, m_Command);
  EXPECT_EQ(start.arguments, (std::vector<std::string>{m_Command, "kstest"}));
  EXPECT_EQ(start.environment.Get("DISPLAY"), ":42");
  EXPECT_EQ(start.environment.Get("XAUTHORITY"), "/fake/.Xauthority_42");
  EXPECT_TRUE(m_Log.Contains(L"[Headless] Process display: 42", 100));
  EXPECT_TRUE(m_Log.Contains(L"[Headless] Process successfully started", 100));

  // A second start while both run hands out the same desktop.
  EXPECT_TRUE(m_Session->Start());
  EXPECT_EQ(m_Server->starts, 1);
  EXPECT_EQ(m_CommandProcess->starts.size(), 1u);
}

TEST_F(HeadlessSessionTest, FailedServerStartStopsTheCommandAndFails) {
  Make(10);
  m_Server->startSucceeds = false;
  EXPECT_FALSE(m_Session->Start());
  EXPECT_EQ(m_CommandProcess->starts.size(), 1u);
  EXPECT_FALSE(CommandRuns());
  EXPECT_EQ(m_Server->stops, 1);
  EXPECT_FALSE(m_Log.Contains(L"[Headless] Process successfully started"));
}

TEST_F(HeadlessSessionTest, FailedCommandStartDoesNotFailTheSession) {
  Make(10);
  m_CommandProcess->nextPid = -1;
  EXPECT_TRUE(m_Session->Start());
  EXPECT_TRUE(m_Log.Contains(L"[Headless] Error creating Process: " +
                                 std::wstring(m_Command.begin(), m_Command.end()) + L" kstest ",
                             300));
}

TEST_F(HeadlessSessionTest, GraceTimeOfLessThanTwoSecondsWaitsTwo) {
  for (const std::int32_t grace : {0, 1}) {
    SCOPED_TRACE(grace);
    Make(grace);
    ASSERT_TRUE(m_Session->Start());
    m_Session->HandleSessionOver();
    EXPECT_TRUE(m_Log.Contains(L"[Headless] Observer thread started - " + std::to_wstring(grace) +
                               L" second(s) before termination"));
    m_Clock->Advance(1999ms);
    EXPECT_TRUE(m_Session->IsRunning());
    EXPECT_TRUE(CommandRuns());
    m_Clock->Advance(1ms);
    EXPECT_FALSE(m_Session->IsRunning());
    EXPECT_FALSE(CommandRuns());
    EXPECT_TRUE(m_Log.Contains(L"[Headless] Gracetimer stopped", 100));
    EXPECT_TRUE(m_Log.Contains(L"[Headless] HeadlessSession terminated!", 100));

    // Afterwards a start brings up a new desktop.
    ASSERT_TRUE(m_Session->Start());
    EXPECT_EQ(m_Server->starts, 2);
    EXPECT_EQ(m_CommandProcess->starts.size(), 2u);
    m_Session.reset();
    *m_Server = {};
    m_CommandProcess = std::make_shared<FakeProcess>();
    m_Log.Clear();
  }
}

TEST_F(HeadlessSessionTest, StartWithinTheGraceTimeKeepsTheDesktop) {
  Make(5);
  ASSERT_TRUE(m_Session->Start());
  m_Session->HandleSessionOver();
  m_Clock->Advance(4s);
  EXPECT_TRUE(m_Session->Start());
  m_Clock->RunReady();
  EXPECT_TRUE(m_Log.Contains(L"[Headless] Gracetimer interrupted", 100));
  EXPECT_EQ(m_Server->starts, 1);
  EXPECT_EQ(m_CommandProcess->starts.size(), 1u);
  m_Clock->Advance(1h);
  EXPECT_TRUE(m_Session->IsRunning());
  EXPECT_TRUE(CommandRuns());
}

TEST_F(HeadlessSessionTest, ASecondSessionEndStartsTheCountdownAgain) {
  Make(5);
  ASSERT_TRUE(m_Session->Start());
  m_Session->HandleSessionOver();
  m_Clock->Advance(4s);
  m_Session->HandleSessionOver();
  m_Clock->Advance(4s);
  EXPECT_TRUE(m_Session->IsRunning());
  m_Clock->Advance(1s);
  EXPECT_FALSE(m_Session->IsRunning());
  EXPECT_EQ(m_Server->stops, 1);
}

TEST_F(HeadlessSessionTest, DefaultGraceTimeNeverElapsesInPractice) {
  Make(2147483647);
  ASSERT_TRUE(m_Session->Start());
  m_Session->HandleSessionOver();
  m_Clock->Advance(24h * 365 * 10);
  EXPECT_TRUE(m_Session->IsRunning());
}

TEST_F(HeadlessSessionTest, StartWithinTheGraceTimeAfterTheServerDiedStartsAfresh) {
  Make(5);
  ASSERT_TRUE(m_Session->Start());
  m_Session->HandleSessionOver();
  m_Server->running = false;
  EXPECT_TRUE(m_Session->Start());
  EXPECT_EQ(m_Server->starts, 2);
  // The orphaned command was stopped before its successor started.
  EXPECT_EQ(m_CommandProcess->stops, 1);
  EXPECT_EQ(m_CommandProcess->starts.size(), 2u);
  m_Clock->Advance(1h);
  EXPECT_TRUE(m_Session->IsRunning());
}

TEST_F(HeadlessSessionTest, DestroyingTheSessionStopsBothAndDefusesTheTimer) {
  Make(5);
  ASSERT_TRUE(m_Session->Start());
  m_Session->HandleSessionOver();
  m_Session.reset();
  EXPECT_FALSE(m_Server->running);
  EXPECT_FALSE(CommandRuns());
  const int stops = m_Server->stops;
  m_Clock->Advance(1h);
  EXPECT_EQ(m_Server->stops, stops);
  EXPECT_TRUE(m_Log.Contains(L"[Headless] ~HeadlessSession", 70));
}

TEST(CreateHeadlessSessionTest, NeedsALivingOwnerWithAnIOService) {
  class Owner final : public IIOServiceOwner {
   public:
    std::shared_ptr<ksasyncwrapper::IIOServiceImpl> GetIOService() const override { return nullptr; }
  };
  auto owner = std::make_shared<Owner>();
  try {
    CreateHeadlessSession(owner);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "nn_checked nullable is null");
  }
  std::weak_ptr<IIOServiceOwner> gone = owner;
  owner.reset();
  EXPECT_EQ(CreateHeadlessSession(gone), nullptr);
}

TEST(CreateHeadlessSessionTest, DefaultGraceTimeArmsARealTimerWithoutOverflow) {
  ksstd::testing::CapturingLog log;
  ksstd::testing::TempDir dir("ks-headless");
  std::ofstream(dir.PathOf("headless_run")) << "#!/bin/sh\n";
  class Owner final : public IIOServiceOwner {
   public:
    std::shared_ptr<ksasyncwrapper::IIOServiceImpl> GetIOService() const override { return pool; }
    std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool =
        ksasyncwrapper::BasicIOService::Create(1, [](std::uint64_t) {}, "");
  };
  auto owner = std::make_shared<Owner>();
  std::shared_ptr<IHeadlessSession> session = CreateHeadlessSession(owner);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->Initialize("kstest", dir.PathOf("headless_run"), "800x600", 2147483647));
  session->HandleSessionOver();
  EXPECT_TRUE(log.Contains(L"[Headless] Observer thread started - 2147483647 second(s) before termination"));
  // The wait is still pending after a moment; destroying the session takes it
  // back, and the late handler finds nothing to touch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(log.Contains(L"[Headless] Gracetimer stopped"));
  session.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!log.Contains(L"[Headless] Gracetimer interrupted") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(log.Contains(L"[Headless] Gracetimer interrupted"));
  EXPECT_FALSE(log.Contains(L"[Headless] Gracetimer stopped"));
  owner->pool->Stop(std::chrono::seconds(10));
}

}  // namespace
}  // namespace ksvornick::XServer
