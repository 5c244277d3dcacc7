#include "ipc/tcp_process_connector.h"

#include "base/io_service.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/strand.h"
#include "base/stream_data.h"
#include "base/string_conversion.h"
#include "base/tcp.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

namespace ksprocessconnector {

namespace {

// The peer already went away; the read side reports how.
bool IsPeerGoneWriteError(int value) { return value == 32 || value == 107 || value == 108; }

bool IsSystemError(const boost::system::error_code& error) {
  return error.category() == boost::system::system_category();
}

// What the received stream may hold: the high-water mark plus one read,
// with the headroom the stream's growth step needs to get there.
constexpr uint64_t kReceiveCapacityBound =
    (TcpProcessConnector::kReceiveHighWater + TcpProcessConnector::kReadChunkSize) / 2 * 3 + 3;

// Completion handlers run on a pool worker; a throwing handler would end the
// process.
template <typename Function>
void Guarded(const wchar_t* where, Function&& function) {
  try {
    function();
  } catch (const std::exception& e) {
    kslogging::WriteLogException(where, e);
  } catch (...) {
    kslogging::WriteLog(std::wstring(where) + L": unknown exception", kslogging::Error);
  }
}

// Appends the frame of `command` (header and wire form) to `buffer`.
// Returns why that failed, empty on success; the caller then cuts the
// buffer back. Only reads the command and writes bytes, so it may run under
// the write lock.
template <typename Buffer>
std::wstring SerializeFrame(const ksbcommand::BCommand& command, uint64_t payloadLength, Buffer& buffer) {
  try {
    uint8_t* destination = buffer.Extend(kIpcFrameHeaderSize + static_cast<std::size_t>(payloadLength));
    WriteIpcFrameHeader(destination, static_cast<uint32_t>(payloadLength));
    if (command.SerializeRange(destination + kIpcFrameHeaderSize, 0, payloadLength) != payloadLength) {
      return L"wire form shorter than announced";
    }
    return {};
  } catch (const std::exception& e) {
    return ksstd::Utf8ToWide(e.what());
  } catch (...) {
    return L"unknown exception";
  }
}

}  // namespace

std::shared_ptr<TcpProcessConnector> TcpProcessConnector::Create(EventFunction eventFunction,
                                                                 ksasyncwrapper::IIOServiceImpl& pool) {
  return Create(std::move(eventFunction), ksasyncwrapper::TcpSocket::Create(pool.GetIOService()), pool);
}

std::shared_ptr<TcpProcessConnector> TcpProcessConnector::Create(
    EventFunction eventFunction, ksstd::nn_unique_ptr<ksasyncwrapper::ITcpSocket> socket,
    ksasyncwrapper::IIOServiceImpl& pool) {
  return std::make_shared<TcpProcessConnector>(std::move(eventFunction), std::move(socket), pool);
}

TcpProcessConnector::TcpProcessConnector(EventFunction eventFunction,
                                         ksstd::nn_unique_ptr<ksasyncwrapper::ITcpSocket> socket,
                                         ksasyncwrapper::IIOServiceImpl& pool)
    : ProcessConnector(std::move(eventFunction)),
      m_Socket(std::move(socket)),
      m_ReadBuffer(std::make_unique_for_overwrite<uint8_t[]>(kReadChunkSize)),
      m_Received(std::make_unique<ksdatacompression::StreamDataBase>(kReceiveCapacityBound)),
      m_Strand(std::make_shared<ksasyncwrapper::AsioStrand>(pool)) {
  m_Connected = m_Socket->IsOpen();
}

TcpProcessConnector::~TcpProcessConnector() {
  if (!m_Socket->IsOpen()) {
    return;
  }
  const boost::system::error_code error = m_Socket->Close();
  if (error) {
    kslogging::Log(kslogging::Error,
                   L"TcpProcessConnector::TcpProcessConnector() close socket to process %1% returned error %2%: %3%",
                   GetProcessId(), error.value(), ksstd::Utf8ToWide(error.message()));
  }
}

std::shared_ptr<TcpProcessConnector> TcpProcessConnector::SharedSelf() {
  return std::static_pointer_cast<TcpProcessConnector>(shared_from_this());
}

std::shared_ptr<ksstd::IDispatcher> TcpProcessConnector::GetEventStrand() const { return m_Strand; }

bool TcpProcessConnector::IsConnectionBrokenError(int32_t errorValue) const {
  switch (errorValue) {
    case 103:  // connection aborted
    case 104:  // connection reset by peer
    case 108:  // transport endpoint shut down
      return true;
    case 111:  // refused: only "broken" when the service is known to be there
      return m_ServiceKnownRunning;
    default:
      return false;
  }
}

// ---- sending ----

void TcpProcessConnector::OutBuffer::Reserve(std::size_t capacity) {
  if (capacity <= m_Capacity) {
    return;
  }
  auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (m_Size != 0) {
    std::memcpy(data.get(), m_Data.get(), m_Size);
  }
  m_Data = std::move(data);
  m_Capacity = capacity;
}

uint8_t* TcpProcessConnector::OutBuffer::Extend(std::size_t count) {
  if (count > m_Capacity - m_Size) {
    Reserve(std::max(m_Size + count, m_Capacity + m_Capacity / 2));
  }
  uint8_t* position = m_Data.get() + m_Size;
  m_Size += count;
  return position;
}

bool TcpProcessConnector::SendCommandInternal(const ksbcommand::BCommand& command) {
  if (!m_Connected) {
    kslogging::Log(kslogging::Warning,
                   L"TcpProcessConnector::SendCommandInternal: Connection to PID %1% already closed. Discarding "
                   L"command %2%",
                   GetProcessId(), command.ToLogString());
    return false;
  }
  const uint64_t payloadLength = command.GetSerializedSize();
  if (payloadLength > kMaxIpcPayloadLength) {
    // The peer would drop the connection for it; losing only this command
    // keeps the channel usable.
    kslogging::Log(kslogging::Error,
                   L"TcpProcessConnector::SendCommandInternal: cannot frame command %1%: %2% bytes exceed the "
                   L"frame limit",
                   command.ToLogString(), payloadLength);
    return false;
  }
  const std::size_t frameSize = kIpcFrameHeaderSize + static_cast<std::size_t>(payloadLength);
  const auto logFailure = [&](const std::wstring& reason) {
    kslogging::Log(kslogging::Error, L"TcpProcessConnector::SendCommandInternal: cannot frame command %1%: %2%",
                   command.ToLogString(), reason);
  };

  bool startWrite = false;
  if (frameSize > kMaxCoalescedWrite / 4) {
    // Serialised outside the lock: other senders and the writer need not
    // wait for a large copy.
    OutBuffer buffer;
    {
      std::lock_guard lock(m_WriteMutex);
      if (!m_SpareBuffers.empty()) {
        buffer = std::move(m_SpareBuffers.back());
        m_SpareBuffers.pop_back();
      }
    }
    if (const std::wstring failure = SerializeFrame(command, payloadLength, buffer);
        !failure.empty()) {
      logFailure(failure);
      std::lock_guard lock(m_WriteMutex);
      RecycleBuffer(std::move(buffer));
      return false;
    }
    std::lock_guard lock(m_WriteMutex);
    m_WriteQueue.push_back(std::move(buffer));
    startWrite = !std::exchange(m_WriteActive, true);
  } else {
    std::wstring failure;
    {
      std::lock_guard lock(m_WriteMutex);
      // Appended to the last buffer unless the writer holds it, it holds a
      // large frame or it is full.
      const bool appendable = m_WriteQueue.size() > m_BuffersInFlight &&
                              m_WriteQueue.back().Size() + frameSize <= kMaxCoalescedWrite;
      if (!appendable) {
        if (m_SpareBuffers.empty()) {
          m_WriteQueue.emplace_back();
        } else {
          m_WriteQueue.push_back(std::move(m_SpareBuffers.back()));
          m_SpareBuffers.pop_back();
        }
      }
      OutBuffer& target = m_WriteQueue.back();
      const std::size_t before = target.Size();
      // A fresh buffer starts with room for a few frames.
      target.Reserve(kMaxCoalescedWrite / 4);
      failure = SerializeFrame(command, payloadLength, target);
      if (failure.empty()) {
        startWrite = !std::exchange(m_WriteActive, true);
      } else {
        target.Truncate(before);
        if (before == 0) {
          RecycleBuffer(std::move(target));
          m_WriteQueue.pop_back();
        }
      }
    }
    if (!failure.empty()) {
      logFailure(failure);
      return false;
    }
  }
  if (startWrite) {
    // Dispatch keeps the order of sends (a queued write holds the strand)
    // and saves a thread switch when the caller is already on the strand,
    // as the IPC layer is when it answers from its event handling. Frames
    // queued meanwhile ride along with this write.
    auto self = SharedSelf();
    m_Strand->Dispatch(ksstd::MakeDispatcherFunction([self] { self->StartWrite(); }));
  }
  return true;
}

// Writes the queued buffers straight from the strand, gathered into one
// system call, while the socket takes them: a write that completes at once
// costs no completion hand-over. Only when the socket is full does an
// asynchronous write wait for room.
void TcpProcessConnector::StartWrite() {
  constexpr std::size_t kMaxGather = 32;
  for (;;) {
    std::vector<boost::asio::const_buffer> pieces;
    {
      std::lock_guard lock(m_WriteMutex);
      if (m_WriteQueue.empty()) {
        m_WriteActive = false;
        m_BuffersInFlight = 0;
      } else {
        m_BuffersInFlight = std::min(m_WriteQueue.size(), kMaxGather);
        pieces.reserve(m_BuffersInFlight);
        for (std::size_t i = 0; i < m_BuffersInFlight; ++i) {
          // Buffers in flight are neither extended nor moved by the senders
          // (push_back on a deque keeps references), so their bytes stay put.
          const OutBuffer& buffer = m_WriteQueue[i];
          const std::size_t skip = i == 0 ? m_FrontWritten : 0;
          pieces.emplace_back(buffer.Data() + skip, buffer.Size() - skip);
        }
      }
    }
    if (pieces.empty()) {
      if (m_ShutdownAfterWrites) {
        m_ShutdownAfterWrites = false;
        ShutdownSend();
      }
      return;
    }
    iovec vectors[kMaxGather];
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      vectors[i].iov_base = const_cast<void*>(pieces[i].data());
      vectors[i].iov_len = pieces[i].size();
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = pieces.size();
    const ssize_t sent = ::sendmsg(m_Socket->NativeHandle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      AddBytesSent(static_cast<uint64_t>(sent));
      ConsumeWritten(static_cast<std::size_t>(sent));
      continue;
    }
    const int value = errno;
    if (value == EINTR) {
      continue;
    }
    if (value != EAGAIN && value != EWOULDBLOCK) {
      HandleWriteError(boost::system::error_code(value, boost::system::system_category()));
      return;
    }
    // Full: the reactor tells us when there is room again.
    auto self = SharedSelf();
    try {
      m_Socket->AsyncWriteSome(pieces, [self](const boost::system::error_code& error, std::size_t bytes) {
        self->m_Strand->Dispatch(
            ksstd::MakeDispatcherFunction([self, error, bytes] { self->HandleWrite(error, bytes); }));
      });
    } catch (const boost::system::system_error& e) {
      m_Strand->Post(ksstd::MakeDispatcherFunction([self, error = e.code()] { self->HandleWrite(error, 0); }));
    }
    return;
  }
}

void TcpProcessConnector::RecycleBuffer(OutBuffer&& buffer) {
  // A couple of ordinary buffers are worth keeping: steady traffic then
  // allocates nothing. Large ones go back to the allocator.
  if (buffer.Capacity() <= 2 * kMaxCoalescedWrite && m_SpareBuffers.size() < 2) {
    buffer.Truncate(0);
    m_SpareBuffers.push_back(std::move(buffer));
  }
}

void TcpProcessConnector::ConsumeWritten(std::size_t bytes) {
  std::lock_guard lock(m_WriteMutex);
  while (!m_WriteQueue.empty()) {
    OutBuffer& front = m_WriteQueue.front();
    const std::size_t left = front.Size() - m_FrontWritten;
    if (bytes < left) {
      m_FrontWritten += bytes;
      break;
    }
    bytes -= left;
    m_FrontWritten = 0;
    RecycleBuffer(std::move(front));
    m_WriteQueue.pop_front();
  }
  m_BuffersInFlight = 0;
}

void TcpProcessConnector::HandleWrite(const boost::system::error_code& error, std::size_t bytes) {
  Guarded(L"TcpProcessConnector::HandleWrite", [&] {
    if (error) {
      HandleWriteError(error);
      return;
    }
    AddBytesSent(bytes);
    ConsumeWritten(bytes);
    StartWrite();
  });
}

void TcpProcessConnector::HandleWriteError(const boost::system::error_code& error) {
  const int value = error.value();
  const bool peerGone = IsSystemError(error) && IsPeerGoneWriteError(value);
  kslogging::Log(peerGone ? kslogging::Info : kslogging::Error,
                 L"TcpProcessConnector::HandleWrite error sending to process %1%: %2%", GetProcessId(), value);
  if (!peerGone) {
    int32_t code = EventFuncError_ReadFailed;
    if (IsReportBrokenConnection() && IsSystemError(error) && IsConnectionBrokenError(value)) {
      kslogging::Log(kslogging::Info, L"TcpProcessConnector::HandleWrite(): Connection broken (PID=%1%, Error=%2%)",
                     GetProcessId(), value);
      code = EventFuncError_ConnectionBroken;
    }
    CloseConnection(code);
  }
  // Everything queued is dropped; a later send starts afresh.
  m_FrontWritten = 0;
  std::deque<OutBuffer> dropped;
  {
    std::lock_guard lock(m_WriteMutex);
    dropped.swap(m_WriteQueue);
    m_WriteActive = false;
    m_BuffersInFlight = 0;
  }
}

// ---- receiving ----

void TcpProcessConnector::StartRead() {
  auto self = SharedSelf();
  m_Strand->Dispatch(ksstd::MakeDispatcherFunction([self] { self->StartReadOnStrand(); }));
}

void TcpProcessConnector::StartReadOnStrand() {
  auto self = SharedSelf();
  try {
    m_Socket->AsyncReadSome(boost::asio::mutable_buffer(m_ReadBuffer.get(), kReadChunkSize),
                            [self](const boost::system::error_code& error, std::size_t bytes) {
                              self->m_Strand->Dispatch(ksstd::MakeDispatcherFunction(
                                  [self, error, bytes] { self->HandleRead(error, bytes); }));
                            });
  } catch (const boost::system::system_error& e) {
    m_Strand->Post(ksstd::MakeDispatcherFunction([self, error = e.code()] { self->HandleRead(error, 0); }));
  }
}

void TcpProcessConnector::HandleRead(const boost::system::error_code& error, std::size_t bytes) {
  Guarded(L"TcpProcessConnector::HandleRead", [&] {
    if (!error) {
      AddBytesReceived(bytes);
      try {
        m_Received->Push(m_ReadBuffer.get(), bytes, ksdatacompression::NoFlush);
      } catch (const std::exception& e) {
        kslogging::WriteLogException(L"TcpProcessConnector::HandleRead(): receive buffer full", e);
        CloseConnection(EventFuncError_ReadFailed);
        return;
      }
      DeliverEvent(GetEventFunction(), WeakSelf(), EventFunc_Ok);
      if (m_Received->GetSize() >= ReceiveHighWater()) {
        // Paused until GetNextCommand drains it; checked again after the
        // flag is set, in case the consumer drained it in between.
        m_ReadPaused = true;
        if (m_Received->GetSize() >= ReceiveHighWater() || !m_ReadPaused.exchange(false)) {
          return;
        }
      }
      StartReadOnStrand();
      return;
    }

    const int value = error.value();
    int32_t code = EventFuncError_ReadFailed;
    if (IsReportBrokenConnection() && IsSystemError(error) && IsConnectionBrokenError(value)) {
      kslogging::Log(kslogging::Info, L"TcpProcessConnector::HandleRead(): Connection broken (PID=%1%, Error=%2%)",
                     GetProcessId(), value);
      code = EventFuncError_ConnectionBroken;
    } else if (error == boost::asio::error::eof) {
      kslogging::Log(kslogging::Info, L"TcpProcessConnector::HandleRead(): Socket gracefully closed (PID=%1%)",
                     GetProcessId());
      if (!HasEventFunction()) {
        kslogging::WriteLog(L"TcpProcessConnector::HandleRead(): m_EventFunction is null", kslogging::Error);
      }
      code = EventFuncError_Closed;
    } else if (error == boost::asio::error::operation_aborted) {
      return;
    } else if (IsSystemError(error) && value == 121) {
      kslogging::WriteLog(L"TcpProcessConnector::HandleRead(): ERROR_SEM_TIMEOUT", kslogging::Warning);
      StartReadOnStrand();
      return;
    } else {
      kslogging::Log(kslogging::Error, L"TcpProcessConnector::HandleRead error %1% reading from process %2%: %3%",
                     value, GetProcessId(), ksstd::Utf8ToWide(error.message()));
    }
    CloseConnection(code);
  });
}

ksbcommand::BCommandPtr TcpProcessConnector::GetNextCommand() {
  IpcStructParser::ParseResult result;
  std::unique_ptr<ksbcommand::BCommand> command;
  {
    std::lock_guard lock(m_ParserMutex);
    // Decided per header: the frame after the one that completed the
    // authentication may already be buffered and is held to the full bound.
    m_Parser.SetMaxPayloadLength(IsPeerAuthorized() ? kMaxIpcPayloadLength : kMaxUnauthenticatedPayloadLength);
    result = m_Parser.ParseIpcStruct(*m_Received);
    if (result == IpcStructParser::kCommandReady) {
      command = m_Parser.TakeCommand();
    }
  }
  if (result == IpcStructParser::kMalformed) {
    // Framing is lost for good: nothing after this point can be trusted.
    if (!m_FramingLost.exchange(true)) {
      Close(EventFuncError_ReadFailed);
    }
    return nullptr;
  }
  if (m_ReadPaused && m_Received->GetSize() < ReceiveHighWater() && m_ReadPaused.exchange(false)) {
    auto self = SharedSelf();
    m_Strand->Post(ksstd::MakeDispatcherFunction([self] { self->StartReadOnStrand(); }));
  }
  return ksbcommand::BCommandPtr(std::move(command));
}

// ---- connecting ----

bool TcpProcessConnector::StartClient(uint16_t port, bool serviceKnownRunning, const std::string& address) {
  m_ServiceKnownRunning = serviceKnownRunning;
  kslogging::Log(kslogging::Info, L"Opening local TCP connection to %1%:%2%%3%", ksstd::Utf8ToWide(address), port,
                 serviceKnownRunning ? L"" : L", tcp?");
  try {
    const ksasyncwrapper::TcpEndpoint endpoint(boost::asio::ip::make_address(address), port);
    auto self = SharedSelf();
    m_Socket->AsyncConnect(endpoint, [self](const boost::system::error_code& error) {
      self->m_Strand->Dispatch(ksstd::MakeDispatcherFunction([self, error] { self->HandleConnect(error); }));
    });
    return true;
  } catch (const boost::system::system_error& e) {
    kslogging::Log(kslogging::Error,
                   L"TcpProcessConnector.StartClient: async_connect failed with system error %1%. Exception text: %2%",
                   e.code().value(), ksstd::Utf8ToWide(e.what()));
    return false;
  }
}

// Runs on the strand (not on the bare completion thread) so that the first
// read cannot race a write the event function queues.
void TcpProcessConnector::HandleConnect(const boost::system::error_code& error) {
  Guarded(L"TcpProcessConnector::HandleConnect", [&] {
    if (!error) {
      kslogging::WriteLog(L"Local TCP connection established", kslogging::Info);
      if (const auto noDelay = m_Socket->SetNoDelay(true)) {
        kslogging::Log(kslogging::Error, L"TcpProcessConnector::HandleConnect: SetNoDelay failed with %1%",
                       noDelay.value());
      }
      m_Connected = true;
      DeliverEvent(GetEventFunction(), WeakSelf(), EventFunc_Ok);
      StartReadOnStrand();
      return;
    }
    const bool broken = IsReportBrokenConnection() && IsSystemError(error) && IsConnectionBrokenError(error.value());
    kslogging::Log(kslogging::Error, L"Local TCP connection failed with error %1%", error.value());
    if (const auto closeError = m_Socket->Close()) {
      kslogging::Log(kslogging::Warning, L"TcpProcessConnector::HandleConnect(): closing socket failed: %1%",
                     closeError.value());
    }
    if (EventFunction function = GetEventFunction()) {
      const int32_t code = broken ? EventFuncError_ConnectionBroken : EventFuncError_ConnectFailed;
      m_Strand->Post(ksstd::MakeDispatcherFunction(
          [function = std::move(function), self = SharedSelf(), code] { DeliverEvent(function, self, code); }));
    }
  });
}

// ---- closing ----

void TcpProcessConnector::Close(int32_t code) {
  auto self = SharedSelf();
  m_Strand->Dispatch(ksstd::MakeDispatcherFunction([self, code] { self->CloseConnection(code); }));
}

void TcpProcessConnector::CloseConnection(int32_t code) {
  kslogging::Log(kslogging::Info, L"TcpProcessConnector::CloseConnection(): PID=%1%", GetProcessId());
  m_Connected = false;
  EventFunction function = TakeEventFunction();
  if (function && code != EventFunc_Ok) {
    // Posted, not run here: Close may be called from inside the consumer's
    // own event handling.
    m_Strand->Post(ksstd::MakeDispatcherFunction(
        [function = std::move(function), self = SharedSelf(), code] { DeliverEvent(function, self, code); }));
  }
  const boost::system::error_code error = m_Socket->Shutdown(ksasyncwrapper::kTcpShutdownBoth);
  if (error) {
    const bool peerGone = IsSystemError(error) && IsPeerGoneWriteError(error.value());
    kslogging::Log(peerGone ? kslogging::Info : kslogging::Error,
                   L"TcpProcessConnector::CloseConnection(): Shutdown socket returned error %1%: %2%", error.value(),
                   ksstd::Utf8ToWide(error.message()));
    if (m_Socket->IsOpen()) {
      m_Socket->Close();
    }
  }
}

void TcpProcessConnector::Stop() {
  SetStopped();
  m_Connected = false;
  auto self = SharedSelf();
  // Posted behind the sends already queued, and the half-close waits for
  // their frames: a command sent just before Stop still reaches the peer.
  m_Strand->Post(ksstd::MakeDispatcherFunction([self] {
    bool writing = false;
    {
      std::lock_guard lock(self->m_WriteMutex);
      writing = self->m_WriteActive;
    }
    if (writing) {
      self->m_ShutdownAfterWrites = true;
    } else {
      self->ShutdownSend();
    }
  }));
}

void TcpProcessConnector::ShutdownSend() {
  const boost::system::error_code error = m_Socket->Shutdown(ksasyncwrapper::kTcpShutdownSend);
  if (!error) {
    return;
  }
  kslogging::Log(kslogging::Error, L"TcpProcessConnector::Stop() Shutdown socket to process %1% returned error %2%: %3%",
                 GetProcessId(), error.value(), ksstd::Utf8ToWide(error.message()));
  if (const auto closeError = m_Socket->Close()) {
    kslogging::Log(kslogging::Warning, L"TcpProcessConnector::Stop(): closing socket failed: %1%", closeError.value());
  }
}

}  // namespace ksprocessconnector
