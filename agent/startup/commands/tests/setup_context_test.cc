#include "agent/startup/commands/setup_context.h"

#include "agent/startup/commands/client_frame.h"
#include "agent/startup/commands/tests/command_test_support.h"
#include "settings/clientbase/process_control.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ksvornick {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::FakeProcessControl;
using testing::FakeReader;

const ksversion::BuildVersion kSetupVersion{15, 4, 321, L"15.4.321", "15.4.321", L""};

class SetupContextTest : public ::testing::Test {
 protected:
  void TearDown() override { kshelper::DaemonRuntimeInfo::SetProvider(nullptr); }

  SetupContext Context() { return SetupContext(kSetupVersion, nullptr, m_ProcessControl); }

  std::shared_ptr<FakeProcessControl> m_ProcessControl = std::make_shared<FakeProcessControl>();
};

TEST_F(SetupContextTest, WaitsUpToFiveSecondsForThePortThenConnectsOrGivesUp) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ports;  // what each look finds
    std::size_t pauses;
    bool connects;
  };
  const Case cases[] = {
      {"published at once", {5939}, 0, true},
      {"published during the third pause", {0, 0, 0, 7001}, 3, true},
      // The look after the fifth pause is the last chance.
      {"published just before the end", {0, 0, 0, 0, 0, 7002}, 5, true},
      {"never published", {0}, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.reader = std::make_shared<FakeReader>(true, c.ports);
    const SetupContext start = daemon.Hook()(Context());
    if (c.connects) {
      const SetupContext connected = start.RequireIpcPort();
      EXPECT_EQ(connected.GetIpc(), daemon.ipc);
      EXPECT_NE(connected.GetIpcConnector(), nullptr);
      ASSERT_EQ(daemon.connectedPorts.size(), 1u);
      EXPECT_EQ(daemon.connectedPorts[0], c.ports.back());
      // The step returns a new context; the one it ran on is unchanged.
      EXPECT_EQ(start.GetIpc(), nullptr);
    } else {
      try {
        start.RequireIpcPort();
        ADD_FAILURE() << "nothing thrown";
      } catch (const SetupRequirementError& error) {
        EXPECT_STREQ(error.what(), "IPC port not available.");
      }
      EXPECT_TRUE(daemon.connectedPorts.empty());
      EXPECT_EQ(daemon.reader->Looks(), 6u);
    }
    EXPECT_EQ(daemon.pauses, std::vector<std::chrono::milliseconds>(c.pauses, 1000ms));
  }
}

TEST_F(SetupContextTest, AShutdownRequestEndsTheWait) {
  FakeDaemon daemon;
  daemon.reader = std::make_shared<FakeReader>(true, std::vector<uint32_t>{0});
  const SetupContext start = daemon.Hook()(Context());
  m_ProcessControl->requested = true;
  EXPECT_THROW(start.RequireIpcPort(), SetupInterruptedException);
  EXPECT_TRUE(daemon.pauses.empty());
}

TEST_F(SetupContextTest, TheProviderLivesAsLongAsAContextHoldingIt) {
  auto reader = std::make_shared<FakeReader>(false, std::vector<uint32_t>{});
  {
    const SetupContext context = Context().WithRuntimeInfoReader(reader);
    const auto provider = kshelper::DaemonRuntimeInfo::GetProvider();
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->reader, reader);
  }
  EXPECT_EQ(kshelper::DaemonRuntimeInfo::GetProvider(), nullptr);
}

TEST_F(SetupContextTest, RefusesAMissingProcessControl) {
  EXPECT_THROW(SetupContext(kSetupVersion, nullptr, nullptr), std::invalid_argument);
}

// How a failed IPC-port step reaches the user, by what went wrong.
TEST_F(SetupContextTest, FailedIpcPortStepIsReportedByKind) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ports;
    bool shutdown;
    std::function<void()> connectFailure;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"interrupted", {0}, true, nullptr, ""},
      {"no port", {0}, false, nullptr, "ERROR: Failed to establish IPC connection: IPC port not available.\n"},
      {"access denied", {5939}, false,
       [] { throw ksinterprocessbase::IIpcConnector::AccessDenied("denied text"); },
       "ERROR: Failed to establish IPC connection: denied text\n"},
      {"connection error", {5939}, false,
       [] { throw ksinterprocessbase::IIpcConnector::ConnectionError("refused text"); },
       "ERROR: Failed to establish IPC connection: refused text\n"},
      {"anything else", {5939}, false, [] { throw std::runtime_error("odd"); },
       "ERROR: Agent is not accessible, aborting.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.reader = std::make_shared<FakeReader>(true, c.ports);
    daemon.connectFailure = c.connectFailure;
    m_ProcessControl->requested = c.shutdown;
    SetupContext context = daemon.Hook()(Context());
    std::ostringstream err;
    IpcFailureReport report;
    report.connectionLogFormat = L"TestApp: Failed to establish IPC connection: %1%";
    report.errorStream = &err;
    EXPECT_TRUE(RequireIpcPortWithReport(context, report));
    EXPECT_EQ(err.str(), c.expected);
    EXPECT_EQ(context.GetIpc(), nullptr);
  }
  m_ProcessControl->requested = false;
  FakeDaemon daemon;
  SetupContext context = daemon.Hook()(Context());
  EXPECT_FALSE(ksassignmentappshared::RequireIpcPortForApp("TestApp", context));
  EXPECT_EQ(context.GetIpc(), daemon.ipc);
}

TEST(ClosingActionTest, RunsOnceOnLeavingTheScopeAndMovesWithItsOwner) {
  int runs = 0;
  {
    ClosingAction first([&] { ++runs; });
    ClosingAction second(std::move(first));
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace ksvornick
