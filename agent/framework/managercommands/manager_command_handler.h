#pragma once

// The out-of-session module that takes monitoring values from the device's
// managers (module type 19). The device management delivers the manager
// command "send monitoring data" (class 69, type 1, see bcommand_parser.h);
// the handler checks it against the device's ID and the monitoring
// configuration, answers it (class 69, type 2, parameter 1: 1 accepted,
// 3 rejected; acknowledgement result 1 or 5), and forwards accepted values
// to live data on the local MQTT broker. Nothing is ever sent to the cloud.
//
// States: created -> (Start) started -> (Stop) stopped; Start may run again
// and then takes the device ID anew. The device ID is read once per Start:
// a handler started before the device had an ID rejects every request with
// a real target ID until it is started again.
//
// Threads: Start and Stop on the module manager's thread; requests on the
// control center's delivery thread (parsing and checking run there);
// publishing as described in live_data_processor.h. Callbacks hold the
// handler weakly.

#include "agent/framework/out_of_session_module.h"
#include "base/signal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Json {
class Value;
}
namespace kssettings {
class ISettings;
}
namespace ksbcommand {
class BCommand;
}
namespace ksrcmd {
class RCmdAck;
}
namespace ksclientbase::DeviceManagement {
struct ControlCenterCallbackData;
}
namespace ksiotmonitoringdataprocessing {
class ConnectorManager;
}
namespace ksmqtt {
class IMqttClient;
}
namespace ksstd {
class IDispatcher;
}

namespace ksvornick::ManagerCommandHandler {

class LiveDataProcessor;

inline constexpr uint8_t kManagerCommandClass = 69;
inline constexpr uint8_t kSendMonitoringDataCommandType = 1;
inline constexpr uint8_t kMonitoringDataAnswerCommandType = 2;
// Parameter 1 of the answer.
inline constexpr uint32_t kAnswerAccepted = 1;
inline constexpr uint32_t kAnswerRejected = 3;

class IManagerCommandHandler : public IOutOfSessionModule {};

class ManagerCommandHandler final : public IManagerCommandHandler,
                                    public std::enable_shared_from_this<ManagerCommandHandler> {
 public:
  using CallbackData = ksclientbase::DeviceManagement::ControlCenterCallbackData;
  using LiveDataSignal = ksstd::DirectSignal<std::function<void(const std::string& connectorName,
                                                                const std::string& datasourceId, uint64_t timestamp,
                                                                const Json::Value& metrics)>>;

  // Creates the live-data processor (and its worker thread) at once.
  ManagerCommandHandler(std::weak_ptr<kssettings::ISettings> machineSettings,
                        std::weak_ptr<const ksiotmonitoringdataprocessing::ConnectorManager> connectorRegistry,
                        std::weak_ptr<ksmqtt::IMqttClient> mqttClient, std::weak_ptr<ksstd::IDispatcher> strand);
  ~ManagerCommandHandler() override;
  ManagerCommandHandler(const ManagerCommandHandler&) = delete;
  ManagerCommandHandler& operator=(const ManagerCommandHandler&) = delete;

  // False when the machine settings are gone. Registers with the process's
  // control center when there is one.
  bool Start() override;
  void Stop() override;
  std::int64_t GetShutdownGraceSeconds() override { return 0; }
  OutOfSessionModuleType GetModuleType() override { return OutOfSessionModuleType::ManagerCommandHandler; }
  std::shared_ptr<IOutOfSessionModuleConsumer> GetConsumer() override { return nullptr; }

  // One manager command as the control center delivers it.
  void HandleManagerCommand(const CallbackData& data, const std::shared_ptr<ksrcmd::RCmdAck>& acknowledgement);

  // 0 until Start.
  int64_t GetDeviceId() const { return m_DeviceId.load(); }

 private:
  void MonitoringDataRequestHandler(const ksbcommand::BCommand& command,
                                    const std::shared_ptr<ksrcmd::RCmdAck>& acknowledgement);

  const std::weak_ptr<kssettings::ISettings> m_MachineSettings;
  const std::weak_ptr<const ksiotmonitoringdataprocessing::ConnectorManager> m_ConnectorRegistry;
  const std::shared_ptr<LiveDataProcessor> m_LiveDataProcessor;
  ksstd::SignalConnection m_LiveDataConnection;
  std::atomic<int64_t> m_DeviceId{0};
  LiveDataSignal m_LiveDataSignal;
  ksstd::SignalConnection m_ControlCenterConnection;
};

}  // namespace ksvornick::ManagerCommandHandler
