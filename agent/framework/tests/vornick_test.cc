#include "agent/framework/vornick.h"

#include "agent/framework/chat_consumer.h"
#include "agent/framework/instant_support_consumer.h"
#include "agent/framework/main_loop_clock.h"
#include "agent/framework/out_of_session_module_manager.h"
#include "agent/framework/stand_in_vornick_factory.h"
#include "agent/framework/testing/fake_logging_impl.h"
#include "agent/framework/testing/fake_out_of_session_module.h"
#include "agent/framework/testing/fake_vornick_factory.h"
#include "agent/framework/tick_watchdog_notifier.h"
#include "agent/startup/storage_layout.h"
#include "agent/startup/testing/device_identity_seed.h"
#include "base/file_descriptor.h"
#include "base/testing/capturing_log.h"
#include "base/testing/temp_dir.h"
#include "ipc/daemon_runtime_info.h"
#include "settings/agent/standalone_settings.h"
#include "settings/agent/user_settings_accessors.h"
#include "settings/clientbase/process_control.h"
#include "settings/core/settings_object.h"
#include "system/systemd/testing/notify_socket.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ksvornick_test {
namespace {

using ksvornick::IOutOfSessionModuleConsumer;
using ksvornick::IOutOfSessionModuleManager;
using ksvornick::OutOfSessionModuleFactories;
using ksvornick::OutOfSessionModuleFactoryFunction;
using ksvornick::OutOfSessionModuleStates;
using ksvornick::OutOfSessionModuleType;
using ksvornick::Vornick;
using ksvornick::VornickOptions;
using ksvornick::testing::ConnectAnswer;
using ksvornick::testing::FakeLoggingImpl;
using ksvornick::testing::FakeMainLoopClock;
using ksvornick::testing::FakeVornickFactory;
using ksvornick::testing::FakeVornickSetup;
using ksvornick::testing::Journal;
using T = OutOfSessionModuleType;
using Entries = std::vector<std::string>;

namespace flags = kssettings::flags;

class FakeProcessControl final : public ksclientbase::IProcessControl {
 public:
  bool IsShutdownRequested() override { return m_Requested.load(); }
  std::int32_t GetExitCode() override { return m_Code.load(); }
  void RequestShutdown(std::int32_t exitCode) override {
    bool expected = false;
    if (m_Requested.compare_exchange_strong(expected, true)) {
      m_Code = exitCode;
    }
  }

 private:
  std::atomic<bool> m_Requested{false};
  std::atomic<std::int32_t> m_Code{0};
};

class FakeInstantSupport final : public ksvornick::IInstantSupportConsumer {
 public:
  ksstd::SignalConnection ConnectInstantSupportModified(ModifiedCallback callback) override {
    return modified.Connect(std::move(callback));
  }
  ksstd::DirectSignal<std::function<void(const std::shared_ptr<const ksvornick::InstantSupportInfo>&)>> modified;
};

class FakeChat final : public ksvornick::IChatConsumer {
 public:
  explicit FakeChat(std::shared_ptr<Journal> journal) : m_Journal(std::move(journal)) {}
  void NotifyChatSessionModified(const std::string& text, bool active) override {
    m_Journal->Add("chat " + text + (active ? " active" : " inactive"));
  }

 private:
  std::shared_ptr<Journal> m_Journal;
};

// Answers the consumers the test put in, records what it is asked to start.
class RecordingModuleManager final : public IOutOfSessionModuleManager {
 public:
  explicit RecordingModuleManager(std::shared_ptr<Journal> journal) : m_Journal(std::move(journal)) {}

  std::shared_ptr<IOutOfSessionModuleConsumer> GetModule(OutOfSessionModuleType type) override {
    const auto found = consumers.find(type);
    return found == consumers.end() ? nullptr : found->second;
  }
  void SetModuleConfiguration(OutOfSessionModuleFactories&&) override {}
  bool AddFactory(OutOfSessionModuleType, const OutOfSessionModuleFactoryFunction&) override { return false; }
  OutOfSessionModuleStates StartModules(const std::vector<OutOfSessionModuleType>& types) override {
    started = types;
    m_Journal->Add("modules start");
    return {};
  }
  void ShutdownModules() override { m_Journal->Add("modules shut down"); }
  std::int64_t GetShutdownGraceSeconds() override { return 7; }
  OutOfSessionModuleStates GetModuleStates() override { return {}; }

  std::map<OutOfSessionModuleType, std::shared_ptr<IOutOfSessionModuleConsumer>> consumers;
  std::vector<OutOfSessionModuleType> started;

 private:
  const std::shared_ptr<Journal> m_Journal;
};

std::shared_ptr<kssettings::Settings> MakeSettings(kssettings::PropertyFlags kind) {
  return std::make_shared<kssettings::Settings>(L"test", kind, std::vector<kssettings::ISettingsConverterPtr>{}, false,
                                                kssettings::SettingsEdition::Default, nullptr);
}

// Entries without the destruction notes, which depend on who else holds a
// product.
Entries WithoutGone(const Entries& entries) {
  Entries result;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(result),
               [](const std::string& entry) { return entry.find(" gone") == std::string::npos; });
  return result;
}

bool Contains(const Entries& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

class VornickTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_Vornick) {
      m_Vornick->Shutdown();
    }
    ksshared::SetProcessUserSettings(nullptr);
  }

  void Make(FakeVornickSetup setup, std::shared_ptr<IOutOfSessionModuleManager> manager = nullptr) {
    m_Factory = std::make_shared<FakeVornickFactory>(m_Journal, std::move(setup), m_GlobalSettings);
    VornickOptions options;
    options.factory = m_Factory;
    options.clock = m_Clock;
    options.processControl = m_ProcessControl;
    options.networkSideTimeout = std::chrono::seconds(30);
    m_Vornick = Vornick::Create(manager ? std::move(manager) : m_Modules,
                                ksversion::BuildVersion(7, 8, 9, L"", "rev", L"KS"), nullptr, std::move(options));
  }

  std::int32_t Initialize(
      Vornick::StaticConfiguration staticConfiguration = Vornick::StaticConfiguration::FromMachineSettings) {
    return m_Vornick->Initialize(
        [this]() -> std::shared_ptr<kssettings::ISettings> {
          m_Journal->Add("make user settings");
          return m_UserSettings;
        },
        staticConfiguration,
        ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>(ksstd::i_promise_i_checked_for_null, m_Logger));
  }

  // Starts the daemon's core with `setup` and runs its main phase once (the
  // shutdown is requested beforehand, so the loop ends at once).
  void StartAndRunMainPhaseOnce(FakeVornickSetup setup) {
    Make(std::move(setup));
    ASSERT_EQ(Initialize(), Vornick::kInitialized);
    m_ProcessControl->RequestShutdown(0);
    m_Vornick->Execute(false, true);
  }

  std::shared_ptr<Journal> m_Journal = std::make_shared<Journal>();
  std::shared_ptr<kssettings::Settings> m_GlobalSettings = MakeSettings(kssettings::kMachineSettingsKind);
  std::shared_ptr<kssettings::Settings> m_UserSettings = [] {
    auto settings = MakeSettings(kssettings::kUserSettingsKind);
    settings->RegisterProperty(L"SessionPasswordText", L"p\u00e4ss", flags::kUserSettings | flags::kKindString);
    return settings;
  }();
  std::shared_ptr<FakeLoggingImpl> m_Logger = std::make_shared<FakeLoggingImpl>(m_Journal);
  std::shared_ptr<FakeMainLoopClock> m_Clock = std::make_shared<FakeMainLoopClock>();
  std::shared_ptr<FakeProcessControl> m_ProcessControl = std::make_shared<FakeProcessControl>();
  std::shared_ptr<RecordingModuleManager> m_Modules = std::make_shared<RecordingModuleManager>(m_Journal);
  std::shared_ptr<FakeVornickFactory> m_Factory;
  std::shared_ptr<Vornick> m_Vornick;
};

TEST_F(VornickTest, InitializeBuildsInOrderAndAnnouncesReadinessLast) {
  Make({});
  ASSERT_EQ(Initialize(), Vornick::kInitialized);
  const Entries expected{
      "make processor dispatch",
      "logger level 0",
      "make runtime info",
      "network layer initialize mode 4",
      "logger settings",
      "make device",
      "make machine id",
      "machine id setup FakeDevice",
      "make watchdog",
      "network control start en",
      "make user settings",
      "make ipc",
      "make audit log",
      "make session manager",
      "make command handlers",
      "make remote settings",
      "ipc connect",
      "ipc ready 1",
      "make name cache",
      "general statistic 33=7",
      "general statistic 34=8",
      "general statistic 35=9",
      "make statistics",
      "make opt out",
      "make state exporter",
      "state exporter start",
      "make managed device",
      "make enrollment",
      "watchdog ready",
  };
  EXPECT_EQ(WithoutGone(m_Journal->Entries()), expected);
  EXPECT_EQ(ksshared::GetProcessUserSettings(), m_UserSettings);
  EXPECT_EQ(m_Factory->stateExporterInputs, "/run/fake/info.json|md|p\xc3\xa4ss");
  EXPECT_NE(ksvornick::GetCurrentVornickDevice(), nullptr);
}

struct FailureCase {
  const char* name;
  std::function<void(FakeVornickSetup&)> change;
  std::int32_t result;
  // The last step that ran.
  const char* lastStep;
};

class VornickFailureTest : public VornickTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VornickFailureTest, ARequiredStepFailsInitializeWithoutReadinessAndShutsDownCleanly) {
  FakeVornickSetup setup;
  GetParam().change(setup);
  Make(setup);
  ksstd::testing::CapturingLog log;
  EXPECT_EQ(Initialize(), GetParam().result);
  const Entries entries = WithoutGone(m_Journal->Entries());
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), GetParam().lastStep);
  EXPECT_FALSE(Contains(entries, "watchdog ready"));

  m_Journal->Clear();
  m_Vornick->Shutdown();
  const Entries shutdown = m_Journal->Entries();
  // Whatever was built is released; the network layer always goes last.
  EXPECT_EQ(shutdown.back(), "network layer release");
  EXPECT_TRUE(Contains(shutdown, "modules shut down"));
  EXPECT_EQ(ksshared::GetProcessUserSettings(), nullptr);
  m_Vornick.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, VornickFailureTest,
    ::testing::Values(FailureCase{"PidFile", [](FakeVornickSetup& s) { s.pidWriteSucceeds = false; },
                                  Vornick::kPidFileNotWritten, "logger state 1"},
                      FailureCase{"NetworkLayer", [](FakeVornickSetup& s) { s.throwOn.insert("network layer"); },
                                  Vornick::kNetworkLayerFailed, "network layer initialize mode 4"},
                      FailureCase{"NoDevice", [](FakeVornickSetup& s) { s.deviceFound = false; }, Vornick::kNoDevice,
                                  "make device"},
                      FailureCase{"DeviceThrows", [](FakeVornickSetup& s) { s.throwOn.insert("device"); },
                                  Vornick::kNoDevice, "make device"},
                      FailureCase{"MachineId", [](FakeVornickSetup& s) { s.midSucceeds = false; },
                                  Vornick::kMachineIdFailed, "machine id setup FakeDevice"},
                      FailureCase{"MachineIdThrows", [](FakeVornickSetup& s) { s.throwOn.insert("machine id"); },
                                  Vornick::kMachineIdFailed, "make machine id"},
                      FailureCase{"IpcThrows", [](FakeVornickSetup& s) { s.throwOn.insert("ipc"); },
                                  Vornick::kNetworkSideUnavailable, "make ipc"},
                      // The attempt that never answers is released, so no worker stays
                      // blocked in it.
                      FailureCase{"NetworkSideSilent", [](FakeVornickSetup& s) { s.connect = ConnectAnswer::Never; },
                                  Vornick::kNetworkSideUnavailable, "ipc stop 3"},
                      FailureCase{"NameCache", [](FakeVornickSetup& s) { s.nameCacheSucceeds = false; },
                                  Vornick::kNameCacheFailed, "make name cache"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(VornickTest, TheNetworkSideWaitEndsAtItsTimeOut) {
  FakeVornickSetup setup;
  setup.connect = ConnectAnswer::Never;
  Make(setup);
  const auto start = m_Clock->Now();
  EXPECT_EQ(Initialize(), Vornick::kNetworkSideUnavailable);
  EXPECT_EQ(m_Clock->Now() - start, std::chrono::seconds(30));
  // A late answer finds nobody waiting and changes nothing.
  m_Factory->ipc->pending(true);
  EXPECT_FALSE(Contains(m_Journal->Entries(), "ipc ready 1"));
}

TEST_F(VornickTest, AShutdownRequestEndsTheNetworkSideWait) {
  FakeVornickSetup setup;
  setup.connect = ConnectAnswer::Never;
  Make(setup);
  m_Clock->onSleep = [this](int) { m_ProcessControl->RequestShutdown(0); };
  const auto start = m_Clock->Now();
  EXPECT_EQ(Initialize(), Vornick::kStoppedDuringStart);
  EXPECT_LE(m_Clock->Now() - start, Vornick::kTick);
  EXPECT_TRUE(Contains(m_Journal->Entries(), "ipc stop 3"));
}

TEST_F(VornickTest, ARefusedNetworkSideIsNoReasonToStop) {
  FakeVornickSetup setup;
  setup.connect = ConnectAnswer::Refused;
  setup.networkStarts = false;
  Make(setup);
  ksstd::testing::CapturingLog log;
  EXPECT_EQ(Initialize(), Vornick::kInitialized);
  EXPECT_TRUE(log.Contains(L"[Vornick] Starting Network Settings failed"));
  EXPECT_TRUE(Contains(m_Journal->Entries(), "watchdog ready"));
}

TEST_F(VornickTest, OptionalObjectsThatThrowAreLeftOut) {
  for (const char* optional : {"audit log", "session manager", "command handlers", "remote settings", "statistics",
                               "opt out", "state exporter", "managed device", "enrollment", "watchdog"}) {
    SCOPED_TRACE(optional);
    m_Journal->Clear();
    m_ProcessControl = std::make_shared<FakeProcessControl>();
    m_ProcessControl->RequestShutdown(3);
    FakeVornickSetup setup;
    setup.throwOn.insert(optional);
    Make(setup);
    EXPECT_EQ(Initialize(), Vornick::kInitialized);
    EXPECT_TRUE(Contains(m_Journal->Entries(), "make " + std::string(optional)));
    EXPECT_EQ(m_Vornick->Execute(false, false), 3);
    m_Vornick->Shutdown();
    EXPECT_EQ(m_Journal->Entries().back(), "network layer release");
    m_Vornick.reset();
  }
}

TEST_F(VornickTest, MissingGlobalSettingsThrowTheNonNullError) {
  FakeVornickSetup setup;
  setup.globalSettingsPresent = false;
  Make(setup);
  try {
    Initialize();
    FAIL() << "no exception";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "nn_checked nullable is null");
  }
  EXPECT_FALSE(Contains(m_Journal->Entries(), "watchdog ready"));
}

TEST_F(VornickTest, AnEmptyUserSettingsFactoryThrowsAndTheObjectCanStillGo) {
  Make({});
  EXPECT_THROW(m_Vornick->Initialize(
                   nullptr, Vornick::StaticConfiguration::FromMachineSettings,
                   ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>(ksstd::i_promise_i_checked_for_null, m_Logger)),
               std::bad_function_call);
  // An owner that gets the exception may drop the object without a shutdown;
  // the running worker pool must not take the process down with it.
  m_Vornick.reset();
}

struct SelectionCase {
  const char* name;
  std::set<std::int32_t> features;
  bool performanceMeasurement;
  std::vector<OutOfSessionModuleType> modules;
};

class VornickSelectionTest : public VornickTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(VornickSelectionTest, TheDeviceFeaturesSelectTheModules) {
  FakeVornickSetup setup;
  setup.features = GetParam().features;
  Make(setup);
  ASSERT_EQ(Initialize(), Vornick::kInitialized);
  m_ProcessControl->RequestShutdown(0);
  m_Vornick->Execute(GetParam().performanceMeasurement, true);
  EXPECT_EQ(m_Modules->started, GetParam().modules);
}

INSTANTIATE_TEST_SUITE_P(
    Features, VornickSelectionTest,
    ::testing::Values(SelectionCase{"None", {}, false, {}},
                      SelectionCase{"NearbyAssignment", {5}, false, {T::AvahiHandler}},
                      SelectionCase{"RemoteScreen",
                                    {2},
                                    false,
                                    {T::RemoteScreenDesktopManagement, T::ChannelProvider, T::XSessionHandler,
                                     T::FreeDesktopPortalModule, T::RemoteScreenAppCommunication, T::AugmentRCSession}},
                      SelectionCase{"InstantSupport",
                                    {4},
                                    false,
                                    {T::RemoteScreenAppCommunication, T::AugmentRCSession, T::IoTInstantSupport,
                                     T::IoTChat, T::IoTChatManager}},
                      SelectionCase{"RemoteScreenAndInstantSupportShareTwoModules",
                                    {2, 4},
                                    false,
                                    {T::RemoteScreenDesktopManagement, T::ChannelProvider, T::XSessionHandler,
                                     T::FreeDesktopPortalModule, T::RemoteScreenAppCommunication, T::AugmentRCSession,
                                     T::IoTInstantSupport, T::IoTChat, T::IoTChatManager}},
                      SelectionCase{"MonitoringAndTheRest",
                                    {0, 1, 3, 6, 7, 8, 9},
                                    false,
                                    {T::IoTRemoteSettings, T::PlatformProviderCommunication, T::MonitoringController,
                                     T::IoTMonitoringV2, T::ImplicitUnassignment, T::SoftwareUpdater,
                                     T::SoftwareReporting, T::Broker, T::IotApi, T::CommunicationModule,
                                     T::RemoteSensorConfiguration, T::ManagerCommandHandler, T::AgentConfiguration}},
                      SelectionCase{"PerformanceMeasurementAlone", {}, true, {T::PerformanceMeasurement}},
                      SelectionCase{"AgentlessAccessComesAfterPerformanceMeasurement",
                                    {10},
                                    true,
                                    {T::PerformanceMeasurement, T::JumpGateModule}}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST_F(VornickTest, AFeaturelessDeviceStillCreatesTheJumpGateModuleWithoutStartingIt) {
  auto journal = std::make_shared<ksvornick::testing::ModuleJournal>();
  auto manager = ksvornick::OutOfSessionModuleManager::Create();
  manager->AddFactory(T::JumpGateModule, [journal](const std::weak_ptr<ksvornick::IOutOfSessionModuleProvider>&) {
    return std::make_shared<ksvornick::testing::FakeOutOfSessionModule>(T::JumpGateModule, journal);
  });
  Make({}, manager);
  ASSERT_EQ(Initialize(), Vornick::kInitialized);
  ksstd::testing::CapturingLog log;
  m_ProcessControl->RequestShutdown(0);
  m_Vornick->Execute(false, true);
  EXPECT_TRUE(journal->empty()) << "nothing started";
  EXPECT_TRUE(log.Contains(L"[Vornick] Module Statuses: \nOOS Module \"JumpGateModule\": \"Initialized\""));
}

TEST_F(VornickTest, ExecuteReturnsTheExitCodeOfTheShutdownRequestAndWakesTheLoop) {
  Make({});
  ASSERT_EQ(Initialize(), Vornick::kInitialized);
  const int wakesBefore = m_Clock->wakes.load();
  m_Clock->onSleep = [this](int sleep) {
    if (sleep == 3) {
      m_Vornick->RequestShutdown(7);
      m_Vornick->RequestShutdown(8);
    }
  };
  EXPECT_EQ(m_Vornick->Execute(false, true), 7);
  EXPECT_EQ(m_Clock->Sleeps(), 3);
  EXPECT_EQ(m_Clock->wakes.load() - wakesBefore, 2);
  EXPECT_EQ(m_Journal->Count("watchdog feed"), 3u);
}

TEST_F(VornickTest, ARequestBeforeTheLoopEndsItWithoutASleep) {
  Make({});
  ASSERT_EQ(Initialize(), Vornick::kInitialized);
  const int sleepsBefore = m_Clock->Sleeps();
  m_ProcessControl->RequestShutdown(5);
  EXPECT_EQ(m_Vornick->Execute(false, true), 5);
  EXPECT_EQ(m_Clock->Sleeps(), sleepsBefore);
}

TEST_F(VornickTest, TheLoopEndsWhenTheNetworkControlShutsDown) {
  Make({});
  ASSERT_EQ(Initialize(), Vornick::kInitialized);
  m_Clock->onSleep = [this](int sleep) {
    if (sleep == 2) {
      m_Factory->networkLayer.control.lock()->SetState(ksnetwork::INetworkControl::kStateShutDown);
    }
  };
  EXPECT_EQ(m_Vornick->Execute(false, true), 0);
  EXPECT_EQ(m_Clock->Sleeps(), 2);
}

TEST_F(VornickTest, AStalledLoopStopsFeedingTheWatchdog) {
  Make({});
  ASSERT_EQ(Initialize(), Vornick::kInitialized);
  std::promise<void> stalled;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  m_Clock->onSleep = [&stalled, released](int sleep) {
    if (sleep == 3) {
      stalled.set_value();
      released.wait();
    }
  };
  std::future<std::int32_t> result = std::async(std::launch::async, [this] { return m_Vornick->Execute(false, true); });
  stalled.get_future().wait();
  EXPECT_EQ(m_Journal->Count("watchdog feed"), 3u) << "one feed per tick";
  m_ProcessControl->RequestShutdown(0);
  release.set_value();
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(m_Journal->Count("watchdog feed"), 3u) << "nothing fed while the tick hung";
}

TEST_F(VornickTest, ShutdownReleasesInOrder) {
  auto chat = std::make_shared<FakeChat>(m_Journal);
  m_Modules->consumers = {
      {T::RemoteScreenAppCommunication,
       std::make_shared<ksvornick::testing::FakeModuleConsumer>(T::RemoteScreenAppCommunication)},
      {T::JumpGateModule, std::make_shared<ksvornick::testing::FakeModuleConsumer>(T::JumpGateModule)}};
  FakeVornickSetup setup;
  setup.features = {2, 10};
  Make(setup);
  ASSERT_EQ(Initialize(), Vornick::kInitialized);
  m_Factory->networkLayer.Parameters().statisticsConfigurationFactory(m_GlobalSettings, nullptr);
  m_ProcessControl->RequestShutdown(0);
  m_Vornick->Execute(false, false);
  m_Journal->Clear();

  m_Vornick->Shutdown();
  const Entries expected{
      "modules shut down",
      "statistics gone",
      "state exporter offline",
      "state exporter gone",
      "audit log gone",
      "watchdog gone",
      "logger stop rotation",
      "ipc stop 3",
      "session manager gone",
      "control handler gone",
      "meeting handler gone",
      "session handler gone",
      "ks handler gone",
      "device gone",
      "enrollment gone",
      "wipe manager gone",
      "statistics configuration gone",
      "network control stop",
      "network control gone",
      "opt out gone",
      "network gone",
      "network layer release",
  };
  EXPECT_EQ(m_Journal->Entries(), expected);
  EXPECT_EQ(ksshared::GetProcessUserSettings(), nullptr);
  EXPECT_EQ(m_Vornick->GetShutdownGraceSeconds(), 0);

  m_Journal->Clear();
  m_Vornick->Shutdown();
  EXPECT_TRUE(m_Journal->Entries().empty()) << "once only";
  m_Vornick.reset();
  EXPECT_EQ(m_Journal->Entries(), (Entries{"remote settings gone", "managed device gone", "session connector gone"}));
}

TEST_F(VornickTest, TheForegroundPrintsTheStateOnceAndTheStartStatisticsFollow) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "foreground");
    m_Journal->Clear();
    FakeVornickSetup setup;
    setup.features = {10};
    setup.managedV2 = true;
    Make(setup);
    ASSERT_EQ(Initialize(), Vornick::kInitialized);
    m_ProcessControl->RequestShutdown(0);
    m_Vornick->Execute(false, background);
    const Entries expectedForeground{"state exporter stdout 1", "state exporter print", "statistics start values",
                                     "statistics event 0", "statistics event 4"};
    const Entries expectedBackground{"statistics start values", "statistics event 0", "statistics event 4"};
    Entries seen;
    for (const std::string& entry : m_Journal->Entries()) {
      if (entry.rfind("state exporter ", 0) == 0 && entry != "state exporter start") {
        seen.push_back(entry);
      } else if (entry.rfind("statistics ", 0) == 0) {
        seen.push_back(entry);
      }
    }
    EXPECT_EQ(seen, background ? expectedBackground : expectedForeground);
    const auto statistics = m_Factory->statistics.lock();
    ASSERT_NE(statistics, nullptr);
    EXPECT_EQ(statistics->start.hardwareModel, "FakeBoard");
    EXPECT_EQ(statistics->start.deviceTypeName, "FakeDevice");
    EXPECT_FALSE(statistics->start.managed);
    EXPECT_TRUE(statistics->start.managedV2);
    EXPECT_TRUE(statistics->start.agentlessAccess);
    EXPECT_FALSE(statistics->start.executableName.empty());
    m_Vornick->Shutdown();
    m_Vornick.reset();
    m_ProcessControl = std::make_shared<FakeProcessControl>();
  }
}

struct JumpGateCase {
  const char* name;
  bool agentlessAccess;
  bool networkHasManagedDevice;
  Entries expected;
};

class VornickJumpGateTest : public VornickTest, public ::testing::WithParamInterface<JumpGateCase> {};

TEST_P(VornickJumpGateTest, AgentlessAccessDecidesBetweenWipeAndEnrolment) {
  m_Modules->consumers = {
      {T::JumpGateModule, std::make_shared<ksvornick::testing::FakeModuleConsumer>(T::JumpGateModule)}};
  FakeVornickSetup setup;
  if (GetParam().agentlessAccess) {
    setup.features = {10};
  }
  setup.networkHasManagedDevice = GetParam().networkHasManagedDevice;
  ASSERT_NO_FATAL_FAILURE(StartAndRunMainPhaseOnce(setup));
  Entries seen;
  for (const std::string& entry : WithoutGone(m_Journal->Entries())) {
    if (entry.rfind("enrollment ", 0) == 0 || entry.rfind("wipe manager ", 0) == 0) {
      seen.push_back(entry);
    }
  }
  EXPECT_EQ(seen, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VornickJumpGateTest,
    ::testing::Values(
        JumpGateCase{"Absent", false, true, {"wipe manager wipe", "enrollment unenrol watch"}},
        JumpGateCase{"Present", true, true, {"wipe manager module", "enrollment subscribe", "enrollment enrol watch"}},
        JumpGateCase{"PresentWithoutDeviceManagement", true, false, {"enrollment subscribe"}}),
    [](const ::testing::TestParamInfo<JumpGateCase>& info) { return std::string(info.param.name); });

TEST_F(VornickTest, EnrolmentStateChangesAreCounted) {
  m_Modules->consumers = {
      {T::JumpGateModule, std::make_shared<ksvornick::testing::FakeModuleConsumer>(T::JumpGateModule)}};
  FakeVornickSetup setup;
  setup.features = {10};
  ASSERT_NO_FATAL_FAILURE(StartAndRunMainPhaseOnce(setup));
  const auto enrollment = m_Factory->enrollment.lock();
  ASSERT_NE(enrollment, nullptr);
  m_Journal->Clear();
  enrollment->stateChanged(0, 0);
  enrollment->stateChanged(0, 2);
  enrollment->stateChanged(2, 0);
  EXPECT_EQ(m_Journal->Entries(),
            (Entries{"statistics jump gate 1", "statistics event 4", "statistics jump gate 0", "statistics event 4"}));
}

struct InstantSupportCase {
  const char* name;
  std::shared_ptr<const ksvornick::InstantSupportInfo> info;
  Entries expected;
};

class VornickInstantSupportTest : public VornickTest, public ::testing::WithParamInterface<InstantSupportCase> {};

TEST_P(VornickInstantSupportTest, AnActiveRequestWithTextReachesTheChat) {
  auto instantSupport = std::make_shared<FakeInstantSupport>();
  m_Modules->consumers = {{T::IoTInstantSupport, instantSupport}, {T::IoTChat, std::make_shared<FakeChat>(m_Journal)}};
  FakeVornickSetup setup;
  setup.features = {4};
  ASSERT_NO_FATAL_FAILURE(StartAndRunMainPhaseOnce(setup));
  m_Journal->Clear();
  instantSupport->modified(GetParam().info);
  EXPECT_EQ(m_Journal->Entries(), GetParam().expected);

  m_Vornick->Shutdown();
  m_Vornick.reset();
  m_Journal->Clear();
  instantSupport->modified(GetParam().info);
  EXPECT_TRUE(m_Journal->Entries().empty()) << "nothing once the daemon's core is gone";
}

std::shared_ptr<const ksvornick::InstantSupportInfo> Info(bool active, std::string text) {
  return std::make_shared<ksvornick::InstantSupportInfo>(ksvornick::InstantSupportInfo{12, active, std::move(text)});
}

INSTANTIATE_TEST_SUITE_P(Cases, VornickInstantSupportTest,
                         ::testing::Values(InstantSupportCase{"Active", Info(true, "help"), {"chat help active"}},
                                           InstantSupportCase{"Inactive", Info(false, "help"), {}},
                                           InstantSupportCase{"NoText", Info(true, ""), {}},
                                           InstantSupportCase{"NoInformation", nullptr, {}}),
                         [](const ::testing::TestParamInfo<InstantSupportCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(VornickTest, AccessControlNeedsBothConsumers) {
  for (const bool withAgentConfiguration : {true, false}) {
    SCOPED_TRACE(withAgentConfiguration ? "both" : "one missing");
    m_Journal->Clear();
    m_Modules->consumers = {{T::RemoteScreenAppCommunication, std::make_shared<ksvornick::testing::FakeModuleConsumer>(
                                                                  T::RemoteScreenAppCommunication)}};
    if (withAgentConfiguration) {
      m_Modules->consumers[T::AgentConfiguration] =
          std::make_shared<ksvornick::testing::FakeModuleConsumer>(T::AgentConfiguration);
    }
    FakeVornickSetup setup;
    setup.features = {4};
    ASSERT_NO_FATAL_FAILURE(StartAndRunMainPhaseOnce(setup));
    const Entries entries = m_Journal->Entries();
    EXPECT_EQ(Contains(entries, "session manager access control set"), withAgentConfiguration);
    EXPECT_TRUE(Contains(entries, "make session connector")) << "the connector needs only the app communication";
    m_Vornick->Shutdown();
    m_Vornick.reset();
    m_ProcessControl = std::make_shared<FakeProcessControl>();
  }
}

struct StaticConfigurationCase {
  const char* name;
  Vornick::StaticConfiguration option;
  std::optional<std::int64_t> machineSetting;
  bool parsed;
};

class VornickStaticConfigurationTest : public VornickTest,
                                       public ::testing::WithParamInterface<StaticConfigurationCase> {};

TEST_P(VornickStaticConfigurationTest, TheOptionOrTheMachineSettingDecidesWhetherTheFileIsParsed) {
  Make({});
  m_Factory->enableVornickConfiguration = GetParam().machineSetting;
  ASSERT_EQ(Initialize(GetParam().option), Vornick::kInitialized);
  m_Factory->networkLayer.Parameters().machineSettingsCreated();
  EXPECT_EQ(Contains(m_Journal->Entries(), "make static configuration"), GetParam().parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VornickStaticConfigurationTest,
    ::testing::Values(
        StaticConfigurationCase{"Option", Vornick::StaticConfiguration::Enabled, std::nullopt, true},
        StaticConfigurationCase{"SettingOn", Vornick::StaticConfiguration::FromMachineSettings, 1, true},
        StaticConfigurationCase{"SettingOff", Vornick::StaticConfiguration::FromMachineSettings, 0, false},
        StaticConfigurationCase{"NoSetting", Vornick::StaticConfiguration::FromMachineSettings, std::nullopt, false}),
    [](const ::testing::TestParamInfo<StaticConfigurationCase>& info) { return std::string(info.param.name); });

TEST_F(VornickTest, TheNetworkLayersCallbacksDoNothingOnceTheObjectIsGone) {
  Make({});
  ASSERT_EQ(Initialize(), Vornick::kInitialized);
  const ksvornick::NetworkLayerParameters parameters = m_Factory->networkLayer.Parameters();
  EXPECT_FALSE(parameters.statisticsConfigurationFactory(m_GlobalSettings, nullptr).expired());
  EXPECT_NE(m_Vornick->GetStatisticsConfiguration(), nullptr);
  m_Vornick->Shutdown();
  m_Vornick.reset();
  m_Journal->Clear();
  EXPECT_TRUE(parameters.statisticsConfigurationFactory(m_GlobalSettings, nullptr).expired());
  parameters.machineSettingsCreated();
  EXPECT_TRUE(m_Journal->Entries().empty());
}

// The daemon as this build runs it: the subsystems that are missing say so,
// only the local IPC door of the network side opens, and the daemon still
// starts, idles and stops.
TEST(VornickStandInTest, TheDaemonRunsWithTheLocalIpcDoorAndTheStandIns) {
  // The layout is fixed once per process, so the directory lives as long.
  static ksstd::testing::TempDir root;
  ksstorage::InitializeLayout(root.Path() + "/");
  ASSERT_EQ(ksstorage::GetPidFilePath().rfind(root.Path(), 0), 0u) << "another test fixed the layout first";
  std::filesystem::create_directories(std::filesystem::path(ksstorage::GetPidFilePath()).parent_path());
  ksvornick::SetMachineSettingsPath(root.Path() + "/global.conf");
  ksstartup::testing::SeedDeviceSerialNumber(root.Path() + "/global.conf");

  ksstd::testing::CapturingLog log;
  auto journal = std::make_shared<Journal>();
  auto processControl = std::make_shared<FakeProcessControl>();
  VornickOptions options;
  options.processControl = processControl;
  auto vornick = Vornick::Create(ksvornick::OutOfSessionModuleManager::Create(), ksversion::BuildVersion(), nullptr,
                                 std::move(options));
  auto userSettings = MakeSettings(kssettings::kUserSettingsKind);
  EXPECT_EQ(
      vornick->Initialize([userSettings] { return userSettings; }, Vornick::StaticConfiguration::FromMachineSettings,
                          ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>(ksstd::i_promise_i_checked_for_null,
                                                                       std::make_shared<FakeLoggingImpl>(journal))),
      Vornick::kInitialized);
  EXPECT_EQ(ksstd::ReadFileContents(ksstorage::GetPidFilePath()), std::to_string(::getpid()));
  EXPECT_FALSE(log.Contains(L"[Vornick] Starting Network Settings failed"));
  EXPECT_GT(std::stoi("0" + ksstd::ReadFileContents(ksstorage::GetIpcFilePath())), 0)
      << "the IPC port is published for the command-line processes";
  // A plain machine with a serial number is the generic device.
  EXPECT_TRUE(log.Contains(L"[Vornick] Vornick device is a Unknown"));

  processControl->RequestShutdown(4);
  EXPECT_EQ(vornick->Execute(false, true), 4);
  vornick->Shutdown();
  vornick.reset();
  EXPECT_FALSE(std::filesystem::exists(ksstorage::GetPidFilePath())) << "the process-ID file goes with its writer";
}

TEST(SteadyMainLoopClockTest, AWakeEndsTheCurrentOrTheNextSleep) {
  ksvornick::SteadyMainLoopClock clock;
  const auto farAway = clock.Now() + std::chrono::hours(1);
  clock.Wake();
  clock.SleepUntil(farAway);  // returns: the wake came first

  std::thread waker([&clock] { clock.Wake(); });
  clock.SleepUntil(farAway);  // returns whichever came first
  waker.join();
  EXPECT_LT(clock.Now(), farAway);

  const auto past = clock.Now();
  clock.SleepUntil(past);  // a deadline already reached ends the sleep
}

using kssystemdclient::testing::NotifySocket;

class SystemdTickWatchdogNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC"}) {
      const char* value = ::getenv(name);
      m_Saved[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    ::setenv("NOTIFY_SOCKET", m_Socket.Address().c_str(), 1);
    ::unsetenv("WATCHDOG_USEC");
  }
  void TearDown() override {
    for (const auto& [name, value] : m_Saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  std::map<std::string, std::optional<std::string>> m_Saved;
  NotifySocket m_Socket;
};

TEST_F(SystemdTickWatchdogNotifierTest, ReadinessWaitsForTheCallerAndFeedingFollowsTheTicks) {
  struct Case {
    const char* name;
    const char* interval;
    Entries afterFeed;
  };
  for (const Case& c :
       {Case{"watchdog", "30000000", {"WATCHDOG=1"}}, Case{"no watchdog", nullptr, {}}, Case{"malformed", "x", {}}}) {
    SCOPED_TRACE(c.name);
    if (c.interval != nullptr) {
      ::setenv("WATCHDOG_USEC", c.interval, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    auto notifier = ksvornick::SystemdTickWatchdogNotifier::Create(std::chrono::seconds(1));
    ASSERT_NE(notifier, nullptr);
    EXPECT_TRUE(m_Socket.Take().empty()) << "nothing before the start succeeded";
    notifier->NotifyReady();
    EXPECT_EQ(m_Socket.Take(), Entries{"READY=1"});
    notifier->Feed();
    EXPECT_EQ(m_Socket.Take(), c.afterFeed);
    notifier.reset();
    EXPECT_EQ(m_Socket.Take(), Entries{"STOPPING=1"});
  }
}

TEST_F(SystemdTickWatchdogNotifierTest, WithoutAServiceManagerThereIsNoNotifier) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(ksvornick::SystemdTickWatchdogNotifier::Create(std::chrono::seconds(1)), nullptr);
}

}  // namespace
}  // namespace ksvornick_test
