#pragma once

// The common base of every carrier: it owns the connections of the path,
// runs every operation on the remote session's strand, accepts commands for
// sending and hands them to the subclass's queue, hands received commands
// to the session, runs the end-of-session handshake, keeps byte counters,
// rates and active time, paces bandwidth tests and reports the carrier's
// end to its session. Queues, sequence numbers and wire packing belong to
// the subclasses (the protected pure virtual operations below are their
// contract).
//
// End-of-session handshake (all on the strand):
//   own end:     StopCarrier -> CMD_ENDSESSION queued -> partner acknowledges
//                (FinalCmdWasAcknowledged) -> partner's CMD_DISCONNECT or
//                CMD_ENDSESSION -> CMD_ACK written (FinalAckWasSent) -> end.
//   partner end: CMD_ENDSESSION arrives -> handler told -> StopCarrier ->
//                CMD_DISCONNECT written (FinalAckWasSent) and acknowledged
//                (FinalCmdWasAcknowledged) -> end.
//   A silent partner: the 20 s shutdown timer ends the carrier.
// Each flag is set once and never cleared. Ending: nothing is sent any
// more, received commands other than CMD_ENDSESSION and CMD_DISCONNECT are
// dropped (and counted), address changes are ignored.
//
// Completion handlers are posted to the I/O service (never run inside a
// carrier call); every handler given to the carrier is called exactly once:
// when its commands were written or acknowledged, or with an "AsioLib"
// error when they were refused or the carrier ended with them still queued
// (AbortPendingSends).
//
// Threads: state changes only on the strand. The byte totals are atomic; the
// end-of-session flags are atomic so that the carrier container may query
// them from any thread; the peer address is guarded by a small mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/dispatcher.h"
#include "base/time_utils.h"
#include "base/timers.h"
#include "net/transport/carrier_interface.h"
#include "net/transport/congestion_control.h"
#include "net/transport/remote_session.h"

namespace ksasiolib {

class ConnectionContainer;
class IAsioStatistics;
class IProcessCommandHandler;
class IRemoteSessionManager;

// End-of-session reasons the carrier treats by name.
inline constexpr uint16_t kEndSessionReasonInvalid = 0;
inline constexpr uint16_t kEndSessionReasonKeepAliveTimeout = 5;
inline constexpr uint16_t kEndSessionReasonSessionTimeout = 6;
inline constexpr uint16_t kEndSessionReasonSwitchToUdp = 14;

// Session flag: partner IDs travel as 8 bytes.
inline constexpr uint32_t kSessionFlagLongPartnerIds = 0x8000;

// "Invalid", "KeepAliveTimeout", ...; the decimal number for others.
std::wstring DisconnectReasonToString(uint16_t reason);
// "Type_Tcp", ...; "Type_?" for others.
std::wstring TransportTypeToString(uint32_t transportType);
// Dotted IPv4, RFC 5952 IPv6 ("%scope" when set), empty when unspecified.
std::wstring IpAddressToString(const IpAddress& address);

// What every carrier is built with. Copyable, so that a subclass takes it
// whole and adds its own arguments.
struct CarrierArgs {
  std::shared_ptr<IRemoteSession> session;
  // Kept for the subclasses, which count their transport kind in it; must
  // outlive the carrier. May be null in tests.
  IRemoteSessionManager* registry = nullptr;
  // The session's strand; empty: the session's GetStrand().
  std::shared_ptr<ksstd::IDispatcher> strand;
  // Required; must outlive the carrier.
  ksasyncwrapper::ISteadyTimerFactory* timerFactory = nullptr;
  // May be null.
  IAsioStatistics* statistics = nullptr;
  // Completion handlers of sends run here; empty: the shared pool.
  std::shared_ptr<ksstd::IDispatcher> ioService;
  // Millisecond clock of rates, active time and the congestion warning
  // pace; empty: the system tick.
  std::shared_ptr<kstimeutils::ITickCount64> tickSource;
};

class Carrier : public ICarrier, public std::enable_shared_from_this<Carrier> {
 public:
  using Handler = CarrierCompletionHandler;
  using QueueStatistics = CarrierQueueStatistics;

  static constexpr std::chrono::seconds kShutdownTimeout{20};
  static constexpr std::chrono::seconds kReconnectWait{110};
  static constexpr std::chrono::seconds kNoReconnectWait{12};

  explicit Carrier(CarrierArgs args);
  ~Carrier() override;
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;

  // Set by the factory right after construction, before any other call.
  void SetConnectionContainer(std::shared_ptr<ConnectionContainer> container);

  // ---- ICarrier: what the base does ----
  std::wstring ToString() const override;
  uint32_t GetIPVersion() const override;
  uint64_t GetClientID() const override;

  void SendCCommandAsync(const CCommand& command, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override;
  void SendCCommandAsync(CCommand&& command, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override;
  void SendCCommandAsync(const std::vector<CCommand>& commands, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override;
  void SendCCommandAsync(std::vector<CCommand>&& commands, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override;
  void PostCCommandAsync(CCommand&& command, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override;
  void PostCCommandAsync(const CCommand& command, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override;
  void PostCCommandAsync(std::vector<CCommand>&& commands, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override;
  void PostCCommandAsync(const std::vector<CCommand>& commands, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override;
  void ResendSendCache() override;

  void AddConnection(const std::shared_ptr<IConnection>& connection, uint64_t readSize) override;
  void RemoveConnection(const std::shared_ptr<IConnection>& connection) override;
  std::vector<std::shared_ptr<IConnection>> GetConnections() const override;
  uint64_t GetConnectionCount() const override;
  std::shared_ptr<IConnection> GetFirstConnection() const override;
  void SetReadSize(uint64_t size) override;
  void CloseAllConnections() override;
  void ForwardToConnection(const std::function<void(IConnection&)>& request) override;
  ConnectionStatisticsSum GetConnectionStatistics() const override;
  ConnectionSnapshot GetConnectionSnapshot() const override;

  void ReceiveCCommand(std::shared_ptr<ICmdBuffer> bytes) override;
  void ReceiveKeepAliveBeep() override;
  void ProcessReconnectToSession(const CCommand& command) override;
  void ProcessReconnectToSessionAnswer(const std::vector<unsigned char>& payload) override;

  uint64_t GetReceivedBytes() const override { return m_ReceivedBytes.load(); }
  uint64_t GetSentBytes() const override { return m_SentBytes.load(); }
  uint64_t GetReceiveRate() const override { return m_ReceiveRate.load(); }
  uint64_t GetSendRate() const override { return m_SendRate.load(); }
  void UpdateRates() override;
  void StopActiveTime() override;
  uint32_t GetActiveSeconds() const override { return m_ActiveSeconds.load(); }

  std::wstring GetIP() const override;
  IpAddress GetIPAddress() const override;
  void setIP(const IpAddress& address) override;

  void ReceiveBandwidthTestCommand(const CCommand& command) override;
  void StartBandwidthTests(BandwidthEstimatorFactory factory) override;
  void StopBandwidthTests() override;
  IBandwidthEstimator* GetBandwidthEstimator() const override { return m_BandwidthEstimator.get(); }

  std::shared_ptr<IRemoteSession> GetRemoteSession() const override { return m_RemoteSession; }
  void SetCongestionControlReceiver(std::weak_ptr<ICongestionNoticeReceiver> receiver) override;
  void ResetCongestionControlReceiver() override;
  bool Activate() override;
  void Deactivate(DeactivationCallback callback, const std::shared_ptr<IConnection>& connection) override;

  void ReceiveCmdDisconnect(const CCommand& command) override;
  void CmdEndSession(const CCommand& command, int64_t partnerId) override;
  void StopCarrier(EndSessionReason reason, int64_t partnerId) override;
  void EndCarrier(bool flag, const std::shared_ptr<IConnection>& connection) override;
  bool IsEnding() const override { return m_Ending.load(); }
  bool IsStopping() const override { return m_Stopping.load(); }
  bool WasEndSessionSent() const override { return m_EndSessionSent.load(); }
  bool WasEndSessionReceived() const override { return m_EndSessionReceived.load(); }
  bool IsShutdownGraceful() const override { return m_ShutdownGracefully.load(); }
  void SetShutdownGraceful() override { m_ShutdownGracefully = true; }
  bool SupportsEndSession() const override;

  // Counters of commands dropped while ending (for diagnostics and tests).
  uint64_t GetDiscardedReceived() const { return m_DiscardedReceived; }
  uint64_t GetDiscardedUnsent() const { return m_DiscardedUnsent; }
  uint64_t GetDiscardedAfterFinal() const { return m_DiscardedAfterFinal; }
  uint16_t GetEndSessionReason() const { return m_EndSessionReason; }
  bool IsFinalCommandQueued() const { return m_FinalCommandQueued; }

 protected:
  // ---- the subclass contract ----
  virtual bool ActivateCarrierInternal() = 0;
  // Run by the end of the carrier, after the connections were stopped.
  virtual void OnEndCarrier() = 0;
  // Attaches both handlers to the last queued command.
  virtual void AddSendHandlers(Handler completion, Handler acknowledged, bool urgent) = 0;
  // Queues one command (at the front when `front`); the handlers belong to
  // it. Returns an "AsioLib" error when it refused the command; then it
  // must not have kept the handlers.
  virtual boost::system::error_code SendCmdHelperInternal(const CCommand& command, Handler completion,
                                                          Handler acknowledged, bool front) = 0;
  // Writes queued commands; clears Sending (SetSending(false)) when the
  // write completed and calls TriggerSend(false) for the rest.
  virtual void SendCompleteQueue(bool single) = 0;
  // Sequence checks; false drops the command.
  virtual bool AcceptReceivedCommand(const CCommand& command) = 0;
  virtual std::shared_ptr<CarrierDeactivationState> CreateDeactivationState();
  virtual void FillCarrierDeactivationState(const std::shared_ptr<CarrierDeactivationState>& state,
                                            const DeactivationCallback& callback,
                                            const std::shared_ptr<IConnection>& connection);
  // Cuts the buffer into commands and hands each to ProcessCommand.
  virtual void ProcessReceivedBuffer(const std::shared_ptr<ICmdBuffer>& buffer) = 0;
  virtual bool IsEndSessionCapable() const = 0;
  // Fails every unsent command's handlers with an "AsioLib" error and
  // empties the queues.
  virtual void AbortPendingSends() = 0;
  virtual bool IsSendQueueEmpty() const = 0;
  virtual int GetBandwidthTestPacketSize() const = 0;
  virtual int GetCommandFramingOverhead() const = 0;
  virtual bool StartReconnectOutgoing(const std::shared_ptr<IConnection>& connection) { return false; }
  virtual void OnLastConnectionRemoved() {}
  // 1 holds back every send that is not urgent.
  virtual int GetSendMode() const { return 0; }

  // ---- for the subclasses ----
  // The checks every queued command passes (ending, final command already
  // queued), then SendCmdHelperInternal. Does not start a write.
  boost::system::error_code SendCmdHelper(const CCommand& command, Handler completion, Handler acknowledged,
                                          bool front);
  // Starts a write when there is something to write and none is running.
  void TriggerSend(bool urgent);
  void SetSending(bool sending) { m_Sending = sending; }
  bool IsSending() const { return m_Sending; }
  // One received command: dropped while ending (unless it ends the
  // session), checked by AcceptReceivedCommand, then handed to the session.
  void ProcessCommand(const CCommand& command);
  void AddSentBytes(uint64_t count) { m_SentBytes.fetch_add(count); }
  // Posts the handler with `error` to the I/O service; nothing when empty.
  void CallHandler(const CarrierCompletionHandler& handler, const boost::system::error_code& error) const;
  // The session ID, the %1% of the "Carrier[%1%]" log prefix.
  uint64_t GetSessionId() const;
  const std::shared_ptr<ksstd::IDispatcher>& GetStrand() const { return m_Strand; }
  IRemoteSessionManager* GetRegistry() const { return m_Registry; }
  IAsioStatistics* GetAsioStatistics() const { return m_Statistics; }
  kstimeutils::ITickCount64& GetTickSource() const { return *m_TickSource; }
  CongestionControl& GetCongestionControl() { return m_CongestionControl; }
  const std::shared_ptr<ConnectionContainer>& GetConnectionContainer() const { return m_Connections; }
  ksasyncwrapper::ISteadyTimer& GetAckTimer() { return *m_AckTimer; }
  void SetAckTimerArmed(bool armed) { m_AckTimerArmed = armed; }
  bool IsAckTimerArmed() const { return m_AckTimerArmed; }
  // The session's command handler; null when the session has none.
  IProcessCommandHandler* GetCommandHandler() const;

  // Runs `step` on the strand with a strong reference to the carrier.
  void DispatchOnStrand(std::function<void(Carrier&)> step);
  void PostOnStrand(std::function<void(Carrier&)> step);
  // A completion or timer handler that runs `step` on the strand with a
  // strong reference to the carrier.
  Handler OnStrand(std::function<void(Carrier&, const boost::system::error_code&)> step);

 private:
  void SendCCommandInternal(const std::shared_ptr<CCommand>& command, const CarrierCompletionHandler& completion,
                            const CarrierCompletionHandler& acknowledged);
  void SendCmdsInternal(const std::vector<CCommand>& commands, const CarrierCompletionHandler& completion,
                        const CarrierCompletionHandler& acknowledged);
  void SetIPInternal(const IpAddress& address);
  void LastConnectionRemoved(const std::shared_ptr<IConnection>& connection);
  void LastConnectionRemovedTimerHandler(const boost::system::error_code& error);
  void EndCarrierInternal(bool flag, const std::shared_ptr<IConnection>& connection);
  void StopCarrierInternal(uint16_t reason, int64_t partnerId);
  void HandleShutdownTimer(const boost::system::error_code& error, bool flag, uint16_t reason);
  void SetNextBandwidthTimer();
  void OnFinalCmdResult(const boost::system::error_code& error, bool flag);
  void OnFinalAckSent(const boost::system::error_code& error);
  void OnFinalCmdAcknowledged(const boost::system::error_code& error);
  void CheckHandshake();
  std::wstring SessionTypeName() const;

  std::shared_ptr<ConnectionContainer> m_Connections;
  CongestionControl m_CongestionControl;
  std::shared_ptr<IRemoteSession> m_RemoteSession;
  IRemoteSessionManager* m_Registry;
  std::shared_ptr<ksstd::IDispatcher> m_Strand;
  std::shared_ptr<ksstd::IDispatcher> m_IoService;
  IAsioStatistics* m_Statistics;
  std::shared_ptr<kstimeutils::ITickCount64> m_TickSource;

  std::atomic<bool> m_Ending{false};
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_AckTimer;
  bool m_AckTimerArmed = false;
  bool m_Sending = false;
  uint64_t m_DiscardedReceived = 0;
  uint64_t m_DiscardedUnsent = 0;
  uint64_t m_DiscardedAfterFinal = 0;
  uint16_t m_FinalCommandType = 0;
  bool m_FinalCommandQueued = false;

  std::atomic<uint64_t> m_ReceivedBytes{0};
  std::atomic<uint64_t> m_SentBytes{0};
  std::atomic<uint64_t> m_PreviousReceived{0};
  std::atomic<uint64_t> m_PreviousSent{0};
  std::atomic<uint64_t> m_ReceiveRate{0};
  std::atomic<uint64_t> m_SendRate{0};
  std::atomic<uint64_t> m_LastRateUpdate{0};

  mutable std::mutex m_AddressMutex;
  IpAddress m_PeerAddress;
  bool m_HasIPv4Address = false;
  bool m_HasIPv6Address = false;

  std::unique_ptr<IBandwidthEstimator> m_BandwidthEstimator;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_BandwidthTimer;

  uint16_t m_EndSessionReason = 0;
  std::atomic<bool> m_EndSessionSent{false};
  std::atomic<bool> m_EndSessionReceived{false};
  std::atomic<bool> m_ShutdownGracefully{false};
  bool m_LastCmdSent = false;
  bool m_FinalAckWasSent = false;
  bool m_FinalCmdWasAcknowledged = false;
  std::atomic<bool> m_Stopping{false};
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_ShutdownTimer;

  std::atomic<uint32_t> m_ActiveSeconds{0};
  uint64_t m_ActiveSince = 0;
  bool m_ActiveClockRunning = false;
};

}  // namespace ksasiolib
