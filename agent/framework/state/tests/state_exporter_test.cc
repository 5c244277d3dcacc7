#include "agent/framework/state/state_exporter.h"

#include "agent/framework/state/tests/state_test_settings.h"
#include "base/testing/capturing_log.h"
#include "base/testing/run_tool.h"
#include "base/testing/temp_dir.h"
#include "devicemanagement/mdv2/testing/fake_managed_device_interface.h"
#include "system/files/admin_file.h"
#include "system/machineid/testing/fake_interface_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ksvornick::StateExporter {
namespace {

using testing::MakeStateSettings;
using testing::Set;
namespace fake = ksmidhandling::testing;
using ksstd::testing::RunTool;

constexpr char kPassword[] = "Pw-7d9q2x";

// The real file writer, counted.
class CountingFileWriter final : public ksfileutils::IAdminFile {
 public:
  bool WriteAdminFile(const std::string& path, const std::string& bytes) override {
    ++writes;
    return m_Real.WriteAdminFile(path, bytes);
  }
  std::atomic<int> writes{0};

 private:
  ksfileutils::AdminFileVornick m_Real;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

class StateExporterTest : public ::testing::Test {
 protected:
  std::shared_ptr<IStateExporter> MakeExporter(const std::string& path) {
    StateExporterEnvironment environment;
    environment.interfaces = m_Interfaces;
    environment.fileWriter = m_FileWriter;
    environment.consoleBaseUrl = [] { return std::string("https://console.example/"); };
    environment.isTerminal = [this] { return m_Terminal.load(); };
    environment.console = &m_Console;
    return CreateStateExporter(path, m_Settings, m_DeviceManagement, kPassword, environment);
  }
  std::shared_ptr<IStateExporter> StartExporter() {
    auto exporter = MakeExporter(InfoPath());
    exporter->Start();
    return exporter;
  }
  std::string InfoPath() const { return m_Dir.PathOf("info"); }
  // One member of the info file as jq reads it.
  std::string Jq(const std::string& filter) {
    const ksstd::testing::ToolResult result =
        RunTool("jq -c -r '" + filter + "' '" + InfoPath() + "'", ksstd::testing::StandardError::kMerge);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::string output = result.output;
    while (!output.empty() && output.back() == '\n') {
      output.pop_back();
    }
    return output;
  }
  void LogIn(std::int64_t deviceId) {
    Set(*m_Settings, L"ClientIdOfSession_64", deviceId);
    Set(*m_Settings, L"Is_Logged_In", true);
  }

  ksstd::testing::CapturingLog m_Log;
  ksstd::testing::TempDir m_Dir{"ks-state"};
  std::shared_ptr<kssettings::Settings> m_Settings = MakeStateSettings();
  std::shared_ptr<MDv2::testing::FakeManagedDeviceInterface> m_DeviceManagement =
      std::make_shared<MDv2::testing::FakeManagedDeviceInterface>();
  std::shared_ptr<fake::FakeInterfaceSource> m_Interfaces = std::make_shared<fake::FakeInterfaceSource>();
  std::shared_ptr<CountingFileWriter> m_FileWriter = std::make_shared<CountingFileWriter>();
  std::atomic<bool> m_Terminal{true};
  std::ostringstream m_Console;
};

TEST_F(StateExporterTest, FirstStartWritesAStandardJsonInfoFileOnlyTheOwnerMayRead) {
  LogIn(0);
  const auto exporter = StartExporter();

  EXPECT_EQ(Jq(".Status"), "Online");
  EXPECT_EQ(Jq(".ConnectionMode"), "WAN");
  EXPECT_EQ(Jq(".KestruneID"), "[\"0\"]");
  EXPECT_EQ(Jq(".RAK"), kPassword);
  EXPECT_EQ(Jq(".Managers"), "[]");
  EXPECT_EQ(Jq(".ManagersReady"), "false");
  EXPECT_EQ(Jq(".LegacyManagersReady"), "true");
  EXPECT_EQ(Jq("keys_unsorted | join(\",\")"),
            "ConnectionMode,DeviceManagementID,DeviceManagementURL,KestruneID,LegacyManagersReady,Managers,"
            "ManagersReady,RAK,Status");
  // Sorted, compact, no final line feed: exactly what jq makes of it.
  EXPECT_EQ(Jq("."), ReadAll(InfoPath()));
  EXPECT_NE(ReadAll(InfoPath()).back(), '\n');

  struct stat info {};
  ASSERT_EQ(::stat(InfoPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StateExporterTest, PictureFollowsTheReachability) {
  struct Case {
    const char* name;
    bool network;
    bool loggedIn;
    bool directLan;
    bool onlyLan;
    bool addresses;
    const char* status;
    const char* mode;
    const char* ids;
  };
  const Case cases[] = {
      {"LAN-only setting while logged in", true, true, false, true, true, "Online", "LAN",
       "[\"192.168.1.10\",\"fe80::1%eth0\"]"},
      {"direct LAN before login", true, false, true, false, true, "Online", "LAN",
       "[\"192.168.1.10\",\"fe80::1%eth0\"]"},
      {"LAN without any address", true, false, true, false, false, "Online", "LAN",
       "[\"No Ipv4 address could be found.\"]"},
      {"offline with direct LAN", false, false, true, false, true, "Offline", "LAN", "[\"-\"]"},
      {"offline without direct LAN", false, false, false, false, true, "Offline", "WAN", "[\"-\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Settings = MakeStateSettings();
    m_Interfaces = std::make_shared<fake::FakeInterfaceSource>();
    if (c.addresses) {
      m_Interfaces->Add(fake::IPv4Item("eth0", "192.168.1.10", "255.255.255.0"));
      m_Interfaces->Add(fake::IPv6Item("eth0", "fe80::1"));
    }
    Set(*m_Settings, L"NetworkAvail", c.network);
    Set(*m_Settings, L"Is_Logged_In", c.loggedIn);
    Set(*m_Settings, L"General_DirectLAN", c.directLan);
    Set(*m_Settings, L"LanOnly", c.onlyLan);
    const auto exporter = StartExporter();
    EXPECT_EQ(Jq(".Status"), c.status);
    EXPECT_EQ(Jq(".ConnectionMode"), c.mode);
    EXPECT_EQ(Jq(".KestruneID"), c.ids);
  }
}

TEST_F(StateExporterTest, EachPictureChangingSettingRewritesTheFileOnce) {
  const auto exporter = StartExporter();
  struct Step {
    const wchar_t* key;
    kssettings::PropertyValue value;
    int writes;
  };
  const Step steps[] = {
      {L"Is_Logged_In", true, 1},
      {L"ClientIdOfSession_64", std::int64_t{77}, 1},
      // Only logged: the picture does not show the server.
      {L"ClientIDOfServer_64", std::int64_t{12}, 0},
      {L"NetworkAvail", true, 0},
      {L"OwningManagerAccountName", std::wstring(L"boss"), 1},
      {L"LanOnly", true, 1},
      {L"General_DirectLAN", true, 0},
      {L"NetworkAvail", false, 1},
  };
  for (const Step& step : steps) {
    const int before = m_FileWriter->writes;
    Set(*m_Settings, step.key, step.value);
    EXPECT_EQ(m_FileWriter->writes - before, step.writes) << std::string(step.key, step.key + wcslen(step.key));
  }
  EXPECT_EQ(Jq(".Status"), "Offline");
  EXPECT_EQ(Jq(".ConnectionMode"), "LAN");

  const int before = m_FileWriter->writes;
  exporter->SetRemoteAssignmentKey("new-key");
  EXPECT_EQ(m_FileWriter->writes - before, 1);
  EXPECT_EQ(Jq(".RAK"), "new-key");
}

TEST_F(StateExporterTest, RepeatedLanReportWithoutAddressesDoesNotRewrite) {
  Set(*m_Settings, L"NetworkAvail", true);
  Set(*m_Settings, L"General_DirectLAN", true);
  const auto exporter = StartExporter();
  const int before = m_FileWriter->writes;
  Set(*m_Settings, L"NetworkAvail", false);
  Set(*m_Settings, L"NetworkAvail", true);
  // Offline and back: two changes, then the same picture again.
  EXPECT_EQ(m_FileWriter->writes - before, 2);
  Set(*m_Settings, L"ClientIDOfServer_64", std::int64_t{3});
  EXPECT_EQ(m_FileWriter->writes - before, 2);
}

TEST_F(StateExporterTest, ShowsManagersAndTheLegacyManagerInFileAndConsole) {
  const MDv2::Identifier deviceId = boost::uuids::string_generator()("9a8b7c6d-0000-4000-8000-000000000001");
  m_DeviceManagement->SetDeviceId(deviceId);
  m_DeviceManagement->SetManagers(
      {{boost::uuids::string_generator()("00000000-0000-0000-0000-0000000000aa"), {2, L"Acme \"Ops\""}}});
  Set(*m_Settings, L"OwningManagerAccountName", std::wstring(L"J\u00fcrgen"));
  LogIn(123456789012);
  const auto exporter = StartExporter();
  m_DeviceManagement->RaiseStateChanged();

  EXPECT_EQ(Jq(".Managers"),
            "[{\"Name\":\"Acme \\\"Ops\\\"\",\"Type\":\"Company\"},"
            "{\"Legacy\":true,\"Name\":\"J\xc3\xbcrgen\",\"Type\":\"Account\"}]");
  EXPECT_EQ(Jq(".ManagersReady"), "true");
  EXPECT_EQ(Jq(".DeviceManagementID"), "9a8b7c6d-0000-4000-8000-000000000001");
  EXPECT_EQ(Jq(".DeviceManagementURL"),
            "https://console.example/nav/manageddevicev2/d/9a8b7c6d-0000-4000-8000-000000000001/managers");

  exporter->SetStandardOutput(true);
  exporter->PrintState();
  const std::string expected =
      "\n\n/*******************************************/\n"
      "Kestrune application\n"
      "Kestrune ID: 123456789012\n"
      "Remote Assignment Key: Pw-7d9q2x\n"
      "Managers:\n"
      "- Name: Acme \"Ops\"\n"
      "  Type: Company\n"
      "- Name: J\xc3\xbcrgen [legacy] \n"
      "  Type: Account\n"
      "Device Management ID: 9a8b7c6d-0000-4000-8000-000000000001\n"
      "Device Management URL: "
      "https://console.example/nav/manageddevicev2/d/9a8b7c6d-0000-4000-8000-000000000001/managers\n"
      "/*******************************************/\n\n";
  EXPECT_EQ(m_Console.str(), expected);
}

TEST_F(StateExporterTest, ConsoleListsSeveralAddressesOnOneLineAndFollowsEveryChange) {
  m_Interfaces->Add(fake::IPv4Item("eth0", "192.168.1.10", "255.255.255.0"));
  m_Interfaces->Add(fake::IPv4Item("eth1", "10.1.2.3", "255.0.0.0"));
  Set(*m_Settings, L"NetworkAvail", true);
  Set(*m_Settings, L"General_DirectLAN", true);
  const auto exporter = StartExporter();
  EXPECT_EQ(m_Console.str(), "") << "the console is off until switched on";

  exporter->SetStandardOutput(true);
  exporter->PrintState();
  EXPECT_NE(m_Console.str().find("\nKestrune ID: 192.168.1.10, 10.1.2.3\n"), std::string::npos) << m_Console.str();
  EXPECT_EQ(m_Console.str().find("Managers:"), std::string::npos);

  m_Console.str("");
  LogIn(555);
  EXPECT_NE(m_Console.str().find("\nKestrune ID: 555\n"), std::string::npos) << m_Console.str();
}

TEST_F(StateExporterTest, AssignmentKeyReachesOnlyTheFileAndATerminal) {
  LogIn(9);
  const auto exporter = StartExporter();
  exporter->SetStandardOutput(true);

  exporter->PrintState();
  EXPECT_NE(m_Console.str().find(std::string("Remote Assignment Key: ") + kPassword + "\n"), std::string::npos);

  m_Terminal = false;
  m_Console.str("");
  exporter->SetRemoteAssignmentKey("second-secret");
  EXPECT_EQ(m_Console.str().find("second-secret"), std::string::npos);
  EXPECT_NE(m_Console.str().find(std::string("Remote Assignment Key: ") + kHiddenAssignmentKey + "\n"),
            std::string::npos)
      << m_Console.str();
  EXPECT_EQ(Jq(".RAK"), "second-secret");

  for (const ksstd::testing::CapturedLine& line : m_Log.Lines()) {
    EXPECT_EQ(line.message.find(L"Pw-7d9q2x"), std::wstring::npos) << std::string(line.message.begin(), line.message.end());
    EXPECT_EQ(line.message.find(L"second-secret"), std::wstring::npos);
  }
}

TEST_F(StateExporterTest, ReplacesTheFileInsteadOfRewritingItInPlace) {
  // An earlier file readable by everyone, and a second name for it: a
  // rewrite in place would change what that name shows and keep the mode.
  m_Dir.WriteText("info", "old");
  ASSERT_EQ(::chmod(InfoPath().c_str(), 0644), 0);
  ASSERT_EQ(::link(InfoPath().c_str(), m_Dir.PathOf("old-info").c_str()), 0);

  const auto exporter = StartExporter();
  EXPECT_EQ(ReadAll(m_Dir.PathOf("old-info")), "old");
  EXPECT_EQ(Jq(".RAK"), kPassword);
  struct stat info {};
  ASSERT_EQ(::stat(InfoPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(m_Dir.Path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"info", "old-info"}));
}

TEST_F(StateExporterTest, MissingFolderIsReportedAndTheConsoleStillPrints) {
  const std::string path = m_Dir.PathOf("missing/info");
  FileStateWriter writer(path);
  EXPECT_FALSE(writer.Write("{}"));
  EXPECT_TRUE(m_Log.Contains(L"[StateWriter]: Could not find " + std::wstring(m_Dir.Path().begin(), m_Dir.Path().end()) +
                             L"/missing"));

  m_Log.Clear();
  const auto exporter = MakeExporter(path);
  exporter->SetStandardOutput(true);
  exporter->Start();
  EXPECT_TRUE(m_Log.Contains(L"StateExporter::WriteStatus: Could not write info file"));
  EXPECT_NE(m_Console.str().find("Kestrune application"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(StateExporterTest, ShutdownReportKeepsTheIdsAndShowsTheHint) {
  LogIn(31);
  const auto exporter = StartExporter();
  exporter->ReportOfflineAndUnassigned();
  EXPECT_EQ(Jq(".Status"), "Offline");
  EXPECT_EQ(Jq(".RAK"), "To assign the device please start the application.");
  EXPECT_EQ(Jq(".KestruneID"), "[\"31\"]");
  EXPECT_EQ(Jq(".ConnectionMode"), "WAN");
}

TEST_F(StateExporterTest, ReleasedExporterNoLongerWrites) {
  auto exporter = StartExporter();
  exporter.reset();
  const int before = m_FileWriter->writes;
  LogIn(4);
  Set(*m_Settings, L"OwningManagerAccountName", std::wstring(L"x"));
  m_DeviceManagement->RaiseStateChanged();
  EXPECT_EQ(m_FileWriter->writes, before);
  EXPECT_TRUE(std::filesystem::exists(InfoPath())) << "the file stays on disk";
}

TEST_F(StateExporterTest, WithoutSettingsTheFileIsStillWritten) {
  m_Settings.reset();
  const auto exporter = StartExporter();
  EXPECT_EQ(Jq(".Status"), "");
  EXPECT_EQ(Jq(".KestruneID"), "[]");
  EXPECT_EQ(Jq(".LegacyManagersReady"), "false");
}

}  // namespace
}  // namespace ksvornick::StateExporter
