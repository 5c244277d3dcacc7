#include "agent/framework/out_of_session_module_manager.h"

#include "agent/framework/testing/fake_out_of_session_module.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ksvornick {
namespace {

namespace fake = ksvornick::testing;
using T = OutOfSessionModuleType;
using S = OutOfSessionModuleState;

class ManualTicks final : public kstimeutils::ITickCount64 {
 public:
  explicit ManualTicks(std::shared_ptr<std::uint64_t> now) : m_Now(std::move(now)) {}
  std::uint64_t GetSeconds() const override { return *m_Now / 1000; }
  std::uint64_t GetMilliseconds() const override { return *m_Now; }

 private:
  std::shared_ptr<std::uint64_t> m_Now;
};

// What a test factory does once it has asked for its dependencies.
enum class Kind { Module, NoModule, Throws, Unregistered };

struct ModuleSetup {
  T type;
  std::vector<T> dependencies = {};
  Kind kind = Kind::Module;
  fake::FakeModuleBehaviour behaviour = {};
};

std::string Name(T type) { return OutOfSessionModuleTypeToString(type); }

struct ExpectedLog {
  std::wstring text;
  int level;
};

class ModuleManagerTest : public ::testing::Test {
 protected:
  // The factory writes what each dependency request answered ("Broker got
  // IotApi" / "Broker missed IotApi") and then what it made.
  OutOfSessionModuleFactoryFunction MakeFactory(const ModuleSetup& setup) {
    return [journal = m_Journal, setup](const std::weak_ptr<IOutOfSessionModuleProvider>& provider)
               -> std::shared_ptr<IOutOfSessionModule> {
      const std::string name = Name(setup.type);
      for (const T dependency : setup.dependencies) {
        const bool got = provider.lock()->GetModule(dependency) != nullptr;
        journal->push_back(name + (got ? " got " : " missed ") + Name(dependency));
      }
      switch (setup.kind) {
        case Kind::NoModule:
          journal->push_back("nothing " + name);
          return nullptr;
        case Kind::Throws:
          journal->push_back("throw " + name);
          throw std::runtime_error("factory broke in " + name);
        case Kind::Module:
        case Kind::Unregistered:
          break;
      }
      journal->push_back("create " + name);
      return std::make_shared<fake::FakeOutOfSessionModule>(setup.type, journal, setup.behaviour);
    };
  }
  void Register(const std::vector<ModuleSetup>& setups) {
    for (const ModuleSetup& setup : setups) {
      if (setup.kind != Kind::Unregistered) {
        ASSERT_TRUE(m_Manager->AddFactory(setup.type, MakeFactory(setup)));
      }
    }
  }
  void ExpectLogs(const std::vector<ExpectedLog>& logs) {
    for (const ExpectedLog& log : logs) {
      EXPECT_TRUE(m_Log.Contains(log.text, log.level))
          << "missing log line: " << ::testing::PrintToString(log.text);
    }
  }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<std::uint64_t> m_Now = std::make_shared<std::uint64_t>(50000);
  std::shared_ptr<fake::ModuleJournal> m_Journal = std::make_shared<fake::ModuleJournal>();
  std::shared_ptr<OutOfSessionModuleManager> m_Manager =
      OutOfSessionModuleManager::Create(ksstd::nn_make_unique<ManualTicks>(m_Now));
};

struct StartCase {
  const char* name;
  std::vector<ModuleSetup> modules;
  std::vector<T> start;
  OutOfSessionModuleStates result;
  OutOfSessionModuleStates states;
  fake::ModuleJournal journal;
  std::vector<ExpectedLog> logs = {};
};

TEST_F(ModuleManagerTest, StartModulesCreatesDependenciesFirstAndContainsFailures) {
  const std::vector<StartCase> cases = {
      {"dependencies are made depth-first in asking order and only listed modules start",
       {{T::Broker, {T::IotApi, T::MonitoringController}},
        {T::IotApi, {T::AgentConfiguration}},
        {T::AgentConfiguration},
        {T::MonitoringController}},
       {T::Broker},
       {{T::Broker, S::Started}},
       {{T::IotApi, S::Initialized},
        {T::MonitoringController, S::Initialized},
        {T::Broker, S::Started},
        {T::AgentConfiguration, S::Initialized}},
       {"create AgentConfiguration", "IotApi got AgentConfiguration", "create IotApi", "Broker got IotApi",
        "create MonitoringController", "Broker got MonitoringController", "create Broker", "start Broker"}},
      {"types without a factory are reported, the module asking for one goes on",
       {{T::Broker, {T::IotApi}}, {T::IotApi, {}, Kind::Unregistered}},
       {T::Broker, T::SoftwareUpdater},
       {{T::Broker, S::Started}, {T::SoftwareUpdater, S::FailedToCreateNoFactory}},
       {{T::IotApi, S::FailedToCreateNoFactory},
        {T::SoftwareUpdater, S::FailedToCreateNoFactory},
        {T::Broker, S::Started}},
       {"Broker missed IotApi", "create Broker", "start Broker"},
       {{L"[Vornick] OutOfSessionModuleManager::QueryModule No Factory available for Module Type 13",
         kslogging::Verbose}}},
      {"a factory that made nothing is never asked again",
       {{T::IotApi, {}, Kind::NoModule}, {T::Broker, {T::IotApi}}},
       {T::IotApi, T::Broker, T::IotApi},
       {{T::IotApi, S::FailedToInitialise}, {T::Broker, S::Started}},
       {{T::IotApi, S::FailedToInitialise}, {T::Broker, S::Started}},
       {"nothing IotApi", "Broker missed IotApi", "create Broker", "start Broker"},
       {{L"[Vornick] OutOfSessionModuleManager::QueryModule Could not initialize out of session module. 1",
         kslogging::Error}}},
      {"a throwing dependency fails alone and is not asked again",
       {{T::Broker, {T::IotApi}}, {T::IotApi, {}, Kind::Throws}, {T::IoTChat}},
       {T::Broker, T::IoTChat, T::IotApi},
       {{T::Broker, S::Started}, {T::IoTChat, S::Started}, {T::IotApi, S::FailedToInitialise}},
       {{T::Broker, S::Started}, {T::IoTChat, S::Started}, {T::IotApi, S::FailedToInitialise}},
       {"throw IotApi", "Broker missed IotApi", "create Broker", "start Broker", "create IoTChat", "start IoTChat"},
       {{L"Creating module 1 (IotApi) failed with an exception: factory broke in IotApi", kslogging::Error}}},
      {"a refused or throwing start fails only that module",
       {{T::Broker, {}, Kind::Module, {.startResult = false}},
        {T::IotApi, {}, Kind::Module, {.throwOnStart = true}},
        {T::IoTChat}},
       {T::Broker, T::IotApi, T::IoTChat},
       {{T::Broker, S::FailedToStart}, {T::IotApi, S::FailedToStart}, {T::IoTChat, S::Started}},
       {{T::Broker, S::FailedToStart}, {T::IotApi, S::FailedToStart}, {T::IoTChat, S::Started}},
       {"create Broker", "start Broker", "create IotApi", "start IotApi", "create IoTChat", "start IoTChat"},
       {{L"Starting module 1 (IotApi) failed with an exception: start broke in IotApi", kslogging::Error}}},
      {"a failed start is not retried and a started module is not started again",
       {{T::Broker}, {T::IotApi, {}, Kind::Module, {.startResult = false}}},
       {T::Broker, T::IotApi, T::Broker, T::IotApi},
       {{T::Broker, S::Started}, {T::IotApi, S::FailedToStart}},
       {{T::Broker, S::Started}, {T::IotApi, S::FailedToStart}},
       {"create Broker", "start Broker", "create IotApi", "start IotApi"}},
      {"a circle between two factories answers the inner request empty",
       {{T::Broker, {T::IotApi}}, {T::IotApi, {T::Broker}}},
       {T::Broker},
       {{T::Broker, S::Started}},
       {{T::Broker, S::Started}, {T::IotApi, S::Initialized}},
       {"IotApi missed Broker", "create IotApi", "Broker got IotApi", "create Broker", "start Broker"},
       {{L"[Vornick] OutOfSessionModuleManager::GetModule Found dependency circle for module 15 - abort",
         kslogging::Critical}}},
      {"a factory asking for its own type",
       {{T::Broker, {T::Broker}}},
       {T::Broker},
       {{T::Broker, S::Started}},
       {{T::Broker, S::Started}},
       {"Broker missed Broker", "create Broker", "start Broker"},
       {{L"Found dependency circle for module 15", kslogging::Critical}}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    m_Journal->clear();
    m_Manager = OutOfSessionModuleManager::Create(ksstd::nn_make_unique<ManualTicks>(m_Now));
    Register(c.modules);

    EXPECT_EQ(m_Manager->StartModules(c.start), c.result);
    EXPECT_EQ(m_Manager->GetModuleStates(), c.states);
    EXPECT_EQ(*m_Journal, c.journal);
    ExpectLogs(c.logs);
  }
}

struct LookupCase {
  const char* name;
  ModuleSetup module;
  bool startFirst;
  bool consumer;
  S state;
};

TEST_F(ModuleManagerTest, GetModuleAnswersByStateAndNeverStarts) {
  const std::vector<LookupCase> cases = {
      {"registered, never started", {T::Broker}, false, true, S::Initialized},
      {"start refused", {T::Broker, {}, Kind::Module, {.startResult = false}}, true, true, S::FailedToStart},
      {"start threw", {T::Broker, {}, Kind::Module, {.throwOnStart = true}}, true, true, S::FailedToStart},
      {"module offers no consumer", {T::Broker, {}, Kind::Module, {.hasConsumer = false}}, false, false,
       S::Initialized},
      {"factory made nothing", {T::Broker, {}, Kind::NoModule}, false, false, S::FailedToInitialise},
      {"factory threw", {T::Broker, {}, Kind::Throws}, false, false, S::FailedToInitialise},
      {"no factory", {T::Broker, {}, Kind::Unregistered}, false, false, S::FailedToCreateNoFactory},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_Journal->clear();
    m_Manager = OutOfSessionModuleManager::Create(ksstd::nn_make_unique<ManualTicks>(m_Now));
    Register({c.module});
    if (c.startFirst) {
      m_Manager->StartModules({T::Broker});
    }
    const fake::ModuleJournal before = *m_Journal;

    for (int lookup = 0; lookup < 2; ++lookup) {
      const auto consumer = std::dynamic_pointer_cast<fake::FakeModuleConsumer>(m_Manager->GetModule(T::Broker));
      ASSERT_EQ(consumer != nullptr, c.consumer);
      if (consumer) {
        EXPECT_EQ(consumer->Type(), T::Broker);
      }
    }
    EXPECT_EQ(m_Manager->GetModuleStates(), (OutOfSessionModuleStates{{T::Broker, c.state}}));
    if (c.startFirst) {
      EXPECT_EQ(*m_Journal, before) << "a lookup made or started something";
    } else if (c.module.kind != Kind::Unregistered) {
      EXPECT_EQ(m_Journal->size(), 1u) << "the factory ran more than once or the module was started";
    }
  }
}

TEST_F(ModuleManagerTest, GetModuleConsumerConvertsOrAnswersEmpty) {
  class OtherConsumer : public IOutOfSessionModuleConsumer {};
  Register({{T::Broker}});
  std::weak_ptr<IOutOfSessionModuleProvider> provider = m_Manager;

  const auto consumer = GetModuleConsumer<fake::FakeModuleConsumer>(provider, T::Broker);
  ASSERT_NE(consumer, nullptr);
  EXPECT_EQ(consumer->Type(), T::Broker);
  EXPECT_EQ(GetModuleConsumer<OtherConsumer>(provider, T::Broker), nullptr);
  EXPECT_EQ(GetModuleConsumer<fake::FakeModuleConsumer>(provider, T::IotApi), nullptr);

  m_Manager.reset();
  EXPECT_EQ(GetModuleConsumer<fake::FakeModuleConsumer>(provider, T::Broker), nullptr);
}

TEST_F(ModuleManagerTest, ShutdownStopsEveryHeldModuleInTypeOrderAndForgetsThem) {
  Register({{T::JumpGateModule},
            {T::Broker, {T::IotApi}, Kind::Module, {.startResult = false}},
            {T::IotApi},
            {T::MonitoringController, {}, Kind::Module, {.throwOnStop = true}},
            {T::SoftwareUpdater, {}, Kind::NoModule},
            {T::IoTChat, {}, Kind::Module, {.throwOnStart = true}}});
  m_Manager->StartModules({T::JumpGateModule, T::Broker, T::MonitoringController, T::SoftwareUpdater, T::IoTChat});
  std::vector<std::weak_ptr<IOutOfSessionModuleConsumer>> held;
  for (const T type : {T::JumpGateModule, T::Broker, T::IotApi, T::MonitoringController, T::IoTChat}) {
    const auto consumer = m_Manager->GetModule(type);
    ASSERT_NE(consumer, nullptr);
    held.push_back(consumer);
  }
  m_Journal->clear();

  m_Manager->ShutdownModules();

  EXPECT_EQ(*m_Journal, (fake::ModuleJournal{"stop IotApi", "stop MonitoringController", "stop Broker", "stop IoTChat",
                                             "stop JumpGateModule"}));
  EXPECT_TRUE(m_Manager->GetModuleStates().empty());
  for (const auto& consumer : held) {
    EXPECT_TRUE(consumer.expired()) << "a module outlived the shutdown";
  }
  ExpectLogs({{L"Module 3 (MonitoringController) threw while being stopped: stop broke in MonitoringController",
               kslogging::Error},
              {L"[Vornick] OutOfSessionModuleManager shutdown module JumpGateModule", kslogging::Verbose}});

  // The factories stay: a later request makes the module anew.
  m_Journal->clear();
  EXPECT_NE(m_Manager->GetModule(T::Broker), nullptr);
  EXPECT_EQ(*m_Journal, (fake::ModuleJournal{"create IotApi", "Broker got IotApi", "create Broker"}));
}

TEST_F(ModuleManagerTest, LookupsDuringShutdownCreateNothing) {
  std::vector<std::string> seen;
  const auto ask = [this, &seen] {
    for (const T type : {T::IotApi, T::AgentConfiguration, T::IoTChat}) {
      seen.push_back(Name(type) + (m_Manager->GetModule(type) ? " there" : " gone"));
    }
  };
  Register({{T::IotApi}, {T::Broker, {}, Kind::Module, {.onStop = ask}}, {T::AgentConfiguration}, {T::IoTChat}});
  m_Manager->StartModules({T::IotApi, T::Broker, T::AgentConfiguration});
  m_Journal->clear();

  m_Manager->ShutdownModules();

  // IotApi was stopped before Broker, AgentConfiguration comes after it, and
  // IoTChat was never made.
  EXPECT_EQ(seen, (std::vector<std::string>{"IotApi gone", "AgentConfiguration there", "IoTChat gone"}));
  EXPECT_EQ(*m_Journal, (fake::ModuleJournal{"stop IotApi", "stop Broker", "stop AgentConfiguration"}));
  EXPECT_TRUE(m_Manager->GetModuleStates().empty());
}

TEST_F(ModuleManagerTest, ShutdownGraceSecondsAreSummedWithoutGoingNegativeOrWrapping) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> cases = {
      {{}, 0},
      {{0, 0}, 0},
      {{0, 30, 0, 5}, 35},
      {{-20, 4}, 4},
      {{kMax, 1}, kMax},
      {{kMax, kMax, -1}, kMax},
  };
  for (const auto& [graces, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(graces));
    m_Manager = OutOfSessionModuleManager::Create(ksstd::nn_make_unique<ManualTicks>(m_Now));
    std::vector<T> types;
    for (const std::int64_t grace : graces) {
      // Every other module fails to start: held modules count whatever their state.
      const T type = static_cast<T>(types.size() + 1);
      Register({{type, {}, Kind::Module, {.startResult = types.size() % 2 == 0, .graceSeconds = grace}}});
      types.push_back(type);
    }
    m_Manager->StartModules(types);
    EXPECT_EQ(m_Manager->GetShutdownGraceSeconds(), expected);
  }
}

struct OverrunCase {
  std::int64_t graceSeconds;
  std::uint64_t stopMilliseconds;
  bool late;
};

TEST_F(ModuleManagerTest, AStopLongerThanTheGraceTimeIsReported) {
  const std::vector<OverrunCase> cases = {
      {0, 0, false}, {0, 999, false}, {0, 1000, true}, {2, 2999, false}, {2, 3000, true}, {-4, 1500, true},
  };
  for (const OverrunCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "grace " << c.graceSeconds << " s, stop " << c.stopMilliseconds << " ms");
    m_Log.Clear();
    m_Manager = OutOfSessionModuleManager::Create(ksstd::nn_make_unique<ManualTicks>(m_Now));
    const auto slowStop = [this, ms = c.stopMilliseconds] { *m_Now += ms; };
    Register({{T::IotApi, {}, Kind::Module, {.onStop = [this] { *m_Now += 5000; }}},
              {T::JumpGateModule, {}, Kind::Module, {.graceSeconds = c.graceSeconds, .onStop = slowStop}}});
    m_Manager->StartModules({T::JumpGateModule});
    m_Manager->GetModule(T::IotApi);

    m_Manager->ShutdownModules();

    EXPECT_EQ(m_Log.Contains(L"Module 24 (JumpGateModule) took", kslogging::Warning), c.late);
    // The other module's slow stop is its own.
    EXPECT_TRUE(m_Log.Contains(L"Module 1 (IotApi) took 5000 ms to stop", kslogging::Warning));
  }
}

TEST_F(ModuleManagerTest, FactoriesAreRegisteredOncePerTypeAndReplacedAsAWhole) {
  const auto madeBy = [this](std::string marker) {
    return [journal = m_Journal, marker](const std::weak_ptr<IOutOfSessionModuleProvider>&) {
      journal->push_back(marker);
      return std::make_shared<fake::FakeOutOfSessionModule>(T::Broker, journal);
    };
  };
  EXPECT_TRUE(m_Manager->AddFactory(T::Broker, madeBy("first")));
  EXPECT_FALSE(m_Manager->AddFactory(T::Broker, madeBy("second")));
  EXPECT_TRUE(m_Log.Contains(L"[Vornick] OutOfSessionModuleManager Module 15 has already a creation factory attached.",
                             kslogging::Verbose));
  const auto broker = m_Manager->GetModule(T::Broker);
  EXPECT_EQ(*m_Journal, (fake::ModuleJournal{"first"}));

  // A new table drops the old factories but not the modules made with them.
  m_Manager->SetModuleConfiguration({{T::IotApi, madeBy("replacement")}});
  EXPECT_EQ(m_Manager->GetModule(T::Broker), broker);
  EXPECT_NE(m_Manager->GetModule(T::IotApi), nullptr);
  m_Manager->ShutdownModules();
  EXPECT_EQ(m_Manager->GetModule(T::Broker), nullptr);
  EXPECT_EQ(m_Manager->GetModuleStates().at(T::Broker), S::FailedToCreateNoFactory);
}

TEST_F(ModuleManagerTest, ALookupFromAnotherThreadDuringCreationIsNoCircle) {
  std::shared_ptr<IOutOfSessionModuleConsumer> fromThread = std::make_shared<fake::FakeModuleConsumer>(T::Undefined);
  ASSERT_TRUE(m_Manager->AddFactory(
      T::Broker, [this, &fromThread](const std::weak_ptr<IOutOfSessionModuleProvider>&) {
        std::thread lookup([this, &fromThread] { fromThread = m_Manager->GetModule(T::Broker); });
        lookup.join();
        return std::make_shared<fake::FakeOutOfSessionModule>(T::Broker, m_Journal);
      }));

  EXPECT_NE(m_Manager->GetModule(T::Broker), nullptr);
  EXPECT_EQ(fromThread, nullptr);
  EXPECT_FALSE(m_Log.Contains(L"circle"));
  EXPECT_EQ(m_Manager->GetModuleStates().at(T::Broker), S::Initialized);
}

TEST(OutOfSessionModuleNamesTest, ValuesOutsideTheEnumerationsHaveNoName) {
  const std::vector<std::pair<T, std::string>> types = {
      {T::Undefined, "Undefined"},
      {T::FreeDesktopPortalModule, "FreeDesktopPortalModule"},
      {static_cast<T>(-1), ""},
      {static_cast<T>(26), ""},
  };
  for (const auto& [type, name] : types) {
    EXPECT_EQ(OutOfSessionModuleTypeToString(type), name) << static_cast<int>(type);
  }
  const std::vector<std::pair<S, std::string>> states = {
      {S::Started, "Started"},
      {S::FailedToCreateNoFactory, "FailedToCreateNoFactory"},
      {static_cast<S>(-1), ""},
      {static_cast<S>(6), ""},
  };
  for (const auto& [state, name] : states) {
    EXPECT_EQ(OutOfSessionModuleStateToString(state), name) << static_cast<int>(state);
  }
}

}  // namespace
}  // namespace ksvornick
