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

bool TcpProcessConnector::SendCommandInternal(const ksbcommand::BCommand& command) {
  if (!m_Connected) {
    kslogging::Log(kslogging::Warning,
                   L"TcpProcessConnector::SendCommandInternal: Connection to PID %1% already closed. Discarding "
                   L"command %2%",
                   GetProcessId(), command.ToLogString());
    return false;
  }
  ksstd::ByteArrayTuple frame;
  try {
    frame = MakeIpcFrame(command);
  } catch (const std::exception& e) {
    // The peer would drop the connection for it; losing only this command
    // keeps the channel usable.
    kslogging::WriteLogException(L"TcpProcessConnector::SendCommandInternal: cannot frame command " +
                                     command.ToLogString(),
                                 e);
    return false;
  }
  auto self = SharedSelf();
  // Dispatch keeps the order of sends (a queued one holds the strand) and
  // saves a thread switch when the caller is already on the strand, as the
  // IPC layer is when it answers from its event handling.
  m_Strand->Dispatch(ksstd::MakeDispatcherFunction([self, frame = std::move(frame)] {
    self->m_WriteQueue.push_back(frame);
    if (self->m_WriteQueue.size() == 1) {
      self->StartWrite();
    }
  }));
  return true;
}

void TcpProcessConnector::StartWrite() {
  CoalesceQueuedFrames();
  const ksstd::ByteArrayTuple& front = m_WriteQueue.front();
  auto self = SharedSelf();
  try {
    m_Socket->AsyncWrite(boost::asio::const_buffer(ksstd::ByteArrayTupleData(front), ksstd::ByteArrayTupleSize(front)),
                         [self](const boost::system::error_code& error, std::size_t bytes) {
                           self->m_Strand->Dispatch(ksstd::MakeDispatcherFunction(
                               [self, error, bytes] { self->HandleWrite(error, bytes); }));
                         });
  } catch (const boost::system::system_error& e) {
    m_Strand->Post(ksstd::MakeDispatcherFunction([self, error = e.code()] { self->HandleWrite(error, 0); }));
  }
}

void TcpProcessConnector::HandleWrite(const boost::system::error_code& error, std::size_t bytes) {
  Guarded(L"TcpProcessConnector::HandleWrite", [&] {
    if (!error) {
      AddBytesSent(bytes);
      m_WriteQueue.pop_front();
      if (!m_WriteQueue.empty()) {
        StartWrite();
      } else if (m_ShutdownAfterWrites) {
        m_ShutdownAfterWrites = false;
        ShutdownSend();
      }
      return;
    }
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
    m_WriteQueue.clear();
  });
}

// Frames queued while a write was out leave in one write: one system call
// and one completion instead of one per frame. The bytes on the wire are
// the same.
void TcpProcessConnector::CoalesceQueuedFrames() {
  std::size_t count = 0;
  uint64_t total = 0;
  for (const auto& frame : m_WriteQueue) {
    const uint64_t size = ksstd::ByteArrayTupleSize(frame);
    if (count != 0 && total + size > kMaxCoalescedWrite) {
      break;
    }
    total += size;
    ++count;
  }
  if (count < 2) {
    return;
  }
  ksstd::ByteArrayTuple merged = ksstd::CreateByteArrayTuple(total);
  uint8_t* out = ksstd::ByteArrayTupleData(merged);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& frame = m_WriteQueue.front();
    std::memcpy(out, ksstd::ByteArrayTupleData(frame), ksstd::ByteArrayTupleSize(frame));
    out += ksstd::ByteArrayTupleSize(frame);
    m_WriteQueue.pop_front();
  }
  m_WriteQueue.push_front(std::move(merged));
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
      if (m_Received->GetSize() >= kReceiveHighWater) {
        // Paused until GetNextCommand drains it; checked again after the
        // flag is set, in case the consumer drained it in between.
        m_ReadPaused = true;
        if (m_Received->GetSize() >= kReceiveHighWater || !m_ReadPaused.exchange(false)) {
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
  if (m_ReadPaused && m_Received->GetSize() < kReceiveHighWater && m_ReadPaused.exchange(false)) {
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
    if (self->m_WriteQueue.empty()) {
      self->ShutdownSend();
    } else {
      self->m_ShutdownAfterWrites = true;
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
