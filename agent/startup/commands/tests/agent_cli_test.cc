// The agent executable's info, monitoring and proxy commands against a
// running test daemon whose network side the test scripts, each checked by
// its exact output, its exit code and the request the daemon received.

#include "base/testing/test_paths.h"
#include "settings/serverenv/json_helper.h"
#include "testing/agentd/test_daemon.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

#ifndef KS_AGENT_EXECUTABLE
#error "KS_AGENT_EXECUTABLE must name the agent executable"
#endif
#ifndef KS_TEST_DAEMON_EXECUTABLE
#error "KS_TEST_DAEMON_EXECUTABLE must name the test daemon"
#endif

using kstestdaemon::CommandResult;
using kstestdaemon::RunCommand;
using kstestdaemon::TestDaemon;
using kstestdaemon::TestDaemonRoot;

const std::string kAgentPath = ksstd::testing::BuildPath(KS_AGENT_EXECUTABLE);
const std::string kTestDaemonPath = ksstd::testing::BuildPath(KS_TEST_DAEMON_EXECUTABLE);
const char* const kAgent = kAgentPath.c_str();
const char* const kTestDaemon = kTestDaemonPath.c_str();

std::string Describe(const CommandResult& result) {
  return "exit " + (result.exitCode ? std::to_string(*result.exitCode) : std::string("none")) + "\nstdout:\n" +
         result.out + "\nstderr:\n" + result.err;
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(JsonHelper::ReadFromString(text, value)) << text;
  return value;
}

// The requests of one class and type the daemon received, in order.
std::vector<Json::Value> RequestsOf(const TestDaemonRoot& root, int commandClass, int commandType) {
  std::vector<Json::Value> found;
  for (const std::string& line : root.Requests()) {
    Json::Value request = Parse(line);
    if (request["class"].asInt() == commandClass && request["type"].asInt() == commandType) {
      found.push_back(request);
    }
  }
  return found;
}

class AgentCliTest : public ::testing::Test {
 protected:
  void StartDaemon(const char* executable = kTestDaemon) {
    m_Daemon = std::make_unique<TestDaemon>(executable, m_Root);
    ASSERT_TRUE(m_Daemon->WaitUntilServing()) << m_Daemon->Describe();
  }

  void TearDown() override {
    if (m_Daemon) {
      // A daemon that answered commands still stops cleanly.
      EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Describe();
    }
  }

  TestDaemonRoot m_Root;
  std::unique_ptr<TestDaemon> m_Daemon;
};

TEST_F(AgentCliTest, MonitoringSendsTheSwitchAndPrintsTheDaemonsAnswer) {
  StartDaemon();
  struct Case {
    std::vector<std::string> arguments;
    int answer;
    int type;
    int exitCode;
    const char* out;
    const char* err;
  };
  const std::vector<Case> cases{
      {{"monitoring", "--enable"}, 0, 1, 0,
       "IoT Monitoring V2 enable request delivered successfully - IoT Monitoring enabled\n", ""},
      {{"monitoring"}, 11, 2, 1, "",
       "ERROR: Failed to disable IoT Monitoring V2 on the device - Requested operation had no effect because IoT "
       "Monitoring is already disabled. See the logs.\n"},
      {{"monitoring", "--enable"}, 12, 1, 1, "",
       "ERROR: Failed to enable IoT Monitoring V2 on the device - Device was not found in the IoT Monitoring "
       "system. See the logs.\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    m_Root.Script(R"({"1/176": {"params": {"1": {"u16": )" + std::to_string(c.answer) + "}}}}");
    const CommandResult result = RunCommand(kAgent, m_Root, c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << Describe(result);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    const std::vector<Json::Value> requests = RequestsOf(m_Root, 1, 176);
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests.back()["params"]["1"]["u16"].asInt(), c.type);
  }
}

TEST_F(AgentCliTest, ProxyHandsTheMergedConfigurationToTheDaemon) {
  StartDaemon();
  m_Root.Script(R"({"1/15": {"params": {"1": {"i32": 0}}}})");
  CommandResult result = RunCommand(kAgent, m_Root, {"proxy", "2", "proxy.example", "3128", "alice"});
  EXPECT_EQ(result.exitCode, 0) << Describe(result);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  std::vector<Json::Value> requests = RequestsOf(m_Root, 1, 15);
  ASSERT_EQ(requests.size(), 1u);
  const Json::Value& params = requests[0]["params"];
  EXPECT_EQ(params["2"]["u32"].asInt(), 2);
  EXPECT_EQ(params["3"]["str"].asString(), "proxy.example");
  EXPECT_EQ(params["4"]["u16"].asInt(), 3128);
  EXPECT_EQ(params["5"]["str"].asString(), "alice");

  // The daemon's refusal is the command's failure.
  m_Root.Script(R"({"1/15": {"params": {"1": {"i32": 1}}}})");
  result = RunCommand(kAgent, m_Root, {"proxy", "0"});
  EXPECT_EQ(result.exitCode, 1) << Describe(result);
  EXPECT_EQ(result.err, "ERROR: The agent rejected the proxy configuration (code 1).\n");
  requests = RequestsOf(m_Root, 1, 15);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["params"]["2"]["u32"].asInt(), 0);

  // Refused before anything is sent.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"proxy", "1"}, std::vector<std::string>{"proxy", "2", "proxy.example"}}) {
    result = RunCommand(kAgent, m_Root, arguments);
    EXPECT_EQ(result.exitCode, 1) << Describe(result);
    EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u) << result.err;
  }
  EXPECT_EQ(RequestsOf(m_Root, 1, 15).size(), 2u);
}

TEST_F(AgentCliTest, InfoReadsTheDaemonsInfoFile) {
  CommandResult result = RunCommand(kAgent, m_Root, {"info"});
  EXPECT_EQ(result.exitCode, 1) << Describe(result);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "No information is currently available. Please restart the agent and try running this command again.\n");

  // The info file as the daemon writes it: offline, unassigned.
  StartDaemon();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(m_Root.InfoFile()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result = RunCommand(kAgent, m_Root, {"info"});
  EXPECT_EQ(result.exitCode, 0) << Describe(result);
  const std::string prefix = "Package version: ";
  ASSERT_EQ(result.out.rfind(prefix, 0), 0u) << result.out;
  const std::size_t firstLineEnd = result.out.find('\n');
  EXPECT_GT(firstLineEnd, prefix.size());
  EXPECT_EQ(result.out.substr(firstLineEnd + 1), "Kestrune Id: -\nDaemon: Started\nStatus: Offline\nManagers: -\n");
  EXPECT_EQ(result.err, "");

  // A stopped daemon leaves its last picture behind.
  EXPECT_EQ(m_Daemon->Stop(), 0) << m_Daemon->Describe();
  m_Daemon.reset();
  {
    std::ofstream info(m_Root.InfoFile(), std::ios::binary | std::ios::trunc);
    info << R"({"KestruneID": ["123 456 789"], "Status": "Online", "Managers": [{"Name": "Ops team"}]})";
  }
  result = RunCommand(kAgent, m_Root, {"info"});
  EXPECT_EQ(result.exitCode, 0) << Describe(result);
  EXPECT_EQ(result.out.substr(result.out.find('\n') + 1),
            "Kestrune Id: 123 456 789\nDaemon: Stopped\nStatus: Online\nManagers: Device is assigned to Ops team\n");
}

// The licence accepted in a command reaches the running daemon's settings,
// which then offer the change to the daemon's network side as any change of
// their own: the request log shows it as the daemon's.
TEST_F(AgentCliTest, EulaAcceptanceReachesTheRunningDaemon) {
  StartDaemon();
  const auto eulaChanges = [this] {
    std::vector<Json::Value> found;
    for (const Json::Value& change : RequestsOf(m_Root, 1, 3)) {
      if (change["params"]["1"]["str"].asString() == "EulaAccepted") {
        found.push_back(change);
      }
    }
    return found;
  };
  const CommandResult result = RunCommand(kAgent, m_Root, {"eula", "--assume-yes"});
  EXPECT_EQ(result.exitCode, 0) << Describe(result);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (eulaChanges().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<Json::Value> changes = eulaChanges();
  ASSERT_EQ(changes.size(), 1u) << m_Daemon->Describe();
  EXPECT_EQ(changes[0]["params"]["2"]["u8"].asInt(), 1);
}

TEST_F(AgentCliTest, CommandsNeedARunningDaemon) {
  CommandResult result = RunCommand(kAgent, m_Root, {"proxy", "2", "proxy.example", "3128"});
  EXPECT_EQ(result.exitCode, 1) << Describe(result);
  EXPECT_EQ(result.err, "ERROR: Embedded agent is not running.\n");
  // The monitoring command waits for the port about five seconds first.
  result = RunCommand(kAgent, m_Root, {"monitoring", "--enable"});
  EXPECT_EQ(result.exitCode, 1) << Describe(result);
  EXPECT_EQ(result.err, "ERROR: Failed to establish IPC connection: IPC port not available.\n");
}

// The shipped daemon has no IoT monitoring: it says so rather than letting
// the command run into its time-out.
TEST_F(AgentCliTest, ShippedDaemonAnswersThatMonitoringIsNotSupported) {
  StartDaemon(kAgent);
  const CommandResult result = RunCommand(kAgent, m_Root, {"monitoring", "--enable"});
  EXPECT_EQ(result.exitCode, 1) << Describe(result);
  EXPECT_EQ(result.err,
            "ERROR: Failed to enable IoT Monitoring V2 on the device - This product does not support IoT Monitoring. "
            "See the logs.\n");
}

// Nor a device management: the assignment is refused with the reason at
// once instead of being asked for again until the command gives up.
TEST_F(AgentCliTest, ShippedDaemonRefusesAnAssignmentWithTheReason) {
  StartDaemon(kAgent);
  const CommandResult result = RunCommand(kAgent, m_Root, {"assign", "--api-token", "12345-abcDEF"});
  EXPECT_EQ(result.exitCode, 1) << Describe(result);
  EXPECT_EQ(result.out, "Attempting Managed Device v2 assignment ...\n");
  EXPECT_EQ(result.err,
            "ERROR: Managed Device v2 assignment failed: this daemon has no connection to the device management "
            "service.\n");
}

}  // namespace
