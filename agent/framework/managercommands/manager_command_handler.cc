#include "agent/framework/managercommands/manager_command_handler.h"

#include "agent/framework/managercommands/bcommand_parser.h"
#include "agent/framework/managercommands/live_data_processor.h"
#include "agent/framework/managercommands/monitoring_command_parser.h"
#include "base/log_format.h"
#include "devicemanagement/controlcenter/manager_command_callbacks.h"
#include "ipc/acknowledgement.h"
#include "ipc/control_center_records.h"
#include "settings/core/settings_interfaces.h"
#include "wire/bcommand.h"

#include <json/value.h>

#include <exception>
#include <utility>

namespace ksvornick::ManagerCommandHandler {

namespace {

constexpr wchar_t kHandlePrefix[] = L"[Vornick] ManagerCommandHandler::HandleManagerCommand";
constexpr wchar_t kRequestPrefix[] = L"[Vornick] ManagerCommandHandler::MonitoringDataRequestHandler";

constexpr uint8_t kAnswerParamResult = 1;
// Acknowledgement results of a positive and a negative answer.
constexpr uint32_t kAckAccepted = ksrcmd::Result::Success;
constexpr uint32_t kAckRejected = 5;

// Does nothing without an acknowledgement: the sender expects no answer.
void Answer(const std::shared_ptr<ksrcmd::RCmdAck>& acknowledgement, const ksbcommand::BCommand* request,
            uint32_t code) {
  if (!acknowledgement) {
    return;
  }
  // The answer names the request's number, when there is a request.
  ksbcommand::BCommand answer =
      request != nullptr ? ksbcommand::BCommand(kMonitoringDataAnswerCommandType, kManagerCommandClass, *request)
                         : ksbcommand::BCommand(kMonitoringDataAnswerCommandType, kManagerCommandClass);
  answer.SetParamUInt(kAnswerParamResult, code);
  acknowledgement->SetResult(answer.Serialize(), code == kAnswerAccepted ? kAckAccepted : kAckRejected);
}

}  // namespace

ManagerCommandHandler::ManagerCommandHandler(
    std::weak_ptr<kssettings::ISettings> machineSettings,
    std::weak_ptr<const ksiotmonitoringdataprocessing::ConnectorManager> connectorRegistry,
    std::weak_ptr<ksmqtt::IMqttClient> mqttClient, std::weak_ptr<ksstd::IDispatcher> strand)
    : m_MachineSettings(std::move(machineSettings)),
      m_ConnectorRegistry(std::move(connectorRegistry)),
      m_LiveDataProcessor(LiveDataProcessor::Create(std::move(mqttClient), std::move(strand))) {}

ManagerCommandHandler::~ManagerCommandHandler() = default;

bool ManagerCommandHandler::Start() {
  const std::shared_ptr<kssettings::ISettings> settings = m_MachineSettings.lock();
  if (!settings) {
    return false;
  }
  const int64_t deviceId = settings->GetClientId();
  m_DeviceId.store(deviceId < 0 ? 0 : deviceId);

  if (const auto controlCenter = Kestrune_ManagedDevice::ControlCenterImplementation::GetInstance()) {
    m_ControlCenterConnection = controlCenter->RegisterCallback(
        kManagerCommandClass, kSendMonitoringDataCommandType,
        [weakSelf = weak_from_this()](const CallbackData& data,
                                      const std::shared_ptr<ksrcmd::RCmdAck>& acknowledgement) {
          if (const auto self = weakSelf.lock()) {
            self->HandleManagerCommand(data, acknowledgement);
          }
        });
  }
  if (m_LiveDataProcessor) {
    m_LiveDataConnection = m_LiveDataSignal.Connect(
        [weakProcessor = std::weak_ptr<LiveDataProcessor>(m_LiveDataProcessor)](
            const std::string& connectorName, const std::string& datasourceId, uint64_t timestamp,
            const Json::Value& metrics) {
          if (const auto processor = weakProcessor.lock()) {
            processor->SendToLiveData(connectorName, datasourceId, timestamp, metrics);
          }
        });
  }
  return true;
}

void ManagerCommandHandler::Stop() {
  m_ControlCenterConnection.Disconnect();
  m_LiveDataConnection.Disconnect();
}

void ManagerCommandHandler::HandleManagerCommand(const CallbackData& data,
                                                 const std::shared_ptr<ksrcmd::RCmdAck>& acknowledgement) {
  // The control center's delivery thread must not end on a fault of ours.
  try {
    const std::shared_ptr<ksbcommand::BCommand>& command = data.command ? data.command : data.innerCommand;
    if (!command) {
      kslogging::Log(kslogging::Error, L"%1%: Missing Data in  ControlCenterImplementationInterface::CallbackData",
                     kHandlePrefix);
      Answer(acknowledgement, nullptr, kAnswerRejected);
      return;
    }
    if (data.targetDeviceID != m_DeviceId.load()) {
      kslogging::Log(kslogging::Error, L"%1%: Invalid m_TargetID: %2%", kHandlePrefix, data.targetDeviceID);
      Answer(acknowledgement, command.get(), kAnswerRejected);
      return;
    }
    if (command->GetCommandClass() != kManagerCommandClass) {
      kslogging::Log(kslogging::Error, L"%1%: Invalid m_BCommand.CommandClass(): %2%", kHandlePrefix,
                     command->GetCommandClass());
      Answer(acknowledgement, command.get(), kAnswerRejected);
      return;
    }
    switch (command->GetCommandType()) {
      case kSendMonitoringDataCommandType:
        MonitoringDataRequestHandler(*command, acknowledgement);
        break;
      case kMonitoringDataAnswerCommandType:
        kslogging::Log(kslogging::Error, L"%1%: Invalid m_BCommand.CommandType(): %2%", kHandlePrefix,
                       command->GetCommandType());
        Answer(acknowledgement, command.get(), kAnswerRejected);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    kslogging::WriteLogException(std::wstring(kHandlePrefix) + L":", e);
  }
}

void ManagerCommandHandler::MonitoringDataRequestHandler(const ksbcommand::BCommand& command,
                                                         const std::shared_ptr<ksrcmd::RCmdAck>& acknowledgement) {
  BCommandParser commandParser;
  uint32_t messageType = 0;
  Json::Value document;
  if (!commandParser.ParseSendMonitoringDataRequest(command, messageType, document)) {
    Answer(acknowledgement, &command, kAnswerRejected);
    return;
  }
  if (kslogging::ShouldLog(kslogging::Info)) {
    kslogging::Log(kslogging::Info, L"%1%: JSON message: %2%", kRequestPrefix, document.toStyledString());
  }
  MonitoringCommandParser monitoringParser(m_ConnectorRegistry, m_DeviceId.load(), document);
  std::string connectorName;
  std::string datasourceId;
  uint64_t timestamp = 0;
  Json::Value metrics;
  if (!monitoringParser.ProcessUpdateMetric(connectorName, datasourceId, timestamp, metrics)) {
    Answer(acknowledgement, &command, kAnswerRejected);
    return;
  }
  m_LiveDataSignal(connectorName, datasourceId, timestamp, metrics);
  Answer(acknowledgement, &command, kAnswerAccepted);
}

}  // namespace ksvornick::ManagerCommandHandler
