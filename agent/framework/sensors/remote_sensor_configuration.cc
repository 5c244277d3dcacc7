#include "agent/framework/sensors/remote_sensor_configuration.h"

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "iot/sensorpolicy/sensor_policy_consumer.h"
#include "settings/clientbase/client_settings_converter.h"
#include "settings/core/settings_interfaces.h"
#include "system/named_thread.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <exception>
#include <utility>

namespace ksvornick::RemoteSensorConfiguration {

namespace {

constexpr wchar_t kSensorSettingKey[] = L"IoTSensor";
constexpr char kPolicyName[] = "IoTSensorPolicy";

std::wstring ToJsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return ksstd::Utf8ToWide(Json::writeString(builder, value));
}

bool Reject(const wchar_t* format, const Json::Value& shown) {
  kslogging::Log(kslogging::Verbose, format, ToJsonText(shown));
  return false;
}

}  // namespace

// --- SensorsSettingsQueue ---

struct SensorsSettingsQueue::State {
  // Boost's, so that Pop's wait is an interruption point.
  boost::mutex mutex;
  boost::condition_variable pushed;
  std::deque<std::string> texts;
};

SensorsSettingsQueue::SensorsSettingsQueue() : m_State(std::make_unique<State>()) {}

SensorsSettingsQueue::~SensorsSettingsQueue() = default;

void SensorsSettingsQueue::Push(std::string text) {
  {
    boost::lock_guard lock(m_State->mutex);
    m_State->texts.push_back(std::move(text));
  }
  m_State->pushed.notify_one();
}

std::string SensorsSettingsQueue::Pop() {
  boost::unique_lock lock(m_State->mutex);
  while (m_State->texts.empty()) {
    m_State->pushed.wait(lock);
  }
  std::string text = std::move(m_State->texts.front());
  m_State->texts.pop_front();
  return text;
}

// --- SensorsSettingsProcessor ---

SensorsSettingsProcessor::SensorsSettingsProcessor(std::shared_ptr<SensorsSettingsQueue> queue,
                                                   std::weak_ptr<IControlMonitoringSensorPolicy> controlInterface)
    : m_Queue(std::move(queue)), m_ControlInterface(std::move(controlInterface)) {}

void SensorsSettingsProcessor::Run() {
  kssystem::RunNamedThread(L"SensorsProcessor");
  try {
    // Every interruption, whether it finds the thread waiting or between two
    // texts, ends the thread through the handler below.
    for (;;) {
      boost::this_thread::interruption_point();
      const std::string text = m_Queue->Pop();
      const std::shared_ptr<IControlMonitoringSensorPolicy> controlInterface = m_ControlInterface.lock();
      if (!controlInterface) {
        kslogging::Log(kslogging::Error,
                       L"SensorsSettingsProcessor::Run: ControlMonitoringInterface Module already deleted");
        return;
      }
      boost::this_thread::interruption_point();
      // A failing configuration must not end the thread (and with it the
      // process): later policies still have to reach the services.
      try {
        controlInterface->PolicyConfigurationHandler(text);
      } catch (const std::exception& error) {
        kslogging::Log(kslogging::Error,
                       L"SensorsSettingsProcessor::Run: applying the sensor configuration failed: %1%", error.what());
      }
    }
  } catch (const boost::thread_interrupted&) {
    kslogging::Log(kslogging::Error, L"SensorsSettingsProcessor::Run: thread interrupted");
  }
}

// --- RemoteSensorConfiguration ---

RemoteSensorConfiguration::RemoteSensorConfiguration(std::weak_ptr<IControlMonitoringSensorPolicy> controlInterface,
                                                     std::weak_ptr<kssettings::ISettings> settings)
    : m_ControlInterface(std::move(controlInterface)),
      m_Settings(std::move(settings)),
      m_Queue(std::make_shared<SensorsSettingsQueue>()) {
  m_Processor = std::make_shared<SensorsSettingsProcessor>(m_Queue, m_ControlInterface);
  m_Thread = std::make_unique<kssystem::CThread>([processor = m_Processor] { processor->Run(); });
  m_Thread->RunThread();
}

RemoteSensorConfiguration::~RemoteSensorConfiguration() { Reset(); }

std::shared_ptr<RemoteSensorConfiguration> RemoteSensorConfiguration::Factory(
    const ModuleArguments<OutOfSessionModuleType::RemoteSensorConfiguration>& arguments) {
  const std::shared_ptr<IControlMonitoringSensorPolicy> controlInterface =
      GetModuleConsumer<IControlMonitoringSensorPolicy>(arguments.provider, OutOfSessionModuleType::IotApi);
  if (!controlInterface) {
    kslogging::Log(kslogging::Info, L"RemoteSensorConfiguration: No API Module available or already deleted");
    return nullptr;
  }
  if (!arguments.machineSettings) {
    kslogging::Log(kslogging::Error, L"RemoteSensorConfiguration: Settings object not available");
    return nullptr;
  }
  auto module = std::make_shared<RemoteSensorConfiguration>(controlInterface, arguments.machineSettings);
  module->m_Self = module;
  return module;
}

bool RemoteSensorConfiguration::Start() {
  if (m_ControlInterface.expired()) {
    kslogging::Log(kslogging::Error,
                   L"RemoteSensorConfiguration::Start: ControlMonitoringInterface Module already deleted");
    return false;
  }
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    return false;
  }
  m_Subscription = settings->RegisterStringObserverForProperty(
      kSensorSettingKey,
      [self = m_Self](const std::wstring&, const std::wstring&) {
        if (const auto module = self.lock()) {
          module->OnSensorSettingChanged();
        }
      },
      kssettings::PropertyTrigger::OnChange);
  return true;
}

void RemoteSensorConfiguration::Stop() { Reset(); }

void RemoteSensorConfiguration::OnSensorSettingChanged() {
  std::string configuration = GetSensorsConfigurationSetting();
  if (configuration.empty()) {
    return;
  }
  std::shared_ptr<SensorsSettingsQueue> queue;
  {
    std::lock_guard lock(m_QueueMutex);
    queue = m_Queue;
  }
  if (queue) {
    queue->Push(std::move(configuration));
  }
}

std::string RemoteSensorConfiguration::GetSensorsConfigurationSetting() {
  const std::shared_ptr<kssettings::ISettings> settings = m_Settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Info,
                   L"RemoteSensorConfiguration::GetSensorsConfigurationSetting settingsPtr not available.");
    return {};
  }
  const std::wstring stored = settings->GetString(kSensorSettingKey);
  ksclientbase::ClientSettingsConverter converter;
  const kssettings::ConversionResult converted =
      converter.Convert(ksstd::Utf8ToWide(kPolicyName), kssettings::PropertyValue(stored), false);
  if (converted.empty()) {
    kslogging::Log(kslogging::Info,
                   L"RemoteSensorConfiguration::GetSensorsConfigurationSetting converted settings list is empty.");
    return {};
  }
  // The policy converts to one text; anything else is a programming error.
  const std::string policyText = ksstd::WideToUtf8(std::get<1>(converted.front()).Get<std::wstring>());
  if (policyText.empty()) {
    return {};
  }

  Json::Value policy;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(policyText.data(), policyText.data() + policyText.size(), &policy, &errors)) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] RemoteSensorConfiguration::GetSensorsConfigurationSetting: Got error while parsing "
                   L"received policies: Policy Data: %1%, Error is: %2%",
                   policyText, errors);
    return {};
  }
  if (!ValidatePolicyData(policy)) {
    return {};
  }
  return policy["Settings"][0]["Value"].asString();
}

bool RemoteSensorConfiguration::ValidatePolicyData(const Json::Value& policy) {
  if (!policy.isObject()) {
    return Reject(L"[Vornick] RemoteSensorConfiguration::ValidatePolicyData in not an object: [%1%]", policy);
  }
  if (!policy.isMember("Settings")) {
    return Reject(L"[Vornick] RemoteSensorConfiguration::ValidatePolicyData no member Settings: [%1%]", policy);
  }
  const Json::Value& settings = policy["Settings"];
  if (!settings.isArray()) {
    return Reject(L"[Vornick] RemoteSensorConfiguration::ValidatePolicyData Settings is not an array: [%1%]", policy);
  }
  if (settings.size() != 1) {
    return Reject(
        L"[Vornick] RemoteSensorConfiguration::ValidatePolicyData IoTSensor policy should have one setting: [%1%]",
        settings);
  }
  const Json::Value& element = settings[0];
  // Members of anything but an object cannot be asked for without an
  // exception; such an element has no members at all.
  if (!element.isObject() || !element.isMember("Value")) {
    return Reject(L"[Vornick] RemoteSensorConfiguration::ValidatePolicyData no member Value: [%1%]", element);
  }
  if (!element.isMember("Key")) {
    return Reject(L"[Vornick] RemoteSensorConfiguration::ValidatePolicyData no member Key: [%1%]", element);
  }
  const Json::Value& key = element["Key"];
  if (!key.isString() || key.asString() != kPolicyName) {
    return Reject(L"[Vornick] RemoteSensorConfiguration::ValidatePolicyData invalid Key: [%1%]", element);
  }
  // The configuration is handed on as text; any other kind would throw when
  // read as one.
  if (!element["Value"].isString()) {
    return Reject(L"[Vornick] RemoteSensorConfiguration::ValidatePolicyData Value is not a text: [%1%]", element);
  }
  return true;
}

void RemoteSensorConfiguration::Reset() {
  m_Subscription.Disconnect();
  if (m_Thread) {
    try {
      m_Thread->Interrupt();
      m_Thread->Join();
    } catch (const std::exception&) {
      kslogging::Log(kslogging::Error, L"RemoteSensorConfiguration::Reset problem resetting the thread");
    }
    m_Thread.reset();
  }
  std::lock_guard lock(m_QueueMutex);
  m_Queue.reset();
}

}  // namespace ksvornick::RemoteSensorConfiguration
