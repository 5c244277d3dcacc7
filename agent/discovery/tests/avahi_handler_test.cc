#include "agent/discovery/avahi_handler.h"

#include "agent/discovery/mdns_certifier.h"
#include "agent/discovery/testing/announcement_settings.h"
#include "agent/discovery/testing/fake_discovery_client.h"
#include "agent/discovery/testing/fake_managed_device.h"
#include "agent/discovery/testing/fake_secure_network.h"
#include "agent/framework/vornick_device.h"
#include "base/basic_io_service.h"
#include "base/testing/capturing_log.h"
#include "base/testing/manual_dispatcher.h"
#include "system/process/testing/fake_recurring_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace ksvornick::avahihandler {
namespace {

using ksavahi::testing::FakeDiscoveryClient;
using ksdiscovery::testing::AnnouncementSettings;
using ksdiscovery::testing::FakeManagedDevice;
using ksdiscovery::testing::FakeSecureNetwork;

class StorageBox final : public IVornickDevice {
 public:
  bool HasFeature(std::int32_t) override { return true; }
  std::string GetDeviceTypeName() override { return "Nasvale"; }
  std::string GetHardwareModel() override { return {}; }
  std::string GetOsName() override { return {}; }
  std::string GetInfoFilePath() override { return {}; }
  std::int32_t GetAnnouncementLimitMs() override { return 0; }
};

class AvahiHandlerTest : public ::testing::Test {
 public:
  ~AvahiHandlerTest() override { m_Pool->Stop(std::chrono::seconds(0)); }

  ksdiscovery::DiscoveryEnvironment Environment() {
    ksdiscovery::DiscoveryEnvironment environment;
    environment.isAvailable = [this] { return m_Available; };
    environment.makeDiscoveryClient = [this] {
      ++m_ClientsMade;
      return m_Client;
    };
    environment.timerFactory = m_Timers;
    environment.returnCodeDispatcher = m_Dispatcher;
    environment.certifierStrand = m_Dispatcher;
    environment.certifierFacts = [] {
      ksdiscovery::CertifierFacts facts;
      facts.hostName = [] { return std::wstring(L"box"); };
      facts.supportFlags = [] { return std::make_pair(0u, 0u); };
      return facts;
    };
    return environment;
  }
  std::shared_ptr<IOutOfSessionModule> MakeModule(ksdiscovery::RenewalCallback renewal = {}) {
    if (!renewal) {
      renewal = [this] { ++m_Renewals; };
    }
    return CreateAvahiHandlerModule(m_Settings, m_Pool, m_Network, m_Device, m_Hooks,
                                    [] { return std::string("pw"); }, renewal, Environment());
  }
  std::size_t Publishes() {
    std::size_t count = 0;
    for (const auto& call : m_Client->Calls()) {
      count += call.operation == "publish" ? 1 : 0;
    }
    return count;
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<AnnouncementSettings> m_Settings = std::make_shared<AnnouncementSettings>();
  std::shared_ptr<ksasyncwrapper::IIOServiceImpl> m_Pool =
      std::shared_ptr<ksasyncwrapper::IIOServiceImpl>(ksasyncwrapper::BasicIOService::Create(0, {}, ""));
  std::shared_ptr<FakeSecureNetwork> m_Network = std::make_shared<FakeSecureNetwork>();
  std::shared_ptr<IVornickDevice> m_Device = std::make_shared<StorageBox>();
  std::shared_ptr<FakeManagedDevice> m_Hooks = std::make_shared<FakeManagedDevice>();
  std::shared_ptr<FakeDiscoveryClient> m_Client = std::make_shared<FakeDiscoveryClient>();
  std::shared_ptr<ksstd::testing::FakeRecurringTimerFactory> m_Timers =
      std::make_shared<ksstd::testing::FakeRecurringTimerFactory>();
  std::shared_ptr<ksstd::testing::ManualDispatcher> m_Dispatcher =
      std::make_shared<ksstd::testing::ManualDispatcher>();
  bool m_Available = true;
  int m_ClientsMade = 0;
  int m_Renewals = 0;
};

TEST_F(AvahiHandlerTest, AnnouncesOnceTheLicenceIsAcceptedAndTheAgentLoggedIn) {
  m_Settings->SetClientId(900);
  m_Settings->Set(L"EulaAccepted", true);
  const auto module = MakeModule();
  ASSERT_TRUE(module);
  EXPECT_EQ(module->GetModuleType(), OutOfSessionModuleType::AvahiHandler);
  EXPECT_EQ(module->GetShutdownGraceSeconds(), 0);
  const auto consumer = std::dynamic_pointer_cast<AvahiHandlerConsumer>(module->GetConsumer());
  ASSERT_TRUE(consumer);
  EXPECT_EQ(consumer->GetModuleType(), OutOfSessionModuleType::AvahiHandler);

  EXPECT_TRUE(module->Start());
  EXPECT_EQ(Publishes(), 0u);
  EXPECT_FALSE(m_Network->IsRegistered(ksdiscovery::kCertifierCommandClass));

  m_Settings->Set(L"Is_Logged_In", true);
  EXPECT_EQ(Publishes(), 1u);
  EXPECT_EQ(m_Client->Announced("900").at(1), "ContentVendor=Nasvale");
  EXPECT_TRUE(m_Network->IsRegistered(ksdiscovery::kCertifierCommandClass));
  // A storage box reports no limit; the announcement is limited all the same.
  EXPECT_EQ(m_Timers->StartedTimers(), 1u);

  m_Settings->Set(L"Is_Logged_In", false);
  m_Settings->Set(L"Is_Logged_In", true);
  EXPECT_EQ(Publishes(), 1u);
  EXPECT_EQ(m_Client->Stops(), 0);
  module->Stop();
}

TEST_F(AvahiHandlerTest, StopEndsEverythingAndStartAnnouncesAFreshToken) {
  m_Settings->SetClientId(901);
  m_Settings->Set(L"EulaAccepted", true);
  m_Settings->Set(L"Is_Logged_In", true);
  const auto module = MakeModule();
  ASSERT_TRUE(module);
  ASSERT_TRUE(module->Start());
  const std::vector<std::string> first = m_Client->Announced("901");
  ASSERT_EQ(first.size(), 7u);

  module->Stop();
  EXPECT_EQ(m_Client->Stops(), 1);
  EXPECT_FALSE(m_Network->IsRegistered(ksdiscovery::kCertifierCommandClass));
  EXPECT_EQ(m_Timers->StartedTimers(), 0u);
  EXPECT_EQ(m_Renewals, 1);
  m_Settings->Set(L"Is_Logged_In", false);
  m_Settings->Set(L"Is_Logged_In", true);
  EXPECT_EQ(Publishes(), 1u);

  EXPECT_TRUE(module->Start());
  const std::vector<std::string> second = m_Client->Announced("901");
  ASSERT_EQ(second.size(), 7u);
  EXPECT_NE(second[4], first[4]);  // token
  EXPECT_NE(second[6], first[6]);  // UUID
  EXPECT_TRUE(m_Network->IsRegistered(ksdiscovery::kCertifierCommandClass));
  EXPECT_EQ(m_ClientsMade, 1);
  module->Stop();
}

TEST_F(AvahiHandlerTest, NoModuleWhenAPartIsMissing) {
  struct Case {
    const char* name;
    std::function<void(AvahiHandlerTest&)> spoil;
    const wchar_t* logged;
  };
  const Case cases[] = {
      {"nearby assignment switched off",
       [](AvahiHandlerTest& t) { t.m_Settings->Set(L"EnableNearbyAssignment", false); }, nullptr},
      {"no thread pool", [](AvahiHandlerTest& t) { t.m_Pool->Stop(std::chrono::seconds(0)); t.m_Pool.reset(); },
       L"ksdiscovery::Factory: No thread pool"},
      {"no secure network", [](AvahiHandlerTest& t) { t.m_Network.reset(); },
       L"ksdiscovery::Factory: No secure network"},
      {"no Avahi libraries", [](AvahiHandlerTest& t) { t.m_Available = false; },
       L"[Vornick] Discovery: discovery client not available!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto network = m_Network;
    m_Log.Clear();
    c.spoil(*this);
    EXPECT_FALSE(MakeModule());
    if (c.logged) {
      EXPECT_TRUE(m_Log.Contains(c.logged, kslogging::Error));
    }
    EXPECT_EQ(m_ClientsMade, 0);
    if (!m_Pool) {
      m_Pool = std::shared_ptr<ksasyncwrapper::IIOServiceImpl>(ksasyncwrapper::BasicIOService::Create(0, {}, ""));
    }
    m_Network = network ? network : std::make_shared<FakeSecureNetwork>();
    m_Available = true;
    m_Settings->Set(L"EnableNearbyAssignment", true);
  }
}

TEST_F(AvahiHandlerTest, FactoryRefusesWhatWouldLeaveTheTokenValidOrCannotWork) {
  EXPECT_FALSE(ksdiscovery::Factory(m_Settings, m_Pool, m_Network, m_Device, m_Hooks, [] { return std::string(); },
                                    0, {}, Environment()));
  EXPECT_TRUE(m_Log.Contains(L"ksdiscovery::Factory: No session password renewal", kslogging::Error));
  EXPECT_THROW(ksdiscovery::Factory(m_Settings, m_Pool, m_Network, nullptr, m_Hooks, [] { return std::string(); }, 0,
                                    [] {}, Environment()),
               std::logic_error);
}

}  // namespace
}  // namespace ksvornick::avahihandler
