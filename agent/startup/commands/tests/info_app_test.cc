#include "agent/startup/commands/info_app.h"

#include "agent/startup/commands/tests/command_test_support.h"
#include "base/testing/temp_dir.h"
#include "settings/agent/standalone_settings.h"
#include "settings/agent/user_settings.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ksinfoappshared {
namespace {

using ksvornick::testing::FakeDaemon;
using ksvornick::testing::FakeProcessControl;
using ksvornick::testing::FakeReader;

const ksversion::BuildVersion kInfoVersion{15, 4, 321, L"15.4.321", "15.4.321", L""};
const std::string kEsc = "\x1b";
const std::string kWarning =
    "\n" + kEsc + "[48;2;205;0;0;38;2;255;255;0;1mWARNING: Managers with a legacy assignment (--legacy-v1) were "
    "detected. This device-management system is currently deprecated and will be phased out end of Q2 2026, along "
    "with all IoT legacy systems and features (IoT Dashboard, Legacy IoT Monitoring, Shared Groups). Please use the "
    "current default assignment instead." + kEsc + "[0m\n\n";

class InfoAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ksvornick::SetMachineSettingsPath(m_Dir.PathOf("global.conf"));
    ksshared::SetUserSettingsPath(m_Dir.PathOf("client.conf"));
  }
  void TearDown() override {
    ksvornick::SetMachineSettingsPath("");
    ksshared::SetUserSettingsPath("");
    kshelper::DaemonRuntimeInfo::SetProvider(nullptr);
  }

  // Runs the command on an info file with `content` (none when nullptr).
  std::int32_t Run(const char* content) {
    const std::string path = m_Dir.PathOf("info.json");
    if (content != nullptr) {
      m_Dir.WriteText("info.json", content);
    }
    InfoAppEnvironment environment;
    environment.out = &m_Out;
    environment.err = &m_Err;
    environment.addRuntimeInfo = m_Daemon.Hook();
    environment.closeIoService = false;
    return ExecuteInfoApp(path, "15.4.321", kInfoVersion, nullptr,
                          std::shared_ptr<ksclientbase::IProcessControl>(std::make_shared<FakeProcessControl>()),
                          environment);
  }

  ksstd::testing::TempDir m_Dir{"ks-info-app"};
  FakeDaemon m_Daemon;
  std::ostringstream m_Out;
  std::ostringstream m_Err;
};

TEST_F(InfoAppTest, PrintsTheInfoFileOfAStoppedDaemon) {
  m_Daemon.reader = std::make_shared<FakeReader>(false, std::vector<uint32_t>{});
  struct Case {
    const char* name;
    const char* file;
    std::string managerLines;
  };
  const std::vector<Case> cases{
      {"empty object", "{}", "Managers: -\n"},
      {"one manager, no device management", R"({"Managers":[{"Name":"Ops"}]})",
       "Managers: Device is assigned to Ops\n"},
      {"one manager with an empty management ID and URL",
       R"({"Managers":[{"Name":"Ops"}],"DeviceManagementID":"","DeviceManagementURL":""})",
       "Managers: Device is assigned to Ops\nTo edit managers go to the web version of Kestrune.\n"},
      {"one legacy manager: warning, no hint",
       R"({"Managers":[{"Name":"Old","Legacy":true}],"DeviceManagementID":"d"})",
       "Managers: Device is assigned to Old\n" + kWarning},
      {"three managers, two legacy: one warning",
       R"({"Managers":[{"Name":"A"},{"Name":"B","Legacy":true},{"Name":"C","Legacy":true}],
           "DeviceManagementID":"d","DeviceManagementURL":"https://manage.example/d"})",
       "Managers: Device is assigned to 3 accounts\nTo edit managers go to https://manage.example/d\n" + kWarning},
      {"managers not an array", R"({"Managers":{"Name":"A"}})", "Managers: -\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Out.str("");
    m_Err.str("");
    EXPECT_EQ(Run(c.file), 0) << m_Err.str();
    EXPECT_EQ(m_Out.str(), "Package version: 15.4.321\nKestrune Id: -\nDaemon: Stopped\nStatus: -\n" + c.managerLines);
    EXPECT_EQ(m_Err.str(), "");
  }
  // The daemon is never asked while it is stopped.
  EXPECT_TRUE(m_Daemon.connectedPorts.empty());
}

TEST_F(InfoAppTest, IdAndStatusLines) {
  m_Daemon.reader = std::make_shared<FakeReader>(false, std::vector<uint32_t>{});
  struct Case {
    const char* file;
    const char* idLine;
  };
  const Case cases[] = {
      {R"({"KestruneID":["1 234 567 890","x"],"Status":"Online"})", "Kestrune Id: 1 234 567 890\n"},
      // Written before the daemon's first state: present, but nothing in it.
      {R"({"KestruneID":[],"Status":"Online"})", "Kestrune Id: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    m_Out.str("");
    EXPECT_EQ(Run(c.file), 0);
    EXPECT_EQ(m_Out.str(), std::string("Package version: 15.4.321\n") + c.idLine +
                               "Daemon: Stopped\nStatus: Online\nManagers: -\n");
  }
}

TEST_F(InfoAppTest, RunningDaemonIsReportedAsStarted) {
  EXPECT_EQ(Run(R"({"Status":"Online"})"), 0) << m_Err.str();
  EXPECT_EQ(m_Out.str(), "Package version: 15.4.321\nKestrune Id: -\nDaemon: Started\nStatus: Online\nManagers: -\n");
  EXPECT_EQ(m_Daemon.connectedPorts.size(), 1u);
}

TEST_F(InfoAppTest, Failures) {
  struct Case {
    const char* name;
    const char* file;
    bool running;
    std::string errorStart;
  };
  const std::vector<Case> cases{
      {"no info file", nullptr, true,
       "No information is currently available. Please restart the agent and try running this command again.\n"},
      {"not JSON", "{\"Status\": ", false, "Info file contents could not be parsed: "},
      {"daemon without port", "{}", true, "ERROR: Failed to establish IPC connection: IPC port not available.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(m_Dir.PathOf("info.json"));
    m_Daemon.reader = std::make_shared<FakeReader>(c.running, std::vector<uint32_t>{0});
    m_Out.str("");
    m_Err.str("");
    EXPECT_EQ(Run(c.file), 1);
    EXPECT_EQ(m_Out.str(), "");
    EXPECT_EQ(m_Err.str().rfind(c.errorStart, 0), 0u) << m_Err.str();
    EXPECT_GT(m_Err.str().size(), c.errorStart.size() - 1);
  }
}

}  // namespace
}  // namespace ksinfoappshared
