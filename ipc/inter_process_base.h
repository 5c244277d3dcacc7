#pragma once

// The client end of the local inter-process communication: the object through
// which a process of the agent connects to the daemon's network side (the
// service) and exchanges commands with it and, through it, with the other
// processes of the agent.
//
// Connection state (GetConnectionState; GetState gives the same numbers):
//   kNotConnected (0)       no transport
//   kTransportStarting (1)  TCP connect under way, or an in-process half
//                           installed
//   kHandshaking (2)        transport up; IPC authentication and the InitIPC
//                           exchange under way
//   kFinalized (3)          commands flow both ways
// Transitions: 0 -> 1 on a connect; 1 -> 2 when the transport reports it is
// up; 2 -> 3 when every running process answered InitIPC; any -> 0 when the
// transport closes or breaks, an attempt is given up or the communication
// stops. A retry goes 0 -> 1 again.
//
// Handshake, once the transport is up:
//   C -> S IPCAuth {9: challenge C1, 11: secret UUID}
//   S -> C IPCAuth {10: MD5(C1 | service key), 9: challenge C2}
//   C -> S IPCAuth {10: MD5(C2 | client key)}
//   C -> S and every other process: InitIPC; each answers InitIPC_Response,
//   the service's carrying the mask of running processes. When every running
//   process has answered, the connection is finalised: commands queued so
//   far leave in order, Connected is emitted (ConnectConnected), the queued
//   received commands are scheduled, OnConnectionFinalized runs, the service
//   is told and ConnectionEstablished is emitted; only then is the caller of
//   ConnectToOtherProcess released.
//
// Received commands run on two strands of the shared pool: a few class-4
// commands on a dedicated one, everything else on GetStrand(). Until the
// owner calls SetReadyToProcessCommands(true) only the handshake's own
// commands run; the others wait in the incoming queue. A received command
// is first matched against the pending requests (its callback gets it), then
// dispatched: control commands (class 1) to ProcessControlCommand, which
// handles the handshake, terminate and disconnect requests itself and
// passes the rest to the route registered for the type; other classes to
// the handler registered for the class (ipc/ipc_command_routes.h). Nothing
// here knows the components behind the routes.
//
// Every callback of a send is finished exactly once: with the answer, at its
// time-out, or cancelled when the destination leaves, the connection drops,
// the initialisation fails or the object stops.
//
// Always owned by a std::shared_ptr; ShutDown() must be called before the
// last reference goes.
//
// Lock order inside the object: the state mutex before the connected-process
// map; the outgoing-queue mutex before the timer mutex (finalisation cancels
// the attempt timers under it) and before the connector's own locks (queued
// commands leave under it); the incoming-queue mutex before the connector's
// locks (commands are pulled under it). Every other mutex is a leaf. The
// state mutex is held while the InitIPC_Response hooks run
// (OnServiceInitIpcResponse, OnInitIpcResponseFlag, OnFrameworkProcessAnnounced
// there), so they must neither send nor wait; no lock is held while a signal
// is emitted, a route or any other hook runs, or a send callback or the
// administrator proof is called.

#include "base/build_version.h"
#include "base/signal.h"
#include "base/timers.h"
#include "wire/bcommand.h"
#include "system/clientbase/bcommand_callback.h"
#include "ipc/command_dispatcher.h"
#include "ipc/ipc_command_routes.h"
#include "ipc/process_connector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace ksasyncwrapper {
class IStrand;
}
namespace kstimeutils {
class IBaseClock;
}

namespace ksinterprocessbase {

// Process types: one bit each.
inline constexpr uint32_t kProcessTypeService = 0x1;
inline constexpr uint32_t kProcessTypeFramework = 0x4;
inline constexpr uint32_t kProcessTypeMassAssignment = 0x20;
inline constexpr uint32_t kProcessTypeCommandLine = 0x100000;
inline constexpr uint32_t kAllProcessTypes = 0x2DD81FF;

// Control commands (command class 1).
inline constexpr uint8_t kControlCommandClass = 1;
inline constexpr uint8_t kControlInitIPC = 1;
inline constexpr uint8_t kControlInitIPCResponse = 2;
inline constexpr uint8_t kControlTerminateProcess = 12;
inline constexpr uint8_t kControlDisconnectIPC = 22;
inline constexpr uint8_t kControlIPCAuth = 45;
inline constexpr uint8_t kControlNotice = 53;
inline constexpr uint8_t kControlIPCConnected = 60;

// Parameters the IPC layer adds to commands.
inline constexpr uint8_t kParamRedispatchAnswer = 240;
inline constexpr uint8_t kParamSenderType = 243;
inline constexpr uint8_t kParamDestination = 253;

// Disconnect reasons.
enum DisconnectReason : int32_t {
  kReasonInvalid = 0,
  kReasonUserEnd = 1,
  kReasonLogoff = 2,
  kReasonSystemShutdown = 3,
  kReasonTerminatedByNetwork = 4,
  kReasonConnectionClosed = 5,
  kReasonReadFailed = 6,
  kReasonExternalAPITooOld = 7,
  kReasonIncompatibleVersion = 8,
  kReasonExternalAPITooNew = 9,
  kReasonMaintenance = 10,
  kReasonAuthentificationFailed = 11,
  kReasonOtherGUIProcessRunning = 12,
};
// The reason's name, or null outside 0..12.
const char* DisconnectReasonName(int32_t reason);

// Answers of ConnectToOtherProcess.
inline constexpr int32_t kConnectResultConnected = 0;
inline constexpr int32_t kConnectResultNoConnection = 3;

// Results of an administrator proof.
enum AdminProofResult : int32_t {
  kProofVerified = 0,
  kProofNotRequired = 1,
  kProofTransferFailed = 2,
  kProofTransferDenied = 3,
  kProofSecretUnreadable = 4,
  kProofSecretRejected = 5,
  kProofProtocolViolation = 6,
  kProofCommunicationError = 7,
};

// Proves administrator rights to another process. The IPC object holds no
// knowledge of how; it only waits for the result.
class IAdminProof {
 public:
  virtual ~IAdminProof() = default;
  // `done` is called once, with an AdminProofResult, on any thread.
  virtual void PerformVerification(uint32_t processType, std::function<void(int32_t result)> done) = 0;
};

struct ConnectedProcessRecord {
  uint32_t processId = 0;  // 0 once the process disconnected
  bool runsAsRoot = false;
  bool flag = false;
};

struct InterProcessConfiguration {
  // Prove administrator rights to the service during the handshake.
  bool eagerAdminProof = false;
  bool notifyFrameworkAnnounce = false;
};

// What the IPC object takes from its surroundings.
struct InterProcessDependencies {
  // Time-outs of the handshake, the retries and the send callbacks; timers
  // on the process-wide shared pool when empty.
  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory;
  // Without one, administrator rights can never be proven: such sends are
  // cancelled and an eager handshake proof fails.
  std::shared_ptr<IAdminProof> adminProof;
};

enum class ConnectionState : int32_t {
  kNotConnected = 0,
  kTransportStarting = 1,
  kHandshaking = 2,
  kFinalized = 3,
};

class IInterProcessBase : public IIpcHandlerRegistrar {
 public:
  enum AdminVerification : int32_t {
    kNoAdminVerification = 0,
    kRequireAdminVerification = 1,
  };
  using ResponseCallback = ksclientbase::BCommandCallback::ResponseCallback;

  ~IInterProcessBase() override = default;

  virtual void ShutDown(int32_t reason, bool final) = 0;
  // sessionId -1 leaves the command's IPC session value alone.
  virtual int32_t SendCommand(ksbcommand::BCommand& command, uint32_t destinationTypes,
                              int32_t sessionId) = 0;
  // The request number given to the command (parameter 255), or 0 when
  // onlyIfConnected refused it. The command is changed in place.
  virtual int32_t SendCommand(ksbcommand::BCommand& command, uint32_t destinationTypes,
                              const ResponseCallback& callback, uint32_t timeoutSeconds,
                              bool onlyIfConnected, AdminVerification adminVerification) = 0;
  virtual ksstd::SignalConnection ConnectConnectionEstablished(
      std::function<void(const std::shared_ptr<ksprocessconnector::ProcessConnector>&)> slot) = 0;
  virtual ksstd::SignalConnection ConnectProcessTypeChanged(std::function<void(unsigned int)> slot) = 0;
  virtual int32_t GetDisconnectReason() const = 0;
  // The router's time as the network side knows it; the clock is made on
  // first use and subscribes again after every reconnection.
  virtual std::shared_ptr<kstimeutils::IBaseClock> SubscribeToRouterClock() = 0;
  virtual bool NeedsAdminVerification() const = 0;
  virtual bool IsServiceRunningAsRoot() const = 0;
  virtual bool HasProcessType(uint32_t typeMask) const = 0;
  virtual ConnectedProcessRecord GetConnectedProcessInfo(uint32_t processType) const = 0;
  virtual void SetReadyToProcessCommands(bool ready) = 0;
  // The process type this process announced itself with.
  virtual uint32_t GetOwnProcessType() const = 0;
};

// The IPC object the process currently talks through; set and cleared by
// the owner of the endpoint.
void SetCurrentIpc(const std::shared_ptr<IInterProcessBase>& ipc);
std::shared_ptr<IInterProcessBase> GetCurrentIpc();

class InterProcessBase : public IInterProcessBase,
                         public IIpcCommandRoutes,
                         public std::enable_shared_from_this<InterProcessBase> {
 public:
  InterProcessBase(uint32_t ownProcessType, const ksversion::BuildVersion& version,
                   const InterProcessConfiguration& configuration,
                   InterProcessDependencies dependencies = {});
  ~InterProcessBase() override;
  InterProcessBase(const InterProcessBase&) = delete;
  InterProcessBase& operator=(const InterProcessBase&) = delete;

  // IInterProcessBase
  void ShutDown(int32_t reason, bool final) override;
  int32_t SendCommand(ksbcommand::BCommand& command, uint32_t destinationTypes,
                      int32_t sessionId) override;
  int32_t SendCommand(ksbcommand::BCommand& command, uint32_t destinationTypes,
                      const ResponseCallback& callback, uint32_t timeoutSeconds, bool onlyIfConnected,
                      AdminVerification adminVerification) override;
  void RegisterHandler(uint8_t commandClass, const std::set<uint8_t>& commandTypes,
                       const PrioritizedHandler<IIpcCommandHandler>& handler) override;
  void SetDefaultHandler(uint8_t commandClass,
                         const PrioritizedHandler<IIpcCommandHandler>& handler) override;
  ksstd::SignalConnection ConnectConnectionEstablished(
      std::function<void(const std::shared_ptr<ksprocessconnector::ProcessConnector>&)> slot) override;
  ksstd::SignalConnection ConnectProcessTypeChanged(std::function<void(unsigned int)> slot) override;
  int32_t GetDisconnectReason() const override;
  std::shared_ptr<kstimeutils::IBaseClock> SubscribeToRouterClock() override;
  bool NeedsAdminVerification() const override;
  bool IsServiceRunningAsRoot() const override;
  bool HasProcessType(uint32_t typeMask) const override;
  ConnectedProcessRecord GetConnectedProcessInfo(uint32_t processType) const override;
  void SetReadyToProcessCommands(bool ready) override;
  uint32_t GetOwnProcessType() const override;

  // IIpcCommandRoutes. Refused (std::logic_error): class 1, and the control
  // types handled here (InitIPC, InitIPC_Response, TerminateProcess,
  // DisconnectIPC, Notice, AccessDenied).
  IpcRegistration RegisterCommandClassHandler(uint8_t commandClass, IpcCommandRoute handler) override;
  IpcRegistration RegisterControlCommandRoute(uint8_t commandType, IpcCommandRoute handler) override;
  ksstd::SignalConnection ConnectConnected(std::function<void()> slot) override;
  ksstd::SignalConnection ConnectShutDown(std::function<void()> slot) override;

  // Connects to the service over local TCP and blocks until the connection
  // is finalised or given up. connectionMode 1 is local TCP. The secret is
  // the one both ends share; without it the service refuses the process.
  virtual int32_t ConnectToOtherProcess(std::optional<uint16_t> port, uint8_t connectionMode,
                                        bool serviceKnownRunning,
                                        std::optional<ksprocessconnector::CustomIpcSecret> secret);

  // The in-process road: the owner creates its half of an in-process pair
  // with MakeConnectorEventFunction(), connects it to the service and hands
  // it over here; the handshake then runs without timers or retries.
  ksprocessconnector::EventFunction MakeConnectorEventFunction();
  void StartIntraProcessCommunication(const ksprocessconnector::IProcessConnectorPtr& connector,
                                      const ksprocessconnector::CustomIpcSecret& secret);

  // Runs a received (or looped-back) command: answer matching, then the
  // handler of its class.
  void ProcessCommand(const ksbcommand::BCommandPtr& command);
  bool DispatchToRegisteredHandlers(const ksbcommand::BCommandPtr& command);

  ksasyncwrapper::IStrand& GetStrand();
  ConnectionState GetConnectionState() const;
  // The connection state as its number, for callers and logs that compare
  // numbers.
  int32_t GetState() const { return static_cast<int32_t>(GetConnectionState()); }
  uint32_t GetRunningProcessesMask() const;
  uint32_t GetConnectedTypesMask() const;
  ksprocessconnector::IProcessConnectorPtr GetNetworkConnector() const;
  bool IsTerminateRequested() const;

  // Which strand a received command runs on.
  static bool IsDedicatedStrandCommand(const ksbcommand::BCommand& command);

 protected:
  // The endpoints' hooks. Each runs where the object reached that point of
  // the handshake or of a received control command (mostly on the strand);
  // the defaults do what every endpoint needs, so an override calls them
  // unless it replaces that behaviour on purpose.
  virtual void OnInitIpcResponseFlag(bool flag);
  virtual void OnIpcTerminated() = 0;
  virtual void ShutDownInternal(int32_t reason);
  virtual void StopCommunication(int32_t reason);
  virtual void OnShutDownComplete();
  // Every received control command; see the routing at the top.
  virtual void ProcessControlCommand(const ksbcommand::BCommandPtr& command);
  virtual void EventConnectionClosed();
  virtual void EventConnectFailed() = 0;
  virtual void EventReadFailed() = 0;
  virtual void OnBeforeTcpRetry();
  virtual int32_t GetEndpointCode() const = 0;
  virtual void FillInitIpc(ksbcommand::BCommand& command);
  virtual void OnServiceInitIpcResponse();
  virtual void OnFrameworkProcessAnnounced();
  virtual void ReceivedInitIpc(const ksbcommand::BCommandPtr& command);
  virtual void ReceivedInitIpcResponse(const ksbcommand::BCommandPtr& command);
  virtual void ExtendInitIpcResponse(ksbcommand::BCommand& answer);
  virtual void ReceivedDisconnectIpc(const ksbcommand::BCommandPtr& command);
  virtual void ReceivedTerminateProcess(const ksbcommand::BCommandPtr& command);
  virtual void CheckAllProcessesInitialized();
  virtual void FinalizeConnection();
  virtual void OnConnectionFinalized();

  // The concrete endpoints install the dispatchers of the classes they serve.
  void SetCommandDispatcher(uint8_t commandClass, std::shared_ptr<IpcCommandDispatcher> dispatcher);
  void SetDisconnectReason(int32_t reason);
  // The port of the next TCP attempt.
  void SetServicePort(uint16_t port);
  // Wakes whoever waits in ConnectToOtherProcess without a connection.
  void CancelConnectedWait();

  ksstd::DirectSignal<std::function<void()>> Connected;
  ksstd::DirectSignal<std::function<void()>> Disconnected;

 private:
  // Everything else: ipc/inter_process_base_impl.h.
  class Impl;
  std::unique_ptr<Impl> m_Impl;
};

namespace detail {
// Tests only: forgets that a final shutdown happened in this process.
void ResetFinalShutdownForTesting();
}  // namespace detail

}  // namespace ksinterprocessbase
