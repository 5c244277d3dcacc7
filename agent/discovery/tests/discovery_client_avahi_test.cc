#include "agent/discovery/discovery_client.h"
#include "agent/discovery/testing/return_code_recorder.h"

#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"
#include "testing/avahi/private_avahi.h"

#include <gtest/gtest.h>

#include <iostream>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

namespace ksavahi {
namespace {

using ksavahi::testing::BrowsedService;
using ksavahi::testing::PrivateAvahi;

constexpr const char* kType = "_kstest._tcp";

// Names differ between cases and repetitions, so a service that a daemon
// still lists from an earlier case never satisfies a later one.
std::string UniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

std::multiset<std::string> AsSet(const std::vector<std::string>& items) {
  return {items.begin(), items.end()};
}


class DiscoveryClientAvahiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PrivateAvahi::Unsupported()) {
      GTEST_SKIP() << *reason;
    }
    log = std::make_unique<ksstd::testing::CapturingLog>(70);
    avahi().StartDaemon();
    client = DiscoveryClient::Create();
    connection = client->ConnectToReturnCodes([this](AvahiReturnCode code) { codes.Record(code); });
  }

  void TearDown() override {
    if (client) {
      client->Stop();
    }
    if (HasFailure() && log) {
      // What the client went through, for a failure on a busy machine.
      for (const auto& line : log->Lines()) {
        std::wcerr << line.level << L" " << line.message << L"\n";
      }
    }
  }

  static PrivateAvahi& avahi() { return PrivateAvahi::Instance(); }

  std::optional<BrowsedService> WaitForTxt(const std::string& name, const std::vector<std::string>& txt) {
    return avahi().WaitForService(
        kType, [&](const BrowsedService& s) { return s.name == name && AsSet(s.txt) == AsSet(txt); });
  }
  // Asks again, as the announcement does after RestartRequired, until the
  // service is out.
  std::optional<BrowsedService> PublishUntilVisible(const std::string& name, const std::vector<std::string>& txt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const BrowsedService& s : avahi().Browse(kType)) {
        if (s.name == name) {
          return s;
        }
      }
      if (codes.Saw(AvahiReturnCode::RestartRequired)) {
        client->StartAndPublish(name, kType, "local", txt);
      }
    }
    return std::nullopt;
  }
  bool WaitGone(const std::string& name) {
    return avahi().WaitForNoService(kType, [&](const BrowsedService& s) { return s.name == name; });
  }

  std::unique_ptr<ksstd::testing::CapturingLog> log;
  ksavahi::testing::ReturnCodeRecorder codes;
  std::shared_ptr<DiscoveryClient> client;
  ksstd::SignalConnection connection;
};

TEST_F(DiscoveryClientAvahiTest, PublishesUpdatesAndWithdrawsServices) {
  const std::string name = UniqueName("ks-device");
  EXPECT_EQ(client->StartAndPublish(name, kType, "local", {"id=42", "mode=full"}), AvahiReturnCode::Done);
  const auto published = WaitForTxt(name, {"id=42", "mode=full"});
  ASSERT_TRUE(published) << "service never appeared";
  EXPECT_EQ(published->hostName, avahi().HostName() + ".local");
  EXPECT_EQ(published->domain, "local");

  // A TXT update is answered and emitted on the caller's thread.
  codes.Clear();
  EXPECT_EQ(client->UpdateService(name, {"id=42", "mode=restricted"}), AvahiReturnCode::Done);
  EXPECT_EQ(codes.Codes(), std::vector<AvahiReturnCode>{AvahiReturnCode::Done});
  EXPECT_TRUE(WaitForTxt(name, {"id=42", "mode=restricted"}));

  // Publishing a name that is out already replaces its TXT records instead
  // of adding a second service.
  EXPECT_EQ(client->StartAndPublish(name, kType, "local", {"id=42", "mode=again"}), AvahiReturnCode::Done);
  ASSERT_TRUE(WaitForTxt(name, {"id=42", "mode=again"}));
  const auto all = avahi().Browse(kType);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const BrowsedService& s) { return s.name == name; }), 1);

  // A second service joins the entry group that is out already.
  const std::string second = UniqueName("ks-second");
  EXPECT_EQ(client->StartAndPublish(second, kType, "local", {"id=43"}), AvahiReturnCode::Done);
  EXPECT_TRUE(WaitForTxt(second, {"id=43"})) << "second service never appeared";
  EXPECT_TRUE(WaitForTxt(name, {"id=42", "mode=again"})) << "first service lost";

  // An unknown name is not published by this client.
  EXPECT_EQ(client->UpdateService(UniqueName("ks-unknown"), {"a=b"}), AvahiReturnCode::NotPossibleNow);

  client->Stop();
  EXPECT_TRUE(WaitGone(name));
  EXPECT_TRUE(WaitGone(second));
  // A stopped client answers like one never started.
  EXPECT_EQ(client->UpdateService(name, {"id=42"}), AvahiReturnCode::NotStarted);

  // And starts a new Avahi client on the next request.
  EXPECT_EQ(client->StartAndPublish(name, kType, "local", {"id=42", "mode=restarted"}), AvahiReturnCode::Done);
  EXPECT_TRUE(WaitForTxt(name, {"id=42", "mode=restarted"}));
  EXPECT_FALSE(codes.Saw(AvahiReturnCode::RestartRequired));
  EXPECT_FALSE(codes.Saw(AvahiReturnCode::EntryGroupFailed));
}

TEST_F(DiscoveryClientAvahiTest, StopTwiceSaysNothingToStop) {
  const std::string name = UniqueName("ks-stop");
  ASSERT_EQ(client->StartAndPublish(name, kType, "local", {"id=1"}), AvahiReturnCode::Done);
  ASSERT_TRUE(WaitForTxt(name, {"id=1"}));
  client->Stop();
  EXPECT_TRUE(log->Contains(L"[DiscoveryClient] stopped"));
  EXPECT_FALSE(log->Contains(L"[DiscoveryClient] nothing to stop"));
  client->Stop();
  EXPECT_TRUE(log->Contains(L"[DiscoveryClient] nothing to stop"));
}

// The owner's retry after RestartRequired must publish again: a client whose
// loop ended by itself answers NotPossibleNow while its thread finishes and
// is replaced by a new one after that.
TEST_F(DiscoveryClientAvahiTest, FailedTxtUpdateStopsTheLoopAndTheRetryRestartsIt) {
  const std::string name = UniqueName("ks-retry");
  ASSERT_EQ(client->StartAndPublish(name, kType, "local", {"id=7"}), AvahiReturnCode::Done);
  ASSERT_TRUE(WaitForTxt(name, {"id=7"}));

  // A TXT item may hold at most 255 bytes.
  codes.Clear();
  EXPECT_EQ(client->UpdateService(name, {"id=7", "blob=" + std::string(300, 'x')}),
            AvahiReturnCode::RestartRequired);
  EXPECT_TRUE(codes.Saw(AvahiReturnCode::RestartRequired));
  EXPECT_TRUE(WaitGone(name));
  EXPECT_EQ(client->UpdateService(name, {"id=7"}), AvahiReturnCode::NotPossibleNow);

  // Retry as the announcement does until the request is accepted again.
  AvahiReturnCode retried = AvahiReturnCode::NotPossibleNow;
  ASSERT_TRUE(ksstd::testing::WaitUntil(
      [&] {
        retried = client->StartAndPublish(name, kType, "local", {"id=7", "round=2"});
        return retried != AvahiReturnCode::NotPossibleNow;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(retried, AvahiReturnCode::Done);
  EXPECT_TRUE(WaitForTxt(name, {"id=7", "round=2"})) << "the retry did not publish";
}

// Without a daemon the client waits for one; the service appears once the
// daemon runs (after at most one retry when the daemon was still
// registering its host name when the client saw it).
TEST_F(DiscoveryClientAvahiTest, ServiceQueuedWithoutDaemonAppearsOnceTheDaemonRuns) {
  avahi().StopDaemon();
  const std::string name = UniqueName("ks-late");
  EXPECT_EQ(client->StartAndPublish(name, kType, "local", {"id=9"}), AvahiReturnCode::Done);
  // Queued, not published: the same name again is queued once more, not
  // treated as published.
  EXPECT_EQ(client->StartAndPublish(name, kType, "local", {"id=9", "v=2"}), AvahiReturnCode::NotPossibleNow);
  EXPECT_EQ(client->UpdateService(name, {"id=9"}), AvahiReturnCode::NotPossibleNow);

  avahi().StartDaemon();
  const auto appeared = PublishUntilVisible(name, {"id=9", "v=2"});
  ASSERT_TRUE(appeared);
  // The newer TXT of the same queued name won.
  EXPECT_EQ(AsSet(appeared->txt), AsSet({"id=9", "v=2"}));
}

// The daemon going away ends the loop with RestartRequired; once it is back,
// the owner's retry publishes again.
TEST_F(DiscoveryClientAvahiTest, DaemonRestartAsksForARestartAndTheRetryPublishesAgain) {
  const std::string name = UniqueName("ks-daemon-restart");
  ASSERT_EQ(client->StartAndPublish(name, kType, "local", {"id=3"}), AvahiReturnCode::Done);
  ASSERT_TRUE(WaitForTxt(name, {"id=3"}));
  avahi().StopDaemon();
  EXPECT_TRUE(ksstd::testing::WaitUntil([&] { return codes.Saw(AvahiReturnCode::RestartRequired); }));
  EXPECT_TRUE(log->Contains(L"[Avahi] Client failure: ", 300));
  avahi().StartDaemon();
  const auto appeared = PublishUntilVisible(name, {"id=3"});
  ASSERT_TRUE(appeared);
  EXPECT_EQ(AsSet(appeared->txt), AsSet({"id=3"}));
  EXPECT_EQ(client->UpdateService(name, {"id=4"}), AvahiReturnCode::Done);
  EXPECT_TRUE(WaitForTxt(name, {"id=4"}));
}

// A subscriber may stop the client from the loop thread (a thread cannot
// wait for itself) without a crash or a deadlock; the client is idle after.
TEST_F(DiscoveryClientAvahiTest, SubscriberMayStopTheClientFromTheLoopThread) {
  const std::thread::id testThread = std::this_thread::get_id();
  std::atomic<bool> stoppedInHandler{false};
  std::atomic<bool> onLoopThread{false};
  std::weak_ptr<DiscoveryClient> weak = client;
  auto stopper = client->ConnectToReturnCodes([&, weak](AvahiReturnCode code) {
    if (code == AvahiReturnCode::RestartRequired) {
      if (auto strong = weak.lock()) {
        onLoopThread = std::this_thread::get_id() != testThread;
        strong->Stop();
        stoppedInHandler = true;
      }
    }
  });
  const std::string name = UniqueName("ks-self-stop");
  ASSERT_EQ(client->StartAndPublish(name, kType, "local", {"id=5"}), AvahiReturnCode::Done);
  ASSERT_TRUE(WaitForTxt(name, {"id=5"}));
  // The client fails on the loop thread when the daemon leaves.
  avahi().StopDaemon();
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return stoppedInHandler.load(); }));
  EXPECT_TRUE(onLoopThread);
  EXPECT_EQ(client->UpdateService(name, {"id=5"}), AvahiReturnCode::NotStarted);
  avahi().StartDaemon();
  EXPECT_EQ(client->StartAndPublish(name, kType, "local", {"id=6"}), AvahiReturnCode::Done);
  EXPECT_TRUE(WaitForTxt(name, {"id=6"}));
}

}  // namespace
}  // namespace ksavahi
