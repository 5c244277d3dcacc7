#include "agent/discovery/avahi_wrapper.h"

#include "agent/discovery/mdns_certifier.h"
#include "agent/discovery/testing/announcement_settings.h"
#include "agent/discovery/testing/fake_managed_device.h"
#include "agent/discovery/testing/fake_secure_network.h"
#include "agent/framework/vornick_device.h"
#include "base/basic_io_service.h"
#include "base/testing/manual_dispatcher.h"
#include "system/process/testing/fake_recurring_timer.h"
#include "testing/avahi/private_avahi.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace ksdiscovery {
namespace {

using ksavahi::testing::BrowsedService;
using ksavahi::testing::PrivateAvahi;

constexpr char kBrowseType[] = "_kestrune._tcp";

class Appliance final : public ksvornick::IVornickDevice {
 public:
  bool HasFeature(std::int32_t) override { return true; }
  std::string GetDeviceTypeName() override { return "Generic"; }
  std::string GetHardwareModel() override { return {}; }
  std::string GetOsName() override { return {}; }
  std::string GetInfoFilePath() override { return {}; }
};

std::multiset<std::string> AsSet(const std::vector<std::string>& items) { return {items.begin(), items.end()}; }

TEST(AnnouncementAvahiTest, AnnouncesTheDeviceAndShrinksToTheRestrictedRecordWhenBlocked) {
  if (auto reason = PrivateAvahi::Unsupported()) {
    GTEST_SKIP() << *reason;
  }
  PrivateAvahi& avahi = PrivateAvahi::Instance();
  avahi.StartDaemon();

  // A device ID of its own per process and repetition, so a service the
  // daemon still lists from an earlier run never matches.
  static std::atomic<int> run{0};
  const std::int64_t deviceId = static_cast<std::int64_t>(::getpid()) * 100 + ++run;
  const std::string name = std::to_string(deviceId);

  auto settings = std::make_shared<testing::AnnouncementSettings>();
  settings->SetClientId(deviceId);
  settings->Set(L"EulaAccepted", true);
  settings->Set(L"Is_Logged_In", true);
  auto timers = std::make_shared<ksstd::testing::FakeRecurringTimerFactory>();
  std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool(ksasyncwrapper::BasicIOService::Create(1, [](std::uint64_t) {}, ""));
  std::atomic<int> renewals{0};
  // The framework owns the hooks; the announcement holds them weakly.
  const auto hooks = std::make_shared<testing::FakeManagedDevice>();

  DiscoveryEnvironment environment;
  environment.timerFactory = timers;
  environment.certifierStrand = std::make_shared<ksstd::testing::ManualDispatcher>();
  const std::shared_ptr<IAvahiWrapper> wrapper =
      Factory(settings, pool, std::make_shared<testing::FakeSecureNetwork>(), std::make_shared<Appliance>(),
              hooks, [] { return std::string("Pass-w0rd"); }, 180000,
              [&renewals] { ++renewals; }, environment);
  ASSERT_TRUE(wrapper) << "the Avahi client libraries must be installed";
  wrapper->SetupDiscovery();

  const auto isOurs = [&name](const BrowsedService& service) { return service.name == name; };
  const std::optional<BrowsedService> full = avahi.WaitForService(kBrowseType, isOurs);
  ASSERT_TRUE(full);
  const std::multiset<std::string> txt = AsSet(full->txt);
  EXPECT_EQ(txt.count("ServiceProvider=Vornick"), 1u);
  EXPECT_EQ(txt.count("ContentVendor=Generic"), 1u);
  EXPECT_EQ(txt.count("RASToken=Pass-w0rd"), 1u);
  EXPECT_EQ(txt.count("ProtocolVersion=2"), 1u);
  EXPECT_EQ(txt.count("PalliskID=" + name), 1u);
  EXPECT_EQ(full->txt.size(), 7u);

  // The time limit runs out.
  std::shared_ptr<ksstd::testing::FakeRecurringTimer> limit;
  for (const auto& timer : timers->Timers()) {
    if (timer->IsStarted() && timer->GetInterval() == std::chrono::milliseconds(180000)) {
      limit = timer;
    }
  }
  ASSERT_TRUE(limit);
  limit->Fire();
  const std::optional<BrowsedService> blocked = avahi.WaitForService(kBrowseType, [&name](const BrowsedService& s) {
    return s.name == name && s.txt == std::vector<std::string>{"Info=Device can not be assigned to an account!"};
  });
  EXPECT_TRUE(blocked);
  EXPECT_EQ(renewals.load(), 1);

  wrapper->ShutdownDiscovery();
  EXPECT_TRUE(avahi.WaitForNoService(kBrowseType, isOurs));
  pool->Stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace ksdiscovery
