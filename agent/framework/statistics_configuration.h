#pragma once

// The statistics configuration the network layer asks the daemon to make
// once the machine settings and the configuration hub exist. The statistics
// senders replace this placeholder type with the adapter they read.

namespace ksclientstatistics {

class StatisticsConfigurationAdapter {
 public:
  virtual ~StatisticsConfigurationAdapter() = default;
};

}  // namespace ksclientstatistics
