#pragma once

// The stream carrier over one plain TCP or port-443 connection: writes the
// packed buffers of TcpCarrierBase through its connection, starts the
// reads, answers keep-alive beeps, and reconnects the session when the
// connection breaks.
//
// Reconnect, connecting side (outgoing session): the connection is lost ->
// the reconnect logic opens a new one -> CMD_RECONNECT_TO_SESSION with the
// session's reconnect info goes out first (deferred until a failed write in
// flight has completed) -> answer 1: the SendCache is sent again and normal
// sending resumes; answer 2: the carrier ends. While reconnecting only
// urgent sends leave the carrier.
//
// Reconnect, accepting side: a fresh incoming connection presents
// CMD_RECONNECT_TO_SESSION; the new carrier finds the old session by its
// session number and, when the presented key matches, moves the connection
// into the old carrier, which confirms with answer 1 and sends its SendCache
// again. Only a session that holds a 16-byte reconnect key accepts a
// reconnect, the key is compared in constant time, and after
// kMaxFailedReconnects refused attempts the session accepts none any more.
//
// Threads: the session strand, like every carrier; the hand-over of a
// reconnected connection crosses onto the old carrier's strand.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/transport/connection.h"
#include "net/transport/stream_carrier.h"
#include "net/transport/tcp_carrier_base.h"

namespace ksasiolib {

class IRemoteSessionManager;

// What the TCP carrier needs of its reconnect logic. The carrier factory
// adapts the container's CarrierReconnectLogic to it.
class ITcpReconnectLogic {
 public:
  struct Target {
    std::string host;
    uint16_t port = 0;
    ConnectionPortKind portKind = ConnectionPortKind::PortNone;
    ConnectionProtocol protocol = ConnectionProtocol::Tcp;
    // Connect at once instead of after the back-off.
    bool immediate = false;
  };
  virtual ~ITcpReconnectLogic() = default;
  // `ready` runs once the new connection is attached to the carrier; false
  // when the logic refuses (too many attempts).
  virtual bool StartReconnectAsClient(const std::shared_ptr<ICarrier>& carrier, const Target& target,
                                      std::function<void()> ready) = 0;
  virtual void ReconnectSucceeded() = 0;
  virtual void FinishReconnectAsServer(uint32_t ackNumber, const std::shared_ptr<IRemoteSession>& session) = 0;
  virtual void SetReconnecting() = 0;
  virtual bool IsReconnecting() const = 0;
  virtual uint64_t GetTotalReconnectCount() const = 0;
  virtual void CancelReconnect() = 0;
};

class TcpCarrier : public TcpCarrierBase, public IStreamCarrier {
 public:
  // Refused reconnect attempts after which a session accepts none.
  static constexpr uint32_t kMaxFailedReconnects = 5;
  static constexpr uint16_t kReconnectAccepted = 1;
  static constexpr uint16_t kReconnectRefused = 2;

  TcpCarrier(CarrierArgs args, std::unique_ptr<ITcpReconnectLogic> reconnectLogic, uint32_t ackAfterNumCmds,
             uint64_t maxBytesPerWrite, Clock clock = nullptr);
  ~TcpCarrier() override;

  using Carrier::SendCCommandAsync;

  // ICarrier / IStreamCarrier.
  bool SendRawData(std::shared_ptr<ICmdBuffer> buffer, uint32_t commandCount,
                   CarrierCompletionHandler completion) override;
  uint32_t GetTransportType() const override { return 1; }
  uint32_t GetCarrierKind() const override;
  std::wstring GetCarrierKindName() const override;
  bool StartRead() override;
  bool IsReconnectEnabled() const override;
  ksnetworkprotocol::CarrierType GetCarrierType() const override { return ksnetworkprotocol::CarrierType::Router; }
  void ReceiveKeepAliveBeep() override;
  void CloseWithReason(const std::wstring& reason) override;
  void ProcessReconnectToSession(const CCommand& command) override;
  void ProcessReconnectToSessionAnswer(const std::vector<unsigned char>& payload) override;
  void ReceiveCCommand(std::shared_ptr<ICmdBuffer> bytes) override { Carrier::ReceiveCCommand(std::move(bytes)); }
  bool WasEndSessionSent() const override { return Carrier::WasEndSessionSent(); }
  void SendCCommandAsync(const CCommand& command) override { SendCCommandAsync(command, nullptr, nullptr); }

  void SendDeferredReconnectCommand() override;
  uint64_t GetReconnectCount() const override;

  bool isPort443() const;
  // Refused reconnect attempts presented for this carrier's session.
  uint32_t GetFailedReconnectAttempts() const { return m_FailedReconnects.load(); }

 protected:
  bool SendPackedBuffer(std::vector<std::shared_ptr<ICmdBuffer>> buffers, uint64_t count,
                        std::vector<WriteCompletion> handlers) override;
  void OnEndCarrier() override;
  bool StartReconnectOutgoing(const std::shared_ptr<IConnection>& oldConnection) override;
  void OnLastConnectionRemoved() override;
  int GetSendMode() const override;

 private:
  void SendReconnectToSession();
  void RedirectConnection(const std::shared_ptr<TcpCarrier>& oldCarrier, uint64_t readSize);
  void HandleReconnectServer(uint32_t ackNumber);
  static CCommand ReconnectAnswer(uint16_t result);
  void Refuse();
  // Checks a presented reconnect against the old session; counts refusals.
  bool AcceptReconnect(const ReconnectInfo& presented, const ReconnectInfo& expected, TcpCarrier& oldCarrier);

  std::unique_ptr<ITcpReconnectLogic> m_ReconnectLogic;
  bool m_ReconnectCommandDeferred = false;
  std::string m_ReconnectAddress;
  // The peer port of the last connection that stood; strand only.
  uint16_t m_LastReconnectPort = 0;
  std::atomic<uint32_t> m_FailedReconnects{0};
};

class CarrierReconnectLogic;
// The carrier's view of the container's reconnect logic.
std::unique_ptr<ITcpReconnectLogic> MakeTcpReconnectLogic(std::unique_ptr<CarrierReconnectLogic> logic);

// Compares two byte strings without a data-dependent early exit.
bool ConstantTimeEqual(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b);

}  // namespace ksasiolib
