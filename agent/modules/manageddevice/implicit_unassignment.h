#pragma once

// The out-of-session module (type 22) through which a manager of the
// second-generation device management removes the device from the
// first-generation one. While the setting "IsManagedDevice" is true the
// module is registered for the manager command "unmanage first generation"
// (class 84, type 82), delivered only from managers that hold the right to
// unassign the device; it then runs the first-generation unmanage operation
// and answers the manager (class 84, type 83, parameter 1: 0 success,
// 6 failure).
//
// States: created -> (Start) following the setting: registered while it is
// true, not registered while it is false -> (Stop) stopped, never registered
// again. Start may fail (no settings): the module stays unregistered.
//
// Threads: Start and Stop on the module manager's thread; the setting's
// observer on the settings signal's thread; manager commands on the device
// management's thread; the unmanage completion on the control center's
// thread. Registration changes are serialised by the module's mutex, which
// is never held while a callback of the module runs.

#include "agent/framework/out_of_session_module.h"
#include "base/signal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kssettings {
class ISettings;
}
namespace ksconfig {
class KSNetwork;
}
namespace MDv2::CommandHandling {
class IManagerCommand;
}

namespace ksvornick::ImplicitUnassignment {

inline constexpr std::uint8_t kManagerCommandClass = 84;
inline constexpr std::uint8_t kUnmanageMDv1CommandType = 82;
inline constexpr std::uint8_t kUnmanageMDv1AnswerType = 83;
// Parameter 1 of the answer.
inline constexpr std::uint32_t kOutcomeSuccess = 0;
inline constexpr std::uint32_t kOutcomeFailure = 6;
// The error answer to a command the module does not handle.
inline constexpr std::uint32_t kUnexpectedCommandError = 3;

using ManagerCommand = std::shared_ptr<MDv2::CommandHandling::IManagerCommand>;
// Runs the first-generation unmanage for a received command and answers it.
using UnmanageAction = std::function<void(const ManagerCommand& managerCommand)>;

class IImplicitUnassignmentConsumer : public IOutOfSessionModuleConsumer {
 public:
  virtual OutOfSessionModuleType GetModuleType() = 0;
};

class ImplicitUnassignment;

class ImplicitUnassignmentConsumer final : public IImplicitUnassignmentConsumer {
 public:
  explicit ImplicitUnassignmentConsumer(std::weak_ptr<ImplicitUnassignment> module) : m_Module(std::move(module)) {}
  OutOfSessionModuleType GetModuleType() override { return OutOfSessionModuleType::ImplicitUnassignment; }

 private:
  std::weak_ptr<ImplicitUnassignment> m_Module;
};

class ImplicitUnassignment final : public IOutOfSessionModule, public std::enable_shared_from_this<ImplicitUnassignment> {
 public:
  // Only stores its arguments: reads no setting and starts nothing.
  static std::shared_ptr<ImplicitUnassignment> Create(std::weak_ptr<ksconfig::KSNetwork> network,
                                                      std::weak_ptr<kssettings::ISettings> settings,
                                                      UnmanageAction unmanage);
  ~ImplicitUnassignment() override;

  bool Start() override;
  void Stop() override;
  std::int64_t GetShutdownGraceSeconds() override { return 0; }
  OutOfSessionModuleType GetModuleType() override { return OutOfSessionModuleType::ImplicitUnassignment; }
  std::shared_ptr<IOutOfSessionModuleConsumer> GetConsumer() override { return m_Consumer; }

  // Handles a command the device management delivered; an empty command is
  // logged and dropped.
  void HandleManagerCommand(const ManagerCommand& managerCommand);

 private:
  ImplicitUnassignment(std::weak_ptr<ksconfig::KSNetwork> network, std::weak_ptr<kssettings::ISettings> settings,
                       UnmanageAction unmanage);
  void OnManagedDeviceChanged();
  // Both expect m_Mutex held.
  void RegisterForManagerCommandLocked();
  void UnregisterFromManagerCommandLocked();

  std::mutex m_Mutex;
  ksstd::SignalConnection m_Registration;      // guarded
  ksstd::SignalConnection m_SettingsObserver;  // guarded
  bool m_Stopped = false;                      // guarded
  const std::weak_ptr<ksconfig::KSNetwork> m_Network;
  const std::weak_ptr<kssettings::ISettings> m_Settings;
  const UnmanageAction m_Unmanage;
  std::shared_ptr<IImplicitUnassignmentConsumer> m_Consumer;
};

// The unmanage action of the daemon: asks the first-generation control
// center to unmanage the device and answers the manager with the outcome.
// Without a control center that offers the operation the manager gets no
// answer.
void UnmanageMDv1CommandHandler(const ManagerCommand& managerCommand);

// The module as the daemon's type-22 factory makes it.
std::shared_ptr<IOutOfSessionModule> CreateImplicitUnassignmentModule(std::weak_ptr<ksconfig::KSNetwork> network,
                                                                      std::weak_ptr<kssettings::ISettings> settings);

// Installs the type-22 module maker in the framework's registry.
void InstallImplicitUnassignmentMaker();

}  // namespace ksvornick::ImplicitUnassignment
