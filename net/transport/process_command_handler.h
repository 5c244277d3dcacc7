#pragma once

// The handler of a remote session's received transport commands.
//
// Every remote session has one handler. The session hands it each command
// that its carriers do not consume (ProcessGatewayCommand), with the type
// of the carrier that delivered it; the handler calls the operation of the
// command's type. Router commands, which travel in pieces inside
// CMD_ROUTERCMD, are collected by the router command relay and come back
// complete through ProcessRouterCmdBCmd, which calls the operation of the
// router command's class and type.
//
// ProcessCommandHandlerBase handles identification, disconnect, keep-alive
// beeps, end of session, the session number, the reconnect answer, router
// pings and router acknowledgements itself, and measures the receive rate
// of bucket streams. Every other operation only logs that it is not
// implemented; the network layer's handlers derive from the base and
// override what they take. Any operation may be overridden.
//
// Shutdown: once a subclass reports IsShuttingDown, the dispatcher keeps
// only disconnect, keep-alive beep, end of session and router-command
// traffic, and the router dispatcher only router-control commands.
//
// Threads: every operation runs on the owning session's strand; the
// handler takes no lock. Router acknowledgements are handed to the router
// command map on the process-wide I/O service.
//
// Received bytes are untrusted: short or malformed payloads are logged and
// dropped, never thrown out of an operation.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/transport/carrier_type.h"
#include "net/transport/identify_record.h"
#include "net/transport/remote_session.h"

namespace ksbcommand {
class BCommand;
}
namespace ksrcmd {
class RCmdAck;
}
namespace ksstd {
class IDispatcher;
}
namespace ksnetwork {
class MachineSettings;
}

namespace ksasiolib {

class CCommand;
class ICarrier;
class IAsioStatistics;
class CRouterCommandHandlerRelay;
class CRouterCommandHandlerRelayFactory;
class IRCmdAckMap;
struct RouterCommand;

using CarrierType = ksnetworkprotocol::CarrierType;
using AckPtr = std::shared_ptr<ksrcmd::RCmdAck>;

// Acknowledgement results the dispatchers use.
inline constexpr uint32_t kAckDelivered = 1;
inline constexpr uint32_t kAckNoRoute = 3;
inline constexpr uint32_t kAckDiscardedDuringShutdown = 4;
inline constexpr uint32_t kAckNotHandled = 6;

// Router command classes and types the base dispatches.
inline constexpr uint8_t kRouterControlClass = 11;
inline constexpr uint8_t kRouterCommandClass = 7;
inline constexpr uint8_t kSecureNetworkClass = 15;

class IProcessCommandHandler {
 public:
  virtual ~IProcessCommandHandler() = default;

  virtual void ProcessGatewayCommand(const CCommand& command, CarrierType carrier, const AckPtr& ack) = 0;
  virtual void ProcessRoutedData(const CCommand& command) = 0;
  virtual void CmdDataStream(const CCommand& command) = 0;
  virtual void CmdDataBucketStream(const CCommand& command, CarrierType carrier) = 0;
  virtual void CmdDataBucketStreamAck(const CCommand& command) = 0;
  virtual void CmdDataDirected(const CCommand& command) = 0;
  virtual void Stop(const std::shared_ptr<ICarrier>& removedCarrier, bool flag) = 0;
  virtual bool AcceptPeerAddress(const std::wstring& peerAddress, CarrierType carrier) = 0;
  virtual void OnLastConnectionLost() = 0;
  virtual void OnReconnectWaitExpired() = 0;
  virtual void OnReconnectTakenOver(CarrierType carrier) = 0;
  virtual void OnEndSessionReceived(CarrierType carrier, EndSessionReason reason) = 0;
  virtual IRemoteSession* GetOwner() const = 0;
  virtual void OnSessionOver() = 0;
  virtual bool IsReconnectAllowed() = 0;
  virtual void ProcessRouterCmdBCmd(const RouterCommand& routerCommand) = 0;
  virtual void ProcessRouterCmdCCmd(const CCommand& command, CarrierType carrier, int64_t clientId,
                                    const AckPtr& ack) = 0;
  virtual void OnOutgoingReconnectStarted() = 0;
  virtual void OnReconnectSucceeded() = 0;
  virtual void Shutdown(std::function<void()> completion) = 0;
  virtual bool IsShuttingDown() = 0;
  virtual void ReceiveCmdIdentify(const CCommand& command, CarrierType carrier) = 0;
  virtual void OnIdentified(const IdentifyRecord& record) = 0;
  virtual void ReceiveCmdDisconnect(const CCommand& command, CarrierType carrier) = 0;
  virtual void ReceiveKeepAliveBeep(CarrierType carrier) = 0;
  virtual void ReceivedCmdPingOk(const CCommand& command) = 0;
  virtual void ReceiveCmdRequestKeepAlive(const CCommand& command, CarrierType carrier) = 0;
  virtual void ReceivedCmdChangeKeepAlive(const CCommand& command) = 0;
  virtual void ReceivedCmdPing(const CCommand& command) = 0;
  virtual void ReceivedCmdBuddy(const CCommand& command) = 0;
  virtual void ReceivedCmdBuddyWjx(const CCommand& command) = 0;
  virtual void CmdRequestRouteBuddy(const CCommand& command) = 0;
  virtual void RCmdStartMeeting(const RouterCommand& routerCommand) = 0;
  virtual void RCmdCompleteRoutingMap(const RouterCommand& routerCommand) = 0;
  virtual void RCmdChangeRoutingMap(const RouterCommand& routerCommand) = 0;
  virtual void RCmdRemoveZombieRemoteSession(const RouterCommand& routerCommand) = 0;
  virtual void RCmdAck(const RouterCommand& routerCommand) = 0;
  virtual void RCmdNoRoute(const RouterCommand& routerCommand) = 0;
  virtual void RCmdPingRouter(const RouterCommand& routerCommand) = 0;
  virtual void RCmdPingRouterResponse(const RouterCommand& routerCommand) = 0;
  virtual void RCmdPing(const RouterCommand& routerCommand) = 0;
  virtual void RCmdSecureNetwork(const RouterCommand& routerCommand) = 0;
  virtual void RCmdCompleteProviderRegistrationMap(const RouterCommand& routerCommand) = 0;
  virtual void RCmdChangeProviderRegistrationMap(const RouterCommand& routerCommand) = 0;
  virtual void CmdRequestRoutingSession(const CCommand& command) = 0;
  virtual void CmdConnectToWaitingthread(const CCommand& command) = 0;
  virtual void CmdRequestConnect(const CCommand& command) = 0;
  virtual void CmdSessionMode(const CCommand& command) = 0;
  virtual void CmdTimeout(const CCommand& command) = 0;
  virtual void CmdDisconnectSwitchToUDP() = 0;
  virtual void CmdNoPartnerConnect() = 0;
  virtual void CmdNewMasterLogin(const CCommand& command) = 0;
  virtual void CmdRouteCmdToClient(const CCommand& command) = 0;
  virtual void ReceivedMasterResponse(const CCommand& command) = 0;
  virtual void ReceivedMasterCommand(const CCommand& command) = 0;
  virtual void CmdKsConFailed(const CCommand& command) = 0;
  virtual void CmdEndSession(const CCommand& command, CarrierType carrier) = 0;
  virtual void CmdSessionID(const CCommand& command) = 0;
  virtual void CmdReconnectToSession(const CCommand& command, CarrierType carrier) = 0;
  virtual void CmdReconnectToSessionAnswer(const CCommand& command, CarrierType carrier) = 0;
  virtual void CmdMeetingControl(const CCommand& command) = 0;
  virtual void CmdCarrierSwitch(const CCommand& command) = 0;
  virtual void CmdMeetingAuthentication(const CCommand& command) = 0;
  virtual void CmdCongestionControl(const CCommand& command) = 0;
  virtual void CmdRouterCmd(const CCommand& command, CarrierType carrier) = 0;
  virtual void CmdPartnerReconnect(const CCommand& command) = 0;
  virtual void CmdBandwidthTest(const CCommand& command, CarrierType carrier) = 0;
  virtual void CmdRequestUdpToRouter(const CCommand& command) = 0;
};

class ProcessCommandHandlerBase : public IProcessCommandHandler {
 public:
  // What the handler uses of the process; empty members take the
  // process-wide ones (the relay factory and acknowledgement map of
  // router_command_relay.h, the shared I/O service, the monotonic clock).
  struct Services {
    std::shared_ptr<CRouterCommandHandlerRelayFactory> relayFactory;
    std::shared_ptr<IRCmdAckMap> ackMap;
    std::shared_ptr<ksstd::IDispatcher> ioService;
    // Microseconds from any fixed origin; must not run backwards.
    std::function<int64_t()> nowMicroseconds;
  };

  // The owner must outlive the handler; settings and statistics are shared.
  ProcessCommandHandlerBase(IRemoteSession* owner, std::shared_ptr<ksnetwork::MachineSettings> settings,
                            std::shared_ptr<IAsioStatistics> statistics, Services services = {});
  ~ProcessCommandHandlerBase() override;
  ProcessCommandHandlerBase(const ProcessCommandHandlerBase&) = delete;
  ProcessCommandHandlerBase& operator=(const ProcessCommandHandlerBase&) = delete;

  void ProcessGatewayCommand(const CCommand& command, CarrierType carrier, const AckPtr& ack) override;
  void ProcessRoutedData(const CCommand& command) override;
  void CmdDataStream(const CCommand& command) override;
  void CmdDataBucketStream(const CCommand& command, CarrierType carrier) override;
  void CmdDataBucketStreamAck(const CCommand& command) override;
  void CmdDataDirected(const CCommand& command) override;
  void Stop(const std::shared_ptr<ICarrier>& removedCarrier, bool flag) override;
  bool AcceptPeerAddress(const std::wstring& peerAddress, CarrierType carrier) override;
  void OnLastConnectionLost() override;
  void OnReconnectWaitExpired() override;
  void OnReconnectTakenOver(CarrierType carrier) override;
  void OnEndSessionReceived(CarrierType carrier, EndSessionReason reason) override;
  IRemoteSession* GetOwner() const override;
  void OnSessionOver() override;
  bool IsReconnectAllowed() override;
  void ProcessRouterCmdBCmd(const RouterCommand& routerCommand) override;
  void ProcessRouterCmdCCmd(const CCommand& command, CarrierType carrier, int64_t clientId,
                            const AckPtr& ack) override;
  void OnOutgoingReconnectStarted() override;
  void OnReconnectSucceeded() override;
  void Shutdown(std::function<void()> completion) override;
  bool IsShuttingDown() override;
  void ReceiveCmdIdentify(const CCommand& command, CarrierType carrier) override;
  void OnIdentified(const IdentifyRecord& record) override;
  void ReceiveCmdDisconnect(const CCommand& command, CarrierType carrier) override;
  void ReceiveKeepAliveBeep(CarrierType carrier) override;
  void ReceivedCmdPingOk(const CCommand& command) override;
  void ReceiveCmdRequestKeepAlive(const CCommand& command, CarrierType carrier) override;
  void ReceivedCmdChangeKeepAlive(const CCommand& command) override;
  void ReceivedCmdPing(const CCommand& command) override;
  void ReceivedCmdBuddy(const CCommand& command) override;
  void ReceivedCmdBuddyWjx(const CCommand& command) override;
  void CmdRequestRouteBuddy(const CCommand& command) override;
  void RCmdStartMeeting(const RouterCommand& routerCommand) override;
  void RCmdCompleteRoutingMap(const RouterCommand& routerCommand) override;
  void RCmdChangeRoutingMap(const RouterCommand& routerCommand) override;
  void RCmdRemoveZombieRemoteSession(const RouterCommand& routerCommand) override;
  void RCmdAck(const RouterCommand& routerCommand) override;
  void RCmdNoRoute(const RouterCommand& routerCommand) override;
  void RCmdPingRouter(const RouterCommand& routerCommand) override;
  void RCmdPingRouterResponse(const RouterCommand& routerCommand) override;
  void RCmdPing(const RouterCommand& routerCommand) override;
  void RCmdSecureNetwork(const RouterCommand& routerCommand) override;
  void RCmdCompleteProviderRegistrationMap(const RouterCommand& routerCommand) override;
  void RCmdChangeProviderRegistrationMap(const RouterCommand& routerCommand) override;
  void CmdRequestRoutingSession(const CCommand& command) override;
  void CmdConnectToWaitingthread(const CCommand& command) override;
  void CmdRequestConnect(const CCommand& command) override;
  void CmdSessionMode(const CCommand& command) override;
  void CmdTimeout(const CCommand& command) override;
  void CmdDisconnectSwitchToUDP() override;
  void CmdNoPartnerConnect() override;
  void CmdNewMasterLogin(const CCommand& command) override;
  void CmdRouteCmdToClient(const CCommand& command) override;
  void ReceivedMasterResponse(const CCommand& command) override;
  void ReceivedMasterCommand(const CCommand& command) override;
  void CmdKsConFailed(const CCommand& command) override;
  void CmdEndSession(const CCommand& command, CarrierType carrier) override;
  void CmdSessionID(const CCommand& command) override;
  void CmdReconnectToSession(const CCommand& command, CarrierType carrier) override;
  void CmdReconnectToSessionAnswer(const CCommand& command, CarrierType carrier) override;
  void CmdMeetingControl(const CCommand& command) override;
  void CmdCarrierSwitch(const CCommand& command) override;
  void CmdMeetingAuthentication(const CCommand& command) override;
  void CmdCongestionControl(const CCommand& command) override;
  void CmdRouterCmd(const CCommand& command, CarrierType carrier) override;
  void CmdPartnerReconnect(const CCommand& command) override;
  void CmdBandwidthTest(const CCommand& command, CarrierType carrier) override;
  void CmdRequestUdpToRouter(const CCommand& command) override;

  // The last receive-rate estimate in bytes per second; 0 until the first.
  uint32_t GetReceiveRate() const { return m_ReceiveRate; }

 protected:
  const std::shared_ptr<ksstd::IDispatcher>& GetOwnerStrand() const { return m_OwnerStrand; }
  IAsioStatistics& GetStatistics() const { return *m_Statistics; }
  int64_t GetOwnDeviceId() const;

 private:
  // The default body of a router command operation: one level-400 line.
  void RouterCommandNotImplemented(const wchar_t* operation, const RouterCommand& routerCommand);
  // The acknowledgement part shared by RCmdAck and RCmdNoRoute.
  void HandOverRouterAck(const RouterCommand& routerCommand, bool noRoute);
  std::wstring CarrierIP(CarrierType carrier);

  IRemoteSession* m_Owner;
  std::shared_ptr<ksstd::IDispatcher> m_OwnerStrand;
  std::shared_ptr<ksnetwork::MachineSettings> m_Settings;
  std::shared_ptr<IAsioStatistics> m_Statistics;
  Services m_Services;
  std::unique_ptr<CRouterCommandHandlerRelay> m_RouterCommandRelay;

  std::map<uint32_t, int64_t> m_StreamStartTimes;
  std::map<uint32_t, uint64_t> m_StreamByteCounts;
  uint64_t m_SampleCount = 0;
  uint64_t m_SampleBytes = 0;
  // Kept in 64 bits: the sum of 26 bursts must not wrap to a small value.
  uint64_t m_SampleTime = 0;
  uint32_t m_ReceiveRate = 0;
};

}  // namespace ksasiolib
