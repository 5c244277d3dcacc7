#pragma once

// The reliable, ordered command stream that the stream carriers (plain TCP,
// port 443, HTTP tunnel) run over a byte-stream connection.
//
// Sending: every queued command becomes a SendOperation. Operations wait in
// a two-part SendQueue (priority part: put at the front, loss-tolerant;
// normal part: everything else), are packed into one gathering write of a
// bounded size (headers and small payloads copied into a reused buffer,
// large payloads passed as they are), get
// a command number at their first packing and stay in the SendCache until
// the peer acknowledges that number. After a reconnect the SendCache goes
// back in front of the SendQueue, keeping its numbers, so nothing that the
// peer has not acknowledged is lost; what it acknowledged meanwhile is
// dropped instead of being sent twice.
//
// Receiving: the byte stream is cut into commands by the command stream
// parser; numbered commands must arrive as LastCmdReceived + 1 (duplicates
// and gaps are dropped, a first number other than 1 ends the carrier); every
// header's acknowledgement number releases the SendCache up to it. An
// explicit CMD_ACK is sent only when nothing else goes out (after
// AckAfterNumCmds unacknowledged commands, or when the 5-second ack timer
// finds nothing was sent since).
//
// Handlers: each operation's Handler (written) and AckHandler (acknowledged)
// are taken out of the operation when completed and posted to the I/O
// service, so each runs at most once and never inside a carrier call. The
// carrier's end fails every handler still set with AsioLib error 1.
//
// Threads: everything runs on the session strand (the Carrier's contract);
// only the sent-bytes counter is read from other threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/transport/carrier.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_stream_parser.h"

namespace ksasiolib {

class TcpCarrierBase;

namespace tcpcarrier {

using Handler = std::function<void(const boost::system::error_code&)>;

// Per-command allowance for the header in write sizing and wire sizes.
inline constexpr uint64_t kHeaderAllowance = 24;
// Bytes one write packs at most when the carrier was given no limit of its
// own: enough to keep the socket busy, small enough to stay in cache and to
// let urgent commands in between.
inline constexpr uint64_t kDefaultMaxBytesPerWrite = 512 * 1024;
// Payloads of at least this size go to the gathering write as they are;
// smaller ones are cheaper to copy next to their header.
inline constexpr std::size_t kGatherPayloadBytes = 2048;
// SendQueue and SendCache limits (compared with "greater than").
inline constexpr uint64_t kQueueLimitBytes = 24ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kAckTimerDelay{5000};
inline constexpr uint64_t kNormalQueueStarvationMs = 100;
inline constexpr int64_t kMinExplicitAckDistanceUs = 10;
// Window of the modular command-number comparisons.
inline constexpr uint32_t kNumberWindow = 0x7FFFFFFEu;
// Session flags the stream carrier reads.
inline constexpr uint32_t kSessionFlagReconnect = 0x2;
inline constexpr uint32_t kSessionFlagStrictNumbering = 0x8;
inline constexpr uint32_t kSessionFlagLargeHeader = 0x8000;

// `a` lies after `b` in the modular order (a != b).
inline bool IsAfter(uint32_t a, uint32_t b) { return a != b && static_cast<uint32_t>(b - a) > kNumberWindow; }

struct SendOperation {
  SendOperation() = default;
  SendOperation(const SendOperation&) = delete;
  SendOperation& operator=(const SendOperation&) = delete;
  ~SendOperation();

  uint16_t type = 0;
  // 0 until the first packing; fixed for every resend.
  uint32_t commandNumber = 0;
  // As it goes on the wire (rotated for legacy frames where the type asks).
  std::vector<unsigned char> payload;
  bool scrambled = false;
  Handler handler;
  Handler ackHandler;
  uint64_t wireSize = 0;
  bool ackRequired = false;
  bool written = false;
  // The command's own bits (first part 1, last part 2, loss-tolerant 4).
  uint8_t commandFlags = kDefaultCommandFlags;
  uint8_t marker = 0;
  bool largeHeader = false;

  // The command as it was queued (payload unrotated, marker set).
  CCommand Rebuild() const;
};

using SendOperationPtr = std::shared_ptr<SendOperation>;

}  // namespace tcpcarrier

class TcpCarrierBase : public Carrier {
 public:
  using SendOperation = tcpcarrier::SendOperation;
  using SendOperationPtr = tcpcarrier::SendOperationPtr;

  // Microseconds since 1970 (ack pacing and the queue selection); tests
  // hand in their own.
  using Clock = std::function<int64_t()>;

  // The Carrier's arguments, then the number of unacknowledged received
  // commands that makes an ack urgent and the limit of bytes per write
  // (0: none). An empty clock takes the system clock.
  TcpCarrierBase(CarrierArgs args, uint32_t ackAfterNumCmds, uint64_t maxBytesPerWrite, Clock clock = nullptr);
  ~TcpCarrierBase() override;

  // Carrier slots.
  void ResendSendCache() override;
  CarrierQueueStatistics GetQueueStatistics() const override;
  bool IsNotUdpToRouter() const override { return true; }
  bool IsReady() const override { return true; }
  bool IsSocketCarrier() const override { return true; }
  bool CanTakeOverDeactivationState() const override { return true; }
  int GetMaxPacketSize() const override { return 0; }
  bool HasQueuedCommands() const override { return !m_SendCache.empty(); }
  void SetSendCacheDrainedCallback(std::function<void()> callback) override;
  void ClearSendCacheDrainedCallback() override { m_SendCacheDrained = nullptr; }
  bool IsSendQueueEmpty() const override { return m_PriorityQueue.empty() && m_NormalQueue.empty(); }

  // Called when a write failed; TcpCarrier sends a deferred reconnect
  // command from here.
  virtual void SendDeferredReconnectCommand() {}
  virtual uint64_t GetReconnectCount() const { return 0; }

  // The SendQueue, priority part first, as commands with their set
  // handlers: what an ending carrier leaves in its deactivation state. A
  // carrier that is deactivated without ending keeps its queue and leaves
  // an empty state.
  struct PendingSends {
    std::vector<CCommand> commands;
    std::vector<tcpcarrier::Handler> ackHandlers;
    std::vector<tcpcarrier::Handler> handlers;
  };
  // Handlers are taken out of the operations: whoever gets them reports
  // the commands' fate, the carrier's end no longer does.
  PendingSends GetPendingSendOperations();

  uint64_t GetSendQueueCount() const { return m_PriorityQueue.size() + m_NormalQueue.size(); }
  uint64_t GetSendQueueBytes() const { return m_PriorityBytes + m_NormalBytes; }
  uint32_t GetLastCmdReceived() const { return m_LastCmdReceived; }
  uint32_t GetLastCmdSent() const { return m_LastCmdSent; }
  uint32_t GetLastAckSent() const { return m_LastAckSent; }
  uint32_t GetLastAckReceived() const { return m_LastAckReceived; }
  uint64_t GetSendCacheCount() const { return m_SendCache.size(); }

 protected:
  bool ActivateCarrierInternal() override;
  void OnEndCarrier() override {}
  void AddSendHandlers(CarrierCompletionHandler handler, CarrierCompletionHandler ackHandler,
                       bool priority) override;
  boost::system::error_code SendCmdHelperInternal(const CCommand& command,
                                                  CarrierCompletionHandler handler,
                                                  CarrierCompletionHandler ackHandler, bool toFront) override;
  void SendCompleteQueue(bool single) override;
  bool AcceptReceivedCommand(const CCommand& command) override;
  void ProcessReceivedBuffer(const std::shared_ptr<ICmdBuffer>& buffer) override;
  void AbortPendingSends() override;
  bool IsEndSessionCapable() const override { return true; }
  std::shared_ptr<CarrierDeactivationState> CreateDeactivationState() override;
  int GetBandwidthTestPacketSize() const override { return 1400; }
  int GetCommandFramingOverhead() const override { return 5; }

  // Queues one of the carrier's own commands (CMD_ACK, the reconnect
  // commands, the keep-alive beep) without starting a write.
  boost::system::error_code QueueOwnCommand(const CCommand& command, CarrierCompletionHandler handler, bool front);

  // Moves `count` operations of the part the last selection picked into
  // the CurrentSendQueue; the derived carrier calls it right before it
  // hands the packed buffer to its connection.
  void MoveSendQueueToCurrentSendQueue(uint64_t count);
  void HandleWrite(const boost::system::error_code& error, const SendOperationPtr& first, uint64_t count);
  void HandleAckNumber(uint32_t ackNumber, uint32_t commandNumber, uint16_t type);
  void ResetCommandReader() { m_Reader.Reset(); }
  // The completion of a packed write; the derived carrier hands it to its
  // connection with the buffers, which are written in order as one stream
  // of bytes. The first buffer carries the batch's marker and types.
  using WriteCompletion = std::function<void(const boost::system::error_code&)>;
  virtual bool SendPackedBuffer(std::vector<std::shared_ptr<ICmdBuffer>> buffers, uint64_t count,
                                std::vector<WriteCompletion> handlers) = 0;

 private:
  using Queue = std::deque<SendOperationPtr>;

  void CopyIntoSendCacheHelper(const SendOperationPtr& operation);
  // An empty packing buffer, reused once the connection dropped it.
  std::shared_ptr<CmdBufferImpl> TakeWriteBuffer();
  // Keeps the payload storage of an acknowledged operation for the next
  // command, so a bulk transfer does not allocate (and fault in) a fresh
  // payload for each one.
  void RecyclePayload(SendOperationPtr& operation);
  void StartSendAckTimer();
  void HandleSendAckTimer(const boost::system::error_code& error);
  void ScheduleAck();
  void QueueExplicitAck();
  Queue& SelectSendQueue();
  void HandleParseCCommandError(const boost::system::error_code& error);
  void PrunePending();
  void Complete(tcpcarrier::Handler& handler, const boost::system::error_code& error);
  // Drops operations at the front of `part` that were resent but got
  // acknowledged before they went out again.
  void DropAcknowledged(Queue& part, uint64_t& bytes);
  int64_t NowMicroseconds() const;
  uint64_t NowMilliseconds() const;
  std::wstring SessionTypeName() const;

  uint32_t m_LastCmdReceived = 0;
  uint32_t m_LastCmdSent = 0;
  uint32_t m_LastAckSent = 0;
  uint32_t m_LastAckReceived = 0;
  Queue m_PriorityQueue;
  uint64_t m_PriorityBytes = 0;
  Queue m_NormalQueue;
  uint64_t m_NormalBytes = 0;
  Queue m_CurrentSendQueue;
  uint64_t m_CurrentSendBytes = 0;
  Queue m_SendCache;
  uint64_t m_SendCacheBytes = 0;
  std::deque<std::weak_ptr<SendOperation>> m_Pending;
  CommandStreamParser m_Reader;
  // Packing buffers of earlier writes; one whose only owner is this list
  // is free again. Strand only.
  std::vector<std::shared_ptr<CmdBufferImpl>> m_WriteBuffers;
  std::vector<std::vector<unsigned char>> m_SparePayloads;
  int64_t m_LastExplicitAck = 0;
  int64_t m_LastSendTime = 0;
  int64_t m_AckDueTime = 0;
  uint64_t m_LastPriorityPick = 0;
  uint64_t m_LastNormalPick = 0;
  bool m_NormalQueuePicked = false;
  std::function<void()> m_SendCacheDrained;
  Clock m_Clock;
  const uint32_t m_AckAfterNumCmds;
  const uint64_t m_MaxBytesPerWrite;
};

}  // namespace ksasiolib
