#include "net/transport/tcp_carrier_base.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/log_format.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/bit_scramble.h"
#include "net/transport/command_type.h"
#include "net/transport/connection_container.h"
#include "net/transport/tcp_carrier_deactivation_state.h"

namespace ksasiolib {


namespace tcpcarrier {

SendOperation::~SendOperation() {
  if (handler) {
    kslogging::Log(kslogging::Critical, L"TcpCarrierBase::SendOperation::~SendOperation(): Handler was not called");
  }
  if (ackHandler) {
    kslogging::Log(kslogging::Critical, L"TcpCarrierBase::SendOperation::~SendOperation(): AckHandler was not called");
  }
}

CCommand SendOperation::Rebuild() const {
  std::vector<unsigned char> bytes = payload;
  if (scrambled) {
    BitDescramble(bytes.data(), bytes.size());
  }
  CCommand command(type, bytes.data(), bytes.size());
  command.SetFlags(commandFlags);
  command.SetMarker(marker);
  return command;
}

}  // namespace tcpcarrier

TcpCarrierBase::TcpCarrierBase(CarrierArgs args, uint32_t ackAfterNumCmds, uint64_t maxBytesPerWrite, Clock clock)
    : Carrier(std::move(args)),
      m_Clock(std::move(clock)),
      m_AckAfterNumCmds(ackAfterNumCmds),
      m_MaxBytesPerWrite(maxBytesPerWrite) {
  if (!m_Clock) {
    m_Clock = [] {
      return std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

TcpCarrierBase::~TcpCarrierBase() {
  if (IAsioStatistics* statistics = GetAsioStatistics(); statistics && SupportsEndSession()) {
    statistics->AddToCounter(IsShutdownGraceful() ? kCounterConnectionGracefullyClosed
                                                  : kCounterConnectionNotGracefullyClosed,
                             1);
  }
  // Whatever is still queued belongs to a carrier that never ended: fail it
  // rather than let its handlers vanish.
  AbortPendingSends();
}

int64_t TcpCarrierBase::NowMicroseconds() const { return m_Clock(); }

uint64_t TcpCarrierBase::NowMilliseconds() const { return static_cast<uint64_t>(m_Clock() / 1000); }

std::wstring TcpCarrierBase::SessionTypeName() const {
  const std::shared_ptr<IRemoteSession> session = GetRemoteSession();
  return SessionTypeToString(session ? session->GetSessionType() : SessionType::Unknown);
}

boost::system::error_code TcpCarrierBase::QueueOwnCommand(const CCommand& command, CarrierCompletionHandler handler,
                                                          bool front) {
  // The carrier's own commands are never final commands; what the base
  // refuses for every command is refused here too.
  boost::system::error_code error;
  if (IsEnding()) {
    error = error::RemoteSessionEnding;
  } else if (IsFinalCommandQueued() && command.GetType() != CMD_ACK && command.GetType() != CMD_RECONNECT_TO_SESSION &&
             command.GetType() != CMD_RECONNECT_TO_SESSION_ANSWER) {
    error = error::FinalCommandQueued;
  }
  if (error) {
    CallHandler(handler, error);
    return error;
  }
  return SendCmdHelperInternal(command, std::move(handler), nullptr, front);
}

void TcpCarrierBase::Complete(tcpcarrier::Handler& handler, const boost::system::error_code& error) {
  tcpcarrier::Handler taken = std::move(handler);
  handler = nullptr;
  if (taken) {
    CallHandler(taken, error);
  }
}

// ---- queueing --------------------------------------------------------------

boost::system::error_code TcpCarrierBase::SendCmdHelperInternal(const CCommand& command,
                                                                CarrierCompletionHandler handler,
                                                                CarrierCompletionHandler ackHandler, bool toFront) {
  const uint16_t type = command.GetType();
  if (type == 0) {
    kslogging::Log(kslogging::Critical, L"TcpCarrierBase::SendCmdHelperInternal: no command type set");
    command.ToString();
  }
  if (command.GetLength() > kMaxPayloadLength) {
    // No header can frame it: queueing it would report a command as written
    // that never reached the wire.
    kslogging::Log(kslogging::Error,
                   L"TcpCarrierBase[%1%]::SendCmdHelper(): Command %2% refused, payload of %3% bytes exceeds %4%",
                   GetSessionId(), CommandTypeToString(type), command.GetLength(), kMaxPayloadLength);
    return error::LengthTooLong;
  }
  auto operation = std::make_shared<SendOperation>();
  operation->type = type;
  operation->ackRequired = SupportsAckHandler(type);
  if (ackHandler && !operation->ackRequired) {
    CallHandler(ackHandler, error::AckHandlerNotSupported);
    ackHandler = nullptr;
  }
  operation->handler = std::move(handler);
  operation->ackHandler = std::move(ackHandler);
  const std::shared_ptr<IRemoteSession> session = GetRemoteSession();
  operation->largeHeader =
      command.HasLargeHeader() && session && session->HasFlag(tcpcarrier::kSessionFlagLargeHeader);
  operation->commandFlags = command.GetFlags() & (kCommandFirstPart | kCommandLastPart | kCommandLossTolerant);
  operation->marker = command.GetMarker();
  operation->scrambled = !operation->largeHeader && NeedsBitScramble(type) && command.GetLength() > 0;
  if (!m_SparePayloads.empty()) {
    operation->payload = std::move(m_SparePayloads.back());
    m_SparePayloads.pop_back();
    operation->payload.clear();
  }
  AppendPayload(command, operation->payload, !operation->largeHeader);
  const uint64_t size = operation->payload.size();

  if (toFront) {
    m_PriorityQueue.push_front(operation);
    m_PriorityBytes += size;
  } else if (command.IsLossTolerant()) {
    m_PriorityQueue.push_back(operation);
    m_PriorityBytes += size;
  } else {
    m_NormalQueue.push_back(operation);
    m_NormalBytes += size;
    m_Pending.push_back(operation);
  }
  GetCongestionControl().BytesToSend(size + tcpcarrier::kHeaderAllowance);

  if (GetSendQueueBytes() > tcpcarrier::kQueueLimitBytes) {
    const bool partner = session && session->IsPartnerSession();
    kslogging::Log(partner ? kslogging::Error : kslogging::Verbose,
        L"TcpCarrierBase[%1%]::SendCmdHelper(): SendQueue reached size limit, SendQueue: %2% (%3% Bytes), Sending "
        L"%4%, ClientID %5%, %6%",
        GetSessionId(), GetSendQueueCount(), GetSendQueueBytes(), IsSending(), GetClientID(), SessionTypeName());
    if (partner) {
      EndCarrier(true, nullptr);
    }
  }
  return {};
}

void TcpCarrierBase::AddSendHandlers(CarrierCompletionHandler handler, CarrierCompletionHandler ackHandler,
                                     bool priority) {
  Queue& part = priority ? m_PriorityQueue : m_NormalQueue;
  if (part.empty()) {
    // The caller checked; never drop a handler silently all the same.
    CallHandler(handler, error::RemoteSessionEnding);
    CallHandler(ackHandler, error::RemoteSessionEnding);
    return;
  }
  const SendOperationPtr& operation = part.back();
  operation->handler = std::move(handler);
  if (!ackHandler || operation->ackRequired) {
    operation->ackHandler = std::move(ackHandler);
  } else {
    CallHandler(ackHandler, error::AckHandlerNotSupported);
  }
}

TcpCarrierBase::Queue& TcpCarrierBase::SelectSendQueue() {
  const uint64_t now = NowMilliseconds();
  bool candidate = !m_NormalQueue.empty() && m_LastPriorityPick > m_LastNormalPick &&
                   m_LastPriorityPick - m_LastNormalPick > tcpcarrier::kNormalQueueStarvationMs;
  if (m_PriorityQueue.empty()) {
    m_NormalQueuePicked = true;
    m_LastNormalPick = now;
    return m_NormalQueue;
  }
  const SendOperationPtr& front = m_PriorityQueue.front();
  if (front->type == CMD_RECONNECT_TO_SESSION || front->type == CMD_RECONNECT_TO_SESSION_ANSWER ||
      front->commandNumber != 0) {
    candidate = false;
  }
  m_NormalQueuePicked = candidate;
  if (candidate) {
    m_LastNormalPick = now;
    return m_NormalQueue;
  }
  m_LastPriorityPick = now;
  return m_PriorityQueue;
}

void TcpCarrierBase::DropAcknowledged(Queue& part, uint64_t& bytes) {
  // A resent operation that the peer acknowledged before it went out again
  // left the SendCache already: sending it would only produce a duplicate.
  // Resent operations keep their number order, so the scan ends at the first
  // one still unacknowledged; unnumbered ones (reconnect commands at the
  // front) are passed over.
  for (auto it = part.begin(); it != part.end();) {
    const uint32_t number = (*it)->commandNumber;
    if (number == 0) {
      ++it;
      continue;
    }
    if (tcpcarrier::IsAfter(number, m_LastAckReceived)) {
      break;
    }
    bytes -= std::min<uint64_t>(bytes, (*it)->payload.size());
    it = part.erase(it);
  }
}

void TcpCarrierBase::SendCompleteQueue(bool single) {
  const std::shared_ptr<IRemoteSession> session = GetRemoteSession();
  const bool incomingHttp =
      GetTransportType() == 2 && session && session->GetDirection() == SessionDirection::Incoming;
  if (GetConnectionCount() == 0 && !incomingHttp) {
    SetSending(false);
    kslogging::Log(kslogging::Warning,
        L"TcpCarrierBase[%1%]::SendCompleteQueue(): No Connections, %2%, %3%, Ending %4%, SendQueue %5%, "
        L"CurrentSendQueue %6%, SendCache %7%",
        GetSessionId(), TransportTypeToString(GetTransportType()),
        DirectionToString(session ? session->GetDirection() : SessionDirection::Unknown), IsEnding(),
        GetSendQueueCount(), m_CurrentSendQueue.size(), m_SendCache.size());
    return;
  }
  DropAcknowledged(m_PriorityQueue, m_PriorityBytes);
  if (IsSendQueueEmpty()) {
    SetSending(false);
    return;
  }
  Queue& part = SelectSendQueue();
  // One write covers at most this much: packing the whole queue would hold
  // megabytes in one buffer and keep every command behind it waiting for
  // the slowest part of the write.
  const uint64_t writeLimit = m_MaxBytesPerWrite != 0 ? m_MaxBytesPerWrite : tcpcarrier::kDefaultMaxBytesPerWrite;
  // Headers and small payloads are packed into one reused buffer; a large
  // payload goes to the gathering write as it is, kept alive by its
  // operation, so its bytes are not copied once more.
  std::vector<std::shared_ptr<ICmdBuffer>> buffers;
  std::shared_ptr<CmdBufferImpl> packed = TakeWriteBuffer();
  std::vector<uint32_t> types;
  uint8_t marker = 0;
  uint64_t packedBytes = 0;
  uint64_t count = 0;
  for (const SendOperationPtr& operation : part) {
    const uint64_t wireSize = operation->payload.size() + tcpcarrier::kHeaderAllowance;
    if (count > 0 && packedBytes + wireSize > writeLimit) {
      break;
    }
    operation->wireSize = wireSize;
    types.push_back(operation->type);
    if (operation->ackRequired && operation->commandNumber == 0) {
      ++m_LastCmdSent;
      operation->commandNumber = m_LastCmdSent;
    }
    CopyIntoSendCacheHelper(operation);
    m_LastAckSent = m_LastCmdReceived;
    const CCommandHeaderWrapper header = CCommandHeaderWrapper::Build(
        operation->type, static_cast<uint32_t>(operation->payload.size()), operation->commandNumber,
        m_LastCmdReceived, operation->commandFlags, operation->ackRequired, operation->largeHeader ? 3 : 2);
    ByteStreamBuffer& stream = packed->GetStream();
    if (header.SerializeInto(stream)) {
      if (operation->payload.size() < tcpcarrier::kGatherPayloadBytes) {
        stream.Append(operation->payload.data(), operation->payload.size());
      } else {
        buffers.push_back(std::move(packed));
        packed = TakeWriteBuffer();
        // The payload never changes once queued, and the operation outlives
        // the write through this reference.
        std::shared_ptr<const void> owner(operation, operation->payload.data());
        buffers.push_back(
            std::make_shared<SharedBytesCmdBuffer>(std::move(owner), operation->payload.data(), operation->payload.size()));
      }
    }
    marker = std::max(marker, operation->marker);
    packedBytes += wireSize;
    ++count;
    if (single) break;
  }
  if (packed->GetSize() > 0 || buffers.empty()) {
    buffers.push_back(std::move(packed));
  }
  buffers.front()->SetFlagValue(marker);
  buffers.front()->SetValues(types);

  std::shared_ptr<TcpCarrierBase> self = std::static_pointer_cast<TcpCarrierBase>(shared_from_this());
  SendOperationPtr first = part.front();
  std::shared_ptr<ksstd::IDispatcher> strand = GetStrand();
  WriteCompletion completion = [self, first, count, session, strand](const boost::system::error_code& error) {
    strand->Dispatch(ksstd::MakeDispatcherFunction([self, first, count, error] {
      self->HandleWrite(error, first, count);
    }));
  };
  std::vector<WriteCompletion> completions;
  completions.push_back(std::move(completion));
  if (SendPackedBuffer(std::move(buffers), count, std::move(completions))) {
    m_LastSendTime = NowMicroseconds();
  } else {
    SetSending(false);
  }
}

void TcpCarrierBase::RecyclePayload(SendOperationPtr& operation) {
  // Storage still referenced by a write (or anyone else) is left alone.
  constexpr std::size_t kKeptPayloads = 64;
  if (operation.use_count() != 1 || m_SparePayloads.size() >= kKeptPayloads || operation->payload.capacity() == 0 ||
      operation->payload.capacity() > kMaxPayloadLength) {
    return;
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  m_SparePayloads.push_back(std::move(operation->payload));
}

std::shared_ptr<CmdBufferImpl> TcpCarrierBase::TakeWriteBuffer() {
  constexpr std::size_t kKeptBuffers = 4;
  for (const std::shared_ptr<CmdBufferImpl>& buffer : m_WriteBuffers) {
    if (buffer.use_count() == 1) {
      // The connection's strand dropped its reference after its last read
      // of the bytes; the fence orders that read before our writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      buffer->GetStream().Clear();
      buffer->SetFlagValue(0);
      buffer->SetValues({});
      return buffer;
    }
  }
  auto buffer = std::make_shared<CmdBufferImpl>();
  if (m_WriteBuffers.size() < kKeptBuffers) {
    m_WriteBuffers.push_back(buffer);
  }
  return buffer;
}

void TcpCarrierBase::MoveSendQueueToCurrentSendQueue(uint64_t count) {
  Queue& source = m_NormalQueuePicked ? m_NormalQueue : m_PriorityQueue;
  uint64_t& sourceBytes = m_NormalQueuePicked ? m_NormalBytes : m_PriorityBytes;
  if (count < source.size()) {
    for (uint64_t i = 0; i < count; ++i) {
      SendOperationPtr operation = std::move(source.front());
      source.pop_front();
      const uint64_t size = operation->payload.size();
      sourceBytes -= std::min(sourceBytes, size);
      m_CurrentSendBytes += size;
      m_CurrentSendQueue.push_back(std::move(operation));
    }
  } else {
    if (m_CurrentSendQueue.empty()) {
      m_CurrentSendQueue.swap(source);
    } else {
      for (SendOperationPtr& operation : source) m_CurrentSendQueue.push_back(std::move(operation));
    }
    source.clear();
    m_CurrentSendBytes += sourceBytes;
    sourceBytes = 0;
  }
  const std::shared_ptr<IRemoteSession> session = GetRemoteSession();
  const SessionType sessionType = session ? session->GetSessionType() : SessionType::Unknown;
  if (m_SendCacheBytes > tcpcarrier::kQueueLimitBytes && sessionType != SessionType::DirectConnection) {
    const bool routing = sessionType == SessionType::RoutingSession;
    kslogging::Log(routing ? kslogging::Error : kslogging::Verbose,
        L"TcpCarrierBase[%1%]::MoveSendQueueToCurrentSendQueue(): SendCache reached size limit, SendCache: %2% (%3% "
        L"Bytes) ClientID %4%, %5%",
        GetSessionId(), m_SendCache.size(), m_SendCacheBytes, GetClientID(), SessionTypeName());
    if (routing) {
      EndCarrier(true, nullptr);
    }
  }
}

void TcpCarrierBase::CopyIntoSendCacheHelper(const SendOperationPtr& operation) {
  if (!operation->ackRequired) {
    return;
  }
  const uint32_t number = operation->commandNumber;
  if (m_SendCache.empty() || static_cast<uint32_t>(number - m_SendCache.back()->commandNumber) == 1) {
    m_SendCache.push_back(operation);
    m_SendCacheBytes += operation->payload.size();
    return;
  }
  const uint32_t front = m_SendCache.front()->commandNumber;
  const uint32_t back = m_SendCache.back()->commandNumber;
  if (static_cast<uint32_t>(number - front) > tcpcarrier::kNumberWindow ||
      static_cast<uint32_t>(back - number) > tcpcarrier::kNumberWindow) {
    kslogging::Log(kslogging::Error,
        L"TcpCarrierBase[%1%]::CopyIntoSendCacheHelper(): Tried to insert invalid CmdNumber %2%, SendCache %3% (%4% "
        L"Bytes) [%5%, %6%]",
        GetSessionId(), number, m_SendCache.size(), m_SendCacheBytes, front, back);
  } else {
    kslogging::Log(kslogging::Verbose,
        L"TcpCarrierBase[%1%]::CopyIntoSendCacheHelper(): Tried to insert duplicate CmdNumber %2%, SendCache %3% "
        L"(%4% Bytes) [%5%, %6%]",
        GetSessionId(), number, m_SendCache.size(), m_SendCacheBytes, front, back);
  }
}

void TcpCarrierBase::HandleWrite(const boost::system::error_code& error, const SendOperationPtr& first,
                                 uint64_t count) {
  if (error) {
    kslogging::Log(kslogging::Info, L"TcpCarrierBase[%1%]::HandleWrite(): Error %2% (%3%), count %4%", GetSessionId(),
        error.value(), error.message(), count);
    Queue taken;
    taken.swap(m_CurrentSendQueue);
    m_CurrentSendBytes = 0;
    for (const SendOperationPtr& operation : taken) {
      // Numbered operations stay in the SendCache for the resend after a
      // reconnect; their handlers wait for that.
      if (!operation->ackRequired) {
        Complete(operation->handler, error);
        Complete(operation->ackHandler, error);
      }
    }
    SetSending(false);
    PrunePending();
    SendDeferredReconnectCommand();
    // A write that failed on a connection which was replaced meanwhile (the
    // peer reconnected) held back what queued up behind it.
    if (GetConnectionCount() > 0) {
      TriggerSend(false);
    }
    return;
  }
  if (m_CurrentSendQueue.empty()) {
    if (!IsEnding()) {
      kslogging::Log(kslogging::Error,
          L"TcpCarrierBase[%1%]::HandleWrite(): CurrentSendQueue empty but RemoteSession is not ending, Sending %2%",
          GetSessionId(), IsSending());
    }
    SetSending(false);
    return;
  }
  auto found = std::find(m_CurrentSendQueue.begin(), m_CurrentSendQueue.end(), first);
  if (found != m_CurrentSendQueue.end()) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; ++i, ++found) {
      if (found == m_CurrentSendQueue.end()) {
        kslogging::Log(kslogging::Critical, L"TcpCarrierBase[%1%]::HandleWrite(): End of CurrentSendQueue reached",
            GetSessionId());
        SetSending(false);
        return;
      }
      (*found)->written = true;
      sum += (*found)->wireSize;
    }
    GetCongestionControl().BytesWereSent(sum);
    AddSentBytes(sum);
    if (IAsioStatistics* statistics = GetAsioStatistics()) {
      statistics->AddToCounter(kCounterTransferRateOutCCmd, sum);
    }
  } else {
    kslogging::Log(kslogging::Critical, L"TcpCarrierBase[%1%]::HandleWrite(): SendOperation not found, Ending %2%",
        GetSessionId(), IsEnding());
  }
  while (!m_CurrentSendQueue.empty() && m_CurrentSendQueue.front()->written) {
    SendOperationPtr operation = std::move(m_CurrentSendQueue.front());
    m_CurrentSendQueue.pop_front();
    m_CurrentSendBytes -= std::min<uint64_t>(m_CurrentSendBytes, operation->payload.size());
    Complete(operation->handler, {});
  }
  PrunePending();
  SetSending(false);
  TriggerSend(false);
}

// ---- receiving -------------------------------------------------------------

void TcpCarrierBase::ProcessReceivedBuffer(const std::shared_ptr<ICmdBuffer>& buffer) {
  if (buffer) {
    const auto [data, size] = buffer->GetData();
    // Parsed in place: the buffer outlives the loop below, and what is
    // left of a frame at its end is copied into the reader.
    m_Reader.Feed(data, size);
  }
  std::vector<uint32_t> types;
  for (;;) {
    CCommand command;
    const boost::system::error_code error = m_Reader.Parse(command);
    if (error) {
      if (error != boost::system::error_code(error::NotEnoughData)) {
        HandleParseCCommandError(error);
      }
      break;
    }
    command.UpdateFlagsFromHeader();
    types.push_back(command.GetType());
    ProcessCommand(command);
  }
  if (std::shared_ptr<IConnection> connection = GetFirstConnection()) {
    if (!types.empty()) connection->RecordPackets(types, false);
  }
}

bool TcpCarrierBase::AcceptReceivedCommand(const CCommand& command) {
  const CCommandHeaderWrapper* header = command.GetHeader();
  if (header == nullptr) {
    return true;
  }
  const uint32_t number = header->GetCommandNumber();
  bool result = true;
  if (header->HasCommandNumber()) {
    if (number == static_cast<uint32_t>(m_LastCmdReceived + 1)) {
      m_LastCmdReceived = number;
      ScheduleAck();
    } else {
      const bool ahead = static_cast<uint32_t>(m_LastCmdReceived - number) > tcpcarrier::kNumberWindow;
      const std::shared_ptr<IRemoteSession> session = GetRemoteSession();
      const bool strict = session && session->HasFlag(tcpcarrier::kSessionFlagStrictNumbering);
      if ((ahead && strict) || m_LastCmdReceived == 0) {
        kslogging::Log(kslogging::Error,
            L"Carrier[%1%]::ProcessCommand(): unexpected CommandNumber, LastCmdReceived: %2%, received %3%, Command "
            L"%4%",
            GetSessionId(), m_LastCmdReceived, number, CommandTypeToString(command.GetType()));
        EndCarrier(true, nullptr);
        return false;
      }
      if (!ahead) {
        kslogging::Log(kslogging::Warning,
            L"Carrier[%1%]::ProcessCommand(): duplicate command, discard CommandNumber %2%, LastCmdReceived %3%, "
            L"Command %4%",
            GetSessionId(), number, m_LastCmdReceived, CommandTypeToString(command.GetType()));
      } else {
        kslogging::Log(kslogging::Warning,
            L"Carrier[%1%]::ProcessCommand(): missing command, discard CommandNumber %2%, LastCmdReceived %3%, "
            L"Command %4%",
            GetSessionId(), number, m_LastCmdReceived, CommandTypeToString(command.GetType()));
      }
      result = false;
    }
  }
  if (header->HasAckNumber()) {
    if (command.GetType() == CMD_RECONNECT_TO_SESSION) {
      m_LastAckReceived = header->GetAckNumber();
    } else {
      HandleAckNumber(header->GetAckNumber(), number, command.GetType());
    }
  }
  return result;
}

void TcpCarrierBase::HandleAckNumber(uint32_t ackNumber, uint32_t commandNumber, uint16_t type) {
  if (static_cast<int32_t>(m_LastCmdSent - ackNumber) < 0) {
    kslogging::Log(kslogging::Warning,
        L"TcpCarrierBase[%1%]::HandleAckNumber(): Client %2% sent invalid AckNumber %3%, CmdNumber: %4%, LastAckRecv: "
        L"%5%, LastCmdSent: %6%, CCmd %7%",
        GetSessionId(), GetClientID(), ackNumber, commandNumber, m_LastAckReceived, m_LastCmdSent,
        CommandTypeToString(type));
    return;
  }
  if (ackNumber == m_LastAckReceived) {
    return;
  }
  if (static_cast<uint32_t>(ackNumber - m_LastAckReceived) > tcpcarrier::kNumberWindow) {
    kslogging::Log(kslogging::Verbose,
        L"TcpCarrierBase[%1%]::HandleAckNumber(): unexpected AckNumber %2%, LastAckReceived %3%, ClientID %4%, %5%",
        GetSessionId(), ackNumber, m_LastAckReceived, GetClientID(), SessionTypeName());
    return;
  }
  m_LastAckReceived = ackNumber;
  while (!m_SendCache.empty()) {
    const SendOperationPtr& front = m_SendCache.front();
    if (static_cast<uint32_t>(front->commandNumber - 1 - ackNumber) <= tcpcarrier::kNumberWindow - 1) {
      break;
    }
    SendOperationPtr operation = std::move(m_SendCache.front());
    m_SendCache.pop_front();
    m_SendCacheBytes -= std::min<uint64_t>(m_SendCacheBytes, operation->payload.size());
    Complete(operation->handler, {});
    Complete(operation->ackHandler, {});
    RecyclePayload(operation);
  }
  if (m_SendCache.empty()) {
    if (IsSendQueueEmpty()) {
      // Idle: keep no memory for a transfer that may not come again.
      m_SparePayloads.clear();
      m_WriteBuffers.clear();
    }
    std::function<void()> drained = std::move(m_SendCacheDrained);
    m_SendCacheDrained = nullptr;
    if (drained) drained();
  }
  PrunePending();
}

void TcpCarrierBase::HandleParseCCommandError(const boost::system::error_code& error) {
  kslogging::Log(kslogging::Verbose,
      L"Carrier[%1%]::HandleParseCCommandError: Error while parsing: %2%, ClientID %3%, ClientIP %4%, %5%, %6%, %7%",
      GetSessionId(), error.message(), GetClientID(), GetIP(), TransportTypeToString(GetTransportType()),
      SessionTypeName(), m_Reader.Describe(256));
  EndCarrier(true, nullptr);
}

// ---- acknowledgements ----------------------------------------------------

void TcpCarrierBase::ScheduleAck() {
  if (IsEnding()) {
    return;
  }
  const int64_t now = NowMicroseconds();
  if (IsSendQueueEmpty() && static_cast<uint32_t>(m_LastCmdReceived - m_LastAckSent) > m_AckAfterNumCmds &&
      now - m_LastExplicitAck > tcpcarrier::kMinExplicitAckDistanceUs) {
    QueueExplicitAck();
    return;
  }
  StartSendAckTimer();
}

void TcpCarrierBase::QueueExplicitAck() {
  const boost::system::error_code error = QueueOwnCommand(CCommand(CMD_ACK, uint64_t{0}), nullptr, false);
  m_LastExplicitAck = NowMicroseconds();
  if (!error) {
    TriggerSend(false);
  }
}

void TcpCarrierBase::StartSendAckTimer() {
  if (IsEnding()) {
    return;
  }
  m_AckDueTime = NowMicroseconds();
  if (IsAckTimerArmed()) {
    return;
  }
  SetAckTimerArmed(true);
  std::shared_ptr<TcpCarrierBase> self = std::static_pointer_cast<TcpCarrierBase>(shared_from_this());
  std::shared_ptr<ksstd::IDispatcher> strand = GetStrand();
  ksasyncwrapper::ISteadyTimer& timer = GetAckTimer();
  timer.ExpiresAfter(tcpcarrier::kAckTimerDelay);
  timer.AsyncWait([self, strand](const boost::system::error_code& error) {
    strand->Dispatch(ksstd::MakeDispatcherFunction([self, error] { self->HandleSendAckTimer(error); }));
  });
}

void TcpCarrierBase::HandleSendAckTimer(const boost::system::error_code& error) {
  if (error || !IsAckTimerArmed()) {
    return;
  }
  SetAckTimerArmed(false);
  if (m_AckDueTime > m_LastExplicitAck && m_AckDueTime > m_LastSendTime) {
    if (IsSendQueueEmpty() && m_LastCmdReceived != m_LastAckSent) {
      QueueExplicitAck();
    } else {
      kslogging::Log(kslogging::Verbose,
          L"TcpCarrierBase[%1%]::HandleSendAckTimer(): Tried to send unnecessary ack, LastCmdReived: %2%, "
          L"LastAckSent: %3%, SendQueueSize %4%",
          GetSessionId(), m_LastCmdReceived, m_LastAckSent, GetSendQueueCount());
    }
  }
}

// ---- resend, abort, statistics --------------------------------------------

void TcpCarrierBase::ResendSendCache() {
  const uint32_t front = m_SendCache.empty() ? 0 : m_SendCache.front()->commandNumber;
  const uint32_t back = m_SendCache.empty() ? 0 : m_SendCache.back()->commandNumber;
  kslogging::Log(kslogging::Info,
      L"TcpCarrierBase[%1%]::ResendSendCache(): SendCacheSize %2% (%3% Bytes) [%4%,%5%] LastAckReceived %6%",
      GetSessionId(), m_SendCache.size(), m_SendCacheBytes, front, back, m_LastAckReceived);
  // An earlier resend that has not gone out yet is replaced, not doubled.
  for (auto it = m_PriorityQueue.begin(); it != m_PriorityQueue.end();) {
    if ((*it)->commandNumber != 0) {
      m_PriorityBytes -= std::min<uint64_t>(m_PriorityBytes, (*it)->payload.size());
      it = m_PriorityQueue.erase(it);
    } else {
      ++it;
    }
  }
  m_PriorityQueue.insert(m_PriorityQueue.begin(), m_SendCache.begin(), m_SendCache.end());
  m_PriorityBytes += m_SendCacheBytes;
  GetCongestionControl().BytesWereSent(m_SendCacheBytes);
}

void TcpCarrierBase::PrunePending() {
  while (!m_Pending.empty() && m_Pending.front().expired()) {
    m_Pending.pop_front();
  }
}

void TcpCarrierBase::AbortPendingSends() {
  const boost::system::error_code ending = error::RemoteSessionEnding;
  std::deque<std::weak_ptr<SendOperation>> pending;
  pending.swap(m_Pending);
  for (const auto& weak : pending) {
    if (SendOperationPtr operation = weak.lock()) {
      Complete(operation->handler, ending);
      Complete(operation->ackHandler, ending);
    }
  }
  for (auto [queue, bytes] :
       {std::pair{&m_SendCache, &m_SendCacheBytes}, std::pair{&m_CurrentSendQueue, &m_CurrentSendBytes},
        std::pair{&m_NormalQueue, &m_NormalBytes}, std::pair{&m_PriorityQueue, &m_PriorityBytes}}) {
    Queue taken;
    taken.swap(*queue);
    *bytes = 0;
    for (const SendOperationPtr& operation : taken) {
      Complete(operation->handler, ending);
      Complete(operation->ackHandler, ending);
    }
  }
}

void TcpCarrierBase::SetSendCacheDrainedCallback(std::function<void()> callback) {
  m_SendCacheDrained = std::move(callback);
}

bool TcpCarrierBase::ActivateCarrierInternal() {
  kslogging::Log(kslogging::Info, L"Activating Router Carrier");
  return true;
}

CarrierQueueStatistics TcpCarrierBase::GetQueueStatistics() const {
  CarrierQueueStatistics s;
  s.lastCommandSent = m_LastCmdSent;
  s.lastCommandReceived = m_LastCmdReceived;
  s.lastAckSent = m_LastAckSent;
  s.lastAckReceived = m_LastAckReceived;
  s.sendQueueCount = static_cast<uint32_t>(GetSendQueueCount());
  s.sendQueueBytes = static_cast<uint32_t>(GetSendQueueBytes());
  s.currentSendQueueCount = static_cast<uint32_t>(m_CurrentSendQueue.size());
  s.currentSendQueueBytes = static_cast<uint32_t>(m_CurrentSendBytes);
  s.sendCacheCount = static_cast<uint32_t>(m_SendCache.size());
  s.sendCacheBytes = static_cast<uint32_t>(m_SendCacheBytes);
  s.extra = static_cast<uint32_t>(GetReconnectCount());
  return s;
}

TcpCarrierBase::PendingSends TcpCarrierBase::GetPendingSendOperations() {
  PendingSends result;
  auto take = [&result](const Queue& part) {
    for (const SendOperationPtr& operation : part) {
      result.commands.push_back(operation->Rebuild());
      if (operation->ackHandler) result.ackHandlers.push_back(std::move(operation->ackHandler));
      if (operation->handler) result.handlers.push_back(std::move(operation->handler));
      operation->ackHandler = nullptr;
      operation->handler = nullptr;
    }
  };
  take(m_PriorityQueue);
  take(m_NormalQueue);
  if (!m_SendCache.empty()) {
    kslogging::Log(kslogging::Verbose,
                   L"TcpCarrierBase::GetPendingSendOperations(): SendCache size: %1%", m_SendCache.size());
  }
  return result;
}

}  // namespace ksasiolib

namespace ksasiolib {

std::shared_ptr<CarrierDeactivationState> TcpCarrierBase::CreateDeactivationState() {
  // A carrier that lives on (a switch away from it, or a state read for the
  // partner's report) still sends its own queue: handing the commands over
  // as well would deliver them twice.
  PendingSends pending = IsEnding() ? GetPendingSendOperations() : PendingSends{};
  std::weak_ptr<Carrier> weak = shared_from_this();
  std::shared_ptr<ksstd::IDispatcher> strand = GetStrand();
  // Handlers the state has to fail itself go the same way as the carrier's.
  auto runner = [weak](TcpCarrierDeactivationState::Handler handler, const boost::system::error_code& error) {
    if (auto self = std::static_pointer_cast<TcpCarrierBase>(weak.lock())) {
      self->CallHandler(handler, error);
    } else if (handler) {
      handler(error);
    }
  };
  return std::make_shared<TcpCarrierDeactivationState>(std::move(pending.commands), std::move(pending.ackHandlers),
                                                       std::move(pending.handlers), std::move(runner));
}

}  // namespace ksasiolib
