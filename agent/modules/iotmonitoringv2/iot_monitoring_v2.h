#pragma once

// The out-of-session module (type 23) that switches the device's IoT
// monitoring between the two generations of the monitoring back end. It
// answers the local "enable"/"disable" requests of the command line (IPC
// class 1, type 176; answer type 177 with the routine result), creates or
// removes the device's vault at the IoT provider, keeps the vault ID and the
// enabled flag in the device-management (MDv2) device state, and installs
// the matching generation of strategies into the control-monitoring
// interface (module 1), the provider communication (module 2) and the
// communication module (module 5). Only a device managed through MDv2 can
// switch.
//
// Device state: (disabled, no or nil vault ID) --enable--> (enabled, valid
// vault ID) --disable--> (disabled, nil vault ID). The state outlives the
// module; Start reads it back and records the generation it implies without
// installing strategies: the monitoring modules choose their own at start.
//
// Threads: Start and Stop on the module manager's thread; requests on the
// IPC handler's thread; provider answers on the secure network's callback
// thread. m_Mutex guards the generation in force and serialises every
// switch; while it is held the module calls only the strategy factory and
// the three monitoring modules' Switch operations, which never call back
// into it. Completions and IPC answers are sent after it is released. Every
// callback holds the module weakly.

#include "agent/framework/out_of_session_module.h"
#include "base/signal.h"
#include "iot/monitoringcontrol/iot_monitoring_control.h"
#include "iot/monitoringv2/vault_id.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace ksbcommand {
class BCommand;
}
namespace kssecurenetwork {
class ISecureNetwork;
}
namespace MDv2 {
class IIoTManagedDeviceInterface;
}
namespace ksiotmonitoring {
class IIoTMonitoringIpcCommandHandler;
class IMonitoringStrategyFactory;
namespace Communication {
class IDeviceVaultRequests;
}
}  // namespace ksiotmonitoring
namespace ksvornick {
class IControlMonitoringInterfaceConsumer;
namespace PlatformProviderCommunication {
class ICommunicationStrategySwitch;
}
namespace CommunicationModule {
class IProviderResponseStrategySwitch;
}
}  // namespace ksvornick

namespace ksvornick::IoTMonitoringV2 {

enum class IoTMonitoringStrategy : std::uint16_t { V1 = 0, V2 = 1 };

class IIoTMonitoringV2Consumer : public IOutOfSessionModuleConsumer {
 public:
  virtual OutOfSessionModuleType GetModuleType() = 0;
};

class IoTMonitoringV2;

class IoTMonitoringV2Consumer final : public IIoTMonitoringV2Consumer {
 public:
  explicit IoTMonitoringV2Consumer(std::weak_ptr<IoTMonitoringV2> module) : m_Module(std::move(module)) {}
  OutOfSessionModuleType GetModuleType() override { return OutOfSessionModuleType::IoTMonitoringV2; }

 private:
  const std::weak_ptr<IoTMonitoringV2> m_Module;
};

// What the module works with beyond the monitoring modules the provider
// hands out.
struct IoTMonitoringV2Links {
  std::weak_ptr<ksiotmonitoring::IIoTMonitoringIpcCommandHandler> ipcCommandHandler;
  std::weak_ptr<kssecurenetwork::ISecureNetwork> secureNetwork;
  std::weak_ptr<MDv2::IIoTManagedDeviceInterface> iotDevice;
  // Both needed: without them no module is made.
  std::shared_ptr<ksiotmonitoring::IMonitoringStrategyFactory> strategies;
  std::shared_ptr<ksiotmonitoring::Communication::IDeviceVaultRequests> vaultRequests;
};

class IoTMonitoringV2 final : public IOutOfSessionModule, public std::enable_shared_from_this<IoTMonitoringV2> {
 public:
  using Completion = std::function<void(ksiotmonitoring::ControlRoutineResult result)>;
  using AnswerFunction = std::function<void(const ksbcommand::BCommand& answer)>;

  // Empty (and logged) when the provider lacks one of the three monitoring
  // modules or the links lack the strategy factory or the vault requests.
  static std::shared_ptr<IoTMonitoringV2> Create(const std::weak_ptr<IOutOfSessionModuleProvider>& provider,
                                                 IoTMonitoringV2Links links);
  ~IoTMonitoringV2() override;

  // False when the device state is gone or inconsistent (enabled without a
  // valid vault ID), or the IPC handler is gone.
  bool Start() override;
  void Stop() override;
  std::int64_t GetShutdownGraceSeconds() override { return 0; }
  OutOfSessionModuleType GetModuleType() override { return OutOfSessionModuleType::IoTMonitoringV2; }
  std::shared_ptr<IOutOfSessionModuleConsumer> GetConsumer() override { return m_Consumer; }

  // Answers requests with operation 1 (enable) or 2 (disable) once they are
  // done; other requests get no answer.
  void HandleIoTMonitoringIpcCommand(const ksbcommand::BCommand& request, const AnswerFunction& answer);
  // The completion runs once, possibly on the secure network's thread; not
  // at all when the device state is gone as the request arrives.
  void EnableIoTMonitoring(Completion completion);
  void DisableIoTMonitoring(Completion completion);

  IoTMonitoringStrategy GetStrategy();

 private:
  IoTMonitoringV2(std::shared_ptr<PlatformProviderCommunication::ICommunicationStrategySwitch> providerCommunication,
                  std::shared_ptr<IControlMonitoringInterfaceConsumer> controlMonitoring,
                  std::shared_ptr<CommunicationModule::IProviderResponseStrategySwitch> communicationModule,
                  IoTMonitoringV2Links links);
  void SwitchIoTMonitoringStrategy(IoTMonitoringStrategy strategy, const ksiotmonitoring::VaultID& vaultId);
  void OnVaultCreated(bool isNew, const ksiotmonitoring::VaultID& vaultId, const Completion& completion);
  void OnDeviceUnenrolled(const Completion& completion);

  const std::shared_ptr<PlatformProviderCommunication::ICommunicationStrategySwitch> m_ProviderCommunication;
  const std::shared_ptr<IControlMonitoringInterfaceConsumer> m_ControlMonitoring;
  const std::shared_ptr<CommunicationModule::IProviderResponseStrategySwitch> m_CommunicationModule;
  const IoTMonitoringV2Links m_Links;
  std::mutex m_Mutex;
  IoTMonitoringStrategy m_Strategy = IoTMonitoringStrategy::V1;  // guarded
  ksstd::SignalConnection m_IpcRegistration;                     // guarded
  std::shared_ptr<IoTMonitoringV2Consumer> m_Consumer;
};

// How the type-23 maker finds the module's neighbours: the catalogue hands
// the IPC command handler and the MDv2 IoT interface over as opaque objects
// (the network's and the managed device's monitoring objects), which these
// functions turn into the interfaces. An empty function or result leaves the
// neighbour missing.
struct IoTMonitoringV2Services {
  std::function<std::weak_ptr<ksiotmonitoring::IIoTMonitoringIpcCommandHandler>(const std::weak_ptr<void>&)>
      ipcCommandHandler;
  std::function<std::weak_ptr<MDv2::IIoTManagedDeviceInterface>(const std::weak_ptr<void>&)> iotDevice;
  std::shared_ptr<ksiotmonitoring::IMonitoringStrategyFactory> strategies;
  std::shared_ptr<ksiotmonitoring::Communication::IDeviceVaultRequests> vaultRequests;
};

// Installs the type-23 module maker in the framework's registry.
void InstallIoTMonitoringV2Maker(IoTMonitoringV2Services services);

}  // namespace ksvornick::IoTMonitoringV2
