#pragma once

// The agent's statistics events. The statistics events sender replaces the
// stand-in, which has none.

#include <cstdint>
#include <string>

namespace ksvornickstatistics {

// What the start statistics report, in this order.
struct StartStatistics {
  std::string hardwareModel;
  std::string osName;
  std::string deviceTypeName;
  std::string packageName;
  std::string agentVersion;
  std::string executableName;
  bool managed = false;
  bool managedV2 = false;
  bool agentlessAccess = false;
};

class StatisticsEventsSender {
 public:
  // Event numbers the daemon's core sends.
  static constexpr std::int32_t kStartEvent = 0;
  static constexpr std::int32_t kJumpGateEvent = 4;

  virtual ~StatisticsEventsSender() = default;
  virtual void SetStartStatistics(const StartStatistics& values) = 0;
  virtual void SetJumpGateEnrolled(bool enrolled) = 0;
  virtual void SendEvent(std::int32_t event) = 0;
};

}  // namespace ksvornickstatistics
