#include "agent/modules/agentconfiguration/agent_configuration.h"

#include "agent/framework/module_makers.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "iot/remotesettings/remote_settings_subscription.h"

#include <json/value.h>
#include <json/writer.h>

#include <string>
#include <utility>

namespace ksvornick::AgentConfiguration {

namespace {

constexpr char kKeyMember[] = "Key";
constexpr char kValueMember[] = "Value";
constexpr char kFileTransferAccessControlKey[] = "FileTransferAccessControl";

// The settings come from outside the device; log lines quote only so much
// of them.
constexpr std::size_t kMaxLoggedSettingsLength = 4096;
constexpr std::size_t kMaxLoggedKeyLength = 256;

// Cuts at a character boundary of the UTF-8 text.
std::string Shortened(std::string text, std::size_t limit) {
  if (text.size() > limit) {
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    text.resize(end);
    text += "...";
  }
  return text;
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool IsAccessValue(std::int32_t value) {
  return value == ksclientbase::RCAccessControl::Allowed || value == ksclientbase::RCAccessControl::AfterConfirmation ||
         value == ksclientbase::RCAccessControl::Denied;
}

}  // namespace

ksstd::SignalConnection AgentConfigurationConsumer::SubscribeAccessChanged(AccessChangedHandler handler) {
  const std::shared_ptr<AgentConfiguration> module = m_Module.lock();
  if (!module) {
    return {};
  }
  return module->SubscribeAccessChanged(std::move(handler));
}

std::shared_ptr<AgentConfiguration> AgentConfiguration::Factory(
    const std::weak_ptr<IOutOfSessionModuleProvider>& provider) {
  std::shared_ptr<IoTRemoteSettings::IRemoteSettingsSubscription> remoteSettings =
      GetModuleConsumer<IoTRemoteSettings::IRemoteSettingsSubscription>(provider,
                                                                        OutOfSessionModuleType::IoTRemoteSettings);
  if (!remoteSettings) {
    kslogging::Log(kslogging::Error, L"[Vornick] AgentConfiguration::Factory: No IoTRemoteSettings Module available");
    return nullptr;
  }
  return Create(remoteSettings);
}

std::shared_ptr<AgentConfiguration> AgentConfiguration::Create(
    std::weak_ptr<IoTRemoteSettings::IRemoteSettingsSubscription> remoteSettings) {
  std::shared_ptr<AgentConfiguration> module(new AgentConfiguration(std::move(remoteSettings)));
  module->m_Consumer = std::make_shared<AgentConfigurationConsumer>(module);
  kslogging::Log(kslogging::Info, L"[Vornick] AgentConfiguration::Create: AgentConfiguration OOS module created.");
  return module;
}

AgentConfiguration::AgentConfiguration(std::weak_ptr<IoTRemoteSettings::IRemoteSettingsSubscription> remoteSettings)
    : m_RemoteSettings(std::move(remoteSettings)) {}

AgentConfiguration::~AgentConfiguration() = default;

bool AgentConfiguration::Start() {
  const std::shared_ptr<IoTRemoteSettings::IRemoteSettingsSubscription> remoteSettings = m_RemoteSettings.lock();
  if (!remoteSettings) {
    return false;
  }
  ksstd::SignalConnection subscription = remoteSettings->Subscribe([weak = weak_from_this()](const Json::Value& value) {
    if (const std::shared_ptr<AgentConfiguration> self = weak.lock()) {
      self->AgentConfigurationSettingsReceivedCallback(value);
    }
  });
  const bool connected = subscription.IsConnected();
  ksstd::SignalConnection previous;
  {
    std::lock_guard lock(m_Mutex);
    previous = std::exchange(m_Subscription, std::move(subscription));
  }
  return connected;
}

void AgentConfiguration::Stop() {
  ksstd::SignalConnection previous;
  {
    std::lock_guard lock(m_Mutex);
    previous = std::move(m_Subscription);
    m_Subscription = {};
  }
}

ksstd::SignalConnection AgentConfiguration::SubscribeAccessChanged(AccessChangedHandler handler) {
  return m_AccessChanged.Connect(std::move(handler));
}

void AgentConfiguration::AgentConfigurationSettingsReceivedCallback(const Json::Value& value) {
  if (!value.isArray()) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] AgentConfiguration::AgentConfigurationSettingsReceivedCallback: Settings is not array");
    return;
  }
  HandleSettings(value);
}

void AgentConfiguration::HandleSettings(const Json::Value& settings) {
  if (kslogging::ShouldLog(kslogging::Verbose)) {
    kslogging::Log(kslogging::Verbose,
                   L"[Vornick] AgentConfiguration::HandleSettings: Agent configuration received remote settings with "
                   L"value %1%.",
                   Shortened(CompactJson(settings), kMaxLoggedSettingsLength));
  }
  for (const Json::Value& element : settings) {
    // Members are only looked up in objects: the JSON library refuses the
    // lookup on other values with an exception.
    std::string key;
    if (element.isObject()) {
      const Json::Value& keyValue = element[kKeyMember];
      if (keyValue.isString()) {
        key = keyValue.asString();
      }
    }
    if (key == kFileTransferAccessControlKey) {
      HandleFileTransferAccessControl(element);
    } else {
      kslogging::Log(kslogging::Error, L"[Vornick] AgentConfiguration::HandleSettings: Key [%1%] is not supported",
                     Shortened(key, kMaxLoggedKeyLength));
    }
  }
}

void AgentConfiguration::HandleFileTransferAccessControl(const Json::Value& element) {
  // isInt also admits unsigned and integral floating-point numbers within
  // the signed 32-bit range.
  const Json::Value* value = element.find(kValueMember, kValueMember + sizeof(kValueMember) - 1);
  if (value == nullptr || !value->isInt()) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] AgentConfiguration::HandleSettings: Value is missing in json or has wrong type");
    return;
  }
  const std::int32_t access = value->asInt();
  // Any other number would be written into the access settings as an item
  // value that no reader of them knows.
  if (!IsAccessValue(access)) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] AgentConfiguration::HandleSettings: Value %1% is not a valid access value", access);
    return;
  }
  m_AccessChanged(ksclientbase::RCAccessControl::FileTransfer, static_cast<Access>(access));
}

void InstallAgentConfigurationMaker() {
  SetModuleMaker<OutOfSessionModuleType::AgentConfiguration>(
      [](const ModuleArguments<OutOfSessionModuleType::AgentConfiguration>& arguments)
          -> std::shared_ptr<IOutOfSessionModule> { return AgentConfiguration::Factory(arguments.provider); });
}

}  // namespace ksvornick::AgentConfiguration
