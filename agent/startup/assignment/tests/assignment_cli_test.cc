// assign and unmanage against the test daemon, whose network side the test
// scripts: output lines, exit codes and the requests the daemon received.
// The commands run with their waits on a faster clock (assignment driver).

#include "base/testing/test_paths.h"
#include "testing/agentd/test_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using kstestdaemon::CommandResult;
using kstestdaemon::TestDaemon;
using kstestdaemon::TestDaemonRoot;

const std::string kDriver = ksstd::testing::BuildPath(KS_ASSIGNMENT_DRIVER);
const std::string kTestDaemon = ksstd::testing::BuildPath(KS_TEST_DAEMON_EXECUTABLE);

// The daemon's answers carry texts as raw bytes.
std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string Describe(const CommandResult& result) {
  return "exit " + (result.exitCode ? std::to_string(*result.exitCode) : std::string("none")) + "\nstdout:\n" +
         result.out + "\nstderr:\n" + result.err;
}

class AssignmentCliTest : public ::testing::Test {
 protected:
  // One second of the command is 20 ms here.
  CommandResult Run(std::vector<std::string> arguments) {
    arguments.push_back("--storage-prefix");
    arguments.push_back(m_Root.Prefix());
    kstestdaemon::ChildProcess process(kDriver, arguments, {{"KS_TEST_SECOND_MS", "20"}});
    CommandResult result;
    result.exitCode = process.WaitForExit(std::chrono::seconds(90));
    result.out = process.Stdout();
    result.err = process.Stderr();
    return result;
  }

  void StartDaemon() {
    m_Daemon = std::make_unique<TestDaemon>(kTestDaemon, m_Root);
    ASSERT_TRUE(m_Daemon->WaitUntilServing()) << m_Daemon->Describe();
  }

  // The requests of one class and type, as the daemon logged them.
  std::vector<std::string> RequestsOf(int type) const {
    std::vector<std::string> found;
    for (const std::string& line : m_Root.Requests()) {
      const std::string typeMember = "\"type\":" + std::to_string(type) + "}";
      if (line.rfind("{\"class\":1,", 0) == 0 && line.size() >= typeMember.size() &&
          line.compare(line.size() - typeMember.size(), typeMember.size(), typeMember) == 0) {
        found.push_back(line);
      }
    }
    return found;
  }

  std::string RequestLog() const {
    std::string text;
    for (const std::string& line : m_Root.Requests()) {
      text += line + "\n";
    }
    return text;
  }

  TestDaemonRoot m_Root;
  std::unique_ptr<TestDaemon> m_Daemon;
};

TEST_F(AssignmentCliTest, AssignOutcomesAsTheDaemonAnswers) {
  StartDaemon();
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;
    std::string err;
    std::size_t requests;
  } cases[] = {
      {"API token accepted", R"({"1/72": {"params": {"1": {"i32": 0}}}})",
       {"assign", "--api-token", "12345-abcDEF", "--alias", "  Kitchen  "}, 0,
       "Attempting Managed Device v2 assignment ...\nManaged Device v2 assignment done.\n", "", 1},
      {"assignment ID refused", R"({"1/72": {"params": {"1": {"i32": 4}, "2": {"hex": ")" + Hex("Assignment ID expired") + R"("}}}})",
       {"assign", "--api-token", "c0ffee-assignment-id"}, 1, "Attempting Managed Device v2 assignment ...\n",
       "ERROR: Managed Device v2 assignment failed: Assignment ID expired.\n", 1},
      {"no answer, asked three times", R"({"1/72": "no answer"})", {"assign", "-t", "12345-abcDEF"}, 1,
       "Attempting Managed Device v2 assignment ...\nNo answer from the Agent, retrying ...\n"
       "No answer from the Agent, retrying ...\n",
       "ERROR: Managed Device v2 assignment failed: the Agent did not answer in time.\n", 3},
  };
  for (const auto& c : cases) {
    m_Root.Script(c.script);
    const std::size_t before = RequestsOf(72).size();
    const CommandResult result = Run(c.arguments);
    EXPECT_EQ(c.exitCode, result.exitCode) << c.name << "\n" << Describe(result);
    EXPECT_EQ(c.out, result.out) << c.name;
    EXPECT_EQ(c.err, result.err) << c.name;
    const std::vector<std::string> requests = RequestsOf(72);
    EXPECT_EQ(before + c.requests, requests.size()) << c.name << "\n" << RequestLog() << m_Daemon->Describe();
  }
  // The first request carried the token and the trimmed alias, never in the
  // daemon's log of this process.
  const std::vector<std::string> requests = RequestsOf(72);
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests[0], HasSubstr("\"1\":{\"hex\":\"01000000\""));
  EXPECT_THAT(requests[0], HasSubstr("4b69746368656e"));  // "Kitchen"
}

TEST_F(AssignmentCliTest, LegacyAssignmentPrintsTheManager) {
  StartDaemon();
  m_Root.Script(R"({"1/73": {"params": {"1": {"i32": 0}, "2": {"hex": ")" + Hex("ACME Corp") + R"("}}}})");
  const CommandResult result = Run({"assign", "--legacy-v1", "--api-token", "12345-abcDEF", "--group", "Lab"});
  EXPECT_EQ(0, result.exitCode) << Describe(result);
  EXPECT_THAT(result.out, HasSubstr("WARNING: The legacy assignment (--legacy-v1) is deprecated"));
  EXPECT_THAT(result.out, HasSubstr("Device successfully assigned to ACME Corp.\n"));
  EXPECT_EQ(2u, RequestsOf(73).size());

  m_Root.Script(R"({"1/73": {"params": {"1": {"i32": 8}}}})");
  const CommandResult limit = Run({"assign", "--legacy-v1", "--api-token", "12345-abcDEF"});
  EXPECT_EQ(1, limit.exitCode) << Describe(limit);
  EXPECT_THAT(limit.err, HasSubstr("cannot take any more devices"));
}

TEST_F(AssignmentCliTest, UnmanageWaitsForTheConnectionAndGivesUp) {
  StartDaemon();
  const CommandResult result = Run({"unmanage"});
  EXPECT_EQ(1, result.exitCode) << Describe(result);
  EXPECT_EQ("Waiting until the Agent is connected ...\n", result.out);
  EXPECT_EQ("ERROR: Agent is not connected, unmanaging the device is not possible.\n", result.err);
}

// The daemon is logged in and holds a first-generation manager; deleting
// the managers (1/71) clears "IsManagedDevice" in the daemon, and the
// command sees it through its settings that follow the daemon.
TEST_F(AssignmentCliTest, UnmanageFollowsTheDaemonsSettings) {
  m_Root.Script(R"({"state": {"Is_Logged_In": true, "IsManagedDevice": true},
                    "1/71": {"params": {"1": {"u32": 8}}, "set": {"IsManagedDevice": false}}})");
  StartDaemon();
  const CommandResult result = Run({"unmanage"});
  EXPECT_EQ(0, result.exitCode) << Describe(result) << RequestLog() << m_Daemon->Describe();
  EXPECT_THAT(result.out, HasSubstr("Attempting Managed Device v1 unassignment ...\n"
                                    "\x1b[1mManaged Device v1 unassignment done.\x1b[0m\n"));
  EXPECT_EQ("", result.err);
  EXPECT_EQ(1u, RequestsOf(71).size()) << RequestLog();
}

TEST_F(AssignmentCliTest, CommandsWithoutDaemon) {
  const CommandResult assign = Run({"assign", "--api-token", "12345-abcDEF"});
  EXPECT_EQ(1, assign.exitCode) << Describe(assign);
  EXPECT_EQ("ERROR: Failed to establish IPC connection: IPC port not available.\n", assign.err);

  const CommandResult unmanage = Run({"unmanage"});
  EXPECT_EQ(1, unmanage.exitCode) << Describe(unmanage);
  EXPECT_EQ("ERROR: Agent is not running, aborting.\n", unmanage.err);

  const CommandResult noToken = Run({"assign"});
  EXPECT_EQ(1, noToken.exitCode) << Describe(noToken);
  EXPECT_EQ("ERROR: No API-Token or Assignment-ID given, aborting.\n", noToken.err);
}

}  // namespace
