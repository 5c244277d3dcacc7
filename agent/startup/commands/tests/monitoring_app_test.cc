#include "agent/startup/commands/monitoring_app.h"

#include "agent/startup/commands/tests/command_test_support.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ksmonitoringappshared {
namespace {

using namespace std::chrono_literals;
using ksbcommand::BCommand;
using ksvornick::testing::FakeDaemon;
using ksvornick::testing::FakeProcessControl;
using ksvornick::testing::FakeReader;

const ksversion::BuildVersion kMonitoringVersion{15, 4, 321, L"15.4.321", "15.4.321", L""};

class MonitoringAppTest : public ::testing::Test {
 protected:
  void TearDown() override { kshelper::DaemonRuntimeInfo::SetProvider(nullptr); }

  // Runs the command; while it waits for the outcome, the daemon answers
  // with `code` (none: no answer, the wait runs out).
  std::int32_t Run(bool enable, std::optional<uint16_t> code) {
    MonitoringAppEnvironment environment;
    environment.out = &m_Out;
    environment.err = &m_Err;
    environment.addRuntimeInfo = m_Daemon.Hook();
    environment.closeIoService = false;
    environment.answerWait = [this, code](std::chrono::milliseconds limit,
                                          const std::function<bool(std::chrono::milliseconds)>& waitReady) {
      m_WaitLimits.push_back(limit);
      if (code) {
        BCommand answer(176, 1);
        answer.SetParamUInt16(1, *code);
        m_Daemon.ipc->Answer(0, answer);
      }
      return waitReady(0ms);
    };
    return ExecuteMonitoringApp(enable, nullptr, kMonitoringVersion, nullptr,
                                ksstd::nn_shared_ptr<ksclientbase::IProcessControl>(ksstd::nn_make_shared<FakeProcessControl>()),
                                environment);
  }

  FakeDaemon m_Daemon;
  std::ostringstream m_Out;
  std::ostringstream m_Err;
  std::vector<std::chrono::milliseconds> m_WaitLimits;
};

TEST_F(MonitoringAppTest, PrintsTheDaemonsOutcome) {
  struct Case {
    bool enable;
    uint16_t code;
    std::int32_t exitCode;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {true, 0, 0, "IoT Monitoring V2 enable request delivered successfully - IoT Monitoring enabled\n", ""},
      {false, 0, 0, "IoT Monitoring V2 disable request delivered successfully - IoT Monitoring disabled\n", ""},
      {true, 11, 1, "",
       "ERROR: Failed to enable IoT Monitoring V2 on the device - Requested operation had no effect because IoT "
       "Monitoring is already enabled. See the logs.\n"},
      {false, 5, 1, "",
       "ERROR: Failed to disable IoT Monitoring V2 on the device - This product does not support IoT Monitoring. See "
       "the logs.\n"},
      {true, 13, 1, "", "ERROR: Failed to enable IoT Monitoring V2 on the device - . See the logs.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakeDaemon daemon;
    std::swap(m_Daemon, daemon);
    m_Out.str("");
    m_Err.str("");
    EXPECT_EQ(Run(c.enable, c.code), c.exitCode);
    EXPECT_EQ(m_Out.str(), c.out);
    EXPECT_EQ(m_Err.str(), c.err);
    const auto sent = m_Daemon.ipc->SentCommands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<1>(sent[0].command.GetParamUInt16(1)), c.enable ? 1 : 2);
  }
}

TEST_F(MonitoringAppTest, GivesUpAfterThirtySecondsWithoutAnAnswer) {
  EXPECT_EQ(Run(true, std::nullopt), 1);
  EXPECT_EQ(m_WaitLimits, std::vector<std::chrono::milliseconds>{30000ms});
  EXPECT_EQ(m_Out.str(), "");
  EXPECT_EQ(m_Err.str(), "ERROR: Failed to enable IoT Monitoring V2 on the device - operation timed out.\n");
}

TEST_F(MonitoringAppTest, NoDaemonPortMeansNoRequest) {
  m_Daemon.reader = std::make_shared<FakeReader>(false, std::vector<uint32_t>{0});
  EXPECT_EQ(Run(true, 0), 1);
  EXPECT_EQ(m_Err.str(), "ERROR: Failed to establish IPC connection: IPC port not available.\n");
  EXPECT_EQ(m_Daemon.pauses.size(), 5u);
  EXPECT_EQ(m_Daemon.ipc->SentCount(), 0u);
}

}  // namespace
}  // namespace ksmonitoringappshared
