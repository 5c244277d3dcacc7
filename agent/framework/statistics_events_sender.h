#pragma once

// The agent's own statistics events: the start, changes of the management
// state, the migration to device management version 2, the augmented
// remote-control session and the jump-gate activation.
//
// The daemon's core stores the descriptive values it knows and asks for an
// event by kind. The sender builds the event's record from the values stored
// when it is sent, stamps it with the monotonic time and hands it to the
// send function (normally ksprotobufstatistics::Statistics::SendEvent). An
// event the statistics configuration has not enabled yet is remembered and
// sent once as soon as it is enabled, however often it was asked for.
//
// Threads: any thread may call; the enablement arrives on the
// configuration's thread. One lock guards the stored values and the
// per-kind entries; the send function runs outside it.

#include "base/signal.h"
#include "statistics/core/statistics.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kssettings {
class ISettings;
}
namespace ksclientstatistics {
class IClientStatisticsConfiguration;
}
namespace ksprotobufstatistics {
class StatisticsGuard;
}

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

class IStatisticsSender {
 public:
  virtual ~IStatisticsSender() = default;
  // Kinds outside 0 to 4 are ignored.
  virtual void SendEvent(std::int32_t kind) = 0;
  // The setters only store their value.
  virtual void SetDeviceTypeName(const std::string& value) = 0;
  virtual void SetModelName(const std::string& value) = 0;
  virtual void SetOsVersion(const std::string& value) = 0;
  virtual void SetPackageName(const std::string& value) = 0;
  virtual void SetProductBranding(const std::string& value) = 0;
  virtual void SetPackageVersionNumber(const std::string& value) = 0;
  virtual void SetIsDeviceManaged(bool value) = 0;
  virtual void SetIsDeviceManagedV2(bool value) = 0;
  virtual void SetIsListeningForInvitations(bool value) = 0;
  virtual void SetJumpGateAvailable(bool value) = 0;
  virtual void SetJumpGateEnrolled(bool value) = 0;
};

class StatisticsEventsSender : public IStatisticsSender, public std::enable_shared_from_this<StatisticsEventsSender> {
 public:
  // Event kinds.
  static constexpr std::int32_t kStartEvent = 0;
  static constexpr std::int32_t kManagementEvent = 1;
  static constexpr std::int32_t kMigrationEvent = 2;
  static constexpr std::int32_t kAugmentedSessionEvent = 3;
  static constexpr std::int32_t kJumpGateEvent = 4;
  static constexpr std::int32_t kEventKinds = 5;

  // The code of this build's processor in the records' numbering.
  static std::int32_t BuildCpuArchitecture();
  // The identity the kind is filed under; kinds outside 0 to 4 give an empty
  // identity.
  static ksprotobufstatistics::StatisticsEventIdentifier EventIdentity(std::int32_t kind);

  // Subscribes to the enablement of every kind at the configuration. The
  // guard (may be null) is flushed and released at destruction.
  static std::shared_ptr<StatisticsEventsSender> Create(
      const std::weak_ptr<kssettings::ISettings>& machineSettings,
      const std::shared_ptr<ksprotobufstatistics::StatisticsGuard>& guard,
      const std::weak_ptr<ksclientstatistics::IClientStatisticsConfiguration>& configuration,
      ksprotobufstatistics::StatisticsSender send);

  ~StatisticsEventsSender() override;
  StatisticsEventsSender(const StatisticsEventsSender&) = delete;
  StatisticsEventsSender& operator=(const StatisticsEventsSender&) = delete;

  void SendEvent(std::int32_t kind) override;
  void SetDeviceTypeName(const std::string& value) override;
  void SetModelName(const std::string& value) override;
  void SetOsVersion(const std::string& value) override;
  void SetPackageName(const std::string& value) override;
  void SetProductBranding(const std::string& value) override;
  void SetPackageVersionNumber(const std::string& value) override;
  void SetIsDeviceManaged(bool value) override;
  void SetIsDeviceManagedV2(bool value) override;
  void SetIsListeningForInvitations(bool value) override;
  void SetJumpGateAvailable(bool value) override;
  void SetJumpGateEnrolled(bool value) override;

  // The start values in the order the core reports them: model, OS, device
  // type, package, version, branding, the two management flags and the
  // jump-gate availability.
  virtual void SetStartStatistics(const StartStatistics& values);

 protected:
  // An inert sender without configuration or send function, for doubles of
  // the daemon's core: its events stay pending.
  StatisticsEventsSender();

 private:
  struct Values {
    std::string packageName = "Unknown";
    std::string deviceTypeName = "Unknown";
    std::string modelName = "Unknown";
    std::string osVersion = "Unknown";
    std::string productBranding = "Unknown";
    std::string packageVersionNumber = "Unknown";
    bool isDeviceManaged = false;
    bool isDeviceManagedV2 = false;
    bool isListeningForInvitations = false;
    bool jumpGateAvailable = false;
    bool jumpGateEnrolled = false;
  };
  struct Entry {
    bool enabled = false;
    bool pending = false;
    ksstd::SignalConnection subscription;
  };

  void Initialize();
  void OnEnabled(std::int32_t kind, bool enabled);
  // Builds the kind's record from the values and sends it; the caller
  // holds no lock.
  void Send(std::int32_t kind, const Values& values);

  std::weak_ptr<kssettings::ISettings> m_MachineSettings;
  std::shared_ptr<ksprotobufstatistics::StatisticsGuard> m_Guard;
  std::weak_ptr<ksclientstatistics::IClientStatisticsConfiguration> m_Configuration;
  ksprotobufstatistics::StatisticsSender m_Send;
  std::int32_t m_CpuArchitecture = 0;

  std::mutex m_Mutex;
  std::array<Entry, kEventKinds> m_Entries;
  Values m_Values;
};

}  // namespace ksvornickstatistics
