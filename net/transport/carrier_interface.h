#pragma once

// One transport path of a remote session (a TCP or port-443 connection to a
// router, an HTTP tunnel, a UDP path), as the session, its carrier
// container, its connections and its process command handler see it.
// ksasiolib::Carrier (carrier.h) implements the common part; the TCP, HTTP
// and UDP carriers the wire.
//
// Threads: every state change runs on the session's strand. Operations that
// send or change the peer address dispatch to it (run at once when already
// there); PostCCommandAsync, ReceiveCCommand, RemoveConnection and
// StartBandwidthTests always post. Queries may be called from any thread.
// Completion handlers of sends are posted to the process-wide I/O service
// with an "AsioLib" error code and never run inside the carrier's call.
//
// End of a carrier: StopCarrier runs the end-of-session handshake (final
// command, the partner's answer, acknowledgements, bounded by a 20 s
// shutdown timer); EndCarrier then stops the connections, fails what is
// still queued and reports the carrier's deactivation state to the session.
// Once ending, nothing is sent and received commands other than
// CMD_ENDSESSION and CMD_DISCONNECT are dropped.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/transport/carrier_type.h"
#include "net/transport/cmd_buffer.h"
#include "net/transport/connection.h"
#include "net/transport/connection_container.h"

namespace ksasiolib {

class CCommand;
class IConnection;
class IRemoteSession;
class CarrierDeactivationState;
// Gets congestion notices (congestion_control.h).
class IRemoteSender;
using ICongestionNoticeReceiver = IRemoteSender;
// Defined with the session (remote_session.h).
enum class EndSessionReason : uint32_t;

using CarrierCompletionHandler = std::function<void(const boost::system::error_code&)>;

// Sequence and queue figures of a carrier, all 32-bit; a carrier without
// such queues (UDP) reports zeros.
struct CarrierQueueStatistics {
  uint32_t lastCommandSent = 0;
  uint32_t lastCommandReceived = 0;
  uint32_t lastAckSent = 0;
  uint32_t lastAckReceived = 0;
  uint32_t sendQueueCount = 0;
  uint32_t sendQueueBytes = 0;
  uint32_t currentSendQueueCount = 0;
  uint32_t currentSendQueueBytes = 0;
  uint32_t sendCacheCount = 0;
  uint32_t sendCacheBytes = 0;
  // A further subclass figure, kept in the deactivation state.
  uint32_t extra = 0;
};

// What the session reports of a carrier's link.
struct ConnectionSnapshot {
  uint64_t receivedBytes = 0;
  uint64_t sentBytes = 0;
  // A non-zero address of that family was taken by setIP.
  bool hasIPv4 = false;
  bool hasIPv6 = false;
  // Further per-event figures of a carrier kind (the UDP carrier's).
  std::map<uint32_t, uint64_t> events;
};

// What the carrier base asks of the link measurement it paces. The
// estimator is made by a factory the network layer hands to
// StartBandwidthTests.
class IBandwidthEstimator {
 public:
  virtual ~IBandwidthEstimator() = default;
  virtual bool IsRunning() const = 0;
  virtual void StartTests() = 0;
  virtual void StopTests() = 0;
  // Negative: no further test is due.
  virtual int64_t GetMillisecondsToNextTest() = 0;
  virtual void RunNextDueTest() = 0;
  // True when the packet belonged to a test.
  virtual bool ProcessTestPacket(const CCommand& command) = 0;
  // True once after the schedule changed.
  virtual bool TakeRescheduledFlag() = 0;
};

class ICarrier;
// (carrier, probe packet size, per-command framing overhead)
using BandwidthEstimatorFactory =
    std::function<std::unique_ptr<IBandwidthEstimator>(const std::shared_ptr<ICarrier>&, int, int)>;
using DeactivationCallback = std::function<void(const std::shared_ptr<CarrierDeactivationState>&)>;

class ICarrier {
 public:
  using BandwidthTestCallback = BandwidthEstimatorFactory;

  virtual ~ICarrier() = default;

  // ---- identity ----
  // Writes a packed buffer straight to the connection; false when the
  // carrier kind cannot (UDP).
  virtual bool SendRawData(std::shared_ptr<ICmdBuffer> buffer, uint32_t commandCount,
                           CarrierCompletionHandler completion) = 0;
  // 1 TCP, 2 HTTP, 3 UDP.
  virtual uint32_t GetTransportType() const = 0;
  // A CarrierKind value (carrier_kind.h).
  virtual uint32_t GetCarrierKind() const = 0;
  // Kind name and IP version ("Tcpv4").
  virtual std::wstring ToString() const = 0;
  virtual std::wstring GetCarrierKindName() const = 0;
  // 1 IPv4, 2 IPv6, 0 without connection.
  virtual uint32_t GetIPVersion() const = 0;
  virtual bool StartRead() = 0;
  virtual bool IsReconnectEnabled() const = 0;
  virtual ksnetworkprotocol::CarrierType GetCarrierType() const = 0;
  virtual uint64_t GetClientID() const = 0;

  // ---- sending (handlers may be empty; each is called at most once) ----
  virtual void SendCCommandAsync(const CCommand& command, CarrierCompletionHandler completion,
                                 CarrierCompletionHandler acknowledged) = 0;
  virtual void SendCCommandAsync(CCommand&& command, CarrierCompletionHandler completion,
                                 CarrierCompletionHandler acknowledged) = 0;
  // A list gets one completion and one acknowledgement for all commands.
  virtual void SendCCommandAsync(const std::vector<CCommand>& commands, CarrierCompletionHandler completion,
                                 CarrierCompletionHandler acknowledged) = 0;
  virtual void SendCCommandAsync(std::vector<CCommand>&& commands, CarrierCompletionHandler completion,
                                 CarrierCompletionHandler acknowledged) = 0;
  virtual void PostCCommandAsync(CCommand&& command, CarrierCompletionHandler completion,
                                 CarrierCompletionHandler acknowledged) = 0;
  virtual void PostCCommandAsync(const CCommand& command, CarrierCompletionHandler completion,
                                 CarrierCompletionHandler acknowledged) = 0;
  virtual void PostCCommandAsync(std::vector<CCommand>&& commands, CarrierCompletionHandler completion,
                                 CarrierCompletionHandler acknowledged) = 0;
  virtual void PostCCommandAsync(const std::vector<CCommand>& commands, CarrierCompletionHandler completion,
                                 CarrierCompletionHandler acknowledged) = 0;
  virtual void ResendSendCache() = 0;
  virtual bool HasQueuedCommands() const = 0;
  virtual void SetSendCacheDrainedCallback(std::function<void()> callback) = 0;
  virtual void ClearSendCacheDrainedCallback() = 0;
  virtual int GetMaxPacketSize() const = 0;

  // ---- connections ----
  virtual void AddConnection(const std::shared_ptr<IConnection>& connection, uint64_t readSize) = 0;
  // Takes the connection out of the carrier's connection container (posted).
  virtual void RemoveConnection(const std::shared_ptr<IConnection>& connection) = 0;
  virtual std::vector<std::shared_ptr<IConnection>> GetConnections() const = 0;
  virtual uint64_t GetConnectionCount() const = 0;
  virtual std::shared_ptr<IConnection> GetFirstConnection() const = 0;
  virtual void SetReadSize(uint64_t size) = 0;
  // Unbinds every connection from this carrier.
  virtual void CloseAllConnections() = 0;
  virtual void CloseWithReason(const std::wstring& reason) = 0;
  // Runs `request` with the first connection, when there is one.
  virtual void ForwardToConnection(const std::function<void(IConnection&)>& request) = 0;
  virtual ConnectionStatisticsSum GetConnectionStatistics() const = 0;
  virtual ConnectionSnapshot GetConnectionSnapshot() const = 0;

  // ---- received data ----
  // A received chunk, whole and in order (posted).
  virtual void ReceiveCCommand(std::shared_ptr<ICmdBuffer> bytes) = 0;
  virtual void ReceiveKeepAliveBeep() = 0;
  virtual void ProcessReconnectToSession(const CCommand& command) = 0;
  // At least 4 bytes.
  virtual void ProcessReconnectToSessionAnswer(const std::vector<unsigned char>& payload) = 0;

  // ---- statistics ----
  virtual uint64_t GetReceivedBytes() const = 0;
  virtual uint64_t GetSentBytes() const = 0;
  // Bytes per second over the last rate interval.
  virtual uint64_t GetReceiveRate() const = 0;
  virtual uint64_t GetSendRate() const = 0;
  virtual CarrierQueueStatistics GetQueueStatistics() const = 0;
  // Recomputes the rates at most once per second.
  virtual void UpdateRates() = 0;
  virtual void StopActiveTime() = 0;
  virtual uint32_t GetActiveSeconds() const = 0;

  // ---- peer address ----
  // The peer address as printed in log lines.
  virtual std::wstring GetIP() const = 0;
  virtual IpAddress GetIPAddress() const = 0;
  virtual void setIP(const IpAddress& address) = 0;

  // ---- link measurement ----
  virtual void ReceiveBandwidthTestCommand(const CCommand& command) = 0;
  virtual void StartBandwidthTests(BandwidthEstimatorFactory factory) = 0;
  virtual void StopBandwidthTests() = 0;
  // Null until the first StartBandwidthTests made one.
  virtual IBandwidthEstimator* GetBandwidthEstimator() const = 0;

  // ---- session and switching ----
  virtual std::shared_ptr<IRemoteSession> GetRemoteSession() const = 0;
  virtual void SetCongestionControlReceiver(std::weak_ptr<ICongestionNoticeReceiver> receiver) = 0;
  virtual void ResetCongestionControlReceiver() = 0;
  virtual bool Activate() = 0;
  // Calls `callback` with the carrier's filled deactivation state; an empty
  // callback throws std::bad_function_call.
  virtual void Deactivate(DeactivationCallback callback, const std::shared_ptr<IConnection>& connection) = 0;
  virtual bool CanTakeOverDeactivationState() const = 0;
  virtual bool IsNotUdpToRouter() const = 0;
  virtual bool IsReady() const = 0;
  virtual bool IsSocketCarrier() const = 0;

  // ---- end of session ----
  virtual void ReceiveCmdDisconnect(const CCommand& command) = 0;
  // `partnerId`: the ID the final CMD_DISCONNECT carries.
  virtual void CmdEndSession(const CCommand& command, int64_t partnerId) = 0;
  virtual void StopCarrier(EndSessionReason reason, int64_t partnerId) = 0;
  virtual void EndCarrier(bool flag, const std::shared_ptr<IConnection>& connection) = 0;
  virtual bool IsEnding() const = 0;
  virtual bool IsStopping() const = 0;
  virtual bool WasEndSessionSent() const = 0;
  virtual bool WasEndSessionReceived() const = 0;
  virtual bool IsShutdownGraceful() const = 0;
  virtual void SetShutdownGraceful() = 0;
  // The partner takes part in the end-of-session handshake.
  virtual bool SupportsEndSession() const = 0;
};

}  // namespace ksasiolib
