#pragma once

// The client end of the local inter-process communication: the object through
// which a process of the agent connects to the daemon's network side (the
// service) and exchanges commands with it and, through it, with the other
// processes of the agent.
//
// Connection state (GetState):
//   0 not connected
//   1 transport being set up (TCP connect, or an in-process half installed)
//   2 connected; IPC authentication and InitIPC exchange under way
//   3 finalised; commands flow both ways
//
// Handshake, once the transport is up:
//   C -> S IPCAuth {9: challenge C1, 11: secret UUID}
//   S -> C IPCAuth {10: MD5(C1 | service key), 9: challenge C2}
//   C -> S IPCAuth {10: MD5(C2 | client key)}
//   C -> S and every other process: InitIPC; each answers InitIPC_Response,
//   the service's carrying the mask of running processes. When every running
//   process has answered, the connection is finalised: commands queued so
//   far leave in order, Connected is emitted, OnConnectionFinalized runs,
//   the service is told and ConnectionEstablished is emitted; only then is
//   the caller of ConnectToOtherProcess released.
//
// Received commands run on two strands of the shared pool. Until the owner
// calls SetReadyToProcessCommands(true) only the handshake's own commands
// run; the others wait in the incoming queue.
//
// Every callback of a send is finished exactly once: with the answer, at its
// time-out, or cancelled when the destination leaves, the connection drops,
// the initialisation fails or the object stops.
//
// Always owned by a std::shared_ptr; ShutDown() must be called before the
// last reference goes.

#include "base/build_version.h"
#include "base/signal.h"
#include "base/timed_wait_event.h"
#include "base/timers.h"
#include "wire/bcommand.h"
#include "ipc/command_dispatcher.h"
#include "ipc/process_connector.h"
#include "ipc/response_callback_table.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace ksasyncwrapper {
class IStrand;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace kstimeutils {
class IBaseClock;
}
namespace ksinterprocessbase {
class IpcRouterClock;
namespace DeviceManagement {
class ControlCenterIPC;
}
}  // namespace ksinterprocessbase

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
  // The process's configuration hub: renewed at every finalised connection
  // and given the handler's pushes. May be null.
  std::shared_ptr<ksconfiguration::IConfigurationHub> configurationHub;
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

  ksasyncwrapper::IStrand& GetStrand() { return *m_GeneralStrand; }
  int32_t GetState() const { return m_State.load(); }
  uint32_t GetOwnProcessType() const override { return m_OwnProcessType; }
  uint32_t GetRunningProcessesMask() const { return m_RunningProcesses.load(); }
  uint32_t GetConnectedTypesMask() const { return m_ConnectedTypes.load(); }
  ksprocessconnector::IProcessConnectorPtr GetNetworkConnector() const;
  bool IsTerminateRequested() const;

  // Which strand a received command runs on.
  static bool IsDedicatedStrandCommand(const ksbcommand::BCommand& command);

 protected:
  virtual void OnInitIpcResponseFlag(bool flag);
  virtual void OnIpcTerminated() = 0;
  virtual void ShutDownInternal(int32_t reason);
  virtual void StopCommunication(int32_t reason);
  virtual void OnShutDownComplete();
  virtual void ProcessControlCommand(const ksbcommand::BCommandPtr& command);
  // One per further command class; the endpoints override the ones they serve.
  virtual void ProcessCommandClass6(const ksbcommand::BCommandPtr& command);
  virtual void ProcessCommandClass3(const ksbcommand::BCommandPtr& command);
  virtual void ProcessCommandClass26(const ksbcommand::BCommandPtr& command);
  virtual void ProcessCommandClass2(const ksbcommand::BCommandPtr& command);
  virtual void ProcessCommandClass4(const ksbcommand::BCommandPtr& command);
  virtual void ProcessCommandClass12(const ksbcommand::BCommandPtr& command);
  virtual void ProcessCommandClass119(const ksbcommand::BCommandPtr& command);
  virtual void ProcessCommandClass13(const ksbcommand::BCommandPtr& command);
  virtual void ProcessCommandClass128(const ksbcommand::BCommandPtr& command);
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
  void SetServicePort(uint16_t port) { m_ServicePort = port; }
  // Wakes whoever waits in ConnectToOtherProcess without a connection.
  void CancelConnectedWait();

  ksstd::DirectSignal<std::function<void()>> Connected;
  ksstd::DirectSignal<std::function<void()>> Disconnected;

 private:
  void EventFunctionInternal(const ksprocessconnector::IProcessConnectorPtr& connector, int32_t event);
  bool StartTcpCommunicationInternal();
  bool WaitForConnect();
  void StartIPCAuthentication();
  void Received_IPCAuth(const ksbcommand::BCommandPtr& command);
  void Receive_RouterTime(const ksbcommand::BCommand& command);
  void StartInitTimer();
  void HandleTimer(bool overall);
  void AsyncWaitAndRetryCommunication();
  int32_t RetryConnectionMode();
  void HandleRetryTimer(int32_t mode);
  void AbortInitializingIPC();
  void CancelTimers();
  void KillNetworkConnector();
  void FinishHandshakeProof(int32_t result);
  bool ShouldFinalize() const;

  void ReceiveCommands();
  bool BypassesIncomingQueue(const ksbcommand::BCommand& command) const;
  void PostToStrand(const ksprocessconnector::IProcessConnectorPtr& from, const ksbcommand::BCommandPtr& command);
  // `from` is the connector the command arrived on (null for a loop-back);
  // its authentication state, not the current connector's, decides whether
  // the command may run.
  void ProcessCommandFrom(const ksprocessconnector::IProcessConnectorPtr& from,
                          const ksbcommand::BCommandPtr& command);
  void ProcessQueuedCommands();
  void WaitUntilCommandsAreHandled();
  bool SendNow(const ksprocessconnector::IProcessConnectorPtr& connector,
               const ksbcommand::BCommand& command);
  void DoAdminVerification(std::function<void(int32_t)> parked);
  void FinishAdminProof(int32_t result);
  // Runs the administrator proof (or fails it at once without a prover) and
  // hands the result to `finish` while this object still exists. Called
  // without the state mutex: the prover may call back at once.
  void StartAdminProof(void (InterProcessBase::*finish)(int32_t));
  // Finishes every pending callback with Canceled, leaving the table open.
  void CancelPendingCallbacks();

  void StoreConnector(ksprocessconnector::IProcessConnectorPtr connector);

  ksstd::DirectSignal<std::function<void(const std::shared_ptr<ksprocessconnector::ProcessConnector>&)>>
      m_ConnectionEstablished;
  ksstd::DirectSignal<std::function<void(unsigned int)>> m_ProcessTypeChanged;

  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> m_TimerFactory;
  std::mutex m_TimerMutex;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_AttemptTimer;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_RetryTimer;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_OverallTimer;

  std::mutex m_StateMutex;
  ksprocessconnector::IProcessConnectorPtr m_NetworkConnector;  // atomic operations only
  const uint32_t m_OwnProcessType;
  const ksversion::BuildVersion m_Version;
  std::atomic<uint32_t> m_ConnectedTypes{0};
  std::atomic<uint32_t> m_RunningProcesses{0};
  std::atomic<uint16_t> m_ServicePort{0};
  std::atomic<bool> m_ServiceKnownRunning{false};
  ksstd::TimedWaitEvent m_ConnectedEvent{1};
  std::atomic<int32_t> m_State{0};

  std::mutex m_OutgoingMutex;
  std::deque<ksbcommand::BCommand> m_OutgoingQueue;

  std::mutex m_IncomingMutex;
  struct Incoming {
    ksprocessconnector::IProcessConnectorPtr from;
    ksbcommand::BCommandPtr command;
  };
  std::deque<Incoming> m_IncomingQueue;
  bool m_Ready = false;
  bool m_DeferredNotReady = false;

  mutable std::mutex m_MapMutex;
  std::map<uint32_t, ConnectedProcessRecord> m_ConnectedProcesses;

  std::atomic<int32_t> m_DisconnectReason{0};
  ksstd::TimedWaitEvent m_NoticeEvent{1};
  ksstd::TimedWaitEvent m_ReadyEvent{1};
  std::atomic<bool> m_Retrying{false};
  std::atomic<int32_t> m_AttemptTimeoutSeconds{4};
  mutable std::mutex m_TerminateMutex;
  bool m_TerminateRequested = false;
  std::atomic<uint32_t> m_RetryCount{0};
  const uint32_t m_MaxRetryCount = 3;

  std::shared_ptr<ksclientbase::IPCResponseCallbackTable> m_CallbackTable;

  std::shared_ptr<ksasyncwrapper::IStrand> m_GeneralStrand;
  std::shared_ptr<ksasyncwrapper::IStrand> m_DedicatedStrand;

  const uint32_t m_ServiceType = kProcessTypeService;
  std::mutex m_SecretMutex;
  std::optional<ksprocessconnector::CustomIpcSecret> m_Secret;

  std::mutex m_DispatcherMutex;
  std::map<uint8_t, std::shared_ptr<IpcCommandDispatcher>> m_Dispatchers;

  std::atomic<int32_t> m_AdminVerificationState{0};
  ksstd::TimedWaitEvent m_DisconnectedEvent{0};
  std::vector<ksstd::SignalConnection> m_OwnConnections;

  std::shared_ptr<ksconfiguration::IConfigurationHub> m_ConfigurationHub;
  std::shared_ptr<DeviceManagement::ControlCenterIPC> m_ControlCenter;
  std::mutex m_RouterClockMutex;
  std::weak_ptr<IpcRouterClock> m_RouterClock;
  ksstd::SignalConnection m_RouterClockConnection;
  const InterProcessConfiguration m_Configuration;
  std::shared_ptr<IAdminProof> m_AdminProof;

  std::mutex m_ParkedMutex;
  std::vector<std::function<void(int32_t)>> m_Parked;

  std::atomic<int32_t> m_ConnectResult{kConnectResultNoConnection};
  ksstd::TimedWaitEvent m_DrainEvent1{1};
  ksstd::TimedWaitEvent m_DrainEvent2{1};
};

namespace detail {
// Tests only: forgets that a final shutdown happened in this process.
void ResetFinalShutdownForTesting();
}  // namespace detail

}  // namespace ksinterprocessbase
