#include "agent/discovery/avahi_vtables.h"
#include "agent/discovery/discovery_client.h"

#include "base/testing/capturing_log.h"

#include <gtest/gtest.h>

namespace ksavahi {
namespace {

TEST(AvahiVTablesTest, InstalledLibrariesResolveEveryFunction) {
  EXPECT_TRUE(AvahiClientVTable::Instance().IsAvailable());
  EXPECT_TRUE(AvahiCommonVTable::Instance().IsAvailable());
  EXPECT_TRUE(DiscoveryClient::IsAvailable());
}

TEST(AvahiVTablesTest, LibraryWithoutTheFunctionsIsUnavailableThoughItOpened) {
  ksstd::testing::CapturingLog log;
  // The common library opens, but has none of the client's functions.
  const AvahiClientVTable table("libavahi-common.so.3");
  EXPECT_EQ(table.GetLibraryName(), "libavahi-common.so.3");
  EXPECT_FALSE(table.IsAvailable());
  EXPECT_TRUE(log.Contains(L"Could not resolve required function 'avahi_client_new'", 300));
  // Resolution went on after the first miss.
  EXPECT_TRUE(log.Contains(L"'avahi_entry_group_update_service_txt_strlst'", 300));
  // The stubs stand in for the missing functions and do nothing.
  EXPECT_EQ(table.avahi_client_new(nullptr, AVAHI_CLIENT_NO_FAIL, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(table.avahi_entry_group_commit(nullptr), 0);
}

TEST(AvahiVTablesTest, MissingLibraryGivesStubsAndAFallbackErrorText) {
  ksstd::testing::CapturingLog log;
  const AvahiCommonVTable table("libks-no-such-avahi-common.so.3");
  EXPECT_FALSE(table.IsAvailable());
  EXPECT_TRUE(log.Contains(L"LateBinding [libks-no-such-avahi-common.so.3]: Could not open library", 300));
  EXPECT_EQ(table.avahi_simple_poll_new(), nullptr);
  EXPECT_EQ(table.ErrorText(-12), "error -12");
}

// Every request answers NotAvailable and nothing starts when either library
// is unusable.
TEST(DiscoveryClientUnavailableTest, RequestsAnswerNotAvailableAndStartNothing) {
  const AvahiClientVTable goodClient;
  const AvahiCommonVTable goodCommon;
  const AvahiClientVTable badClient("libavahi-common.so.3");
  const AvahiCommonVTable badCommon("libks-no-such-avahi-common.so.3");
  struct Case {
    const char* what;
    const AvahiClientVTable& client;
    const AvahiCommonVTable& common;
  };
  const Case cases[] = {
      {"client library lacks functions", badClient, goodCommon},
      {"common library missing", goodClient, badCommon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ksstd::testing::CapturingLog log;
    auto client = DiscoveryClient::Create(c.client, c.common);
    std::vector<AvahiReturnCode> emitted;
    auto connection = client->ConnectToReturnCodes([&](AvahiReturnCode code) { emitted.push_back(code); });

    EXPECT_EQ(client->StartAndPublish("device-42", "_kstest._tcp", "local", {"a=1"}), AvahiReturnCode::NotAvailable);
    EXPECT_TRUE(log.Contains(L"failed to start and publish service device-42. Avahi Library is not available", 300));
    EXPECT_EQ(client->UpdateService("device-42", {"a=2"}), AvahiReturnCode::NotAvailable);
    EXPECT_TRUE(log.Contains(L"[DiscoveryClient] update service device-42. Avahi Library is not available", 300));
    EXPECT_FALSE(log.Contains(L"client loop thread: starting"));
    client->Stop();
    EXPECT_TRUE(log.Contains(L"[DiscoveryClient] nothing to stop"));
    EXPECT_TRUE(emitted.empty());
  }
}

TEST(DiscoveryClientIdleTest, UpdateBeforeAnyStartIsNotStarted) {
  auto client = DiscoveryClient::Create();
  std::vector<AvahiReturnCode> emitted;
  auto connection = client->ConnectToReturnCodes([&](AvahiReturnCode code) { emitted.push_back(code); });
  EXPECT_EQ(client->UpdateService("device-42", {"a=2"}), AvahiReturnCode::NotStarted);
  EXPECT_TRUE(emitted.empty());
}

}  // namespace
}  // namespace ksavahi
