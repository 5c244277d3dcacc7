#include "settings/shared/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ksshared {
namespace {

constexpr eEventType kCommandEvent = 1020;
constexpr eEventType kOtherEvent = 1049;

std::shared_ptr<CEventProperties> MakeProperties(int32_t session) {
  auto properties = std::make_shared<CEventProperties>();
  properties->SetInt(1000, session);
  properties->SetInt64(1001, 1ll << 33);
  return properties;
}

TEST(EventHubTest, GetInstanceGivesOneHubToConcurrentCallers) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::shared_ptr<CEventHub>> hubs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      hubs[i] = CEventHub::GetInstance();
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  ASSERT_TRUE(hubs[0]);
  for (const auto& hub : hubs) {
    EXPECT_EQ(hub, hubs[0]);
  }
  EXPECT_EQ(CEventHub::GetInstance(), hubs[0]);
}

TEST(EventHubTest, FireReachesSubscribersOfTheTypeInSubscriptionOrder) {
  CEventHub hub;
  std::vector<std::string> calls;
  auto record = [&](const std::string& name) {
    return [&calls, name](eEventType type, std::shared_ptr<CEventProperties> properties) {
      calls.push_back(name + ":" + std::to_string(type) + ":" +
                      std::to_string(properties ? properties->GetInt(1000) : -1));
    };
  };
  ksstd::SignalConnection first = hub.Subscribe(kCommandEvent, record("first"));
  ksstd::SignalConnection second = hub.Subscribe(kCommandEvent, record("second"));
  ksstd::SignalConnection other = hub.Subscribe(kOtherEvent, record("other"));

  hub.Fire(kCommandEvent, MakeProperties(7));
  hub.Fire(kOtherEvent, nullptr);
  hub.Fire(1060, MakeProperties(8));  // nobody subscribed

  EXPECT_EQ(calls, (std::vector<std::string>{"first:1020:7", "second:1020:7", "other:1049:-1"}));
}

TEST(EventHubTest, DisconnectedOrDroppedSubscribersAreNotCalled) {
  CEventHub hub;
  int kept = 0;
  int disconnected = 0;
  int dropped = 0;
  ksstd::SignalConnection keep = hub.Subscribe(kCommandEvent, [&](eEventType, auto) { ++kept; });
  ksstd::SignalConnection gone = hub.Subscribe(kCommandEvent, [&](eEventType, auto) { ++disconnected; });
  { ksstd::SignalConnection temporary = hub.Subscribe(kCommandEvent, [&](eEventType, auto) { ++dropped; }); }
  gone.Disconnect();

  hub.Fire(kCommandEvent, MakeProperties(1));
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(disconnected, 0);
  EXPECT_EQ(dropped, 0);

  // A type whose subscribers have all gone is reused by the next subscription.
  keep.Disconnect();
  hub.Fire(kCommandEvent, MakeProperties(1));
  EXPECT_EQ(kept, 1);
  ksstd::SignalConnection again = hub.Subscribe(kCommandEvent, [&](eEventType, auto) { ++kept; });
  hub.Fire(kCommandEvent, MakeProperties(1));
  EXPECT_EQ(kept, 2);
}

TEST(EventHubTest, SubscriberMayDisconnectItselfDuringTheFire) {
  CEventHub hub;
  int selfCalls = 0;
  int otherCalls = 0;
  ksstd::SignalConnection self;
  self = hub.Subscribe(kCommandEvent, [&](eEventType, auto) {
    ++selfCalls;
    self.Disconnect();
  });
  ksstd::SignalConnection other = hub.Subscribe(kCommandEvent, [&](eEventType, auto) { ++otherCalls; });

  hub.Fire(kCommandEvent, MakeProperties(1));
  hub.Fire(kCommandEvent, MakeProperties(2));

  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(otherCalls, 2);
}

TEST(EventHubTest, SubscriberMayFireAndSubscribeFromItsCall) {
  CEventHub hub;
  std::vector<std::string> calls;
  std::vector<ksstd::SignalConnection> late;
  ksstd::SignalConnection relay = hub.Subscribe(kCommandEvent, [&](eEventType, auto properties) {
    calls.push_back("relay");
    hub.Fire(kOtherEvent, properties);
    late.push_back(hub.Subscribe(kCommandEvent, [&](eEventType, auto) { calls.push_back("late"); }));
  });
  ksstd::SignalConnection target =
      hub.Subscribe(kOtherEvent, [&](eEventType type, auto) { calls.push_back(std::to_string(type)); });

  hub.Fire(kCommandEvent, MakeProperties(1));
  // A subscription made during a fire is not called by that fire.
  EXPECT_EQ(calls, (std::vector<std::string>{"relay", "1049"}));

  calls.clear();
  hub.Fire(kCommandEvent, MakeProperties(1));
  EXPECT_EQ(calls, (std::vector<std::string>{"relay", "1049", "late"}));
}

TEST(EventHubTest, ConcurrentSubscribersAndFirersEachSeeTheirEvents) {
  CEventHub hub;
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  // Outlives the threads: a neighbour may still be inside a callback when its owner moves on.
  std::atomic<int> received[kThreads] = {};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const eEventType type = 5000 + i;
      for (int round = 0; round < kRounds; ++round) {
        ksstd::SignalConnection c = hub.Subscribe(type, [&, i](eEventType, auto) { ++received[i]; });
        hub.Fire(type, nullptr);
        hub.Fire(5000 + (i + 1) % kThreads, nullptr);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Each thread's own fire always reaches the subscription it holds at the
  // time; fires from the neighbour may or may not land within it.
  for (const auto& count : received) {
    EXPECT_GE(count.load(), kRounds);
  }
}

}  // namespace
}  // namespace ksshared
