#pragma once

// The remote session (remote_session.h) and the two functions that create
// it around a session's first connection.
//
// Lifecycle: constructed (factories, counts) -> registered with the manager
// -> optionally typed once (setSessionType) -> ending (DisconnectAndEndSession
// or EndRemoteSession) -> removed from the manager when its last carrier has
// ended -> destroyed when the last shared pointer goes.
//
// Send path, on the strand: the carrier choice BestCarrier becomes
// PreferLossy for loss-tolerant commands and PrimaryCarrier otherwise; a
// list is split into its loss-tolerant part (sent first, on PreferLossy) and
// the rest (on PrimaryCarrier). A request whose carrier is ending, or that
// arrives while a carrier switch runs, is cached and sent again by
// ResendCachedSendRequests; a request for which no carrier exists fails
// with "Carrier missing". The cache holds only what was not handed to a
// carrier, so nothing is sent twice, and while it holds anything new
// requests queue behind it, so the order is kept. Every completion and
// acknowledgement handler is called exactly once: by the carrier, or with
// an error when its request fails, when the cache is dropped because the
// session ends, or when the session is destroyed. Loss-tolerant commands
// are never acknowledged by the peer, so a list that holds only such
// commands has its acknowledgement handler called when the list was sent.
//
// Receive path: ProcessCommand hands every command of the peer to the
// process command handler by its type code.
//
// Threads: send, receive, carrier arrival and loss, and ending run on the
// strand; the reconnect info, the bandwidth results and the peer info have
// their own mutexes, taken only for copying; no mutex of the session is held
// while a carrier, the manager or a handler is called.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/timers.h"
#include "net/transport/carrier_activator.h"
#include "net/transport/carrier_container.h"
#include "net/transport/remote_session.h"
#include "net/transport/remote_session_manager.h"
#include "net/transport/stream_carrier.h"

namespace kssettings {
class ISettings;
}
namespace ksrandom {
class IRandomSource;
}

namespace ksasiolib {

class IAsioStatistics;
class IConnection;
class IConnectionManager;
class IProcessCommandHandler;
class CarrierProducerContainer;

// Makes a new session's command handler and carrier producers; both must
// be set (an empty one makes the construction throw std::bad_function_call).
struct RemoteSessionInternalStateFactory {
  std::function<std::unique_ptr<IProcessCommandHandler>(IRemoteSession&)> commandHandlerFactory;
  std::function<std::unique_ptr<CarrierProducerContainer>(IRemoteSession&)> carrierProducerFactory;
};

// What the carrier factory gets to wrap a session's connection in a carrier.
struct CarrierMakeRequest {
  std::shared_ptr<IConnection> connection;
  std::shared_ptr<IRemoteSession> session;
  IRemoteSessionManager* manager = nullptr;
  uint64_t readSize = 0;
  kssettings::ISettings* settings = nullptr;
  IAsioStatistics* statistics = nullptr;
  IConnectionManager* connectionManager = nullptr;
  // The "AckAfterNumCmds" setting.
  int32_t ackAfterNumCmds = 0;
  ksnetworkprotocol::CarrierType carrierType = ksnetworkprotocol::CarrierType::Router;
};
// Throws when the connection cannot be wrapped; never returns null.
using CarrierMaker = std::function<std::shared_ptr<ICarrier>(const CarrierMakeRequest&)>;

struct RemoteSessionArguments {
  RemoteSessionInternalStateFactory factories;
  // Non-null; every operation that touches carriers runs on it.
  std::shared_ptr<ksstd::IDispatcher> strand;
  // Moves into the carrier container; non-null.
  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory;
  // The session reads "ReestablishCarrier", "AckAfterNumCmds" and the
  // device's own ID from it; null reads false, 0 and 0.
  kssettings::ISettings* settings = nullptr;
  IAsioStatistics* statistics = nullptr;      // non-null
  IRemoteSessionManager* manager = nullptr;  // non-null; outlives every session
  IConnectionManager* connectionManager = nullptr;
  CarrierMaker carrierMaker;
  // Where failed handlers are posted; empty: the process-wide I/O service.
  std::shared_ptr<ksstd::IDispatcher> ioService;
  // Monotonic milliseconds for the creation time; empty: since boot.
  std::function<uint64_t()> clock;
  // The reconnect check value and key; empty: the process's strong source.
  std::shared_ptr<ksrandom::IRandomSource> randomSource;
};

// Both register the session with the manager before returning it. The
// carrier made for the connection is UdpToPartner for a UDP connection and
// Router otherwise (the router carrier is activated at once).
std::shared_ptr<IRemoteSession> CreateOutgoingRemoteSession(const std::shared_ptr<IConnection>& connection,
                                                            SessionType sessionType, RemoteSessionArguments arguments);
std::shared_ptr<IRemoteSession> CreateIncomingRemoteSession(const std::shared_ptr<IConnection>& connection,
                                                            RemoteSessionArguments arguments);

// The process-wide session-number counter: values 10000000 to 99999999,
// 99999999 followed by 10000001. Seeded from the boot clock on first use.
uint32_t NextSessionNumber();
void SeedSessionNumberCounter(uint32_t value);

// Called with the session after every stored bandwidth result; empty (the
// default) makes the session log that no callback is set.
using BandwidthResultCallback = std::function<void(const std::shared_ptr<IRemoteSession>&)>;
void SetBandwidthEstimatorResultCallback(BandwidthResultCallback callback);

class RemoteSession final : public IRemoteSession, public IPartnerSessionInfo {
 public:
  // Use the factory functions; public for std::make_shared.
  RemoteSession(SessionDirection direction, RemoteSessionArguments arguments);
  ~RemoteSession() override;
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  // Wraps the connection in a carrier and makes its type active.
  void CreateCarrierForConnection(const std::shared_ptr<IConnection>& connection);
  CarrierContainer& GetCarrierContainer() { return m_Carriers; }
  CarrierProducerContainer& GetCarrierProducers() { return *m_CarrierProducers; }
  // Requests cached and not yet resent; strand only.
  std::size_t GetCachedRequestCount() const { return m_Cache.size(); }

  // IRemoteSender
  void SendCCommandAsync(const CCommand& command, CompletionHandler completion, CompletionHandler acknowledged,
                         ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) override;
  void SendCCommandAsync(const std::vector<CCommand>& commands, CompletionHandler completion,
                         CompletionHandler acknowledged, ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) override;
  void PostCCommandAsync(const CCommand& command, CompletionHandler completion, CompletionHandler acknowledged,
                         ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) override;
  void DisconnectAndEndSession(EndSessionReason reason) override;
  uint64_t GetRemoteSessionID() const override { return m_SessionId; }

  // identity
  int64_t GetClientID() const override { return m_ClientId.load(); }
  void setClientID(int64_t clientId) override;
  uint32_t GetGatewayLevel() const override;
  SessionType GetSessionType() const override { return m_SessionType.load(); }
  void setSessionType(SessionType type) override;
  bool IsPartnerSession() const override;
  SessionDirection GetDirection() const override { return m_Direction; }
  IdentifyRecord GetIdent() const override;
  void setIdent(const IdentifyRecord& record) override;
  uint32_t GetIdentWord24() const override;
  uint32_t GetIdentWord28() const override;
  ReconnectInfo GetReconnectInfo() const override;
  void SetReconnectInfo(uint32_t sessionNumber, uint16_t checkValue, const std::vector<unsigned char>& key) override;
  ReconnectInfo GetOrCreateReconnectInfo() override;
  void SetFlags(uint32_t flags) override { m_Flags.store(flags); }
  void AddFlags(uint32_t flags) override { m_Flags.fetch_or(flags); }
  uint32_t GetFlags() const override { return m_Flags.load(); }
  bool HasFlags(uint32_t mask) const override { return (m_Flags.load() & mask) == mask; }
  void SetModeFlag(bool on) override { m_ModeFlag.store(on); }
  bool GetModeFlag() const override { return m_ModeFlag.load(); }
  std::shared_ptr<void> GetAttachedObject() const override;
  void SetAttachedObject(std::shared_ptr<void> object) override;
  void SetPeerInfo(const std::optional<PeerInfo>& info) override;
  std::optional<PeerInfo> GetPeerInfo() const override;
  uint64_t GetCreationTime() const override { return m_CreationTime; }
  RemoteSessionDescriptor GetRemoteSessionDescriptor() override;
  std::shared_ptr<ksstd::IDispatcher> GetStrand() override { return m_Strand; }
  ILogger& GetLogger() override { return m_Manager.GetLogger(); }
  IProcessCommandHandler* GetProcessCommandHandler() override { return m_CommandHandler.get(); }

  // sending
  void SendCCommandAsync(CCommand&& command, CompletionHandler completion, CompletionHandler acknowledged,
                         ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) override;
  void SendCCommandAsync(std::vector<CCommand>&& commands, CompletionHandler completion,
                         CompletionHandler acknowledged, ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) override;
  void PostCCommandAsync(CCommand&& command, CompletionHandler completion, CompletionHandler acknowledged,
                         ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) override;
  void PostCCommandAsync(std::vector<CCommand>&& commands, CompletionHandler completion,
                         CompletionHandler acknowledged, ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) override;
  void PostCCommandAsync(const std::vector<CCommand>& commands, CompletionHandler completion,
                         CompletionHandler acknowledged, ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) override;
  void ResendCachedSendRequests() override;
  void SendDisconnectSwitchedToUdp() override;

  // receiving
  void ProcessCommand(const CCommand& command, ksnetworkprotocol::CarrierType carrier) override;
  void ForwardToCarrierProducers(const CCommand& command) override;
  void ProcessCarrierSwitch(const ksnetworkprotocol::tCarrierSwitch& carrierSwitch) override;
  void ProcessRemoteDeactivationState(const CCommand& command, ksnetworkprotocol::CarrierType carrier) override;
  void StartReceiving() override;
  void StopProcessingCommands(const std::function<void()>& completion) override;

  // carriers
  std::shared_ptr<ICarrier> GetCarrier(ksnetworkprotocol::CarrierType type) override;
  std::shared_ptr<ICarrier> GetCarrierWithSemantics(ksnetworkprotocol::CarrierType type) override;
  std::shared_ptr<ICarrier> GetCarrierSafe(ksnetworkprotocol::CarrierType type) override;
  void AddCarrier(ksnetworkprotocol::CarrierType type, bool activePartner) override;
  void CarrierEnded(ksnetworkprotocol::CarrierType type, const std::shared_ptr<CarrierDeactivationState>& state,
                    bool flag) override;
  void SetAllowedCarrier(ksnetworkprotocol::CarrierType type) override;
  bool IsCarrierAllowed(ksnetworkprotocol::CarrierType type) override;
  bool IsCarrierUsable(ksnetworkprotocol::CarrierType type) override;
  ksnetworkprotocol::CarrierType GetActiveCarrierType() override;
  ksnetworkprotocol::CarrierType GetPassiveCarrierType() const override;
  ksstd::SignalConnection SubscribeActiveCarrierChanged(ActiveCarrierChangedCallback callback) override;
  void RequestSwitchToRouterCarrier(const std::function<void(bool)>& completion) override;
  void ForceDefaultCarrier() override;
  void SwitchToServer(const std::string& server) override;
  bool AreAllCarriersEnding() override;
  bool IsRouterCarrierEnding() override;
  bool HasNoCarrierLeft() override;
  void SetShutdownGraceful(ksnetworkprotocol::CarrierType type) override;
  void SetRouterCarrierIP(const IpAddress& address) override;
  IpAddress GetRemoteAddress(ksnetworkprotocol::CarrierType type) override;
  uint16_t GetDeactivationStateWord(ksnetworkprotocol::CarrierType type) override;
  bool HasDeactivationStateWithWord(uint16_t value) override;
  bool IsUdpToPartnerStateOne() override;
  std::optional<uint32_t> GetCarrierKind(ksnetworkprotocol::CarrierType type) override;
  uint32_t GetCarrierActiveTime(ksnetworkprotocol::CarrierType type) override;
  int32_t GetReestablishAttempts(ksnetworkprotocol::CarrierType type) override;
  uint32_t GetUdpToRouterState() override;
  uint64_t GetReadSize() const override;
  int GetMaxPacketSize() override;
  int GetIPVersion() override;
  uint32_t GetRouterTransportType() override;
  std::wstring GetConnectionType() override;
  std::wstring GetRouterConnectionText() override;
  uint32_t GetRouterQueueValue() override;
  bool DidRouterCarrierEndGracefully() override;
  ConnectionSnapshot GetConnectionSnapshot(ksnetworkprotocol::CarrierType type) override;
  void SetCongestionControlReceiver(std::weak_ptr<ICongestionNoticeReceiver> receiver) override;
  void ResetCongestionControlReceiver() override;

  // statistics
  uint64_t GetConnectionCount() override;
  void UpdateRates() override;
  ConnectionStatisticsSum GetConnectionStatistics() override;
  uint64_t GetByteCountI() override;
  uint64_t GetByteCountO() override;
  uint64_t GetTransferRateI() override;
  uint64_t GetTransferRateO() override;
  RemoteSessionInfo GetRemoteSessionInfo() override;
  void SetBandwithEstimatorResult(const BandwidthTestResult& result) override;
  BandwidthTestResult GetBandwidthEstimatorResult(uint32_t testType) const override;

  // ending
  void EndRemoteSession(bool flag) override;

 private:
  using CommandList = std::vector<CCommand>;
  using SharedCommands = std::shared_ptr<CommandList>;

  // A request that no carrier took yet: only the commands still to send.
  struct CachedSendRequest {
    SharedCommands commands;
    CompletionHandler completion;
    CompletionHandler acknowledged;
    ksnetworkprotocol::CarrierType carrier;
  };

  std::shared_ptr<RemoteSession> Self();
  void RunOnStrand(bool post, std::function<void()> work);

  void SendSingleInternal(const std::shared_ptr<CCommand>& command, CompletionHandler completion,
                          CompletionHandler acknowledged, ksnetworkprotocol::CarrierType carrier);
  void SendCmdsInternal(const SharedCommands& commands, CompletionHandler completion, CompletionHandler acknowledged,
                        ksnetworkprotocol::CarrierType carrier);
  void SendRange(SharedCommands commands, CompletionHandler completion, CompletionHandler acknowledged,
                 ksnetworkprotocol::CarrierType carrier);
  void Cache(SharedCommands commands, CompletionHandler completion, CompletionHandler acknowledged,
             ksnetworkprotocol::CarrierType carrier);
  void HandleMissingCarrier(CompletionHandler completion, CompletionHandler acknowledged,
                            ksnetworkprotocol::CarrierType carrier);
  void PostResult(CompletionHandler completion, CompletionHandler acknowledged, const boost::system::error_code& error);
  // The cache is dropped: every handler gets the error.
  void FailCachedSendRequests(const boost::system::error_code& error);

  void AddCarrierInternal(ksnetworkprotocol::CarrierType type, bool activePartner);
  void AddRequestedCarrier(ksnetworkprotocol::CarrierType type, const std::shared_ptr<ICarrier>& carrier,
                           const CarrierActivator& activator);
  void CarrierEndedInternal(ksnetworkprotocol::CarrierType type, const std::shared_ptr<CarrierDeactivationState>& state,
                            bool flag);
  void CarrierRemoved(const std::shared_ptr<ICarrier>& removed, bool flag);
  void DisconnectAndEndSessionInternal(EndSessionReason reason);
  void EndRemoteSessionInternal(bool flag);
  int64_t OwnDeviceId() const;
  std::wstring RouterAddressText();

  IRemoteSessionManager& m_Manager;
  std::shared_ptr<ksstd::IDispatcher> m_Strand;
  std::shared_ptr<ksstd::IDispatcher> m_IoService;
  std::unique_ptr<IProcessCommandHandler> m_CommandHandler;
  std::unique_ptr<CarrierProducerContainer> m_CarrierProducers;
  const uint64_t m_SessionId;
  const uint64_t m_CreationTime;
  std::function<uint64_t()> m_Clock;

  mutable std::mutex m_ResultsMutex;
  BandwidthTestResult m_BandwidthResults[kBandwidthTestTypeCount];

  std::atomic<bool> m_ModeFlag{false};
  mutable std::mutex m_AttachedMutex;
  std::shared_ptr<void> m_AttachedObject;
  // Strand only.
  std::deque<CachedSendRequest> m_Cache;
  CarrierContainer m_Carriers;

  std::atomic<int64_t> m_ClientId{0};
  mutable std::mutex m_ReconnectMutex;
  ReconnectInfo m_ReconnectInfo;
  std::atomic<SessionType> m_SessionType{SessionType::Unknown};
  const SessionDirection m_Direction;
  mutable std::mutex m_IdentMutex;
  IdentifyRecord m_Ident;
  std::atomic<uint32_t> m_Flags{0};

  kssettings::ISettings* m_Settings;
  IAsioStatistics& m_Statistics;
  IConnectionManager* m_ConnectionManager;
  CarrierMaker m_CarrierMaker;
  std::shared_ptr<ksrandom::IRandomSource> m_RandomSource;

  mutable std::mutex m_PeerInfoMutex;
  std::optional<PeerInfo> m_PeerInfo;
};

}  // namespace ksasiolib
