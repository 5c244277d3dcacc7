#pragma once

// A remote session: one logical transport connection to one peer (a router
// or keep-alive server, a master server, or a partner). The network layer
// sends through it and receives the peer's commands in the session's
// process command handler; the carriers under it (router TCP/HTTP, UDP to
// the partner, UDP to the router) come and go while the session keeps the
// peer's identity and the requests that could not be delivered yet.
//
// IRemoteSender is the narrow sending interface that the network layer's
// pseudo senders (loopback, relay) implement too.
//
// Threads: every operation that touches carriers runs on the session's
// strand. "Send..." operations dispatch onto it (run at once when the
// caller is already there), "Post..." operations always queue. Completion
// and acknowledgement handlers are called at most once each, never inside
// the caller's stack frame, with a default error code on success or an
// AsioLib error code (asiolib_error.h). The plain getters and setters of
// identity values (client ID, type, ident, flags, mode flag) may be called
// from any thread.

#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dispatcher.h"
#include "base/signal.h"
#include "net/transport/carrier_interface.h"
#include "net/transport/carrier_type.h"
#include "net/transport/connection.h"
#include "net/transport/identify_record.h"

namespace ksnetworkprotocol {
struct tCarrierSwitch;
}

namespace ksasiolib {

class CCommand;
class IConnection;
class IRemoteSession;
class IProcessCommandHandler;
class CarrierDeactivationState;
class CarrierProducerContainer;
class ILogger;

enum class EndSessionReason : uint32_t {
  PlannedDisconnect = 11,
};

// Reasons the session and its manager give when they end sessions.
inline constexpr EndSessionReason kEndSessionShutdown = static_cast<EndSessionReason>(10);

enum class SessionDirection : int {
  Unknown = 0,
  Incoming = 1,
  Outgoing = 2,
};

enum class SessionType : uint32_t {
  Unknown = 0,
  MainKeepAliveConnection = 1,
  KeepAliveConnection = 2,
  RoutingSession = 3,
  MasterConnect = 4,
  Ping = 5,
  KeepAliveRequest = 6,
  DirectConnection = 7,
  ForwardingSession = 8,
};

// "SessionType_RoutingSession", ...; "SessionType_?" for other values.
std::wstring SessionTypeToString(SessionType type);
// "Dir_Incoming", ...; "Dir_?" for other values.
std::wstring DirectionToString(SessionDirection direction);

// Session flag: the session accepts router commands.
inline constexpr uint32_t kSessionFlagRouterCommands = 0x10;
// Session flag: the partner uses 64-bit IDs.
inline constexpr uint32_t kSessionFlag64BitIds = 0x8000;
// Session flag: the reconnect info carries 16 random key bytes.
inline constexpr uint32_t kSessionFlagReconnectKey = 0x800;

// One bandwidth test result, by test type 0 to 3.
struct BandwidthTestResult {
  uint32_t testType = 0;
  uint64_t value = 0;
  uint32_t quality = 0;
  uint64_t lastValue = 0;

  bool operator==(const BandwidthTestResult&) const = default;
};
inline constexpr uint32_t kBandwidthTestTypeCount = 4;

// What the network layer learned of the peer; `kind` 3 is a router.
struct PeerInfo {
  uint32_t kind = 0;
  std::wstring text;
  uint32_t value = 0;

  bool operator==(const PeerInfo&) const = default;
};
inline constexpr uint32_t kPeerKindRouter = 3;
// The gateway level every router has.
inline constexpr uint32_t kRouterGatewayLevel = 333;

// A copyable description of a session for the UDP transport.
struct RemoteSessionDescriptor {
  uint64_t sessionId = 0;
  int64_t clientId = 0;
  uint32_t gatewayLevel = 0;
  uint32_t flags = 0;
  std::weak_ptr<IRemoteSession> session;

  // All bits of the mask are set.
  bool HasFlags(uint32_t mask) const { return (flags & mask) == mask; }
};

// Diagnostics of one session; the network layer prints it.
struct RemoteSessionInfo {
  uint64_t connectionBytesReceived = 0;
  uint64_t connectionBytesSent = 0;
  uint64_t connectionReceiveRate = 0;
  uint64_t connectionSendRate = 0;
  uint64_t routerConnectionCount = 0;
  uint64_t sessionId = 0;
  int64_t clientId = 0;
  SessionType sessionType = SessionType::Unknown;
  SessionDirection direction = SessionDirection::Unknown;
  IpAddress routerAddress;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  uint64_t rateIn = 0;
  uint64_t rateOut = 0;
  uint32_t gatewayLevel = 0;
  uint32_t identWord24 = 0;
  uint32_t identWord28 = 0;
  uint64_t millisecondsSinceCreation = 0;
  // Active seconds per concrete carrier type 0 to 4.
  std::array<uint64_t, 5> carrierValues{};
};

class IRemoteSender {
 public:
  using CompletionHandler = std::function<void(const boost::system::error_code&)>;

  virtual ~IRemoteSender() = default;

  // The completion and the acknowledgement handler may be empty.
  virtual void SendCCommandAsync(const CCommand& command, CompletionHandler completion,
                                 CompletionHandler acknowledged,
                                 ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) = 0;
  virtual void SendCCommandAsync(const std::vector<CCommand>& commands, CompletionHandler completion,
                                 CompletionHandler acknowledged,
                                 ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) = 0;
  virtual void PostCCommandAsync(const CCommand& command, CompletionHandler completion,
                                 CompletionHandler acknowledged,
                                 ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) = 0;
  virtual void DisconnectAndEndSession(EndSessionReason reason) = 0;
  virtual uint64_t GetRemoteSessionID() const = 0;
  virtual uint64_t GetSenderValue() const { return 0; }
};

class IRemoteSession : public IRemoteSender, public std::enable_shared_from_this<IRemoteSession> {
 public:
  using IRemoteSender::PostCCommandAsync;
  using IRemoteSender::SendCCommandAsync;
  using ActiveCarrierChangedCallback = std::function<void(ksnetworkprotocol::CarrierType)>;

  ~IRemoteSession() override = default;

  // --- identity -----------------------------------------------------------
  virtual int64_t GetClientID() const = 0;
  // Accepted when > 0 and no other ID was set before; re-indexes the
  // session in its manager.
  virtual void setClientID(int64_t clientId) = 0;
  // The ident's gateway level.
  virtual uint32_t GetGatewayLevel() const = 0;
  virtual SessionType GetSessionType() const = 0;
  // Set once, from 0 to another type.
  virtual void setSessionType(SessionType type) = 0;
  // Session type 3 or 7.
  virtual bool IsPartnerSession() const = 0;
  virtual SessionDirection GetDirection() const = 0;
  virtual IdentifyRecord GetIdent() const = 0;
  virtual void setIdent(const IdentifyRecord& record) = 0;
  virtual uint32_t GetIdentWord24() const = 0;
  virtual uint32_t GetIdentWord28() const = 0;
  virtual ReconnectInfo GetReconnectInfo() const = 0;
  virtual void SetReconnectInfo(uint32_t sessionNumber, uint16_t checkValue, const std::vector<unsigned char>& key) = 0;
  // Assigns a session number, check value and (with kSessionFlagReconnectKey)
  // key bytes on the first call; later calls return the same.
  virtual ReconnectInfo GetOrCreateReconnectInfo() = 0;
  virtual void SetFlags(uint32_t flags) = 0;
  virtual void AddFlags(uint32_t flags) = 0;
  virtual uint32_t GetFlags() const = 0;
  // All bits of the mask are set.
  virtual bool HasFlags(uint32_t mask) const = 0;
  bool HasFlag(uint32_t flag) const { return HasFlags(flag); }
  virtual void SetModeFlag(bool on) = 0;
  virtual bool GetModeFlag() const = 0;
  virtual std::shared_ptr<void> GetAttachedObject() const = 0;
  virtual void SetAttachedObject(std::shared_ptr<void> object) = 0;
  virtual void SetPeerInfo(const std::optional<PeerInfo>& info) = 0;
  virtual std::optional<PeerInfo> GetPeerInfo() const = 0;
  virtual uint64_t GetCreationTime() const = 0;
  virtual RemoteSessionDescriptor GetRemoteSessionDescriptor() = 0;
  // The session's strand; every operation that touches carriers runs on it.
  virtual std::shared_ptr<ksstd::IDispatcher> GetStrand() = 0;
  virtual ILogger& GetLogger() = 0;
  virtual IProcessCommandHandler* GetProcessCommandHandler() = 0;

  // --- sending ------------------------------------------------------------
  virtual void SendCCommandAsync(CCommand&& command, CompletionHandler completion, CompletionHandler acknowledged,
                                 ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) = 0;
  virtual void SendCCommandAsync(std::vector<CCommand>&& commands, CompletionHandler completion,
                                 CompletionHandler acknowledged,
                                 ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) = 0;
  virtual void PostCCommandAsync(CCommand&& command, CompletionHandler completion, CompletionHandler acknowledged,
                                 ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) = 0;
  virtual void PostCCommandAsync(std::vector<CCommand>&& commands, CompletionHandler completion,
                                 CompletionHandler acknowledged,
                                 ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) = 0;
  virtual void PostCCommandAsync(const std::vector<CCommand>& commands, CompletionHandler completion,
                                 CompletionHandler acknowledged,
                                 ksnetworkprotocol::CarrierType carrier = ksnetworkprotocol::CarrierType::BestCarrier) = 0;
  // Sends again, on the strand and in arrival order, what was held back
  // while no carrier could take it. The carrier container calls it after
  // every carrier switch.
  virtual void ResendCachedSendRequests() = 0;
  // Builds CMD_DISCONNECT_SWITCHEDTOUDP and hands it to the carrier producers.
  virtual void SendDisconnectSwitchedToUdp() = 0;

  // --- receiving ----------------------------------------------------------
  // Called by a carrier, on the strand, for every command of the peer.
  virtual void ProcessCommand(const CCommand& command, ksnetworkprotocol::CarrierType carrier) = 0;
  virtual void ForwardToCarrierProducers(const CCommand& command) = 0;
  virtual void ProcessCarrierSwitch(const ksnetworkprotocol::tCarrierSwitch& carrierSwitch) = 0;
  virtual void ProcessRemoteDeactivationState(const CCommand& command, ksnetworkprotocol::CarrierType carrier) = 0;
  // Starts reading on the primary carrier.
  virtual void StartReceiving() = 0;
  // Posts the command handler's stop with the completion.
  virtual void StopProcessingCommands(const std::function<void()>& completion) = 0;

  // --- carriers -----------------------------------------------------------
  // Null when the session has no carrier of that concrete type.
  virtual std::shared_ptr<ICarrier> GetCarrier(ksnetworkprotocol::CarrierType type) = 0;
  // A concrete type or a choice (1000-1004); throws
  // CarrierTransistioningException while a carrier switch runs.
  virtual std::shared_ptr<ICarrier> GetCarrierWithSemantics(ksnetworkprotocol::CarrierType type) = 0;
  // Like GetCarrierWithSemantics, null instead of throwing.
  virtual std::shared_ptr<ICarrier> GetCarrierSafe(ksnetworkprotocol::CarrierType type) = 0;
  // Asks the carrier producers for a carrier of that type (on the strand).
  virtual void AddCarrier(ksnetworkprotocol::CarrierType type, bool activePartner) = 0;
  // A carrier has ended; the last one ends the session.
  virtual void CarrierEnded(ksnetworkprotocol::CarrierType type,
                            const std::shared_ptr<CarrierDeactivationState>& state, bool flag) = 0;
  virtual void SetAllowedCarrier(ksnetworkprotocol::CarrierType type) = 0;
  virtual bool IsCarrierAllowed(ksnetworkprotocol::CarrierType type) = 0;
  // A carrier of that concrete type exists and is not ending.
  virtual bool IsCarrierUsable(ksnetworkprotocol::CarrierType type) = 0;
  // Transitioning while a switch runs.
  virtual ksnetworkprotocol::CarrierType GetActiveCarrierType() = 0;
  // UdpToPartner while the router carrier is active, else Router.
  virtual ksnetworkprotocol::CarrierType GetPassiveCarrierType() const = 0;
  virtual ksstd::SignalConnection SubscribeActiveCarrierChanged(ActiveCarrierChangedCallback callback) = 0;
  virtual void RequestSwitchToRouterCarrier(const std::function<void(bool)>& completion) = 0;
  // Makes the router carrier the primary one.
  virtual void ForceDefaultCarrier() = 0;
  // Passes the server text to every carrier's CloseWithReason (posted).
  virtual void SwitchToServer(const std::string& server) = 0;
  virtual bool AreAllCarriersEnding() = 0;
  virtual bool IsRouterCarrierEnding() = 0;
  // No live carrier and no lost carrier that may still end gracefully.
  virtual bool HasNoCarrierLeft() = 0;
  virtual void SetShutdownGraceful(ksnetworkprotocol::CarrierType type) = 0;
  virtual void SetRouterCarrierIP(const IpAddress& address) = 0;
  // The carrier's peer address, else the one its deactivation state kept,
  // else an unspecified address.
  virtual IpAddress GetRemoteAddress(ksnetworkprotocol::CarrierType type) = 0;
  virtual uint16_t GetDeactivationStateWord(ksnetworkprotocol::CarrierType type) = 0;
  virtual bool HasDeactivationStateWithWord(uint16_t value) = 0;
  virtual bool IsUdpToPartnerStateOne() = 0;
  virtual std::optional<uint32_t> GetCarrierKind(ksnetworkprotocol::CarrierType type) = 0;
  virtual uint32_t GetCarrierActiveTime(ksnetworkprotocol::CarrierType type) = 0;
  virtual int32_t GetReestablishAttempts(ksnetworkprotocol::CarrierType type) = 0;
  virtual uint32_t GetUdpToRouterState() = 0;
  // The read size carriers use for this kind of session.
  virtual uint64_t GetReadSize() const = 0;
  virtual int GetMaxPacketSize() = 0;
  virtual int GetIPVersion() = 0;
  virtual uint32_t GetRouterTransportType() = 0;
  virtual std::wstring GetConnectionType() = 0;
  virtual std::wstring GetRouterConnectionText() = 0;
  virtual uint32_t GetRouterQueueValue() = 0;
  // The live carrier's snapshot, else what the lost carriers of the type left.
  virtual ConnectionSnapshot GetConnectionSnapshot(ksnetworkprotocol::CarrierType type) = 0;
  // Passed on to every carrier.
  virtual void SetCongestionControlReceiver(std::weak_ptr<ICongestionNoticeReceiver> receiver) = 0;
  virtual void ResetCongestionControlReceiver() = 0;
  virtual bool DidRouterCarrierEndGracefully() = 0;

  // --- statistics ---------------------------------------------------------
  virtual uint64_t GetConnectionCount() = 0;
  virtual void UpdateRates() = 0;
  virtual ConnectionStatisticsSum GetConnectionStatistics() = 0;
  virtual uint64_t GetByteCountI() = 0;
  virtual uint64_t GetByteCountO() = 0;
  virtual uint64_t GetTransferRateI() = 0;
  virtual uint64_t GetTransferRateO() = 0;
  virtual RemoteSessionInfo GetRemoteSessionInfo() = 0;
  virtual void SetBandwithEstimatorResult(const BandwidthTestResult& result) = 0;
  virtual BandwidthTestResult GetBandwidthEstimatorResult(uint32_t testType) const = 0;

  // --- ending -------------------------------------------------------------
  // Every carrier gets EndCarrier(flag) on the strand.
  virtual void EndRemoteSession(bool flag) = 0;
};

}  // namespace ksasiolib
