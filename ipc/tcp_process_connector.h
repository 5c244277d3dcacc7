#pragma once

// The process connector for a local TCP connection to 127.0.0.1. Each
// command travels as one frame (8-byte header, then the command's wire form;
// see wire/ipc_frames.h).
//
// Client side: Create an unconnected connector and StartClient(); the event
// function hears EventFunc_Ok once connected, then once per delivery of
// bytes. Server side: the accept server creates one per accepted socket and
// calls StartRead(); the first event is the first data.
//
// All socket work and event delivery run on the connector's own strand;
// SendCommandInternal may be called from any thread: it serialises the
// command into the write queue and leaves the writing to the strand (on the
// strand itself it writes at once).
// Every pending operation holds a reference, so the connector lives until
// its socket has finished. Always owned by a shared pointer.
//
// Until the IPC layer marks the channel authorised, the peer gets only
// handshake-sized frames and little buffering (see
// kMaxUnauthenticatedPayloadLength); the full bounds apply from the first
// header read after that.

#include "base/nn.h"
#include "ipc/process_connector.h"
#include "wire/ipc_frames.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace boost::system {
class error_code;
}

namespace ksasyncwrapper {
class IIOServiceImpl;
class IStrand;
class ITcpSocket;
}  // namespace ksasyncwrapper

namespace ksdatacompression {
class StreamDataBase;
}

namespace ksprocessconnector {

class TcpProcessConnector final : public ProcessConnector {
 public:
  // Bytes asked for by one read.
  static constexpr uint32_t kReadChunkSize = 65536;
  // Reading pauses while this much is buffered and not yet pulled: it is
  // enough for the largest frame, so the consumer can always make progress,
  // and a peer cannot make us buffer without limit.
  static constexpr uint64_t kReceiveHighWater = uint64_t{kMaxIpcPayloadLength} + kIpcFrameHeaderSize;
  // Until the IPC authentication has succeeded the peer is not known to be
  // ours, and the only frames due are the handshake's: its commands carry a
  // 16-byte challenge, a 16-byte proof and a 16-byte UUID, well under 200
  // bytes of wire form. Larger frames close the connection, and reading
  // pauses at this much, so such a peer can pin no more than a few KiB.
  static constexpr uint32_t kMaxUnauthenticatedPayloadLength = 4096;
  static constexpr uint64_t kUnauthenticatedReceiveHighWater =
      uint64_t{kMaxUnauthenticatedPayloadLength} + kIpcFrameHeaderSize;
  // Small frames (up to a quarter of this) sent while a write is out are
  // serialised back to back into shared buffers of up to this size; larger
  // frames get a buffer of their own. Whatever is queued leaves in one
  // gathered system call.
  static constexpr std::size_t kMaxCoalescedWrite = 64 * 1024;

  // A client connector with an unopened socket on `pool`.
  static std::shared_ptr<TcpProcessConnector> Create(EventFunction eventFunction,
                                                     ksasyncwrapper::IIOServiceImpl& pool);
  // Over an existing (accepted) socket.
  static std::shared_ptr<TcpProcessConnector> Create(EventFunction eventFunction,
                                                     ksstd::nn_unique_ptr<ksasyncwrapper::ITcpSocket> socket,
                                                     ksasyncwrapper::IIOServiceImpl& pool);
  TcpProcessConnector(EventFunction eventFunction, ksstd::nn_unique_ptr<ksasyncwrapper::ITcpSocket> socket,
                      ksasyncwrapper::IIOServiceImpl& pool);
  ~TcpProcessConnector() override;

  ksbcommand::BCommandPtr GetNextCommand() override;
  // Half-closes (sending side) once the queued frames are out; the channel
  // ends when the peer answers with its own close.
  void Stop() override;
  void Close(int32_t code) override;
  int32_t GetConnectionType() const override { return kConnectionTypeTcp; }
  std::shared_ptr<ksstd::IDispatcher> GetEventStrand() const override;
  bool IsConnectionBrokenError(int32_t errorValue) const override;

  // With `serviceKnownRunning` a refused connection counts as broken (the
  // service should be there) rather than as a failed attempt. False when the
  // connection could not even be started.
  bool StartClient(uint16_t port, bool serviceKnownRunning, const std::string& address = "127.0.0.1");
  void StartRead();

 protected:
  bool SendCommandInternal(const ksbcommand::BCommand& command) override;

 private:
  std::shared_ptr<TcpProcessConnector> SharedSelf();
  void HandleConnect(const boost::system::error_code& error);
  void HandleRead(const boost::system::error_code& error, std::size_t bytes);
  void HandleWrite(const boost::system::error_code& error, std::size_t bytes);
  void HandleWriteError(const boost::system::error_code& error);
  void StartReadOnStrand();
  void StartWrite();
  // Accounts `bytes` written from the front of the queue and recycles the
  // buffers they finished.
  void ConsumeWritten(std::size_t bytes);
  class OutBuffer;
  // With m_WriteMutex held: keeps an emptied buffer for reuse or frees it.
  void RecycleBuffer(OutBuffer&& buffer);
  void CloseConnection(int32_t code);
  void ShutdownSend();
  // The frame and buffering bounds for the peer's current standing.
  bool IsPeerAuthorized() const { return GetIPCAuthStatus() == kIPCAuthAuthorized; }
  uint64_t ReceiveHighWater() const {
    return IsPeerAuthorized() ? kReceiveHighWater : kUnauthenticatedReceiveHighWater;
  }

  ksstd::nn_unique_ptr<ksasyncwrapper::ITcpSocket> m_Socket;
  std::unique_ptr<uint8_t[]> m_ReadBuffer;

  // Bytes waiting to be written: whole frames, back to back.
  class OutBuffer {
   public:
    // Grows by `count` bytes (not initialised) and returns where they start.
    uint8_t* Extend(std::size_t count);
    // Makes room for at least `capacity` bytes in all.
    void Reserve(std::size_t capacity);
    void Truncate(std::size_t size) { m_Size = size; }
    const uint8_t* Data() const { return m_Data.get(); }
    std::size_t Size() const { return m_Size; }
    std::size_t Capacity() const { return m_Capacity; }

   private:
    std::unique_ptr<uint8_t[]> m_Data;
    std::size_t m_Size = 0;
    std::size_t m_Capacity = 0;
  };

  // Guards the write queue and its flags. Senders serialise into the queue
  // under it; the strand takes the front out of their reach while writing
  // it. Never held while calling out or touching the socket.
  std::mutex m_WriteMutex;
  std::deque<OutBuffer> m_WriteQueue;
  // Emptied buffers kept so that steady traffic allocates nothing.
  std::vector<OutBuffer> m_SpareBuffers;
  // A write is scheduled on the strand or running.
  bool m_WriteActive = false;
  // The first this many buffers are being written: senders leave them be.
  std::size_t m_BuffersInFlight = 0;
  // How much of the front buffer is written; strand only.
  std::size_t m_FrontWritten = 0;
  std::unique_ptr<ksdatacompression::StreamDataBase> m_Received;
  std::atomic<bool> m_ServiceKnownRunning{false};
  std::shared_ptr<ksasyncwrapper::IStrand> m_Strand;

  std::mutex m_ParserMutex;
  IpcStructParser m_Parser;

  // Whether sends are accepted: set once connected, cleared by the close.
  std::atomic<bool> m_Connected{false};
  std::atomic<bool> m_ReadPaused{false};
  std::atomic<bool> m_FramingLost{false};
  bool m_ShutdownAfterWrites = false;  // strand only
};

}  // namespace ksprocessconnector
