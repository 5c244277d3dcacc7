#include "agent/framework/managercommands/manager_command_handler_module.h"

#include "agent/framework/managercommands/manager_command_handler.h"
#include "base/log_format.h"
#include "iot/monitoring/live_data_sources.h"

namespace ksvornick {

std::shared_ptr<IOutOfSessionModule> CreateManagerCommandHandlerModule(
    const ModuleArguments<OutOfSessionModuleType::ManagerCommandHandler>& arguments) {
  std::weak_ptr<const ksiotmonitoringdataprocessing::ConnectorManager> registry;
  std::weak_ptr<ksmqtt::IMqttClient> mqttClient;
  std::weak_ptr<ksstd::IDispatcher> strand;
  if (const auto sources =
          GetModuleConsumer<IControlMonitoringLiveDataSources>(arguments.provider, OutOfSessionModuleType::IotApi)) {
    registry = sources->GetConnectorManager();
    mqttClient = sources->GetMqttClient();
    strand = sources->GetStrand();
  } else {
    kslogging::Log(kslogging::Warning,
                   L"[Vornick] ManagerCommandHandler::Create: IotApi Module is not available; "
                   L"monitoring data will be rejected");
  }
  return std::make_shared<ManagerCommandHandler::ManagerCommandHandler>(arguments.machineSettings, registry,
                                                                       mqttClient, strand);
}

}  // namespace ksvornick
