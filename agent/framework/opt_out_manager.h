#pragma once

// Carries the device's opt-out choice (machine setting "OptOutDevice") to
// the cloud and to the statistics configuration.
//
// States: idle; waiting for the client ID (a report is due but the device
// has none yet: the manager watches "ClientIdOfSession_64"); report in flight
// (the answer handler keeps the manager alive). Opting in only tells the
// statistics configuration. Opting out sends the report (command class 125,
// type 1) to the service at device ID 125; only an accepted report marks the
// device as opted out in the configuration hub (decision-data item 34) and
// the statistics configuration. Nothing retries a failed report: the next
// change of the setting does.
//
// Settings notifications and secure-network answers arrive on those
// components' threads; every callback but the answer handler holds the
// manager weakly.

#include "base/signal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kssettings {
class ISettings;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace kssecurenetwork {
class ISecureNetwork;
}
namespace ksclientstatistics {
class IClientStatisticsConfiguration;
}
namespace ksbcommand {
class BCommand;
}

namespace ksoptout {

// 0 not opted out, 1 opted out; 2 is reported with the opposite flag value.
using OptOutState = std::int32_t;
// 0 success, non-zero failure (1 for a failed send, else the service's code).
using ResultFunction = std::function<void(std::int32_t result)>;

class IOptOutManager {
 public:
  virtual ~IOptOutManager() = default;
  virtual void SetOptOut(OptOutState state, ResultFunction result) = 0;
};

class OptOutManager : public IOptOutManager, public std::enable_shared_from_this<OptOutManager> {
 public:
  // The secure network's destination and the report's command.
  static constexpr std::uint64_t kDestination = 125;
  static constexpr std::uint8_t kCommandClass = 125;
  static constexpr std::uint8_t kCommandType = 1;
  static constexpr std::uint32_t kOptOutDecisionDataItem = 34;

  // Subscribes to "OptOutDevice" (handled at once) when the settings exist.
  static std::shared_ptr<OptOutManager> Create(
      const std::shared_ptr<ksclientstatistics::IClientStatisticsConfiguration>& statisticsConfiguration,
      const std::shared_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
      const std::weak_ptr<kssettings::ISettings>& settings,
      const std::shared_ptr<ksconfiguration::IConfigurationHub>& hub);

  ~OptOutManager() override;
  OptOutManager(const OptOutManager&) = delete;
  OptOutManager& operator=(const OptOutManager&) = delete;

  void SetOptOut(OptOutState state, ResultFunction result) override;
  void SendCommand(OptOutState state, ResultFunction result);

  // The report for a state and client ID; exposed for tests of its layout.
  static ksbcommand::BCommand BuildReport(OptOutState state, std::int64_t clientId);

 protected:
  // A manager without collaborators that does nothing, for doubles of the
  // daemon's core.
  OptOutManager();

 private:
  void Init();
  void HandleAnswer(bool failed, const std::wstring& error, const ksbcommand::BCommand& answer,
                    const ResultFunction& result);

  std::shared_ptr<ksclientstatistics::IClientStatisticsConfiguration> m_StatisticsConfiguration;
  std::shared_ptr<kssecurenetwork::ISecureNetwork> m_SecureNetwork;
  std::weak_ptr<kssettings::ISettings> m_Settings;
  std::shared_ptr<ksconfiguration::IConfigurationHub> m_Hub;

  std::mutex m_Mutex;  // guards the two subscriptions
  ksstd::SignalConnection m_PendingClientIdSubscription;
  ksstd::SignalConnection m_OptOutSubscription;
};

}  // namespace ksoptout
