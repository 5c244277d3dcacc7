#include "agent/framework/sessions/module_factory_vornick.h"

#include "agent/framework/sessions/current_device.h"
#include "agent/framework/sessions/testing/fake_sessions.h"
#include "base/basic_io_service.h"
#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "sdk/augmentrcsession/testing/fake_augment_rc_session_feature.h"
#include "session/components/testing/fake_session_components.h"
#include "support/remotesupport/testing/fake_remote_support.h"
#include "support/sessionmodulebase/testing/recording_sender.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ksvornick {
namespace {

using ksremotesupport::RSModulePtr;
using ksremotesupport::testing::FakeRSModule;

constexpr std::int32_t kScreen = ksremotesupport::RSModuleType_Vornick_RemoteScreen;
constexpr std::int32_t kWeb = ksremotesupport::RSModuleType_Vornick_WebControl;
constexpr std::int32_t kShell = ksremotesupport::RSModuleType_Vornick_RemoteShell;
constexpr std::int32_t kPorts = ksremotesupport::RSModuleType_Vornick_PortForwarding;
constexpr std::int32_t kFiles = ksremotesupport::RSModuleType_Filetransfer;
constexpr std::int32_t kAugment = ksremotesupport::RSModuleType_AugmentRCSession;

std::vector<std::int32_t> TypesOf(const std::vector<RSModulePtr>& modules) {
  std::vector<std::int32_t> types;
  for (const RSModulePtr& module : modules) {
    types.push_back(module->GetModuleType());
  }
  return types;
}

std::shared_ptr<FakeRSModule> AsFake(const RSModulePtr& module) {
  return std::dynamic_pointer_cast<FakeRSModule>(module);
}

using kscommandbroker::testing::RecordingSender;

class ModuleFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentDevice(device);
    record->SetSessionId(7);
    record->SetNetworkSession(std::make_shared<ksbasesessioncomponents::testing::FakeNetworkSession>());
    // The session's modules are made in the order of CreateModules; each
    // maker notes its call and what it was given.
    makers.remoteScreen = [this](const std::shared_ptr<IOutOfSessionModuleConsumer>& desktop,
                                 const std::shared_ptr<ksbasesessioncomponents::ConnectParam>& from) {
      EXPECT_EQ(from, record);
      return std::make_shared<testing::FakeSessionModule>(pool, nullptr, nullptr,
                                                          desktop == screenModule ? "desktop" : "other");
    };
    makers.webControl = [](const std::weak_ptr<ksasyncwrapper::IIOServiceImpl>& context, const std::string& url,
                           bool navigation, kssessionmodulebase::SenderWrapperFunction sender,
                           kssessionmodulebase::ReceiverWrapperFunction receiver)
        -> std::shared_ptr<kssessionmodulebase::SessionModuleBase> {
      // Like the real module: nothing without its worker pool.
      const auto pool = context.lock();
      if (!pool) {
        return nullptr;
      }
      return std::make_shared<testing::FakeSessionModule>(pool, std::move(sender), std::move(receiver),
                                                          url + (navigation ? " nav" : " nonav"));
    };
    const auto poolModule = [](std::string name) {
      return [name](const std::shared_ptr<ksasyncwrapper::IIOServiceImpl>& pool,
                    const std::shared_ptr<kssettings::ISettings>&, kssessionmodulebase::SenderWrapperFunction sender,
                    kssessionmodulebase::ReceiverWrapperFunction receiver)
                 -> std::shared_ptr<kssessionmodulebase::SessionModuleBase> {
        return std::make_shared<testing::FakeSessionModule>(pool, std::move(sender), std::move(receiver), name);
      };
    };
    makers.remoteShell = poolModule("shell");
    makers.portForwarding = poolModule("ports");
    makers.augmentRCSession = [this](const std::shared_ptr<ksbasesessioncomponents::IGeneralSocket>&,
                                     const std::shared_ptr<ksbasesessioncomponents::INetworkSession>&,
                                     const std::shared_ptr<ksbasesessioncomponents::InSessionCommandDispatcher>&) {
      return feature;
    };
    modules->Put(OutOfSessionModuleType::RemoteScreenDesktopManagement, screenModule);
  }

  ModuleFactoryVornick MakeFactory(const std::set<std::int32_t>& offered) {
    ModuleFactoryInputs inputs;
    inputs.moduleManager = modules;
    inputs.moduleContext = pool;
    inputs.connectParams = record;
    inputs.socket = socket;
    inputs.commandDispatcher = dispatcher;
    inputs.commandSender = sender;
    return ModuleFactoryVornick(inputs, ModuleFactoryVornick::BuildModuleTable(offered), remoteSupport, makers);
  }

  std::shared_ptr<testing::FakeSessionDevice> device = std::make_shared<testing::FakeSessionDevice>();
  std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool = std::make_shared<ksasyncwrapper::BasicIOService>(0, nullptr, "");
  std::shared_ptr<testing::FakeModuleProvider> modules = std::make_shared<testing::FakeModuleProvider>();
  std::shared_ptr<testing::FakeDesktopManagement> screenModule = std::make_shared<testing::FakeDesktopManagement>();
  std::shared_ptr<ksbasesessioncomponents::ConnectParam> record = std::make_shared<ksbasesessioncomponents::ConnectParam>();
  std::shared_ptr<ksbasesessioncomponents::IGeneralSocket> socket =
      std::make_shared<ksbasesessioncomponents::testing::FakeSocket>();
  std::shared_ptr<ksbasesessioncomponents::InSessionCommandDispatcher> dispatcher =
      std::make_shared<ksbasesessioncomponents::testing::FakeInSessionDispatcher>();
  std::shared_ptr<ksremotesupport::RemoteSupportCommandSender> sender =
      std::make_shared<ksremotesupport::testing::FakeCommandSender>();
  std::shared_ptr<ksremotesupport::testing::FakeRemoteSupportFactory> remoteSupport =
      std::make_shared<ksremotesupport::testing::FakeRemoteSupportFactory>();
  std::shared_ptr<ksaugmentrcsession::testing::FakeAugmentRCSessionFeature> feature =
      std::make_shared<ksaugmentrcsession::testing::FakeAugmentRCSessionFeature>();
  InSessionModuleMakers makers;
};

TEST_F(ModuleFactoryTest, TableKeepsOnlyOfferedTypesThatItKnows) {
  const ModuleTable table = ModuleFactoryVornick::BuildModuleTable({kWeb, 99});
  ASSERT_EQ(table.size(), 1u);
  const ksremotesupport::ModuleInformation& web = table.at(kWeb);
  EXPECT_EQ(web.version, 1u);
  ASSERT_EQ(web.streams.size(), 1u);
  EXPECT_EQ(web.streams[0]->type, ksstream::StreamType_Vornick_WebControl);
  EXPECT_EQ(web.streams[0]->settings, ksremotesupport::StreamSettings(ksstream::kStreamPriorityNormal, false));
}

TEST_F(ModuleFactoryTest, PortForwardingOpensItsFourStreamsInPriorityOrder) {
  const ModuleTable table = ModuleFactoryVornick::BuildModuleTable({kPorts, kFiles});
  ASSERT_EQ(table.count(kPorts), 1u);
  std::vector<std::tuple<std::int32_t, std::int32_t, bool>> streams;
  for (const auto& stream : table.at(kPorts).streams) {
    streams.emplace_back(stream->type, stream->settings.priority, stream->settings.lossy);
  }
  const std::vector<std::tuple<std::int32_t, std::int32_t, bool>> expected{
      {31, 192, false}, {32, 128, false}, {33, 64, false}, {34, 128, true}};
  EXPECT_EQ(streams, expected);
  EXPECT_TRUE(table.at(kFiles).streams.empty());
}

TEST_F(ModuleFactoryTest, OnlyFileTransferOffered) {
  EXPECT_EQ(TypesOf(MakeFactory({kFiles}).CreateModules()), std::vector<std::int32_t>{kFiles});
}

TEST_F(ModuleFactoryTest, EveryTypeOfferedGivesTheSessionOrder) {
  const std::vector<RSModulePtr> made = MakeFactory({kFiles, kWeb, kShell, kPorts, kScreen, kAugment}).CreateModules();
  EXPECT_EQ(TypesOf(made), (std::vector<std::int32_t>{kScreen, kWeb, kShell, kPorts, kFiles, kAugment}));
  const auto screen = std::dynamic_pointer_cast<testing::FakeSessionModule>(AsFake(made[0])->module);
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->madeFrom, "desktop");
}

TEST_F(ModuleFactoryTest, WithoutTheDesktopModuleThereIsNoScreenModule) {
  modules->Put(OutOfSessionModuleType::RemoteScreenDesktopManagement, nullptr);
  EXPECT_EQ(TypesOf(MakeFactory({kFiles, kWeb, kShell, kPorts, kScreen, kAugment}).CreateModules()),
            (std::vector<std::int32_t>{kWeb, kShell, kPorts, kFiles, kAugment}));
}

TEST_F(ModuleFactoryTest, GoneWorkerPoolRemovesThePoolModules) {
  ksstd::testing::CapturingLog log;
  ModuleFactoryVornick factory = MakeFactory({kFiles, kWeb, kShell, kPorts});
  pool.reset();
  EXPECT_EQ(TypesOf(factory.CreateModules()), std::vector<std::int32_t>{kFiles});
  EXPECT_TRUE(log.Contains(L"[Vornick] ModuleFactoryVornick: RemoteShell module not available due to missing thread pool!",
                           kslogging::Error));
  EXPECT_TRUE(log.Contains(
      L"[Vornick] ModuleFactoryVornick: PortForwarding module not available due to missing thread pool!",
      kslogging::Error));
}

TEST_F(ModuleFactoryTest, WebControlUsesTheDeviceAndFailsWithoutIt) {
  device->applicationUrl = "https://device.local/";
  device->navigationPanel = false;
  const RSModulePtr web = MakeFactory({kWeb}).Create(kWeb);
  ASSERT_NE(web, nullptr);
  const auto module = std::dynamic_pointer_cast<testing::FakeSessionModule>(AsFake(web)->module);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->madeFrom, "https://device.local/ nonav");

  ksstd::testing::CapturingLog log;
  device.reset();
  EXPECT_EQ(MakeFactory({kWeb}).Create(kWeb), nullptr);
  EXPECT_TRUE(log.Contains(L"[Vornick] ModuleFactoryVornick: Could not setup WebControl server module!",
                           kslogging::Error));
}

// Each module's commands travel inside class 12, type 65 commands marked by
// the module's own kind, the inner command in parameter 0.
TEST_F(ModuleFactoryTest, WrappedModulesSendInsideMarkedOuterCommands) {
  const struct {
    std::int32_t type;
    std::uint8_t kind;
  } cases[] = {{kWeb, 1}, {kShell, 2}, {kPorts, 3}};
  ModuleFactoryVornick factory = MakeFactory({kWeb, kShell, kPorts});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const RSModulePtr adapter = factory.Create(c.type);
    ASSERT_NE(adapter, nullptr);
    const auto module = std::dynamic_pointer_cast<testing::FakeSessionModule>(AsFake(adapter)->module);
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->senderWrapper && module->receiverWrapper);

    auto inner = std::make_shared<RecordingSender>();
    const auto wrapped = module->senderWrapper(inner);
    auto command = std::make_shared<ksbcommand::BCommand>(7, 59);
    command->SetParamInt(1, 42);
    wrapped->Send(command, nullptr);
    ASSERT_EQ(inner->Sent().size(), 1u);
    const ksbcommand::BCommand& outer = *inner->Sent()[0];
    EXPECT_EQ(outer.GetCommandClass(), 12);
    EXPECT_EQ(outer.GetCommandType(), 65);
    EXPECT_TRUE(outer.HasParam(c.kind));
    for (std::uint8_t other : {1, 2, 3}) {
      if (other != c.kind) {
        EXPECT_FALSE(outer.HasParam(other));
      }
    }
    const auto unwrapped =
        kssessionmodulebase::UnwrapCommand(outer, kssessionmodulebase::CommandWrapping{c.kind, 12, 65, 0});
    ASSERT_NE(unwrapped, nullptr);
    EXPECT_EQ(std::get<1>(unwrapped->GetParamInt(1)), 42);
  }
}

TEST_F(ModuleFactoryTest, AugmentedSessionNeedsSocketDispatcherAndNetworkSession) {
  ksstd::testing::CapturingLog log;
  record->SetNetworkSession(nullptr);
  EXPECT_EQ(MakeFactory({kAugment}).Create(kAugment), nullptr);
  EXPECT_TRUE(log.Contains(L"[Vornick] ModuleFactoryVornick: Missing dependencies for module[m:34]!", kslogging::Error));
}

TEST_F(ModuleFactoryTest, AugmentedSessionWithoutItsModuleHasNoHooks) {
  const auto adapter = AsFake(MakeFactory({kAugment}).Create(kAugment));
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->feature, feature);
  EXPECT_FALSE(adapter->onStart);
  EXPECT_FALSE(adapter->onStop);
}

TEST_F(ModuleFactoryTest, AugmentedSessionHooksLinkFeatureAndModuleWhileStarted) {
  auto module = std::make_shared<testing::FakeAugmentRCSessionModule>();
  modules->Put(OutOfSessionModuleType::AugmentRCSession, module);
  const auto adapter = AsFake(MakeFactory({kAugment}).Create(kAugment));
  ASSERT_NE(adapter, nullptr);
  ASSERT_TRUE(adapter->onStart && adapter->onStop);

  adapter->onStart();
  // A second start replaces the links instead of doubling them.
  adapter->onStart();
  feature->invitation(ksaugmentrcsession::Invitation{L"join", 5});
  module->state(true);
  EXPECT_EQ(module->Invitations(), (std::vector<ksaugmentrcsession::Invitation>{{L"join", 5}}));
  EXPECT_EQ(feature->States(), std::vector<bool>{true});
  EXPECT_EQ(module->priorities.back(), 1);

  adapter->onStop();
  feature->invitation(ksaugmentrcsession::Invitation{L"late", 6});
  module->state(false);
  // The stop withdraws the invitation; nothing passes after it.
  EXPECT_EQ(module->Invitations(),
            (std::vector<ksaugmentrcsession::Invitation>{{L"join", 5}, {L"", 0}}));
  EXPECT_EQ(feature->States(), std::vector<bool>{true});
}

TEST_F(ModuleFactoryTest, HooksDoNothingOnceTheModuleIsGone) {
  auto module = std::make_shared<testing::FakeAugmentRCSessionModule>();
  modules->Put(OutOfSessionModuleType::AugmentRCSession, module);
  const auto adapter = AsFake(MakeFactory({kAugment}).Create(kAugment));
  ASSERT_NE(adapter, nullptr);
  modules->Put(OutOfSessionModuleType::AugmentRCSession, nullptr);
  module.reset();
  adapter->onStart();
  feature->invitation(ksaugmentrcsession::Invitation{L"join", 5});
  adapter->onStop();
  EXPECT_TRUE(feature->States().empty());
}

TEST(CurrentDeviceTest, ALivingDeviceIsNotReplaced) {
  auto first = std::make_shared<testing::FakeSessionDevice>();
  auto second = std::make_shared<testing::FakeSessionDevice>();
  SetCurrentDevice(first);
  SetCurrentDevice(second);
  EXPECT_EQ(GetCurrentDevice().lock(), first);
  first.reset();
  EXPECT_EQ(GetCurrentDevice().lock(), nullptr);
  SetCurrentDevice(second);
  EXPECT_EQ(GetCurrentDevice().lock(), second);
}

}  // namespace
}  // namespace ksvornick
