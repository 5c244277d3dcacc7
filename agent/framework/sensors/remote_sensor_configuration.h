#pragma once

// Remote sensor configuration (module type 14): the device management
// pushes a sensor policy ("IoTSensorPolicy") that the remote-settings
// reception stores in the machine setting "IoTSensor". This module watches
// that setting, converts and validates the policy, extracts the sensor
// configuration and hands it, on its own "SensorsProcessor" thread, to the
// IoT monitoring control interface (the consumer of the IoT API module),
// which applies it to the monitoring services.
//
// Policy (JSON): {"Settings": [{"Key": "IoTSensorPolicy", "Value": "<text>"}]}
// with exactly one element; the "Value" text is what is handed on. Invalid or
// unreadable policies are dropped after a log line; the monitoring services
// then keep their last configuration.
//
// Lifecycle: the processing thread runs from construction and waits on the
// empty queue; Start subscribes to changes of "IoTSensor" (texts arrive only
// from then on); Stop (and the destructor) unsubscribes, interrupts and
// joins the thread and releases the queue. After Stop nothing is queued or
// processed, even when Start runs again.
//
// Threads: changes arrive on the settings notification thread, which only
// validates and pushes. The processing thread is the queue's only consumer,
// so configurations reach the control interface one at a time and in
// arrival order. The module's mutex guards only the queue reference, which
// Stop releases while a change may be arriving; it is never held while the
// queue is used or the control interface is called.

#include "agent/framework/module_makers.h"
#include "agent/framework/out_of_session_module.h"
#include "base/signal.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace Json {
class Value;
}
namespace kssystem {
class CThread;
}
namespace kssettings {
class ISettings;
}

namespace ksvornick {

class IControlMonitoringSensorPolicy;

namespace RemoteSensorConfiguration {

// First in, first out; unbounded (policies are rare).
class SensorsSettingsQueue {
 public:
  SensorsSettingsQueue();
  ~SensorsSettingsQueue();

  void Push(std::string text);
  // Waits while the queue is empty. The wait is an interruption point of
  // the calling (interruptible) thread: an interruption throws
  // boost::thread_interrupted.
  std::string Pop();

 private:
  struct State;
  const std::unique_ptr<State> m_State;
};

class SensorsSettingsProcessor {
 public:
  SensorsSettingsProcessor(std::shared_ptr<SensorsSettingsQueue> queue,
                           std::weak_ptr<IControlMonitoringSensorPolicy> controlInterface);

  // The thread body: hands each popped text to the control interface until
  // the thread is interrupted or the control interface is gone.
  void Run();

 private:
  const std::shared_ptr<SensorsSettingsQueue> m_Queue;
  const std::weak_ptr<IControlMonitoringSensorPolicy> m_ControlInterface;
};

class RemoteSensorConfiguration : public IOutOfSessionModule {
 public:
  // Starts the processing thread at once.
  RemoteSensorConfiguration(std::weak_ptr<IControlMonitoringSensorPolicy> controlInterface,
                            std::weak_ptr<kssettings::ISettings> settings);
  ~RemoteSensorConfiguration() override;

  RemoteSensorConfiguration(const RemoteSensorConfiguration&) = delete;
  RemoteSensorConfiguration& operator=(const RemoteSensorConfiguration&) = delete;

  // The module for the catalogue: needs the IoT API module's consumer (as
  // IControlMonitoringSensorPolicy) and the machine settings; logs and gives
  // no module without either.
  static std::shared_ptr<RemoteSensorConfiguration> Factory(
      const ModuleArguments<OutOfSessionModuleType::RemoteSensorConfiguration>& arguments);

  // False when the control interface or the settings are gone.
  bool Start() override;
  void Stop() override;
  std::int64_t GetShutdownGraceSeconds() override { return 0; }
  OutOfSessionModuleType GetModuleType() override { return OutOfSessionModuleType::RemoteSensorConfiguration; }
  std::shared_ptr<IOutOfSessionModuleConsumer> GetConsumer() override { return nullptr; }

  // The sensor configuration of the current "IoTSensor" policy; empty when
  // there is none or it is invalid (logged).
  std::string GetSensorsConfigurationSetting();
  // Whether the parsed policy has the shape described above (failures are
  // logged at Verbose with the offending JSON).
  static bool ValidatePolicyData(const Json::Value& policy);

 private:
  void OnSensorSettingChanged();
  void Reset();

  const std::weak_ptr<IControlMonitoringSensorPolicy> m_ControlInterface;
  std::weak_ptr<RemoteSensorConfiguration> m_Self;
  const std::weak_ptr<kssettings::ISettings> m_Settings;
  ksstd::SignalConnection m_Subscription;
  std::unique_ptr<kssystem::CThread> m_Thread;
  std::shared_ptr<SensorsSettingsProcessor> m_Processor;
  std::mutex m_QueueMutex;
  std::shared_ptr<SensorsSettingsQueue> m_Queue;
};

}  // namespace RemoteSensorConfiguration

// SetModuleMaker<RemoteSensorConfiguration>(RemoteSensorConfiguration::Factory).
void InstallRemoteSensorConfigurationMaker();

}  // namespace ksvornick
