#pragma once

// What the daemon's factory calls to make the statistics objects. The
// argument lists are those of the factory's creation operations.

#include "base/build_version.h"

#include <cstdint>
#include <memory>

namespace kssettings {
class ISettings;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace ksinterprocessbase {
class IInterProcessBase;
}
namespace ksbcommand {
class BCommand;
}
namespace ksclientstatistics {
class StatisticsConfigurationAdapter;
}
namespace ksoptout {
class OptOutManager;
}
namespace ksvornick {
class IAgentIpcEndpoint;
}

namespace ksvornickstatistics {

class StatisticsEventsSender;

// The configuration starts with no event admitted: the statistics service
// feeds its filter.
std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter> CreateStatisticsConfiguration(
    const std::shared_ptr<kssettings::ISettings>& settings,
    const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub);

// Sends through ksprotobufstatistics::Statistics::SendEvent. Without a
// statistics back end in this build there is no set-up to hold, so the
// sender keeps no guard.
std::shared_ptr<StatisticsEventsSender> CreateStatisticsEventsSender(
    const std::shared_ptr<kssettings::ISettings>& settings, const ksversion::BuildVersion& version,
    const std::shared_ptr<ksvornick::IAgentIpcEndpoint>& ipc,
    const std::weak_ptr<ksclientstatistics::StatisticsConfigurationAdapter>& statisticsConfiguration);

// Reports over the process-wide secure network; empty when none is
// installed.
std::shared_ptr<ksoptout::OptOutManager> CreateOptOutManager(
    const std::shared_ptr<ksclientstatistics::StatisticsConfigurationAdapter>& statisticsConfiguration,
    const std::shared_ptr<kssettings::ISettings>& settings,
    const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub);

// One general statistic: control command type 23 (class 1), parameter 1 the
// statistic's code, parameter 3 the value.
ksbcommand::BCommand MakeGeneralStatisticCommand(std::int32_t number, std::uint32_t value);
// Sends it to the network side.
void SendGeneralStatistic(ksinterprocessbase::IInterProcessBase& ipc, std::int32_t number, std::uint32_t value);

}  // namespace ksvornickstatistics
