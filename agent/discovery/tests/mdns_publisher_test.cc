#include "agent/discovery/mdns_publisher.h"

#include "agent/discovery/discovery_client.h"
#include "agent/discovery/testing/announcement_settings.h"
#include "agent/discovery/testing/fake_discovery_client.h"
#include "agent/discovery/testing/fake_managed_device.h"
#include "base/testing/capturing_log.h"
#include "base/testing/manual_dispatcher.h"
#include "system/process/testing/fake_recurring_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ksdiscovery {
namespace {

using ksavahi::AvahiReturnCode;
using ksavahi::testing::FakeDiscoveryClient;
using ksstd::testing::FakeRecurringTimer;
using ksstd::testing::FakeRecurringTimerFactory;
using testing::AnnouncementSettings;
using testing::FakeManagedDevice;
using namespace std::chrono_literals;

constexpr char kPassword[] = "S3cret-Pass";

class PublisherTest : public ::testing::Test {
 protected:
  std::shared_ptr<MDNSPublisher> Make(std::int64_t limitMs = 180000, bool withHooks = true) {
    MDNSPublisherParts parts;
    parts.settings = m_Settings;
    parts.discoveryClient = m_Client;
    if (withHooks) {
      parts.managedDevice = m_Hooks;
    }
    parts.txtSink = [this](const MDNSTXTData& data) { m_Sunk.push_back(data); };
    parts.tokenProvider = [this] { return m_Password; };
    parts.renewal = [this] {
      ++m_Renewals;
      m_Password = "Renewed-" + std::to_string(m_Renewals);
    };
    parts.announcementLimitMs = limitMs;
    parts.dispatcher = m_Codes;
    parts.timerFactory = m_Timers;
    m_Publisher = MDNSPublisher::Create(std::move(parts));
    return m_Publisher;
  }
  void Start() { m_Publisher->StartPublishing("Vornick", "Tervan"); }

  // The started timer of that interval; null when there is none.
  std::shared_ptr<FakeRecurringTimer> Timer(std::chrono::nanoseconds interval) {
    for (const auto& timer : m_Timers->Timers()) {
      if (timer->IsStarted() && timer->GetInterval() == interval) {
        return timer;
      }
    }
    return nullptr;
  }
  std::shared_ptr<FakeRecurringTimer> LimitTimer() { return Timer(180000ms); }
  std::shared_ptr<FakeRecurringTimer> RetryTimer() { return Timer(7s); }

  std::vector<std::string> FullRecords(std::int64_t id, const std::string& password) {
    MDNSTXTData data = m_Publisher->GetTXTData();
    data.clientId = id;
    data.rasToken = password;
    return BuildTXTRecords(data);
  }
  std::size_t CountCalls(const std::string& operation) {
    std::size_t count = 0;
    for (const auto& call : m_Client->Calls()) {
      count += call.operation == operation ? 1 : 0;
    }
    return count;
  }
  void EmitCode(AvahiReturnCode code) {
    m_Client->Emit(code);
    m_Codes->RunAll();
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<AnnouncementSettings> m_Settings = std::make_shared<AnnouncementSettings>();
  std::shared_ptr<FakeDiscoveryClient> m_Client = std::make_shared<FakeDiscoveryClient>();
  std::shared_ptr<FakeManagedDevice> m_Hooks = std::make_shared<FakeManagedDevice>();
  std::shared_ptr<ksstd::testing::ManualDispatcher> m_Codes = std::make_shared<ksstd::testing::ManualDispatcher>();
  std::shared_ptr<FakeRecurringTimerFactory> m_Timers = std::make_shared<FakeRecurringTimerFactory>();
  std::string m_Password = kPassword;
  int m_Renewals = 0;
  std::vector<MDNSTXTData> m_Sunk;
  std::shared_ptr<MDNSPublisher> m_Publisher;
};

TEST_F(PublisherTest, FullAnnouncementCarriesTheDeviceDataUntilTheLimitBlocksIt) {
  m_Settings->SetClientId(1234);
  Make();
  Start();

  const std::vector<std::string> txt = m_Client->Announced("1234");
  ASSERT_EQ(txt.size(), 7u);
  EXPECT_EQ(txt[0], "ServiceProvider=Vornick");
  EXPECT_EQ(txt[1], "ContentVendor=Tervan");
  EXPECT_EQ(txt[2], std::string("RASToken=") + kPassword);
  EXPECT_EQ(txt[3], "ProtocolVersion=2");
  EXPECT_EQ(txt[4].rfind("Token=", 0), 0u);
  EXPECT_EQ(txt[4].size(), 6u + 16u);
  EXPECT_EQ(txt[5], "PalliskID=1234");
  EXPECT_EQ(txt[6].rfind("UUID=", 0), 0u);
  EXPECT_EQ(txt[6].size(), 5u + 36u);
  EXPECT_EQ(m_Client->LastType(), "_kestrune._tcp.");
  EXPECT_EQ(m_Client->LastDomain(), "local.");
  ASSERT_FALSE(m_Sunk.empty());
  EXPECT_TRUE(m_Sunk.back().published);
  EXPECT_EQ(m_Renewals, 0);

  const auto limit = LimitTimer();
  ASSERT_TRUE(limit);
  limit->Fire();
  EXPECT_EQ(m_Client->Announced("1234"), RestrictedTXTRecords());
  EXPECT_EQ(m_Renewals, 1);
  EXPECT_FALSE(m_Sunk.back().published);
  EXPECT_FALSE(LimitTimer());

  // Expired: a failure's retry must not bring the token back.
  EmitCode(AvahiReturnCode::RestartRequired);
  ASSERT_TRUE(RetryTimer());
  const std::size_t publishes = CountCalls("publish");
  RetryTimer()->Fire();
  EXPECT_EQ(CountCalls("publish"), publishes);

  // Unmanaged again after managed: a fresh full announcement with the new
  // password.
  m_Hooks->SetManagedV1(true);
  m_Hooks->SetManagedV1(false);
  EXPECT_EQ(m_Client->Announced("1234"), FullRecords(1234, "Renewed-2"));
  EXPECT_TRUE(LimitTimer());
}

TEST_F(PublisherTest, RestrictedRecordWhenTheTokenMustNotBeOffered) {
  struct Case {
    const char* name;
    bool managedV1;
    bool managedV2;
    std::string password;
    bool hooks;
  };
  const Case cases[] = {
      {"managed first generation", true, false, kPassword, true},
      {"managed second generation", false, true, kPassword, true},
      {"no session password", false, false, "", true},
      {"no managed-device hooks", false, false, kPassword, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Client = std::make_shared<FakeDiscoveryClient>();
    m_Hooks = std::make_shared<FakeManagedDevice>();
    m_Timers = std::make_shared<FakeRecurringTimerFactory>();
    m_Hooks->SetManagedV1(c.managedV1);
    m_Hooks->SetManagedV2(c.managedV2);
    m_Password = c.password;
    m_Settings->SetClientId(55);
    Make(180000, c.hooks);
    Start();
    EXPECT_EQ(m_Client->Announced("55"), RestrictedTXTRecords());
    EXPECT_FALSE(m_Publisher->GetTXTData().published);
    EXPECT_EQ(m_Timers->StartedTimers(), 0u);
    m_Publisher->StopPublishing();
    EXPECT_EQ(m_Renewals, 0);
  }
}

TEST_F(PublisherTest, EveryDeviceKindGetsATimeLimit) {
  struct Case {
    std::int64_t reported;
    std::chrono::milliseconds expected;
  };
  for (const Case& c : {Case{0, 180000ms}, Case{-1, 180000ms}, Case{5000, 5000ms}}) {
    SCOPED_TRACE(c.reported);
    m_Timers = std::make_shared<FakeRecurringTimerFactory>();
    m_Client = std::make_shared<FakeDiscoveryClient>();
    m_Settings->SetClientId(9);
    Make(c.reported);
    Start();
    const auto limit = Timer(c.expected);
    ASSERT_TRUE(limit);
    limit->Fire();
    EXPECT_EQ(m_Client->Announced("9"), RestrictedTXTRecords());
    m_Publisher->StopPublishing();
  }
}

TEST_F(PublisherTest, FailedPublishingIsRetriedExceptWithoutLibraries) {
  struct Case {
    AvahiReturnCode first;
    bool retried;
    int clientStops;  // a failure that ends the client's loop restarts it
  };
  const Case cases[] = {
      {AvahiReturnCode::NotPossibleNow, true, 0},
      {AvahiReturnCode::NotStarted, true, 0},
      {AvahiReturnCode::RestartRequired, true, 1},
      {AvahiReturnCode::EntryGroupFailed, true, 1},
      {AvahiReturnCode::NotAvailable, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    m_Client = std::make_shared<FakeDiscoveryClient>();
    m_Timers = std::make_shared<FakeRecurringTimerFactory>();
    m_Password = kPassword;
    m_Client->ScriptPublishResult(c.first);
    m_Settings->SetClientId(31);
    Make();
    Start();
    EXPECT_TRUE(m_Client->Announced("31").empty());
    EXPECT_FALSE(m_Publisher->GetTXTData().published);
    const auto retry = RetryTimer();
    ASSERT_EQ(retry != nullptr, c.retried);
    if (retry) {
      retry->Fire();
      EXPECT_EQ(m_Client->Stops(), c.clientStops);
      EXPECT_EQ(m_Client->Announced("31"), FullRecords(31, kPassword));
      EXPECT_FALSE(RetryTimer());
    } else {
      EXPECT_EQ(CountCalls("publish"), 1u);
    }
    m_Codes->RunAll();
    m_Publisher->StopPublishing();
  }
}

TEST_F(PublisherTest, NothingIsPublishedWithoutADeviceIdUntilOneArrives) {
  Make();
  Start();
  EXPECT_TRUE(m_Client->Calls().empty());
  EXPECT_TRUE(m_Log.Contains(L"[Vornick] Discovery: There is not valid Kestrune Id."));

  m_Settings->SetClientId(77);
  EXPECT_EQ(m_Client->Announced("77"), FullRecords(77, kPassword));
  EXPECT_EQ(m_Renewals, 0);
}

TEST_F(PublisherTest, NewDeviceIdBlocksTheOldServiceAndAnnouncesTheNewOne) {
  struct Case {
    const char* name;
    std::optional<kssettings::PropertyValue> forgedPrevious;
  };
  const Case cases[] = {
      {"previous value as notified", std::nullopt},
      // A notification whose previous value is not an integer must not
      // leave the old service with a valid token.
      {"previous value of another type", kssettings::PropertyValue(std::wstring(L"100"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Client = std::make_shared<FakeDiscoveryClient>();
    m_Renewals = 0;
    m_Password = kPassword;
    m_Settings->ForgePreviousValue(std::nullopt);
    m_Settings->SetClientId(100);
    Make();
    Start();
    ASSERT_EQ(m_Client->Announced("100"), FullRecords(100, kPassword));
    m_Client->ClearCalls();

    m_Settings->ForgePreviousValue(c.forgedPrevious);
    m_Settings->SetClientId(200);
    const auto calls = m_Client->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].operation, "update");
    EXPECT_EQ(calls[0].name, "100");
    EXPECT_EQ(calls[0].txt, RestrictedTXTRecords());
    EXPECT_EQ(calls[1].operation, "publish");
    EXPECT_EQ(calls[1].name, "200");
    EXPECT_EQ(calls[1].txt, FullRecords(200, "Renewed-1"));
    EXPECT_EQ(m_Renewals, 1);
    EXPECT_EQ(m_Publisher->GetTXTData().clientId, 200);
    m_Publisher->StopPublishing();
    m_Settings->ForgePreviousValue(std::nullopt);
  }
}

TEST_F(PublisherTest, ClientFailureCodesUnpublishAndRestartTheClient) {
  struct Case {
    AvahiReturnCode code;
    bool restarts;
  };
  const Case cases[] = {
      {AvahiReturnCode::RestartRequired, true},
      {AvahiReturnCode::Failed, true},
      {AvahiReturnCode::EntryGroupFailed, true},
      {AvahiReturnCode::ServiceExistsOrAddFailed, false},
      {AvahiReturnCode::NotPossibleNow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    m_Client = std::make_shared<FakeDiscoveryClient>();
    m_Password = kPassword;
    m_Timers = std::make_shared<FakeRecurringTimerFactory>();
    m_Settings->SetClientId(8);
    Make();
    Start();
    m_Codes->RunAll();
    ASSERT_TRUE(m_Publisher->GetTXTData().published);

    m_Client->Emit(c.code);
    // Codes are never handled on the thread that emitted them.
    EXPECT_TRUE(m_Publisher->GetTXTData().published);
    m_Codes->RunAll();
    const bool unpublished = c.code != AvahiReturnCode::NotPossibleNow;
    EXPECT_EQ(m_Publisher->GetTXTData().published, !unpublished);
    const auto retry = RetryTimer();
    ASSERT_EQ(retry != nullptr, c.restarts);
    if (retry) {
      retry->Fire();
      EXPECT_EQ(m_Client->Stops(), 1);
      EXPECT_EQ(m_Client->Announced("8"), FullRecords(8, kPassword));
      EXPECT_TRUE(m_Publisher->GetTXTData().published);
    }
    m_Codes->RunAll();
    m_Publisher->StopPublishing();
  }
}

TEST_F(PublisherTest, FailedBlockRestartsTheClientWithoutAnnouncingTheTokenAgain) {
  m_Settings->SetClientId(3);
  Make();
  Start();
  m_Client->ScriptUpdateResult(AvahiReturnCode::RestartRequired);
  LimitTimer()->Fire();
  EXPECT_TRUE(m_Log.Contains(
      L"[Vornick] Discovery: Can't update the announcement. The Avahi client has to be restarted."));
  EXPECT_EQ(m_Renewals, 1);
  const auto retry = RetryTimer();
  ASSERT_TRUE(retry);
  const std::size_t publishes = CountCalls("publish");
  retry->Fire();
  EXPECT_EQ(m_Client->Stops(), 1);
  EXPECT_EQ(CountCalls("publish"), publishes);
}

TEST_F(PublisherTest, StopRenewsAnAnnouncedPasswordAndEndsEverySubscription) {
  struct Case {
    bool managed;
    int renewals;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.managed);
    m_Client = std::make_shared<FakeDiscoveryClient>();
    m_Hooks = std::make_shared<FakeManagedDevice>();
    m_Timers = std::make_shared<FakeRecurringTimerFactory>();
    m_Renewals = 0;
    m_Hooks->SetManagedV2(c.managed);
    m_Settings->SetClientId(12);
    Make();
    Start();
    m_Publisher->StopPublishing();
    EXPECT_EQ(m_Renewals, c.renewals);
    EXPECT_FALSE(m_Publisher->GetTXTData().published);
    EXPECT_EQ(m_Timers->StartedTimers(), 0u);

    m_Client->ClearCalls();
    m_Settings->SetClientId(13);
    m_Hooks->SetManagedV2(!c.managed);
    m_Client->Emit(AvahiReturnCode::RestartRequired);
    m_Codes->RunAll();
    EXPECT_TRUE(m_Client->Calls().empty());
    EXPECT_EQ(m_Timers->StartedTimers(), 0u);
  }
}

TEST_F(PublisherTest, SessionPasswordNeverReachesTheLog) {
  m_Settings->SetClientId(41);
  Make();
  Start();
  m_Settings->SetClientId(42);
  m_Client->Emit(AvahiReturnCode::RestartRequired);
  m_Codes->RunAll();
  RetryTimer()->Fire();
  LimitTimer()->Fire();
  m_Publisher->StopPublishing();
  ASSERT_GE(m_Renewals, 2);
  for (const auto& line : m_Log.Lines()) {
    EXPECT_EQ(line.message.find(L"S3cret"), std::wstring::npos) << std::string(line.message.begin(), line.message.end());
    EXPECT_EQ(line.message.find(L"Renewed-"), std::wstring::npos);
  }
}

TEST_F(PublisherTest, CallbacksRunWithoutALockOtherThreadsNeed) {
  m_Settings->SetClientId(61);
  bool crossed = false;
  // The certifier's side of the sink: another thread changes the managed
  // state while the sink runs, and the sink waits for that thread.
  MDNSPublisherParts parts;
  parts.settings = m_Settings;
  parts.discoveryClient = m_Client;
  parts.managedDevice = m_Hooks;
  parts.tokenProvider = [this] { return m_Password; };
  parts.renewal = [this] { ++m_Renewals; };
  parts.dispatcher = m_Codes;
  parts.timerFactory = m_Timers;
  parts.txtSink = [this, &crossed](const MDNSTXTData& data) {
    if (data.published && !crossed) {
      crossed = true;
      std::thread other([this] { m_Hooks->SetManagedV1(true); });
      other.join();
    }
  };
  m_Publisher = MDNSPublisher::Create(std::move(parts));
  Start();
  EXPECT_TRUE(crossed);
  EXPECT_EQ(m_Client->Announced("61"), RestrictedTXTRecords());
  EXPECT_EQ(m_Renewals, 1);
}

}  // namespace
}  // namespace ksdiscovery
