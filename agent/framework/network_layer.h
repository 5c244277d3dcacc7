#pragma once

// The network layer's process-wide objects: built once by the daemon's core,
// released once at the very end of its shutdown. The network core replaces
// the stand-in of stand_in_vornick_factory.h.

#include "base/build_version.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kssettings {
class ISettings;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace ksnetwork {
class INetworkControl;
}
namespace ksconfig {
class KSNetwork;
}
namespace ksclientstatistics {
class StatisticsConfigurationAdapter;
}

namespace ksvornick {

struct NetworkLayerParameters {
  std::int32_t networkMode = 4;
  ksversion::BuildVersion buildVersion;
  // UDP modes 1 and 2.
  std::uint32_t udpModes = 6;
  // Called by the network layer, possibly from its own threads, once the
  // machine settings and the configuration hub exist; answers the statistics
  // configuration the layer then uses (held weakly by the layer).
  std::function<std::weak_ptr<ksclientstatistics::StatisticsConfigurationAdapter>(
      const std::shared_ptr<kssettings::ISettings>& settings,
      const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub)>
      statisticsConfigurationFactory;
  // Called once the machine settings exist.
  std::function<void()> machineSettingsCreated;
};

struct NetworkLayerObjects {
  std::shared_ptr<ksconfig::KSNetwork> network;
  std::shared_ptr<ksnetwork::INetworkControl> networkControl;
};

class INetworkLayer {
 public:
  virtual ~INetworkLayer() = default;
  // Builds the process-wide objects and the network object. Throws when the
  // layer cannot be built at all.
  virtual NetworkLayerObjects Initialize(const NetworkLayerParameters& parameters) = 0;
  // The machine settings; empty before Initialize and after Release.
  virtual std::shared_ptr<kssettings::ISettings> GetGlobalSettings() = 0;
  // Releases the process-wide objects, the machine settings among them.
  virtual void Release() = 0;
};

}  // namespace ksvornick
