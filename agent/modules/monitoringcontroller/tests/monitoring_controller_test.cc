#include "agent/modules/monitoringcontroller/monitoring_controller.h"

#include "agent/framework/jumpgate/testing/fake_secure_network.h"
#include "agent/framework/module_makers.h"
#include "agent/modules/manageddevice/managed_device_hooks.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "iot/providercommunication/testing/fake_provider_communication.h"
#include "net/network/testing/fake_keep_alive_client.h"
#include "settings/core/settings_object.h"
#include "wire/bcommand.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/errc.hpp>
#include <json/value.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace ksvornick::MonitoringControllerModule {
namespace {

using PlatformProviderCommunication::kDeprovisionMessage;
using PlatformProviderCommunication::kProvisionMessage;
using PlatformProviderCommunication::testing::FakeProviderCommunication;
using ProviderMessage = FakeProviderCommunication::Message;
namespace pt = boost::posix_time;

constexpr wchar_t kLoggedIn[] = L"Is_Logged_In";
constexpr wchar_t kOwningManager[] = L"OwningManagerAccountID";
constexpr wchar_t kDeprovisionAcknowledged[] = L"CloudDeprovisionCommandSend";
constexpr wchar_t kManagedV1[] = L"IsManagedDevice";
constexpr wchar_t kClientId[] = L"ClientID_64";

constexpr std::int64_t kDeviceId = 987654321012;
constexpr wchar_t kRetrying[] = L"[Vornick] MonitoringController: Registering at provider failed. Trying again.";
constexpr wchar_t kGaveUp[] = L"[Vornick] MonitoringController: Unable to Register with IoT provider.";

const pt::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

boost::system::error_code Failure() { return boost::system::errc::make_error_code(boost::system::errc::timed_out); }

// The provider communication as the module provider hands it out: a module
// consumer that also takes messages.
class ProviderConsumer final : public IOutOfSessionModuleConsumer, public FakeProviderCommunication {};

class SecondGeneration final : public IManagedDeviceV2 {
 public:
  ManagedFlagProperty& IsDeviceManagedV2() override { return flag; }
  ManagedFlagProperty flag{false};
};

class ModuleProvider final : public IOutOfSessionModuleProvider {
 public:
  std::shared_ptr<IOutOfSessionModuleConsumer> GetModule(OutOfSessionModuleType type) override {
    const auto found = modules.find(type);
    return found == modules.end() ? nullptr : found->second;
  }
  std::map<OutOfSessionModuleType, std::shared_ptr<IOutOfSessionModuleConsumer>> modules;
};

std::shared_ptr<kssettings::Settings> MakeSettings() {
  namespace flags = kssettings::flags;
  auto settings = std::make_shared<kssettings::Settings>(
      L"MachineSettings", kssettings::kMachineSettingsKind, std::vector<kssettings::ISettingsConverterPtr>{}, false,
      kssettings::SettingsEdition::Default, nullptr);
  for (const wchar_t* key : {kLoggedIn, kManagedV1, kDeprovisionAcknowledged}) {
    settings->RegisterProperty(key, kssettings::PropertyValue(false), flags::kMachineSettings | flags::kKindBool);
  }
  settings->RegisterProperty(kOwningManager, kssettings::PropertyValue(std::int32_t{0}),
                             flags::kMachineSettings | flags::kKindInt);
  settings->RegisterProperty(kClientId, kssettings::PropertyValue(kDeviceId),
                             flags::kMachineSettings | flags::kKindInt64);
  return settings;
}

using testing::FakeSecureNetwork;

void ExpectProviderCommand(const FakeSecureNetwork::Sent& sent, std::uint8_t commandType) {
  EXPECT_EQ(sent.target, kspalliskid::PalliskID(13));
  EXPECT_EQ(sent.command.GetCommandClass(), 19);
  EXPECT_EQ(sent.command.GetCommandType(), commandType);
  EXPECT_EQ(sent.command.GetParamUInt(1), std::make_tuple(std::uint64_t{4}, std::uint32_t{60}));
}

class MonitoringControllerTest : public ::testing::Test {
 protected:
  MonitoringControllerTest() { m_Clock->SetTime(kEpoch + pt::milliseconds(1'767'323'045'678)); }
  ~MonitoringControllerTest() override {
    if (m_Module) {
      m_Module->Stop();
    }
  }

  std::shared_ptr<MonitoringController> MakeModule() {
    MonitoringController::Dependencies dependencies;
    dependencies.providerCommunication = m_Provider;
    dependencies.settings = m_Settings;
    dependencies.secureNetwork = m_Network;
    dependencies.routerClock = m_Clock;
    dependencies.agentVersion = L"3.7.4";
    dependencies.managedDevice = m_Hooks;
    dependencies.hostName = [] { return std::wstring(L"k\u00fcche-01"); };
    return MonitoringController::Create(std::move(dependencies));
  }
  // Starts the module (kept by the fixture, stopped at the end).
  void Start() {
    m_Module = MakeModule();
    ASSERT_TRUE(m_Module->Start());
  }

  template <typename T>
  void Set(const wchar_t* key, T value) {
    m_Settings->SetPropertyValueInternal(key, kssettings::PropertyValue(value), false,
                                         kssettings::PropertyChangedBy::Logic);
  }
  void SetManagedV1(bool value) { Set(kManagedV1, value); }
  void SetManagedV2(bool value) { m_SecondGeneration->flag.Set(value); }

  std::size_t SentCount() const { return m_Network->SentCommands().size(); }
  std::vector<ProviderMessage> Messages() const { return m_Provider->Messages(); }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<kssettings::Settings> m_Settings = MakeSettings();
  std::shared_ptr<SecondGeneration> m_SecondGeneration = std::make_shared<SecondGeneration>();
  std::shared_ptr<ManagedDevice> m_Hooks = ManagedDevice::Create(m_Settings, m_SecondGeneration);
  std::shared_ptr<FakeSecureNetwork> m_Network = std::make_shared<FakeSecureNetwork>();
  std::shared_ptr<ProviderConsumer> m_Provider = std::make_shared<ProviderConsumer>();
  std::shared_ptr<ksclientkeepalive::testing::FakeRouterClock> m_Clock =
      std::make_shared<ksclientkeepalive::testing::FakeRouterClock>();
  std::shared_ptr<MonitoringController> m_Module;
};

TEST_F(MonitoringControllerTest, RegistersAtStartOnlyWhenLoggedInAndFirstGenerationManaged) {
  struct Case {
    bool loggedIn;
    bool managedV1;
    bool managedV2;
    std::size_t registrations;
  };
  const Case cases[] = {
      {true, true, false, 1},
      {true, false, false, 0},
      {true, false, true, 0},  // the second generation registers on its change only
      {false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "loggedIn=" << c.loggedIn << " v1=" << c.managedV1 << " v2=" << c.managedV2);
    m_Settings = MakeSettings();
    m_SecondGeneration = std::make_shared<SecondGeneration>();
    m_SecondGeneration->flag.Set(c.managedV2);
    m_Hooks = ManagedDevice::Create(m_Settings, m_SecondGeneration);
    m_Network = std::make_shared<FakeSecureNetwork>();
    Set(kLoggedIn, c.loggedIn);
    SetManagedV1(c.managedV1);

    Start();
    ASSERT_EQ(SentCount(), c.registrations);
    if (c.registrations == 1) {
      ExpectProviderCommand(m_Network->SentCommands()[0], kRegisterCommandType);
    }
    EXPECT_TRUE(Messages().empty());
    m_Module->Stop();
    m_Module.reset();
  }
}

TEST_F(MonitoringControllerTest, RegistersOnEachLogInOfAFirstGenerationManagedDevice) {
  SetManagedV1(true);
  Start();
  EXPECT_EQ(SentCount(), 0u);

  Set(kLoggedIn, true);
  ASSERT_EQ(SentCount(), 1u);
  ExpectProviderCommand(m_Network->SentCommands()[0], kRegisterCommandType);
  Set(kLoggedIn, true);  // no change
  EXPECT_EQ(SentCount(), 1u);
  Set(kLoggedIn, false);
  EXPECT_EQ(SentCount(), 1u);
  Set(kLoggedIn, true);
  EXPECT_EQ(SentCount(), 2u);
}

TEST_F(MonitoringControllerTest, LogInOfAnUnmanagedDeviceRegistersNothing) {
  Start();
  Set(kLoggedIn, true);
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(MonitoringControllerTest, BecomingFirstGenerationManagedRegisters) {
  Start();
  SetManagedV1(true);
  ASSERT_EQ(SentCount(), 1u);
  ExpectProviderCommand(m_Network->SentCommands()[0], kRegisterCommandType);
  SetManagedV1(true);  // the flag reports the same value again
  EXPECT_EQ(SentCount(), 1u);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(MonitoringControllerTest, FailedRegistrationIsSentAgainAtMostThreeTimes) {
  struct Case {
    int failures;
    std::size_t sends;
    std::size_t retryLines;
    bool gaveUp;
  };
  const Case cases[] = {
      {0, 1, 0, false},
      {1, 2, 1, false},
      {2, 3, 2, false},
      {3, 3, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "failures=" << c.failures);
    m_Log.Clear();
    m_Network = std::make_shared<FakeSecureNetwork>();
    Start();
    SetManagedV1(true);
    for (int i = 0; i < c.failures; ++i) {
      m_Network->Fail();
    }
    m_Network->AnswerWithResult(0);  // success, when one is still waiting
    EXPECT_EQ(SentCount(), c.sends);
    EXPECT_EQ(m_Network->Waiting(), 0u);
    for (const auto& sent : m_Network->SentCommands()) {
      ExpectProviderCommand(sent, kRegisterCommandType);
    }
    EXPECT_EQ(m_Log.Count(kRetrying), c.retryLines);
    EXPECT_EQ(m_Log.Contains(kGaveUp, kslogging::Error), c.gaveUp);
    SetManagedV1(false);
    m_Module->Stop();
    m_Module.reset();
  }
}

TEST_F(MonitoringControllerTest, OwningManagerFromNoneToAnAccountSendsOneProvisionMessage) {
  Start();
  Set(kOwningManager, std::int32_t{12345});
  ASSERT_EQ(Messages().size(), 1u);
  const ProviderMessage message = Messages()[0];
  EXPECT_EQ(message.kind, kProvisionMessage);
  Json::Value expected(Json::objectValue);
  expected["ksId"] = Json::Int64{kDeviceId};
  expected["timestamp"] = Json::UInt64{1'767'323'045'678};
  expected["messageType"] = 1;
  expected["version"] = "3.7.4";
  expected["name"] = "k\xc3\xbc" "che-01";
  expected["accountID"] = "12345";
  EXPECT_EQ(message.body, expected) << message.body.toStyledString();
  EXPECT_TRUE(message.body["ksId"].isInt64());
  EXPECT_TRUE(message.body["timestamp"].isUInt64());
  EXPECT_TRUE(message.body["accountID"].isString());

  // Only a change away from "no manager" provisions.
  Set(kOwningManager, std::int32_t{678});
  Set(kOwningManager, std::int32_t{0});
  EXPECT_EQ(Messages().size(), 1u);
  Set(kOwningManager, std::int32_t{-5});
  ASSERT_EQ(Messages().size(), 2u);
  EXPECT_EQ(Messages()[1].body["accountID"].asString(), "-5");
  // Provision needs no registration.
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(MonitoringControllerTest, SecondGenerationManagementRegistersThenProvisionsWithoutAccount) {
  Set(kOwningManager, std::int32_t{4711});
  Start();
  SetManagedV2(true);
  ASSERT_EQ(SentCount(), 1u);
  ExpectProviderCommand(m_Network->SentCommands()[0], kRegisterCommandType);
  EXPECT_TRUE(Messages().empty());  // waits for the registration

  m_Network->Fail();
  EXPECT_TRUE(Messages().empty());
  m_Network->AnswerWithResult(0);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].kind, kProvisionMessage);
  EXPECT_EQ(Messages()[0].body["accountID"], Json::Value(""));
  EXPECT_EQ(Messages()[0].body["messageType"], Json::Value(1));

  // The pending provision runs once only.
  SetManagedV1(true);
  m_Network->AnswerWithResult(0);
  EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(MonitoringControllerTest, SecondGenerationRegistrationThatFailsSendsNoProvision) {
  Start();
  SetManagedV2(true);
  m_Network->Fail();
  m_Network->Fail();
  m_Network->Fail();
  EXPECT_EQ(SentCount(), 3u);
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(m_Log.Contains(kGaveUp, kslogging::Error));
}

TEST_F(MonitoringControllerTest, SecondGenerationChangesAreIgnoredWhileFirstGenerationManages) {
  SetManagedV1(true);
  Start();
  SetManagedV2(true);
  SetManagedV2(false);
  EXPECT_EQ(SentCount(), 0u);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(MonitoringControllerTest, DeprovisionFollowsTheLossOfTheLastKindOfManagement) {
  struct Case {
    const char* name;
    bool startV1;
    bool startV2;
    bool loseV1;  // else the second generation is lost
    bool deprovision;
  };
  const Case cases[] = {
      {"first generation only", true, false, true, true},
      {"first generation while second holds", true, true, true, false},
      {"second generation only", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Provider = std::make_shared<ProviderConsumer>();
    SetManagedV1(c.startV1);
    SetManagedV2(c.startV2);
    Set(kDeprovisionAcknowledged, true);
    Start();
    if (c.loseV1) {
      SetManagedV1(false);
    } else {
      SetManagedV2(false);
    }
    ASSERT_EQ(Messages().size(), c.deprovision ? 1u : 0u);
    EXPECT_EQ(m_Settings->GetBool(kDeprovisionAcknowledged), !c.deprovision);
    if (c.deprovision) {
      EXPECT_EQ(Messages()[0].kind, kDeprovisionMessage);
      Json::Value expected(Json::objectValue);
      expected["ksId"] = Json::Int64{kDeviceId};
      expected["timestamp"] = Json::UInt64{1'767'323'045'678};
      expected["messageType"] = 2;
      EXPECT_EQ(Messages()[0].body, expected) << Messages()[0].body.toStyledString();
    }
    m_Module->Stop();
    m_Module.reset();
    SetManagedV1(false);
    SetManagedV2(false);
  }
}

TEST_F(MonitoringControllerTest, DeprovisionAcknowledgementSetsTheFlagOnlyOnSuccess) {
  SetManagedV1(true);
  Start();

  SetManagedV1(false);
  EXPECT_FALSE(m_Settings->GetBool(kDeprovisionAcknowledged));
  ASSERT_TRUE(m_Provider->Acknowledge(Failure()));
  EXPECT_FALSE(m_Settings->GetBool(kDeprovisionAcknowledged));
  EXPECT_TRUE(m_Log.Contains(L"[Vornick] MonitoringController: got ACK for deprovision command with errorcode "
                             L"errorcode: ",
                             kslogging::Error));

  SetManagedV1(true);
  SetManagedV1(false);
  ASSERT_TRUE(m_Provider->Acknowledge());
  EXPECT_TRUE(m_Settings->GetBool(kDeprovisionAcknowledged));
}

TEST_F(MonitoringControllerTest, ProvisionAcknowledgementErrorIsLogged) {
  Start();
  Set(kOwningManager, std::int32_t{1});
  ASSERT_TRUE(m_Provider->Acknowledge());
  EXPECT_FALSE(m_Log.Contains(L"got ACK with errorcode"));
  Set(kOwningManager, std::int32_t{0});
  Set(kOwningManager, std::int32_t{2});
  ASSERT_TRUE(m_Provider->Acknowledge(Failure()));
  EXPECT_TRUE(m_Log.Contains(L"[Vornick] MonitoringController: got ACK with errorcode errorcode: ", kslogging::Error));
}

TEST_F(MonitoringControllerTest, TimestampIsRouterTimeInMillisecondsOrZeroWhileUnknown) {
  struct Case {
    const char* name;
    pt::ptime time;
    std::uint64_t timestamp;
    bool errorLine;
  };
  const Case cases[] = {
      {"unknown", pt::ptime(pt::not_a_date_time), 0, true},
      {"below one millisecond", kEpoch + pt::microseconds(999), 0, false},
      {"one millisecond", kEpoch + pt::microseconds(1000), 1, false},
      {"truncated", kEpoch + pt::microseconds(2'999), 2, false},
      {"before 1970", kEpoch - pt::seconds(5), 0, false},
      {"far future", kEpoch + pt::hours(24 * 365 * 200), 6'307'200'000'000ULL, false},
  };
  Start();
  std::int32_t account = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    m_Clock->SetTime(c.time);
    Set(kOwningManager, std::int32_t{0});
    Set(kOwningManager, ++account);
    const std::vector<ProviderMessage> messages = Messages();
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(account));
    EXPECT_EQ(messages.back().body["timestamp"].asUInt64(), c.timestamp);
    EXPECT_EQ(m_Log.Contains(L"[Vornick] MonitoringController: Time is not available", kslogging::Error), c.errorLine);
  }
}

TEST_F(MonitoringControllerTest, StopUnregistersAndEndsAllReactions) {
  Start();
  SetManagedV2(true);  // a registration with a pending provision is waiting
  m_Module->Stop();
  ASSERT_EQ(SentCount(), 2u);
  ExpectProviderCommand(m_Network->SentCommands()[1], kUnregisterCommandType);

  // Late answers neither retry nor provision.
  m_Network->Fail();
  m_Network->AnswerWithResult(0);
  // Changes after Stop are not observed any more.
  Set(kLoggedIn, true);
  SetManagedV1(true);
  SetManagedV1(false);
  SetManagedV2(false);
  Set(kOwningManager, std::int32_t{99});
  EXPECT_EQ(SentCount(), 2u);
  EXPECT_TRUE(Messages().empty());
  EXPECT_FALSE(m_Log.Contains(kRetrying));
}

TEST_F(MonitoringControllerTest, LateRegistrationAnswerAfterStopDoesNotRegisterAgain) {
  SetManagedV1(true);
  Set(kLoggedIn, true);
  Start();
  m_Module->Stop();
  const std::size_t sent = SentCount();
  m_Network->Fail();  // the registration sent at start
  EXPECT_EQ(SentCount(), sent);
}

TEST_F(MonitoringControllerTest, MissingParts) {
  // Settings gone: Start fails.
  {
    const std::shared_ptr<MonitoringController> module = MakeModule();
    m_Settings.reset();
    m_Hooks.reset();
    EXPECT_FALSE(module->Start());
    module->Stop();
  }
  m_Settings = MakeSettings();
  m_Hooks = ManagedDevice::Create(m_Settings, m_SecondGeneration);

  // Provider communication gone: provision logs, deprovision is silent and
  // leaves the acknowledgement flag alone.
  Set(kDeprovisionAcknowledged, true);
  SetManagedV1(true);
  Start();
  m_Provider.reset();
  Set(kOwningManager, std::int32_t{5});
  EXPECT_TRUE(m_Log.Contains(L"[Vornick] MonitoringController: ProviderCommunication not available.", kslogging::Error));
  SetManagedV1(false);
  EXPECT_TRUE(m_Settings->GetBool(kDeprovisionAcknowledged));
  m_Module->Stop();

  // Hooks gone: nothing is subscribed and a log-in registers nothing.
  m_Network = std::make_shared<FakeSecureNetwork>();
  SetManagedV1(true);
  Start();
  m_Hooks.reset();
  Set(kLoggedIn, true);
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(MonitoringControllerTest, ModuleGoneTurnsCallbacksIntoNoOps) {
  SetManagedV1(true);
  Set(kLoggedIn, true);
  Start();
  ASSERT_EQ(m_Network->Waiting(), 1u);
  m_Module.reset();  // without Stop
  m_Network->Fail();
  SetManagedV1(false);
  SetManagedV2(true);
  Set(kOwningManager, std::int32_t{3});
  EXPECT_EQ(SentCount(), 1u);
  EXPECT_TRUE(Messages().empty());
}

// A network that answers inside the send, as a failing connection does.
class AnsweringNetwork final : public FakeSecureNetwork {
 public:
  explicit AnsweringNetwork(bool succeed) : m_Succeed(succeed) {}
  void SendBCommandToPalliskID(const kspalliskid::PalliskID& target, const ksbcommand::BCommand& command,
                               SendCallback callback) override {
    FakeSecureNetwork::SendBCommandToPalliskID(target, command, std::move(callback));
    if (m_Succeed) {
      AnswerWithResult(0);
    } else {
      Fail();
    }
  }

 private:
  const bool m_Succeed;
};

TEST_F(MonitoringControllerTest, AnswersInsideTheSendDoNotDeadlock) {
  m_Network = std::make_shared<AnsweringNetwork>(true);
  Start();
  SetManagedV2(true);
  EXPECT_EQ(SentCount(), 1u);
  ASSERT_EQ(Messages().size(), 1u);
  m_Module->Stop();
  m_Module.reset();

  m_Network = std::make_shared<AnsweringNetwork>(false);
  SetManagedV2(false);
  Start();
  SetManagedV2(true);
  EXPECT_EQ(SentCount(), 3u);
  EXPECT_TRUE(m_Log.Contains(kGaveUp, kslogging::Error));
}

TEST_F(MonitoringControllerTest, ConcurrentChangesOfManagerLogInAndManagement) {
  Start();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      Set(kOwningManager, std::int32_t{i % 3 == 0 ? 0 : i});
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      Set(kLoggedIn, i % 2 == 0);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      SetManagedV1(i % 2 == 0);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      SetManagedV2(i % 2 == 0);
    }
  });
  // Answers and acknowledgements arrive on their own threads meanwhile.
  std::thread answers([&] {
    int turn = 0;
    while (!done) {
      if (++turn % 2 == 0) {
        m_Network->AnswerWithResult(0);
      } else {
        m_Network->Fail();
      }
      m_Provider->Acknowledge(turn % 3 == 0 ? Failure() : boost::system::error_code());
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  m_Module->Stop();
  done = true;
  answers.join();

  // Whatever was still waiting is answered after Stop: nothing more is sent.
  const std::size_t sent = SentCount();
  const std::size_t messages = Messages().size();
  while (m_Network->Waiting() > 0) {
    m_Network->Fail();
  }
  while (m_Provider->Acknowledge()) {
  }
  EXPECT_EQ(SentCount(), sent);
  EXPECT_EQ(Messages().size(), messages);
  const std::vector<FakeSecureNetwork::Sent> commands = m_Network->SentCommands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const FakeSecureNetwork::Sent& s) {
                            return s.command.GetCommandType() == kUnregisterCommandType;
                          }),
            1);
}

class MonitoringControllerCreationTest : public MonitoringControllerTest {
 protected:
  ~MonitoringControllerCreationTest() override { ResetModuleMakers(); }

  ModuleArguments<OutOfSessionModuleType::MonitoringController> Arguments() {
    ModuleArguments<OutOfSessionModuleType::MonitoringController> arguments;
    arguments.provider = m_ModuleProvider;
    arguments.machineSettings = m_Settings;
    arguments.secureNetwork = m_Network;
    arguments.agentVersion = L"3.7.4";
    arguments.managedDevice = m_Hooks;
    return arguments;
  }

  std::shared_ptr<ModuleProvider> m_ModuleProvider = std::make_shared<ModuleProvider>();
};

TEST_F(MonitoringControllerCreationTest, NeedsTheProviderCommunicationWithItsMessageInterface) {
  using T = OutOfSessionModuleType;
  EXPECT_EQ(CreateMonitoringControllerModule(m_ModuleProvider, m_Settings, m_Network, L"3.7.4", m_Clock, m_Hooks),
            nullptr);
  // A consumer of type 2 that takes no messages is not the one.
  m_ModuleProvider->modules[T::PlatformProviderCommunication] = std::make_shared<IOutOfSessionModuleConsumer>();
  EXPECT_EQ(CreateMonitoringControllerModule(m_ModuleProvider, m_Settings, m_Network, L"3.7.4", m_Clock, m_Hooks),
            nullptr);
  EXPECT_TRUE(m_Log.Lines().empty());

  m_ModuleProvider->modules[T::PlatformProviderCommunication] = m_Provider;
  const std::shared_ptr<IOutOfSessionModule> module =
      CreateMonitoringControllerModule(m_ModuleProvider, m_Settings, m_Network, L"3.7.4", m_Clock, m_Hooks);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetModuleType(), T::MonitoringController);
  EXPECT_EQ(module->GetShutdownGraceSeconds(), 0);
  const auto consumer = std::dynamic_pointer_cast<IMonitoringControllerConsumer>(module->GetConsumer());
  ASSERT_NE(consumer, nullptr);
  EXPECT_EQ(consumer->GetModuleType(), T::MonitoringController);
  EXPECT_EQ(SentCount(), 0u);  // creation sends nothing
}

TEST_F(MonitoringControllerCreationTest, MakerNeedsTheRouterClock) {
  m_ModuleProvider->modules[OutOfSessionModuleType::PlatformProviderCommunication] = m_Provider;
  InstallMonitoringControllerMaker();
  const auto maker = FindModuleMaker<OutOfSessionModuleType::MonitoringController>();
  ASSERT_NE(maker, nullptr);

  EXPECT_EQ((*maker)(Arguments()), nullptr);
  EXPECT_TRUE(
      m_Log.Contains(L"[Vornick] MonitoringControllerFactory: RouterClock not available", kslogging::Error));

  m_Log.Clear();
  ksclientkeepalive::testing::ScopedGlobalKeepAliveClient keepAlive(
      std::make_shared<ksclientkeepalive::testing::FakeKeepAliveClient>(m_Clock));
  const std::shared_ptr<IOutOfSessionModule> module = (*maker)(Arguments());
  ASSERT_NE(module, nullptr);
  EXPECT_FALSE(m_Log.Contains(L"RouterClock not available"));

  // The module it made works with what the factory gathered.
  ASSERT_TRUE(module->Start());
  Set(kOwningManager, std::int32_t{12345});
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].body["accountID"].asString(), "12345");
  EXPECT_EQ(Messages()[0].body["timestamp"].asUInt64(), 1'767'323'045'678u);
  module->Stop();
}

}  // namespace
}  // namespace ksvornick::MonitoringControllerModule
