#include "ipc/command_dispatcher.h"

#include "base/testing/capturing_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ksinterprocessbase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using Handler = PrioritizedHandler<IIpcCommandHandler>;

struct Call {
  std::string name;
  int32_t priority;
};

class RecordingHandler : public IIpcCommandHandler {
 public:
  RecordingHandler(std::string name, int32_t priority, bool answer, std::vector<Call>* calls)
      : m_Name(std::move(name)), m_Priority(priority), m_Answer(answer), m_Calls(calls) {}

  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>&) override {
    m_Calls->push_back({m_Name, m_Priority});
    if (onCall) {
      onCall();
    }
    return m_Answer;
  }

  Handler Entry() { return Handler(m_Priority, m_Self); }
  void SetSelf(const std::shared_ptr<RecordingHandler>& self) { m_Self = self; }

  std::function<void()> onCall;

 private:
  std::string m_Name;
  int32_t m_Priority;
  bool m_Answer;
  std::vector<Call>* m_Calls;
  std::weak_ptr<RecordingHandler> m_Self;
};

class CommandDispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingHandler> Make(const std::string& name, int32_t priority, bool answer) {
    auto handler = std::make_shared<RecordingHandler>(name, priority, answer, &calls);
    handler->SetSelf(handler);
    return handler;
  }
  std::shared_ptr<RecordingHandler> Add(const std::string& name, int32_t priority, bool answer,
                                        std::set<uint8_t> types = {kType}) {
    auto handler = Make(name, priority, answer);
    dispatcher.RegisterHandlerForCommands(types, handler->Entry());
    return handler;
  }
  bool Dispatch(uint8_t type = kType) { return dispatcher.Dispatch(std::make_shared<ksbcommand::BCommand>(type)); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Call& c : calls) {
      names.push_back(c.name);
    }
    return names;
  }

  static constexpr uint8_t kType = 42;
  std::vector<Call> calls;
  IpcCommandDispatcher dispatcher;
};

struct WalkCase {
  const char* title;
  std::vector<std::tuple<const char*, int32_t, bool>> handlers;
  bool withDefault;
  std::vector<std::string> expectedCalls;  // in any order within a priority
  bool expectedResult;
};

TEST_F(CommandDispatcherTest, WalksPrioritiesUntilTheFirstLevelThatHandled) {
  const WalkCase cases[] = {
      {"handled at the first level stops before the next",
       {{"C", 2, false}, {"B", 1, false}, {"A", 1, true}},
       true,
       {"A", "B"},
       true},
      {"unhandled levels pass on; handled keeps the default out",
       {{"C", 2, true}, {"A", 1, false}},
       true,
       {"A", "C"},
       true},
      {"a later level stops the walk too",
       {{"D", 3, false}, {"C", 2, true}, {"A", 1, false}, {"E", 2, false}},
       true,
       {"A", "C", "E"},
       true},
      {"nobody handled: the default runs", {{"A", 1, false}, {"C", 2, false}}, true, {"A", "C", "default"}, true},
      {"only the default", {}, true, {"default"}, true},
      {"no handler, no default", {}, false, {}, false},
      {"negative priorities first", {{"A", 0, true}, {"N", -5, false}}, false, {"N", "A"}, true},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.title);
    calls.clear();
    IpcCommandDispatcher local;
    std::vector<std::shared_ptr<RecordingHandler>> keep;
    for (const auto& [name, priority, answer] : c.handlers) {
      keep.push_back(Make(name, priority, answer));
      local.RegisterHandlerForCommands({kType}, keep.back()->Entry());
    }
    auto fallback = Make("default", 0, false);
    if (c.withDefault) {
      local.SetDefaultHandler(fallback->Entry());
    }
    EXPECT_EQ(local.Dispatch(std::make_shared<ksbcommand::BCommand>(kType)), c.expectedResult);
    EXPECT_THAT(Names(), UnorderedElementsAreArray(c.expectedCalls));
    for (std::size_t i = 1; i < calls.size(); ++i) {
      if (calls[i].name != "default") {
        EXPECT_LE(calls[i - 1].priority, calls[i].priority) << calls[i].name << " ran out of priority order";
      }
    }
  }
}

TEST_F(CommandDispatcherTest, HandlersServeOnlyTheirTypes) {
  auto a = Add("A", 1, true, {1, 2});
  auto b = Add("B", 1, true, {3});
  EXPECT_TRUE(Dispatch(2));
  EXPECT_FALSE(Dispatch(4));
  EXPECT_THAT(Names(), ElementsAre("A"));
}

TEST_F(CommandDispatcherTest, DestroyedHandlersAreSkipped) {
  auto gone = Add("gone", 1, true);
  gone.reset();
  EXPECT_FALSE(Dispatch());

  auto fallback = Make("default", 0, false);
  dispatcher.SetDefaultHandler(fallback->Entry());
  auto live = Add("live", 2, false);
  EXPECT_TRUE(Dispatch());
  EXPECT_THAT(Names(), ElementsAre("live", "default"));

  calls.clear();
  fallback.reset();
  live.reset();
  EXPECT_FALSE(Dispatch());
  EXPECT_THAT(calls, IsEmpty());
}

TEST_F(CommandDispatcherTest, SetDefaultHandlerReplacesThePreviousOne) {
  auto first = Make("first", 0, false);
  auto second = Make("second", 0, false);
  dispatcher.SetDefaultHandler(first->Entry());
  dispatcher.SetDefaultHandler(second->Entry());
  EXPECT_TRUE(Dispatch());
  EXPECT_THAT(Names(), ElementsAre("second"));
}

// The same object registered again, even at another priority, keeps its
// first registration and is never called twice for one command.
TEST_F(CommandDispatcherTest, SecondRegistrationOfAnObjectIsRefusedPerType) {
  ksstd::testing::CapturingLog log;
  auto a = Add("A", 1, false, {2});
  auto b = Add("B", 3, false, {2});
  dispatcher.RegisterHandlerForCommands({1, 2}, Handler(5, a));

  EXPECT_TRUE(log.Contains(
      L"IpcCommandDispatcher::RegisterHandlerForCommand: This Handler for CommandType: 2 was already registered",
      kslogging::Error));
  EXPECT_EQ(log.Count(L"was already registered"), 1u);

  EXPECT_TRUE(Dispatch(2));
  EXPECT_THAT(Names(), ElementsAre("A", "B"));
  calls.clear();
  EXPECT_TRUE(Dispatch(1));
  EXPECT_THAT(Names(), ElementsAre("A"));
}

TEST_F(CommandDispatcherTest, RegistrationFromAHandlerAppliesFromTheNextDispatch) {
  auto registrar = Add("registrar", 1, false);
  std::shared_ptr<RecordingHandler> late;
  registrar->onCall = [&] {
    if (!late) {
      late = Make("late", 2, false);
      dispatcher.RegisterHandlerForCommands({kType}, late->Entry());
    }
  };
  EXPECT_TRUE(Dispatch());
  EXPECT_THAT(Names(), ElementsAre("registrar"));
  calls.clear();
  EXPECT_TRUE(Dispatch());
  EXPECT_THAT(Names(), ElementsAre("registrar", "late"));
}

TEST_F(CommandDispatcherTest, HandlerDestroyedDuringDispatchIsNotCalled) {
  auto first = Add("first", 1, false);
  auto second = Add("second", 2, true);
  first->onCall = [&] { second.reset(); };
  auto fallback = Make("default", 0, false);
  dispatcher.SetDefaultHandler(fallback->Entry());
  EXPECT_TRUE(Dispatch());
  EXPECT_THAT(Names(), ElementsAre("first", "default"));
}

TEST_F(CommandDispatcherTest, HandlerMayDispatchAgainAndDestroyItself) {
  std::shared_ptr<RecordingHandler> self = Add("self", 1, true);
  int depth = 0;
  self->onCall = [&] {
    if (++depth == 1) {
      // Waiting registrations and the nested dispatch must not deadlock.
      auto other = Make("other", 9, false);
      dispatcher.RegisterHandlerForCommands({kType}, other->Entry());
      EXPECT_TRUE(Dispatch());
      self.reset();
    }
  };
  EXPECT_TRUE(Dispatch());
  EXPECT_THAT(Names(), ElementsAre("self", "self"));
  calls.clear();
  EXPECT_FALSE(Dispatch());
}

// Registrations racing dispatches on other threads may be queued; none may
// be lost, and each applies no later than the next dispatch.
TEST_F(CommandDispatcherTest, ConcurrentRegistrationsAreNeverLost) {
  struct Counting : IIpcCommandHandler {
    bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>&) override {
      ++count;
      return false;
    }
    std::atomic<int> count{0};
  };
  constexpr int kHandlers = 64;
  std::vector<std::shared_ptr<Counting>> handlers;
  for (int i = 0; i < kHandlers; ++i) {
    handlers.push_back(std::make_shared<Counting>());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> dispatchers;
  for (int t = 0; t < 2; ++t) {
    dispatchers.emplace_back([&] {
      while (!stop) {
        Dispatch();
      }
    });
  }
  for (int i = 0; i < kHandlers; ++i) {
    dispatcher.RegisterHandlerForCommands({kType}, Handler(i % 4, handlers[i]));
  }
  stop = true;
  for (auto& thread : dispatchers) {
    thread.join();
  }
  for (auto& h : handlers) {
    h->count = 0;
  }
  EXPECT_TRUE(Dispatch());
  for (int i = 0; i < kHandlers; ++i) {
    EXPECT_EQ(handlers[i]->count, 1) << "handler " << i;
  }
}

TEST(NetworkCommandDispatcherTest, PassesTheSendingProcessToHandlers) {
  struct Handler : INetworkIPCCommandHandler {
    bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command,
                          const ConnectedProcessInfo& info) override {
      seen.push_back({command->GetCommandType(), info.sessionId});
      return true;
    }
    std::vector<std::pair<uint8_t, uint32_t>> seen;
  };
  NetworkIpcCommandDispatcher dispatcher;
  auto handler = std::make_shared<Handler>();
  dispatcher.RegisterHandlerForCommands({7}, PrioritizedHandler<INetworkIPCCommandHandler>(0, handler));
  ConnectedProcessInfo info(nullptr, 12, {});
  EXPECT_TRUE(dispatcher.Dispatch(std::make_shared<ksbcommand::BCommand>(7), info));
  EXPECT_FALSE(dispatcher.Dispatch(std::make_shared<ksbcommand::BCommand>(8), info));
  EXPECT_THAT(handler->seen, ElementsAre(std::make_pair(uint8_t{7}, 12u)));
}

class RecordingRegistrar : public IIpcHandlerRegistrar {
 public:
  struct Registration {
    uint8_t commandClass;
    std::set<uint8_t> types;
    Handler handler;
  };
  void RegisterHandler(uint8_t commandClass, const std::set<uint8_t>& commandTypes,
                       const Handler& handler) override {
    registrations.push_back({commandClass, commandTypes, handler});
  }
  void SetDefaultHandler(uint8_t, const Handler&) override {}
  std::vector<Registration> registrations;
};

class ListingHandler : public IpcCommandHandlerBase {
 public:
  bool HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>&) override { return true; }
  void GetCommandsToRegister(CommandsToRegister& commands) override {
    commands[7][0] = {9};
    commands[1][5] = {3, 4};
    commands[1][-1] = {2};
  }
};

TEST(IpcCommandHandlerBaseTest, RegistersEveryClassAndPriorityInAscendingOrder) {
  auto registrar = std::make_shared<RecordingRegistrar>();
  auto handler = std::make_shared<ListingHandler>();
  IpcCommandHandlerBase::RegisterForCommands(handler, registrar);

  const auto& r = registrar->registrations;
  ASSERT_EQ(r.size(), 3u);
  const std::tuple<uint8_t, int32_t, std::set<uint8_t>> expected[] = {{1, -1, {2}}, {1, 5, {3, 4}}, {7, 0, {9}}};
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].commandClass, std::get<0>(expected[i]));
    EXPECT_EQ(r[i].handler.priority, std::get<1>(expected[i]));
    EXPECT_EQ(r[i].types, std::get<2>(expected[i]));
    EXPECT_EQ(r[i].handler.handler.lock().get(), handler.get());
  }
}

TEST(IpcCommandHandlerBaseTest, RefusesMissingIpcOrHandler) {
  ksstd::testing::CapturingLog log;
  auto registrar = std::make_shared<RecordingRegistrar>();
  auto handler = std::make_shared<ListingHandler>();
  std::weak_ptr<ListingHandler> expired = std::make_shared<ListingHandler>();

  IpcCommandHandlerBase::RegisterForCommands(handler, nullptr);
  IpcCommandHandlerBase::RegisterForCommands(expired, registrar);
  EXPECT_THAT(registrar->registrations, IsEmpty());
  EXPECT_EQ(log.Count(L"IpcCommandHandlerBase::RegisterForCommands: IPC was not initalized"), 2u);
}

}  // namespace
}  // namespace ksinterprocessbase
