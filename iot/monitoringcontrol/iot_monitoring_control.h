#pragma once

// Switching the device's IoT monitoring on or off from a process other than
// the daemon: one IPC request to the service (class 1, type 176, parameter
// 1 the control command type as an unsigned 16-bit value), answered with
// the routine result in parameter 1 of the answer.
//
// Every Enable/Disable calls its handler exactly once, on an IPC thread or
// (when the IPC object is gone) at once on the caller's thread.

#include "base/nn.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace ksinterprocessbase {
class IInterProcessBase;
}

namespace ksiotmonitoring {

using ControlCommandType = std::uint16_t;
inline constexpr ControlCommandType kControlEnable = 1;
inline constexpr ControlCommandType kControlDisable = 2;

using ControlRoutineResult = std::uint16_t;
inline constexpr ControlRoutineResult kResultSuccess = 0;
// From this process's IPC layer.
inline constexpr ControlRoutineResult kResultTimeout = 1;
inline constexpr ControlRoutineResult kResultCanceled = 2;
inline constexpr ControlRoutineResult kResultAccessDenied = 3;
inline constexpr ControlRoutineResult kResultNoIpc = 4;
// From the daemon.
inline constexpr ControlRoutineResult kResultNotSupported = 5;
inline constexpr ControlRoutineResult kResultInternalError = 6;
inline constexpr ControlRoutineResult kResultConnectionError = 7;
inline constexpr ControlRoutineResult kResultProviderDatabaseError = 8;
inline constexpr ControlRoutineResult kResultCommandParsingError = 9;
inline constexpr ControlRoutineResult kResultNotManagedViaMDv2 = 10;
inline constexpr ControlRoutineResult kResultAlreadyInState = 11;
inline constexpr ControlRoutineResult kResultDeviceNotFound = 12;

inline constexpr std::uint8_t kControlCommandClass = 1;
inline constexpr std::uint8_t kControlCommandTypeIoTMonitoring = 176;
inline constexpr std::uint8_t kControlParam = 1;

class IoTMonitoringControl {
 public:
  using ResultHandler = std::function<void(ControlRoutineResult result)>;

  // How long the IPC layer waits for the daemon's answer; kept below the
  // monitoring command's own wait so the command reports the IPC time-out.
  static constexpr std::uint32_t kDefaultAnswerTimeoutSeconds = 20;

  static std::shared_ptr<IoTMonitoringControl> Create(
      const ksstd::nn_shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc,
      std::uint32_t answerTimeoutSeconds = kDefaultAnswerTimeoutSeconds);

  void Enable(ResultHandler handler);
  void Disable(ResultHandler handler);

 private:
  IoTMonitoringControl(std::weak_ptr<ksinterprocessbase::IInterProcessBase> ipc, std::uint32_t answerTimeoutSeconds);
  void Send(ControlCommandType type, ResultHandler handler);

  const std::weak_ptr<ksinterprocessbase::IInterProcessBase> m_Ipc;
  const std::uint32_t m_AnswerTimeoutSeconds;
};

}  // namespace ksiotmonitoring
