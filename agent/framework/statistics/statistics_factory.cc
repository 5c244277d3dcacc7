#include "agent/framework/statistics/statistics_factory.h"

#include "agent/framework/opt_out_manager.h"
#include "agent/framework/statistics_configuration.h"
#include "agent/framework/statistics_events_sender.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "ipc/inter_process_base.h"
#include "settings/clientbase/secure_network_provider.h"
#include "statistics/core/statistics.h"
#include "wire/bcommand.h"

#include <functional>

namespace ksvornickstatistics {

namespace {

constexpr std::uint8_t kControlClass = 1;
constexpr std::uint8_t kGeneralStatisticType = 23;

}  // namespace

std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> CreateStatisticsConfiguration(
    const std::shared_ptr<kssettings::ISettings>&, const std::shared_ptr<ksconfiguration::IConfigurationHub>&) {
  return std::make_shared<ksclientstatistics::StatisticsConfigurationAdapter>();
}

std::shared_ptr<StatisticsEventsSender> CreateStatisticsEventsSender(
    const std::shared_ptr<kssettings::ISettings>& settings, const ksversion::BuildVersion&,
    const std::shared_ptr<ksvornick::IAgentIpcEndpoint>&,
    const std::weak_ptr<ksclientstatistics::StatisticsConfigurationAdapter>& statisticsConfiguration) {
  return StatisticsEventsSender::Create(settings, nullptr, statisticsConfiguration,
                                       &ksprotobufstatistics::Statistics::SendEvent);
}

std::shared_ptr<ksoptout::OptOutManager> CreateOptOutManager(
    const std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter>& statisticsConfiguration,
    const std::shared_ptr<kssettings::ISettings>& settings,
    const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub) {
  std::shared_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
  try {
    secureNetwork = ksclientbase::GetSecureNetwork();
  } catch (const std::bad_function_call&) {
  }
  if (!secureNetwork) {
    kslogging::Log(kslogging::Error, L"[Vornick] OptOutManager: no secure network");
    return nullptr;
  }
  return ksoptout::OptOutManager::Create(statisticsConfiguration, secureNetwork, settings, hub);
}

ksbcommand::BCommand MakeGeneralStatisticCommand(std::int32_t number, std::uint32_t value) {
  ksbcommand::BCommand command(kGeneralStatisticType, kControlClass);
  command.SetParamInt(1, number);
  command.SetParamUInt(3, value);
  return command;
}

void SendGeneralStatistic(ksinterprocessbase::IInterProcessBase& ipc, std::int32_t number, std::uint32_t value) {
  ksbcommand::BCommand command = MakeGeneralStatisticCommand(number, value);
  ipc.SendCommand(command, ksinterprocessbase::kProcessTypeService, -1);
}

}  // namespace ksvornickstatistics
