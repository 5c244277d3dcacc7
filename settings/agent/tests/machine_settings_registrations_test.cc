#include "settings/agent/machine_settings_registrations.h"

#include "base/testing/capturing_log.h"
#include "settings/core/settings_interfaces.h"
#include "settings/core/settings_object.h"
#include "settings/core/storage_interface.h"
#include "settings/serverenv/server_environment.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using kssettings::PropertyFlags;
using kssettings::PropertyValue;

struct Registration {
  std::wstring key;
  PropertyValue defaultValue;
  PropertyFlags flags;
};

class RecordingInitialization : public kssettings::IPropertyInitialization {
 public:
  void RegisterProperty(const std::wstring& key, const PropertyValue& defaultValue, PropertyFlags flags) override {
    registrations.push_back({key, defaultValue, flags});
  }
  std::vector<Registration> registrations;
};

std::shared_ptr<kssettings::Settings> MakeMachineSettings() {
  return std::make_shared<kssettings::Settings>(L"machine", kssettings::kMachineSettingsKind,
                                                std::vector<kssettings::ISettingsConverterPtr>{}, true,
                                                kssettings::SettingsEdition::Default, nullptr);
}

TEST(MachineSettingsRegistrationsTest, GroupsRegisterTheirKeysInOrderWithExactFlags) {
  using Group = std::function<void(kssettings::IPropertyInitialization&)>;
  const std::wstring empty;
  struct Case {
    const char* name;
    Group group;
    std::vector<Registration> expected;
  } const cases[] = {
      {"access gateway",
       MachineSettings::RegisterAccessGatewaySettings,
       {{L"EnableAgentlessAccess", false, 0x1040000009},
        {L"AccessGatewayEnrolled", false, 0x1040000009},
        {L"AccessGatewayConfigDataAllocated", false, 0x1040000009},
        {L"AccessGatewayEndpointDataAllocated", false, 0x1040000009},
        {L"PodmanRestApiBaseUrl", L"http://localhost:50000/", 0x840000009}}},
      {"reboot",
       MachineSettings::RegisterRebootSettings,
       {{L"Reboot_Autostart_Set", int32_t{0}, 0x240000109},
        {L"Reboot_Desktop_Filename", empty, 0x840000109},
        {L"Reboot_Undo_Flags", int32_t{0}, 0x240000109},
        {L"LastLogoffTime", int32_t{0}, 0x240000109}}},
      {"platform API gateway",
       MachineSettings::RegisterTrelbyGatewaySettings,
       {{L"Trelby_Gateway", int32_t{0}, 0x240000509}, {L"Trelby_Gateway_CustomHost", empty, 0x840000509}}},
      {"restore session",
       MachineSettings::RegisterRestoreSessionSettings,
       {{L"Restore_Session_Do_Notify", int32_t{0}, 0x240000109},
        {L"Restore_Session_Notify_ID_64", int64_t{0}, 0x40440000109},
        {L"Restore_Session_Token", int32_t{0}, 0x240000109},
        {L"Restore_Session_Token_Time", empty, 0x840000109},
        {L"Restore_Session_Own_TS_ID_64", int64_t{0}, 0x40440000109},
        {L"Restore_Session_WinSession_Id", int32_t{-1}, 0x240000109},
        {L"Restore_Session_InstantSupport_Id", int32_t{0}, 0x240000109},
        {L"Restore_Session_Customer_Satisfaction_Id", empty, 0x840000109}}},
      {"IPC",
       ksinterprocessbase::RegisterIpcSettings,
       {{L"IPC_Port_Service", int32_t{5939}, 0x24000400D},
        {L"SharedMemoryIPC", false, 0x1010004109},
        {L"SharedMemoryIPCFallback", true, 0x1010004109}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingInitialization recorder;
    c.group(recorder);
    ASSERT_EQ(recorder.registrations.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const Registration& got = recorder.registrations[i];
      const Registration& want = c.expected[i];
      EXPECT_EQ(got.key, want.key);
      // Equal values of another kind would be stored in another form.
      EXPECT_EQ(got.defaultValue.Index(), want.defaultValue.Index()) << got.key;
      EXPECT_TRUE(got.defaultValue == want.defaultValue) << got.key;
      EXPECT_EQ(got.flags, want.flags) << std::hex << got.key << " " << got.flags;
    }
  }
}

TEST(MachineSettingsRegistrationsTest, SettingsObjectReadsTheRegisteredDefaults) {
  const auto settings = MakeMachineSettings();
  MachineSettings::RegisterRebootSettings(*settings);
  MachineSettings::RegisterRestoreSessionSettings(*settings);
  MachineSettings::RegisterTrelbyGatewaySettings(*settings);
  MachineSettings::RegisterAccessGatewaySettings(*settings);

  EXPECT_EQ(settings->GetString(L"PodmanRestApiBaseUrl"), L"http://localhost:50000/");
  EXPECT_EQ(settings->GetInt(L"Restore_Session_WinSession_Id"), -1);
  EXPECT_EQ(settings->GetInt64(L"Restore_Session_Notify_ID_64"), 0);
  EXPECT_EQ(settings->GetInt(L"Trelby_Gateway"), 0);
  EXPECT_FALSE(settings->GetBool(L"EnableAgentlessAccess"));
  EXPECT_EQ(settings->GetString(L"Restore_Session_Customer_Satisfaction_Id"), L"");

  // A test or regional deployment overrides the gateway through its own
  // defaults domain, which ranks above the registered defaults.
  const ksserverenv::ServerEnvironmentImpl staging(
      std::make_shared<const ksserverenv::ServerEnvironmentInfo>(
          ksserverenv::GetBuiltInEnvironment(ksserverenv::Staging)));
  settings->AddDomain(staging.CreateDefaultSettingsDomain());
  EXPECT_EQ(settings->GetInt(L"Trelby_Gateway"), 3);
  EXPECT_EQ(settings->GetInt(L"Restore_Session_WinSession_Id"), -1);
}

TEST(MachineSettingsRegistrationsTest, HighestAllowedConnectionProtocol) {
  using namespace ksclientconnection;
  struct Case {
    int32_t allowed;
    ClientConnectionProtocol expected;
  } const cases[] = {
      {DefaultAllowedConnectionProtocols(), Tcp},
      {15, Tcp},
      {7, Port443},
      {3, HttpFast},
      {1, Http},
      {0, HttpFast},
      {16, HttpFast},
      {Http | Tcp, Tcp},
      {Http | Port443, Port443},
  };
  const auto settings = MakeMachineSettings();
  for (const Case& c : cases) {
    settings->RegisterProperty(MachineSettings::kAllowedConnectionProtocols, c.allowed, 0x240000921);
    EXPECT_EQ(MachineSettings::GetHighestAllowedConnectionProtocol(*settings), c.expected) << c.allowed;
  }
}

TEST(MachineSettingsRegistrationsTest, NetworkToConnectionProtocol) {
  using ksasiolib::ConnectionProtocol;
  struct Case {
    int32_t network;
    ConnectionProtocol transport;
    bool logged;
  } const cases[] = {
      {1, ConnectionProtocol::Http, false},    {2, ConnectionProtocol::HttpFast, false},
      {4, ConnectionProtocol::Port443, false}, {8, ConnectionProtocol::Tcp, false},
      {0, ConnectionProtocol::Tcp, true},      {3, ConnectionProtocol::Tcp, true},
      {16, ConnectionProtocol::Tcp, true},
  };
  for (const Case& c : cases) {
    ksstd::testing::CapturingLog log;
    EXPECT_EQ(ksclientconnection::NetworkToConnectionProtocol(
                  static_cast<ksclientconnection::ClientConnectionProtocol>(c.network)),
              c.transport)
        << c.network;
    const auto lines = log.Lines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u) << c.network;
      EXPECT_EQ(lines[0].level, 300);
      EXPECT_EQ(lines[0].message,
                L"NetworkToConnectionProtocol(): unexpected ClientConnectionProtocol " + std::to_wstring(c.network));
    } else {
      EXPECT_TRUE(lines.empty()) << c.network;
    }
  }
}

}  // namespace
