#include "agent/framework/state/state_models.h"

#include "agent/framework/state/tests/state_test_settings.h"
#include "devicemanagement/mdv2/testing/fake_managed_device_interface.h"
#include "system/machineid/testing/fake_interface_source.h"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ksvornick::StateExporter {

std::ostream& operator<<(std::ostream& out, IdContentState state) { return out << static_cast<int>(state); }

namespace {

using testing::MakeStateSettings;
using testing::Set;
using Manager = IManagedDeviceModel::Manager;
namespace fake = ksmidhandling::testing;

struct LanCase {
  bool loggedIn;
  bool directLan;
  bool onlyLan;
  bool lanOnly;
};

TEST(LanOnlyStateTest, DerivesLanOnlyFromTheThreeFlags) {
  // Direct LAN on: LAN only unless logged in without the LAN-only setting.
  // Direct LAN off: LAN only only when logged in with the setting.
  const LanCase cases[] = {
      {false, false, false, false}, {false, false, true, false}, {true, false, false, false},
      {true, false, true, true},    {false, true, false, true},  {false, true, true, true},
      {true, true, false, false},   {true, true, true, true},
  };
  for (const LanCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "loggedIn " << c.loggedIn << " directLan " << c.directLan << " onlyLan "
                                      << c.onlyLan);
    auto settings = MakeStateSettings();
    Set(*settings, L"Is_Logged_In", c.loggedIn);
    Set(*settings, L"General_DirectLAN", c.directLan);
    Set(*settings, L"LanOnly", c.onlyLan);
    const auto state = CreateLanOnlyState(settings);
    EXPECT_EQ(state->IsLanOnly(), c.lanOnly);
    EXPECT_EQ(state->IsOnlyLan(), c.onlyLan);
  }
}

TEST(LanOnlyStateTest, NotifiesOncePerChangeOfAWatchedFlag) {
  auto settings = MakeStateSettings();
  const auto state = CreateLanOnlyState(settings);
  int notifications = 0;
  const ksstd::SignalConnection connection = state->Subscribe([&] { ++notifications; });

  Set(*settings, L"LanOnly", true);
  EXPECT_EQ(notifications, 1);
  Set(*settings, L"NetworkAvail", true);
  Set(*settings, L"ClientID_64", std::int64_t{5});
  EXPECT_EQ(notifications, 1);
  Set(*settings, L"General_DirectLAN", true);
  EXPECT_EQ(notifications, 2);
  EXPECT_TRUE(state->IsLanOnly());
}

struct IdCase {
  const char* name;
  bool network;
  bool loggedIn;
  bool directLan;
  bool onlyLan;
  IdContentState expected;
};

TEST(IdContentModelTest, PublishedAddressKindFollowsTheSettings) {
  const IdCase cases[] = {
      {"logged in, not LAN-only", true, true, false, false, IdContentState::OnlineById},
      {"logged in without network", false, true, false, false, IdContentState::OnlineById},
      {"logged in with the LAN-only setting", true, true, false, true, IdContentState::OnlineInLan},
      {"direct LAN, not logged in", true, false, true, false, IdContentState::OnlineInLan},
      {"direct LAN, logged in", true, true, true, false, IdContentState::OnlineById},
      {"not logged in, no network", false, false, true, false, IdContentState::Offline},
      {"not logged in, no direct LAN", true, false, false, false, IdContentState::Offline},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = MakeStateSettings();
    Set(*settings, L"NetworkAvail", c.network);
    Set(*settings, L"Is_Logged_In", c.loggedIn);
    Set(*settings, L"General_DirectLAN", c.directLan);
    Set(*settings, L"LanOnly", c.onlyLan);
    const auto model = CreateIdContentModel(settings, CreateLanOnlyState(settings));
    std::optional<IdContentState> reported;
    const ksstd::SignalConnection connection = model->Subscribe([&](IdContentState s) { reported = s; });
    ASSERT_TRUE(reported.has_value()) << "subscribing reports the current state at once";
    EXPECT_EQ(*reported, c.expected);
    EXPECT_EQ(model->GetState(), c.expected);
  }
}

TEST(IdContentModelTest, ReportsAgainWhenAWatchedSettingChanges) {
  auto settings = MakeStateSettings();
  const auto model = CreateIdContentModel(settings, CreateLanOnlyState(settings));
  std::vector<IdContentState> reports;
  const ksstd::SignalConnection connection = model->Subscribe([&](IdContentState s) { reports.push_back(s); });
  Set(*settings, L"ClientIdOfSession_64", std::int64_t{42});
  Set(*settings, L"Is_Logged_In", true);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), IdContentState::Offline);
  EXPECT_EQ(reports.back(), IdContentState::OnlineById);
  EXPECT_EQ(model->GetDeviceIdText(), "42");
}

TEST(IdContentModelTest, ListsTheAddressesOfInterfacesThatAreUpAndNotLoopback) {
  auto source = std::make_shared<fake::FakeInterfaceSource>();
  source->Add(fake::IPv4Item("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK));
  source->Add(fake::LinkItem("eth0"));
  source->Add(fake::IPv4Item("eth0", "192.168.1.10", "255.255.255.0"));
  source->Add(fake::IPv4Item("eth1", "10.0.0.2", "255.0.0.0", IFF_BROADCAST));
  source->Add(fake::IPv6Item("eth0", "2001:db8::5"));
  source->Add(fake::IPv6Item("eth0", "fe80::1"));
  source->Add(fake::IPv6Item("wlan0", "::"));
  source->Add(fake::IPv4Item("wlan0", "172.16.0.9", "255.255.0.0"));
  auto settings = MakeStateSettings();
  const auto model = CreateIdContentModel(settings, CreateLanOnlyState(settings), source);

  EXPECT_EQ(model->GetLocalAddresses(),
            (std::vector<std::string>{"192.168.1.10", "2001:db8::5", "fe80::1%eth0", "172.16.0.9"}));

  source->FailListing(EACCES);
  EXPECT_TRUE(model->GetLocalAddresses().empty());
}

TEST(IdContentModelTest, GivesNoDeviceIdOnceTheSettingsAreGone) {
  auto settings = MakeStateSettings();
  Set(*settings, L"ClientIdOfSession_64", std::int64_t{42});
  const auto model = CreateIdContentModel(settings, CreateLanOnlyState(settings));
  EXPECT_EQ(model->GetDeviceIdText(), "42");
  settings.reset();
  EXPECT_EQ(model->GetDeviceIdText(), "");
}

TEST(ReadDeviceIdTest, TakesTheFirstPositiveIdAndNeverANegativeOne) {
  struct Case {
    std::int64_t session;
    std::int64_t client;
    std::int64_t expected;
  };
  const Case cases[] = {
      {5000000000, 7, 5000000000},
      {0, 7, 7},
      {-4, 9, 9},
      {0, -3, 0},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.session << " " << c.client);
    auto settings = MakeStateSettings();
    Set(*settings, L"ClientIdOfSession_64", c.session);
    Set(*settings, L"ClientID_64", c.client);
    EXPECT_EQ(ReadDeviceId(settings.get()), c.expected);
  }
  EXPECT_EQ(ReadDeviceId(nullptr), 0);
}

MDv2::Identifier Id(const char* text) { return boost::uuids::string_generator()(text); }

class ManagedDeviceModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<IManagedDeviceModel> MakeModel(std::string baseUrl = "https://console.example/") {
    return CreateManagedDeviceModel(m_Settings, m_Interface, [baseUrl] { return baseUrl; });
  }

  std::shared_ptr<kssettings::Settings> m_Settings = MakeStateSettings();
  std::shared_ptr<MDv2::testing::FakeManagedDeviceInterface> m_Interface =
      std::make_shared<MDv2::testing::FakeManagedDeviceInterface>();
};

TEST_F(ManagedDeviceModelTest, ReportsManagersWhenTheirSetChanges) {
  const auto model = MakeModel();
  std::vector<std::vector<Manager>> reports;
  const ksstd::SignalConnection connection =
      model->SubscribeManagers([&](const std::vector<Manager>& managers) { reports.push_back(managers); });
  EXPECT_TRUE(reports.empty()) << "managers are asked for on a state change only";

  m_Interface->SetManagers({{Id("00000000-0000-0000-0000-00000000000a"), {1, L"Al\u00efce"}},
                            {Id("00000000-0000-0000-0000-00000000000b"), {3, L"Ops"}},
                            {Id("00000000-0000-0000-0000-00000000000c"), {9, L"Future"}}});
  m_Interface->RaiseStateChanged();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            (std::vector<Manager>{{"Al\xc3\xaf" "ce", "Account"}, {"Ops", "UserGroup"}, {"Future", ""}}));

  // The same set again: nothing to tell, and no details asked for.
  m_Interface->RaiseStateChanged();
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(m_Interface->DetailRequests().size(), 1u);

  // All managers removed: an empty list is reported.
  m_Interface->SetManagers({});
  m_Interface->RaiseStateChanged();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1].empty());
  EXPECT_TRUE(m_Interface->DetailRequests().back().empty());
}

TEST_F(ManagedDeviceModelTest, ReportsAnEmptyListForAnUnmanagedDevice) {
  const auto model = MakeModel();
  std::vector<std::vector<Manager>> reports;
  const ksstd::SignalConnection connection =
      model->SubscribeManagers([&](const std::vector<Manager>& managers) { reports.push_back(managers); });
  m_Interface->RaiseStateChanged();
  m_Interface->RaiseStateChanged();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].empty());
}

TEST_F(ManagedDeviceModelTest, GivesTheDeviceManagementIdAndItsConsoleAddress) {
  struct Case {
    const char* name;
    MDv2::Identifier id;
    std::string baseUrl;
    std::string idText;
    std::string url;
  };
  const Case cases[] = {
      {"managed", Id("0123ABCD-0000-4000-8000-00000000FFFF"), "https://console.example/",
       "0123abcd-0000-4000-8000-00000000ffff",
       "https://console.example/nav/manageddevicev2/d/0123abcd-0000-4000-8000-00000000ffff/managers"},
      {"not managed", MDv2::Identifier{}, "https://console.example/", "", ""},
      {"no console address", Id("0123abcd-0000-4000-8000-00000000ffff"), "", "0123abcd-0000-4000-8000-00000000ffff",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Interface->SetDeviceId(c.id);
    const auto model = MakeModel(c.baseUrl);
    std::optional<std::string> id;
    std::optional<std::string> url;
    const ksstd::SignalConnection a = model->SubscribeDeviceManagementId([&](const std::string& t) { id = t; });
    const ksstd::SignalConnection b = model->SubscribeDeviceManagementUrl([&](const std::string& t) { url = t; });
    EXPECT_EQ(id, c.idText);
    EXPECT_EQ(url, c.url);
  }
}

TEST_F(ManagedDeviceModelTest, StateChangeRereadsTheDeviceManagementId) {
  const auto model = MakeModel();
  std::vector<std::string> ids;
  std::vector<std::string> urls;
  const ksstd::SignalConnection a = model->SubscribeManagers([](const std::vector<Manager>&) {});
  const ksstd::SignalConnection b = model->SubscribeDeviceManagementId([&](const std::string& t) { ids.push_back(t); });
  const ksstd::SignalConnection c =
      model->SubscribeDeviceManagementUrl([&](const std::string& t) { urls.push_back(t); });
  m_Interface->SetDeviceId(Id("11111111-2222-3333-4444-555555555555"));
  m_Interface->RaiseStateChanged();
  EXPECT_EQ(ids, (std::vector<std::string>{"", "11111111-2222-3333-4444-555555555555"}));
  EXPECT_EQ(urls.back(),
            "https://console.example/nav/manageddevicev2/d/11111111-2222-3333-4444-555555555555/managers");
}

TEST_F(ManagedDeviceModelTest, ReportsTheLegacyManagerAtOnceAndOnChange) {
  Set(*m_Settings, L"OwningManagerAccountName", std::wstring(L"J\u00fcrgen"));
  const auto model = MakeModel();
  std::vector<std::string> names;
  const ksstd::SignalConnection connection =
      model->SubscribeLegacyManager([&](const std::string& name) { names.push_back(name); });
  Set(*m_Settings, L"OwningManagerAccountName", std::wstring());
  EXPECT_EQ(names, (std::vector<std::string>{"J\xc3\xbcrgen", ""}));
}

TEST_F(ManagedDeviceModelTest, AnswersArrivingAfterTheModelIsGoneAreDropped) {
  auto model = MakeModel();
  int calls = 0;
  const ksstd::SignalConnection a = model->SubscribeManagers([&](const std::vector<Manager>&) { ++calls; });
  m_Interface->SetAnswering(false);
  const ksstd::SignalConnection b = model->SubscribeDeviceManagementId([&](const std::string&) { ++calls; });
  m_Interface->RaiseStateChanged();
  model.reset();
  m_Interface->AnswerPending();
  m_Interface->RaiseStateChanged();
  EXPECT_EQ(calls, 0);
}

TEST(ManagedDeviceModelWithoutInterfaceTest, OnlyConnectsTheCallbacks) {
  auto settings = MakeStateSettings();
  const auto model = CreateManagedDeviceModel(settings, nullptr, [] { return std::string("https://c/"); });
  int calls = 0;
  const ksstd::SignalConnection a = model->SubscribeManagers([&](const std::vector<Manager>&) { ++calls; });
  const ksstd::SignalConnection b = model->SubscribeDeviceManagementId([&](const std::string&) { ++calls; });
  const ksstd::SignalConnection c = model->SubscribeDeviceManagementUrl([&](const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace ksvornick::StateExporter
