#pragma once

// The process connector for a local TCP connection to 127.0.0.1. Each
// command travels as one frame (8-byte header, then the command's wire form;
// see system/ipc_frames.h).
//
// Client side: Create an unconnected connector and StartClient(); the event
// function hears EventFunc_Ok once connected, then once per delivery of
// bytes. Server side: the accept server creates one per accepted socket and
// calls StartRead(); the first event is the first data.
//
// All socket work, the write queue and event delivery run on the
// connector's own strand; SendCommandInternal may be called from any thread.
// Every pending operation holds a reference, so the connector lives until
// its socket has finished. Always owned by a shared pointer.

#include "base/nn.h"
#include "ipc/process_connector.h"
#include "system/ipc_frames.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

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
  // Queued frames are joined into writes of up to this size.
  static constexpr uint64_t kMaxCoalescedWrite = 1024 * 1024;
  static constexpr uint64_t kReceiveHighWater = uint64_t{kMaxIpcPayloadLength} + kIpcFrameHeaderSize;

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
  void StartReadOnStrand();
  void StartWrite();
  void CoalesceQueuedFrames();
  void CloseConnection(int32_t code);
  void ShutdownSend();

  ksstd::nn_unique_ptr<ksasyncwrapper::ITcpSocket> m_Socket;
  std::unique_ptr<uint8_t[]> m_ReadBuffer;
  std::deque<ksstd::ByteArrayTuple> m_WriteQueue;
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
