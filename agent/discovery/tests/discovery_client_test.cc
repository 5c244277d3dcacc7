// The client's own logic against a scripted stand-in for the Avahi client
// library: the real event loop of the common library runs, while the client
// functions answer as each case says and let the case drive the client and
// entry-group states on the loop thread. The real daemon is exercised in
// discovery_client_avahi_test.cc.

#include "agent/discovery/avahi_vtables.h"
#include "agent/discovery/discovery_client.h"
#include "agent/discovery/testing/return_code_recorder.h"

#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace ksavahi {
namespace {

struct AddedService {
  std::string name;
  std::string type;
  std::string domain;
  std::multiset<std::string> txt;
  int flags = 0;
};

struct UpdatedTxt {
  std::string name;
  std::string type;
  std::string domain;
  std::multiset<std::string> txt;
};

// What the stand-in library answers and what it was asked.
struct ScriptedState {
  // Script.
  int clientNewError = 0;  // non-zero: avahi_client_new fails with it
  AvahiClientState initialState = AVAHI_CLIENT_S_RUNNING;
  bool failGroupNew = false;
  std::map<std::string, int> addResults;
  int commitResult = 0;
  int updateResult = 0;
  int clientErrno = AVAHI_ERR_DISCONNECTED;
  // Events the loop thread delivers on its next tick.
  std::vector<AvahiClientState> pendingClientStates;
  std::vector<AvahiEntryGroupState> pendingGroupStates;
  bool pendingForeignGroup = false;
  // Record.
  int clientsCreated = 0;
  int clientsFreed = 0;
  int groupsCreated = 0;
  int groupsFreed = 0;
  int groupResets = 0;
  int commits = 0;
  std::vector<AddedService> added;
  std::vector<UpdatedTxt> updated;
  AvahiClientState state = AVAHI_CLIENT_CONNECTING;
  // The loop's callbacks.
  AvahiClientCallback clientCallback = nullptr;
  void* clientUserdata = nullptr;
  AvahiEntryGroupCallback groupCallback = nullptr;
  void* groupUserdata = nullptr;
  const AvahiPoll* api = nullptr;
  AvahiTimeout* tick = nullptr;
};

// One exists at a time; the library functions reach it through a global.
struct ScriptedAvahi : ScriptedState {
  std::mutex mutex;
  // Back to a fresh script, for the next case of a table.
  void Reset() { static_cast<ScriptedState&>(*this) = ScriptedState{}; }
};

ScriptedAvahi* g_Scripted = nullptr;
char g_ClientObject;
char g_GroupObject;
char g_ForeignGroupObject;

AvahiClient* FakeClient() {
  return reinterpret_cast<AvahiClient*>(&g_ClientObject);
}
AvahiEntryGroup* FakeGroup() {
  return reinterpret_cast<AvahiEntryGroup*>(&g_GroupObject);
}

std::multiset<std::string> TxtOf(AvahiStringList* list) {
  std::multiset<std::string> txt;
  for (; list != nullptr; list = list->next) {
    txt.emplace(reinterpret_cast<const char*>(list->text), list->size);
  }
  return txt;
}

timeval Soon() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  now.tv_usec += 2000;
  if (now.tv_usec >= 1000000) {
    now.tv_sec += 1;
    now.tv_usec -= 1000000;
  }
  return now;
}

// Runs on the loop thread, under the client lock like every Avahi callback.
void Tick(AvahiTimeout* timeout, void*) {
  std::vector<AvahiClientState> clientStates;
  std::vector<AvahiEntryGroupState> groupStates;
  bool foreign = false;
  AvahiClientCallback clientCallback;
  void* clientUserdata;
  AvahiEntryGroupCallback groupCallback;
  void* groupUserdata;
  const AvahiPoll* api;
  {
    std::lock_guard lock(g_Scripted->mutex);
    clientStates.swap(g_Scripted->pendingClientStates);
    groupStates.swap(g_Scripted->pendingGroupStates);
    foreign = std::exchange(g_Scripted->pendingForeignGroup, false);
    if (!clientStates.empty()) {
      g_Scripted->state = clientStates.back();
    }
    clientCallback = g_Scripted->clientCallback;
    clientUserdata = g_Scripted->clientUserdata;
    groupCallback = g_Scripted->groupCallback;
    groupUserdata = g_Scripted->groupUserdata;
    api = g_Scripted->api;
  }
  for (const AvahiClientState state : clientStates) {
    clientCallback(FakeClient(), state, clientUserdata);
  }
  for (const AvahiEntryGroupState state : groupStates) {
    groupCallback(FakeGroup(), state, groupUserdata);
  }
  if (foreign) {
    groupCallback(reinterpret_cast<AvahiEntryGroup*>(&g_ForeignGroupObject), AVAHI_ENTRY_GROUP_REGISTERING,
                  groupUserdata);
  }
  const timeval next = Soon();
  api->timeout_update(timeout, &next);
}

AvahiClient* ScriptedClientNew(const AvahiPoll* api, AvahiClientFlags, AvahiClientCallback callback, void* userdata,
                               int* error) {
  AvahiClientState initial;
  {
    std::lock_guard lock(g_Scripted->mutex);
    if (g_Scripted->clientNewError != 0) {
      *error = g_Scripted->clientNewError;
      return nullptr;
    }
    ++g_Scripted->clientsCreated;
    g_Scripted->clientCallback = callback;
    g_Scripted->clientUserdata = userdata;
    g_Scripted->api = api;
    g_Scripted->state = g_Scripted->initialState;
    initial = g_Scripted->initialState;
  }
  // The real library reports the first state from inside avahi_client_new.
  callback(FakeClient(), initial, userdata);
  const timeval first = Soon();
  AvahiTimeout* tick = api->timeout_new(api, &first, &Tick, nullptr);
  std::lock_guard lock(g_Scripted->mutex);
  g_Scripted->tick = tick;
  return FakeClient();
}

void ScriptedClientFree(AvahiClient*) {
  std::lock_guard lock(g_Scripted->mutex);
  ++g_Scripted->clientsFreed;
  if (g_Scripted->tick != nullptr) {
    g_Scripted->api->timeout_free(g_Scripted->tick);
    g_Scripted->tick = nullptr;
  }
}

AvahiClientState ScriptedClientGetState(AvahiClient*) {
  std::lock_guard lock(g_Scripted->mutex);
  return g_Scripted->state;
}

int ScriptedClientErrno(AvahiClient*) {
  std::lock_guard lock(g_Scripted->mutex);
  return g_Scripted->clientErrno;
}

AvahiEntryGroup* ScriptedGroupNew(AvahiClient*, AvahiEntryGroupCallback callback, void* userdata) {
  {
    std::lock_guard lock(g_Scripted->mutex);
    if (g_Scripted->failGroupNew) {
      return nullptr;
    }
    ++g_Scripted->groupsCreated;
    g_Scripted->groupCallback = callback;
    g_Scripted->groupUserdata = userdata;
  }
  callback(FakeGroup(), AVAHI_ENTRY_GROUP_UNCOMMITED, userdata);
  return FakeGroup();
}

int ScriptedGroupFree(AvahiEntryGroup*) {
  std::lock_guard lock(g_Scripted->mutex);
  ++g_Scripted->groupsFreed;
  return 0;
}

int ScriptedGroupCommit(AvahiEntryGroup*) {
  std::lock_guard lock(g_Scripted->mutex);
  ++g_Scripted->commits;
  return g_Scripted->commitResult;
}

int ScriptedGroupReset(AvahiEntryGroup*) {
  std::lock_guard lock(g_Scripted->mutex);
  ++g_Scripted->groupResets;
  return 0;
}

AvahiClient* ScriptedGroupGetClient(AvahiEntryGroup*) {
  return FakeClient();
}

int ScriptedAddService(AvahiEntryGroup*, AvahiIfIndex, AvahiProtocol, AvahiPublishFlags flags, const char* name,
                       const char* type, const char* domain, const char*, uint16_t, AvahiStringList* txt) {
  std::lock_guard lock(g_Scripted->mutex);
  g_Scripted->added.push_back({name, type, domain, TxtOf(txt), static_cast<int>(flags)});
  const auto result = g_Scripted->addResults.find(name);
  return result != g_Scripted->addResults.end() ? result->second : 0;
}

int ScriptedUpdateTxt(AvahiEntryGroup*, AvahiIfIndex, AvahiProtocol, AvahiPublishFlags, const char* name,
                      const char* type, const char* domain, AvahiStringList* txt) {
  std::lock_guard lock(g_Scripted->mutex);
  g_Scripted->updated.push_back({name, type, domain, TxtOf(txt)});
  return g_Scripted->updateResult;
}

// The installed client library, opened for real so that the table counts as
// available, with every function replaced by the scripted one.
class ScriptedClientVTable : public AvahiClientVTable {
 public:
  ScriptedClientVTable() {
    avahi_client_new = &ScriptedClientNew;
    avahi_client_free = &ScriptedClientFree;
    avahi_client_get_state = &ScriptedClientGetState;
    avahi_client_errno = &ScriptedClientErrno;
    avahi_entry_group_new = &ScriptedGroupNew;
    avahi_entry_group_free = &ScriptedGroupFree;
    avahi_entry_group_commit = &ScriptedGroupCommit;
    avahi_entry_group_reset = &ScriptedGroupReset;
    avahi_entry_group_get_client = &ScriptedGroupGetClient;
    avahi_entry_group_add_service_strlst = &ScriptedAddService;
    avahi_entry_group_update_service_txt_strlst = &ScriptedUpdateTxt;
  }
};


class DiscoveryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(table.IsAvailable()) << "the Avahi client library is not installed";
    g_Scripted = &scripted;
    client = DiscoveryClient::Create(table, AvahiCommonVTable::Instance());
    connection = client->ConnectToReturnCodes([this](AvahiReturnCode code) { codes.Record(code); });
  }
  void TearDown() override {
    client->Stop();
    client.reset();
    g_Scripted = nullptr;
  }

  template <typename T>
  T Read(T ScriptedState::*field) {
    std::lock_guard lock(scripted.mutex);
    return scripted.*field;
  }
  template <typename F>
  void Script(F change) {
    std::lock_guard lock(scripted.mutex);
    change(scripted);
  }
  bool WaitForLoopEnd() {
    return ksstd::testing::WaitUntil([&] { return log.Contains(L"[DiscoveryClient] client loop thread: stopped"); });
  }

  ksstd::testing::CapturingLog log;
  ScriptedAvahi scripted;
  ScriptedClientVTable table;
  ksavahi::testing::ReturnCodeRecorder codes;
  std::shared_ptr<DiscoveryClient> client;
  ksstd::SignalConnection connection;
};

TEST_F(DiscoveryClientTest, QueuedServicesArePublishedInOneCommittedGroupOnceRunning) {
  Script([](ScriptedAvahi& s) { s.initialState = AVAHI_CLIENT_CONNECTING; });
  EXPECT_EQ(client->StartAndPublish("one", "_ks._tcp", "local", {"a=1", "b=2"}), AvahiReturnCode::Done);
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return Read(&ScriptedState::clientsCreated) == 1; }));
  EXPECT_EQ(client->StartAndPublish("two", "_ks._tcp", "local", {"c=3"}), AvahiReturnCode::NotPossibleNow);
  EXPECT_TRUE(Read(&ScriptedState::added).empty());

  Script([](ScriptedAvahi& s) { s.pendingClientStates = {AVAHI_CLIENT_S_RUNNING}; });
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return Read(&ScriptedState::commits) == 1; }));
  const auto added = Read(&ScriptedState::added);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].name, "one");
  EXPECT_EQ(added[0].type, "_ks._tcp");
  EXPECT_EQ(added[0].domain, "local");
  EXPECT_EQ(added[0].txt, (std::multiset<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(added[1].name, "two");
  EXPECT_EQ(Read(&ScriptedState::groupsCreated), 1);

  // A TXT update goes to the stored type and domain of the name.
  ASSERT_TRUE(ksstd::testing::WaitUntil(
      [&] { return client->UpdateService("one", {"a=9"}) == AvahiReturnCode::Done; }));
  const auto updated = Read(&ScriptedState::updated);
  ASSERT_FALSE(updated.empty());
  EXPECT_EQ(updated.back().name, "one");
  EXPECT_EQ(updated.back().type, "_ks._tcp");
  EXPECT_EQ(updated.back().domain, "local");
  EXPECT_EQ(updated.back().txt, (std::multiset<std::string>{"a=9"}));
}

// A committed group takes no new entries: a later service rebuilds it with
// the services already out, each with its latest TXT records.
TEST_F(DiscoveryClientTest, LaterServiceRebuildsTheGroupKeepingUpdatedTxt) {
  ASSERT_EQ(client->StartAndPublish("one", "_ks._tcp", "local", {"v=1"}), AvahiReturnCode::Done);
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return Read(&ScriptedState::commits) == 1; }));
  ASSERT_TRUE(ksstd::testing::WaitUntil(
      [&] { return client->UpdateService("one", {"v=2"}) == AvahiReturnCode::Done; }));

  EXPECT_EQ(client->StartAndPublish("two", "_ks._tcp", "local", {"w=1"}), AvahiReturnCode::Done);
  EXPECT_EQ(Read(&ScriptedState::groupResets), 1);
  EXPECT_EQ(Read(&ScriptedState::commits), 2);
  EXPECT_EQ(Read(&ScriptedState::groupsCreated), 1);
  const auto added = Read(&ScriptedState::added);
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[1].name, "one");
  EXPECT_EQ(added[1].txt, (std::multiset<std::string>{"v=2"}));
  EXPECT_EQ(added[2].name, "two");
  EXPECT_EQ(added[2].flags, 0);

  // Both are published now: asking again for either updates its TXT.
  EXPECT_EQ(client->StartAndPublish("two", "_ks._tcp", "local", {"w=2"}), AvahiReturnCode::Done);
  EXPECT_EQ(Read(&ScriptedState::added).size(), 3u);
  EXPECT_EQ(Read(&ScriptedState::updated).back().name, "two");
}

// Failures reported while publishing for the running state come from the
// loop thread.
TEST_F(DiscoveryClientTest, PublishingFailuresAreReportedWithTheirCodes) {
  struct Case {
    const char* what;
    std::function<void(ScriptedAvahi&)> script;
    std::vector<AvahiReturnCode> expected;
    const wchar_t* logged;
    int groupsFreed;
  };
  const Case cases[] = {
      {"entry group not created", [](ScriptedAvahi& s) { s.failGroupNew = true; },
       {AvahiReturnCode::EntryGroupFailed}, L"[Avahi] Could not create a entry group! [Error: ", 0},
      {"service not added", [](ScriptedAvahi& s) { s.addResults["svc"] = AVAHI_ERR_COLLISION; },
       {AvahiReturnCode::ServiceExistsOrAddFailed, AvahiReturnCode::EntryGroupFailed},
       L"[Avahi] Creation of the service svc failed: ", 1},
      {"commit refused", [](ScriptedAvahi& s) { s.commitResult = AVAHI_ERR_BAD_STATE; },
       {AvahiReturnCode::EntryGroupFailed}, L"[Avahi] Commit of the services failed: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client->Stop();
    log.Clear();
    auto recorder = std::make_shared<ksavahi::testing::ReturnCodeRecorder>();
    auto local = client->ConnectToReturnCodes([recorder](AvahiReturnCode code) { recorder->Record(code); });
    Script([&](ScriptedAvahi& s) {
      s.Reset();
      c.script(s);
    });
    ASSERT_EQ(client->StartAndPublish("svc", "_ks._tcp", "local", {"a=1"}), AvahiReturnCode::Done);
    ASSERT_TRUE(recorder->WaitFor(c.expected.back()));
    EXPECT_EQ(recorder->Codes(), c.expected);
    EXPECT_TRUE(log.Contains(c.logged, 300));
    EXPECT_EQ(Read(&ScriptedState::groupsFreed), c.groupsFreed);
    // Nothing counts as published: the name is added anew next time.
    EXPECT_EQ(client->UpdateService("svc", {"a=2"}), AvahiReturnCode::NotPossibleNow);
  }
}

// States that end the loop: RestartRequired goes out, and the owner's next
// request starts a new client once the old loop thread is done.
TEST_F(DiscoveryClientTest, StatesThatEndTheLoopAskForARestart) {
  struct Case {
    const char* what;
    std::function<void(ScriptedAvahi&)> event;
    int groupResets;
  };
  const Case cases[] = {
      {"client failure", [](ScriptedAvahi& s) { s.pendingClientStates = {AVAHI_CLIENT_FAILURE}; }, 0},
      {"host name registering", [](ScriptedAvahi& s) { s.pendingClientStates = {AVAHI_CLIENT_S_REGISTERING}; }, 1},
      {"host name collision", [](ScriptedAvahi& s) { s.pendingClientStates = {AVAHI_CLIENT_S_COLLISION}; }, 1},
      {"entry group failure", [](ScriptedAvahi& s) { s.pendingGroupStates = {AVAHI_ENTRY_GROUP_FAILURE}; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client->Stop();
    log.Clear();
    auto recorder = std::make_shared<ksavahi::testing::ReturnCodeRecorder>();
    auto local = client->ConnectToReturnCodes([recorder](AvahiReturnCode code) { recorder->Record(code); });
    Script([](ScriptedAvahi& s) { s.Reset(); });
    ASSERT_EQ(client->StartAndPublish("svc", "_ks._tcp", "local", {"a=1"}), AvahiReturnCode::Done);
    ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return Read(&ScriptedState::commits) == 1; }));
    Script(c.event);
    ASSERT_TRUE(recorder->WaitFor(AvahiReturnCode::RestartRequired));
    ASSERT_TRUE(WaitForLoopEnd());
    EXPECT_EQ(Read(&ScriptedState::groupResets), c.groupResets);
    EXPECT_EQ(Read(&ScriptedState::clientsFreed), 1);
    EXPECT_EQ(client->UpdateService("svc", {"a=2"}), AvahiReturnCode::NotPossibleNow);

    EXPECT_EQ(client->StartAndPublish("svc", "_ks._tcp", "local", {"a=3"}), AvahiReturnCode::Done);
    ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return Read(&ScriptedState::commits) == 2; }));
    EXPECT_EQ(Read(&ScriptedState::clientsCreated), 2);
    EXPECT_EQ(Read(&ScriptedState::added).back().txt, (std::multiset<std::string>{"a=3"}));
  }
}

TEST_F(DiscoveryClientTest, ForeignEntryGroupStopsTheLoopWithoutACode) {
  ASSERT_EQ(client->StartAndPublish("svc", "_ks._tcp", "local", {"a=1"}), AvahiReturnCode::Done);
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return Read(&ScriptedState::commits) == 1; }));
  Script([](ScriptedAvahi& s) { s.pendingForeignGroup = true; });
  ASSERT_TRUE(WaitForLoopEnd());
  EXPECT_TRUE(log.Contains(L"[Avahi] Wrong entry group!", 300));
  EXPECT_TRUE(codes.Codes().empty());
}

TEST_F(DiscoveryClientTest, ClientThatCannotBeCreatedIsRetriedOnTheNextRequest) {
  Script([](ScriptedAvahi& s) { s.clientNewError = AVAHI_ERR_DISCONNECTED; });
  ASSERT_EQ(client->StartAndPublish("svc", "_ks._tcp", "local", {"a=1"}), AvahiReturnCode::Done);
  ASSERT_TRUE(WaitForLoopEnd());
  EXPECT_TRUE(log.Contains(L"[Avahi] start and run: failed to create avahi_client: ", 300));

  Script([](ScriptedAvahi& s) { s.clientNewError = 0; });
  EXPECT_EQ(client->StartAndPublish("svc", "_ks._tcp", "local", {"a=1"}), AvahiReturnCode::Done);
  EXPECT_TRUE(ksstd::testing::WaitUntil([&] { return Read(&ScriptedState::commits) == 1; }));
}

// While no daemon runs, requests pile up in the queue: one entry per name
// (the newest TXT wins), and only so many names.
TEST_F(DiscoveryClientTest, QueueKeepsOneEntryPerNameAndIsBounded) {
  Script([](ScriptedAvahi& s) { s.initialState = AVAHI_CLIENT_CONNECTING; });
  ASSERT_EQ(client->StartAndPublish("svc-0", "_ks._tcp", "local", {"v=0"}), AvahiReturnCode::Done);
  for (int round = 1; round <= 3; ++round) {
    EXPECT_EQ(client->StartAndPublish("svc-0", "_ks._tcp", "local", {"v=" + std::to_string(round)}),
              AvahiReturnCode::NotPossibleNow);
  }
  int accepted = 1;
  AvahiReturnCode last = AvahiReturnCode::NotPossibleNow;
  for (int i = 1; i < 1000 && last == AvahiReturnCode::NotPossibleNow; ++i) {
    last = client->StartAndPublish("svc-" + std::to_string(i), "_ks._tcp", "local", {});
    accepted += last == AvahiReturnCode::NotPossibleNow ? 1 : 0;
  }
  EXPECT_EQ(last, AvahiReturnCode::ServiceExistsOrAddFailed);
  EXPECT_LT(accepted, 1000);
  // A name already queued is still taken when the queue is full.
  EXPECT_EQ(client->StartAndPublish("svc-0", "_ks._tcp", "local", {"v=4"}), AvahiReturnCode::NotPossibleNow);

  Script([](ScriptedAvahi& s) { s.pendingClientStates = {AVAHI_CLIENT_S_RUNNING}; });
  ASSERT_TRUE(ksstd::testing::WaitUntil([&] { return Read(&ScriptedState::commits) == 1; }));
  const auto added = Read(&ScriptedState::added);
  EXPECT_EQ(static_cast<int>(added.size()), accepted);
  EXPECT_EQ(added.front().name, "svc-0");
  EXPECT_EQ(added.front().txt, (std::multiset<std::string>{"v=4"}));
}

// A subscriber that takes its own lock in its handler, while another thread
// holds that lock and calls into the client: the loop thread must not hold
// the client lock while it delivers.
TEST_F(DiscoveryClientTest, CodesFromTheLoopAreDeliveredWithoutTheClientLock) {
  std::mutex subscriberLock;
  std::promise<void> entered;
  std::atomic<bool> first{true};
  auto subscriber = client->ConnectToReturnCodes([&](AvahiReturnCode code) {
    if (code == AvahiReturnCode::ServiceExistsOrAddFailed && first.exchange(false)) {
      entered.set_value();
      std::lock_guard lock(subscriberLock);
    }
  });
  Script([](ScriptedAvahi& s) {
    s.initialState = AVAHI_CLIENT_CONNECTING;
    s.addResults["bad"] = AVAHI_ERR_COLLISION;
  });
  ASSERT_EQ(client->StartAndPublish("good", "_ks._tcp", "local", {}), AvahiReturnCode::Done);
  ASSERT_EQ(client->StartAndPublish("bad", "_ks._tcp", "local", {}), AvahiReturnCode::NotPossibleNow);
  ASSERT_EQ(client->StartAndPublish("good", "_ks._tcp", "local", {"x=1"}), AvahiReturnCode::NotPossibleNow);

  std::unique_lock held(subscriberLock);
  Script([](ScriptedAvahi& s) { s.pendingClientStates = {AVAHI_CLIENT_S_RUNNING}; });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The loop thread now waits for the subscriber's lock.
  auto call = std::async(std::launch::async, [&] { return client->UpdateService("good", {"x=2"}); });
  const bool finished = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  held.unlock();
  EXPECT_TRUE(finished) << "the client lock was held while a code was delivered";
  call.get();
}

}  // namespace
}  // namespace ksavahi
