#pragma once

// The endpoint behaviour every process of the agent shares on top of the IPC
// base: it answers the control commands each process must understand (IPC
// initialisation, settings changes pushed by other processes, name-cache
// exchange, termination requests), turns wake-up commands into forwarded
// control commands, closes the pseudo-sockets of sessions, refreshes the
// service port before a TCP retry, applies the logging settings once a TCP
// connection stands and can switch to an in-process connection.
//
// A settings change from another process is applied only when it arrives
// from the in-process network side itself or over an administrator-verified
// connection, and only for keys whose changes are shared between processes
// (settings/shared/property_change_command.h); anything else is logged and
// dropped.
//
// The endpoint registers with its own IPC base for what it serves (command
// classes 2 and 13, the settings-change, name-cache and secure-network
// callback control types) and sets up the process's control center on it,
// so the IPC core names none of them.
//
// Handlers run on the thread on which the base dispatches received commands;
// the terminate and init signals fire there.

#include "ipc/inter_process_base.h"
#include "settings/core/settings_interfaces.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ksasyncwrapper {
class ISteadyTimer;
}
namespace ksinterprocessbase {
class IIpcSettings;
class IpcServiceEndpoint;
namespace DeviceManagement {
class ControlCenterIPC;
}
}  // namespace ksinterprocessbase
namespace ksprocessconnector {
class IntraProcessConnector;
}

namespace ksshared {

// Why another process asks this one to end (parameter 1 of the request).
using TerminateReason = uint32_t;

inline constexpr uint8_t kControlSendStringPair = 4;
inline constexpr uint8_t kControlWakeupForward = 70;
inline constexpr uint8_t kControlSecureNetworkCallback = 80;
inline constexpr uint8_t kWakeupCommandClass = 13;
inline constexpr uint8_t kWakeupForward = 5;
inline constexpr uint8_t kPseudoSocketClosed = 4;

// A session's pseudo-socket as far as the endpoint closes it.
class IPseudoSocket {
 public:
  virtual ~IPseudoSocket() = default;
  virtual void CloseWithReason(bool reason) = 0;
};

struct SharedEndpointDependencies {
  // The process-wide settings object; may answer null (nothing is applied
  // then). Asked each time it is needed.
  std::function<kssettings::ISettingsPtr()> settings;
  // Brings the logging back end in line with the settings. Runs after every
  // finalised TCP connection, so it must be safe to run again: it re-reads
  // values and must not add observers that are already there. Defaults to
  // ApplyLoggingSettingsFrom.
  std::function<void(kssettings::ISettings&)> applyLoggingSettings;
  // The source of the service port for TCP retries; may be null.
  std::shared_ptr<ksinterprocessbase::IIpcSettings> ipcSettings;
  // The pseudo-socket of a session value, or null.
  std::function<std::shared_ptr<IPseudoSocket>(uint32_t session)> findPseudoSocket;
};

// Copies "Log_Directory", "Logging_Is_Paused", "Log_Level" and "Logging" into
// the logging front end, then lets the settings object keep them current.
void ApplyLoggingSettingsFrom(kssettings::ISettings& settings);

class InterProcessShared : public ksinterprocessbase::InterProcessBase {
 public:
  InterProcessShared(uint32_t ownProcessType, const ksversion::BuildVersion& version,
                     const ksinterprocessbase::InterProcessConfiguration& configuration,
                     ksinterprocessbase::InterProcessDependencies dependencies = {},
                     SharedEndpointDependencies shared = {});
  ~InterProcessShared() override;

  // Control command class 1, type 4 to process type 2: text3 as string
  // parameter 3, text2 as string parameter 2.
  void SendStringPairCommand(const std::wstring& text3, const std::wstring& text2);

  // Connects this endpoint to a network side that lives in the same process.
  // The caller waits for the connection as after any other start.
  void StartIntraProcessConnection(ksinterprocessbase::IpcServiceEndpoint& peer,
                                   const ksprocessconnector::CustomIpcSecret& secret);

  ksstd::DirectSignal<std::function<void(TerminateReason, bool)>> TerminateRequested;
  ksstd::DirectSignal<std::function<void(unsigned int, unsigned int)>> InitRequested;

 protected:
  void StopCommunication(int32_t reason) override;
  void ProcessControlCommand(const ksbcommand::BCommandPtr& command) override;
  void OnBeforeTcpRetry() override;
  void ReceivedTerminateProcess(const ksbcommand::BCommandPtr& command) override;
  void OnConnectionFinalized() override;

  // The port of the next TCP attempt from the IPC settings, if any.
  virtual void RefreshServicePort();
  // Logging settings on local TCP connections only; an in-process endpoint
  // shares the network side's logging.
  virtual void ApplyLoggingSettings();
  virtual void PseudoSocketClosed(const ksbcommand::BCommand& command, uint32_t session);
  // Every received class-2 (session) command; an endpoint that serves more
  // of that class overrides it and calls this for what it leaves.
  virtual void ProcessSessionCommand(const ksbcommand::BCommandPtr& command);
  // Whether a settings change may be taken from the current connection.
  virtual bool IsPropertyChangeSourceTrusted(const ksbcommand::BCommand& command) const;
  void ReceivedPropertyChange(const ksbcommand::BCommand& command);

  // A thread and a timer a subclass may keep for the endpoint; both are let
  // go when the communication stops.
  void SetWorkerThread(std::thread thread);
  void SetTimer(std::shared_ptr<ksasyncwrapper::ISteadyTimer> timer);
  bool HasWorkerThread() const;

 private:
  kssettings::ISettingsPtr GetSettings() const;
  void RegisterRoutes();
  // Class 2: pseudo-socket notices of sessions.
  void HandleSessionCommand(const ksbcommand::BCommand& command);
  // Class 13: wake-up commands.
  void HandleWakeupCommand(const ksbcommand::BCommand& command);

  const SharedEndpointDependencies m_Shared;
  const std::shared_ptr<ksinterprocessbase::DeviceManagement::ControlCenterIPC> m_ControlCenter;
  // Made in the constructor and dropped first in the destructor, so no
  // handler outlives the members it uses.
  std::vector<ksinterprocessbase::IpcRegistration> m_Routes;
  mutable std::mutex m_WorkerMutex;
  std::thread m_WorkerThread;
  std::shared_ptr<ksasyncwrapper::ISteadyTimer> m_Timer;
};

}  // namespace ksshared
