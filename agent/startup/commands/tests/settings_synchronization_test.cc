#include "agent/startup/commands/settings_synchronization.h"

#include "agent/startup/commands/setup_context.h"
#include "agent/startup/commands/tests/command_test_support.h"
#include "base/testing/temp_dir.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "settings/agent/user_settings.h"
#include "settings/core/settings_object.h"
#include "settings/shared/property_change_command.h"
#include "wire/bcommand.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace ksvornick {
namespace {

namespace flags = kssettings::flags;
using ksbcommand::BCommand;
using kssettings::PropertyValue;
using ksinterprocessbase::kProcessTypeCommandLine;
using ksinterprocessbase::kProcessTypeFramework;
using ksinterprocessbase::kProcessTypeService;

constexpr std::uint32_t kNoSender = 0;

// What the IPC object registers the handler for.
class RecordingIpc final : public ksinterprocessbase::testing::FakeInterProcessBase {
 public:
  RecordingIpc() : FakeInterProcessBase(kProcessTypeCommandLine) {}
  void RegisterHandler(std::uint8_t commandClass, const std::set<std::uint8_t>& types,
                       const ksinterprocessbase::PrioritizedHandler<ksinterprocessbase::IIpcCommandHandler>& handler)
      override {
    for (const std::uint8_t type : types) {
      registered.push_back({commandClass, type, handler.handler});
    }
  }
  struct Registration {
    std::uint8_t commandClass;
    std::uint8_t type;
    std::weak_ptr<ksinterprocessbase::IIpcCommandHandler> handler;
  };
  std::vector<Registration> registered;
};

std::shared_ptr<kssettings::Settings> MakeSettings() {
  auto settings = std::make_shared<kssettings::Settings>(L"Test", kssettings::kMachineSettingsKind,
                                                         std::vector<kssettings::ISettingsConverterPtr>{}, true,
                                                         kssettings::SettingsEdition::Default, nullptr);
  settings->RegisterProperty(L"Shared", PropertyValue(false), flags::kKindBool | flags::kMachineSettings);
  settings->RegisterProperty(L"SharedCount", PropertyValue(std::int32_t{0}), flags::kKindInt | flags::kMachineSettings);
  settings->RegisterProperty(L"Encrypted", PropertyValue(std::wstring()),
                             flags::kKindString | flags::kMachineSettings | flags::kEncryptedPadded);
  settings->RegisterProperty(L"ProcessLocal", PropertyValue(false),
                             flags::kKindBool | flags::kMachineSettings | ksshared::kPropertyNotOfferedToPeersA);
  // Held in clear, but a password: never shared, whatever its flags.
  settings->RegisterProperty(ksshared::kOptionsPasswordSendOverIpcKey, PropertyValue(std::wstring()),
                             flags::kKindString | flags::kMachineSettings);
  return settings;
}

BCommand Change(const std::wstring& key, const PropertyValue& value, std::uint32_t sender) {
  BCommand command(ksshared::kControlPropertyChanged, ksinterprocessbase::kControlCommandClass);
  command.SetParamString(ksshared::kParamPropertyKey, key);
  ksbcommand::SetParamAny(command, ksshared::kParamPropertyValue, value, ksshared::kParamPropertyValueKind);
  if (sender != kNoSender) {
    command.SetParamInt(ksinterprocessbase::kParamSenderType, static_cast<std::int32_t>(sender));
  }
  return command;
}

TEST(SettingsSynchronizationTest, AppliesSharedChangesFromTheDaemonOnly) {
  struct Case {
    const char* name;
    BCommand command;
    std::wstring key;           // the key to look at afterwards
    PropertyValue expected;     // its value afterwards
  };
  BCommand malformed = Change(L"Shared", PropertyValue(true), kProcessTypeFramework);
  // The kind bits claim a 32-bit integer; the value is one byte.
  malformed.SetParamUInt64(ksshared::kParamPropertyValueKind, flags::kKindInt);
  BCommand withoutValue(ksshared::kControlPropertyChanged, ksinterprocessbase::kControlCommandClass);
  withoutValue.SetParamString(ksshared::kParamPropertyKey, L"Shared");
  withoutValue.SetParamInt(ksinterprocessbase::kParamSenderType, static_cast<std::int32_t>(kProcessTypeFramework));

  const Case cases[] = {
      {"shared key from the framework", Change(L"Shared", PropertyValue(true), kProcessTypeFramework), L"Shared",
       PropertyValue(true)},
      {"shared key from the network side", Change(L"SharedCount", PropertyValue(std::int32_t{7}), kProcessTypeService),
       L"SharedCount", PropertyValue(std::int32_t{7})},
      {"another command-line process", Change(L"Shared", PropertyValue(true), kProcessTypeCommandLine), L"Shared",
       PropertyValue(false)},
      {"no sender", Change(L"Shared", PropertyValue(true), kNoSender), L"Shared", PropertyValue(false)},
      {"encrypted key", Change(L"Encrypted", PropertyValue(std::wstring(L"secret")), kProcessTypeFramework),
       L"Encrypted", PropertyValue(std::wstring())},
      {"process-local key", Change(L"ProcessLocal", PropertyValue(true), kProcessTypeFramework), L"ProcessLocal",
       PropertyValue(false)},
      {"password held in clear",
       Change(ksshared::kOptionsPasswordSendOverIpcKey, PropertyValue(std::wstring(L"pw")), kProcessTypeFramework),
       ksshared::kOptionsPasswordSendOverIpcKey, PropertyValue(std::wstring())},
      {"unregistered key", Change(L"Unknown", PropertyValue(true), kProcessTypeFramework), L"Shared",
       PropertyValue(false)},
      {"value of another kind", Change(L"Shared", PropertyValue(std::wstring(L"yes")), kProcessTypeFramework),
       L"Shared", PropertyValue(false)},
      {"malformed value", malformed, L"Shared", PropertyValue(false)},
      {"no value", withoutValue, L"Shared", PropertyValue(false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<kssettings::Settings> settings = MakeSettings();
    int notifications = 0;
    ksstd::SignalConnection observer = settings->RegisterSimpleObserverForProperty(
        c.key, [&notifications] { ++notifications; }, kssettings::PropertyTrigger::OnChange);
    const auto handler = SettingsSynchronizationHandler::Create(settings);
    // Every settings change is the handler's, taken or not.
    EXPECT_TRUE(handler->HandleIpcCommand(std::make_shared<BCommand>(c.command)));
    EXPECT_EQ(settings->GetValue(c.key), c.expected);
    EXPECT_EQ(notifications, c.expected == settings->GetDefaultValue(c.key) ? 0 : 1);
  }
}

TEST(SettingsSynchronizationTest, LeavesOtherCommandsAlone) {
  const auto handler = SettingsSynchronizationHandler::Create(MakeSettings());
  EXPECT_FALSE(handler->HandleIpcCommand(nullptr));
  EXPECT_FALSE(handler->HandleIpcCommand(std::make_shared<BCommand>(4, ksinterprocessbase::kControlCommandClass)));
  EXPECT_FALSE(handler->HandleIpcCommand(std::make_shared<BCommand>(ksshared::kControlPropertyChanged, 2)));
  EXPECT_THROW(SettingsSynchronizationHandler::Create(nullptr), std::invalid_argument);
}

// A change the daemon sent must not go back to it: the two processes would
// echo it to each other without end.
TEST(SettingsSynchronizationTest, AppliedChangesAreNotOfferedBackToTheDaemon) {
  ksstd::testing::TempDir dir;
  ksshared::UserSettingsOptions options;
  options.machineSettingsPath = dir.PathOf("global.conf");
  options.runningAsRoot = true;
  const std::shared_ptr<UserSettingsVornick> settings =
      CreateUserSettingsVornick(L"15.4.321", kssettings::SettingsEdition::Default, options);
  const auto ipc = std::make_shared<ksinterprocessbase::testing::FakeInterProcessBase>(kProcessTypeCommandLine);
  ksinterprocessbase::SetCurrentIpc(ipc);
  ipc->ClearSent();

  const auto handler = SettingsSynchronizationHandler::Create(settings);
  handler->HandleIpcCommand(
      std::make_shared<BCommand>(Change(L"EulaAccepted", PropertyValue(true), kProcessTypeService)));
  EXPECT_TRUE(settings->GetBool(L"EulaAccepted"));
  EXPECT_EQ(ipc->SentCount(), 0u);

  // The command's own change does travel.
  settings->SetPropertyValueInternal(L"EulaAccepted", PropertyValue(false), false,
                                     kssettings::PropertyChangedBy::User);
  EXPECT_EQ(ipc->SentCount(), 1u);
  ksinterprocessbase::SetCurrentIpc(nullptr);
}

TEST(SettingsSynchronizationTest, RegistersForSettingsChangesOnTheIpcObject) {
  const auto ipc = std::make_shared<RecordingIpc>();
  const auto handler = SettingsSynchronizationHandler::Create(MakeSettings());
  handler->AttachTo(ipc);
  ASSERT_EQ(ipc->registered.size(), 1u);
  EXPECT_EQ(ipc->registered[0].commandClass, ksinterprocessbase::kControlCommandClass);
  EXPECT_EQ(ipc->registered[0].type, ksshared::kControlPropertyChanged);
  EXPECT_EQ(ipc->registered[0].handler.lock(), handler);
  handler->AttachTo(nullptr);
  EXPECT_EQ(ipc->registered.size(), 1u);
}

TEST(SettingsSynchronizationTest, SetupStepsCarryTheHandlerToTheConnection) {
  testing::FakeDaemon daemon;
  const auto ipc = std::make_shared<RecordingIpc>();
  daemon.ipc = ipc;
  SetupContext context(ksversion::BuildVersion{15, 4, 321, L"15.4.321", "15.4.321", L""}, nullptr,
                       std::make_shared<testing::FakeProcessControl>());
  context = daemon.Hook()(context);
  context = context.RequireUserSettings();
  ASSERT_NE(context.GetSettings(), nullptr);
  const std::shared_ptr<SettingsSynchronizationHandler> handler = context.GetSettingsSynchronization();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->GetSettings(), context.GetSettings());
  EXPECT_TRUE(ipc->registered.empty());

  context = context.RequireIpcPort();
  ASSERT_FALSE(ipc->registered.empty());
  EXPECT_EQ(ipc->registered.back().handler.lock(), handler);

  // Settings read straight from the files follow nothing.
  EXPECT_EQ(context.RequireStandaloneSettings().GetSettingsSynchronization(), nullptr);
  kshelper::DaemonRuntimeInfo::SetProvider(nullptr);
}

}  // namespace
}  // namespace ksvornick
