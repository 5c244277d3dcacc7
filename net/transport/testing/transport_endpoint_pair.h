#pragma once

// Two transport endpoints in one process over loopback TCP, for tests and
// benchmarks: a client that opens an outgoing remote session on a
// CTcpConnection, and a server that accepts sockets on 127.0.0.1 (port 0),
// wraps each in a CTcpConnection and opens an incoming remote session on it.
// Both sides run the real session, carrier and connection code over the TCP
// carrier; optionally a ksnettest::TcpRelay sits between them, so a test can
// cut, stall or delay the link.
//
// The two sides share nothing but the worker pool and the timer factory:
// each has its own statistics, connection registry and session manager, as
// two processes would (server session IDs start at 1001, so that log lines
// tell the sides apart). Every received data command (CMD_DATA and the other
// routed-data types, and the data-stream types) is recorded by the receiving
// session's CommandRecorder.
//
// Session set-up: the first accepted connection is the session. Its server
// side gets the configured type and flags, the end-of-session mode and a
// reconnect number and key, and tells the client with CMD_SESSIONID (the
// client's handler takes the mode and the reconnect info from it, as in the
// real handshake). Every later accepted connection is a reconnect attempt:
// it gets a session of its own, whose carrier hands the connection over to
// the first session when the client presents the right reconnect key.
// Reconnects of the client open a new CTcpConnection to the same address
// (the relay's, when there is one).
//
// Time: with `fakeTime` every timer of both sides comes from one
// FakeTimerQueue and the connections' inactivity clocks from one manual
// clock; Advance moves both. Without it, real timers on the pool.
//
// Threads: the client session has one strand, every accepted connection
// one of its own (shared with its session). Recorders may be read from any
// thread. The pair must be destroyed on a thread outside the pool; the
// destructor ends both sessions, closes every connection and stops the pool.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/transport/process_command_handler.h"
#include "net/transport/remote_session.h"

namespace ksstd::testing {
class FakeTimerQueue;
}
namespace ksnettest {
class TcpRelay;
}

namespace ksasiolib {

class IAsioStatistics;
class IRemoteSessionManager;

namespace testing {

// Session flags the pair sets on both sessions by default: reconnect
// enabled, a 16-byte reconnect key, version-3 frames.
inline constexpr uint32_t kPairSessionFlags = 0x2 | kSessionFlagReconnectKey | 0x8000;

struct ReceivedCommand {
  uint16_t type = 0;
  std::vector<unsigned char> payload;
};

// What one session received and which lifecycle calls its handler got.
class CommandRecorder {
 public:
  // Called on the session's strand for every recorded command.
  using Observer = std::function<void(const CCommand& command)>;

  explicit CommandRecorder(bool storePayloads = true) : m_StorePayloads(storePayloads) {}

  void Record(const CCommand& command);
  void SetObserver(Observer observer);

  // Empty payloads when payloads are not stored.
  std::vector<ReceivedCommand> Commands() const;
  std::size_t Count() const { return m_Count.load(); }
  uint64_t PayloadBytes() const { return m_Bytes.load(); }

  std::atomic<int> sessionOver{0};
  std::atomic<int> stops{0};
  std::atomic<int> endSessionReceived{0};
  std::atomic<int> lastConnectionLost{0};
  std::atomic<int> reconnectWaitExpired{0};
  std::atomic<int> reconnectTakenOver{0};
  std::atomic<int> outgoingReconnectStarted{0};
  std::atomic<int> reconnectSucceeded{0};

 private:
  const bool m_StorePayloads;
  mutable std::mutex m_Mutex;
  std::vector<ReceivedCommand> m_Commands;
  Observer m_Observer;
  std::atomic<std::size_t> m_Count{0};
  std::atomic<uint64_t> m_Bytes{0};
};

// The session's command handler: records data commands and lifecycle calls,
// allows reconnects and hands a presented reconnect to its carrier.
class RecordingCommandHandler final : public ProcessCommandHandlerBase {
 public:
  RecordingCommandHandler(IRemoteSession& owner, std::shared_ptr<CommandRecorder> recorder,
                          std::shared_ptr<IAsioStatistics> statistics, std::shared_ptr<ksstd::IDispatcher> ioService);

  void ProcessRoutedData(const CCommand& command) override { m_Recorder->Record(command); }
  void CmdDataStream(const CCommand& command) override { m_Recorder->Record(command); }
  void CmdReconnectToSession(const CCommand& command, CarrierType carrier) override;
  bool IsReconnectAllowed() override { return true; }
  void OnSessionOver() override { ++m_Recorder->sessionOver; }
  void Stop(const std::shared_ptr<ICarrier>&, bool) override { ++m_Recorder->stops; }
  void OnEndSessionReceived(CarrierType, EndSessionReason) override { ++m_Recorder->endSessionReceived; }
  void OnLastConnectionLost() override { ++m_Recorder->lastConnectionLost; }
  void OnReconnectWaitExpired() override { ++m_Recorder->reconnectWaitExpired; }
  void OnReconnectTakenOver(CarrierType) override { ++m_Recorder->reconnectTakenOver; }
  void OnOutgoingReconnectStarted() override { ++m_Recorder->outgoingReconnectStarted; }
  void OnReconnectSucceeded() override { ++m_Recorder->reconnectSucceeded; }

 private:
  std::shared_ptr<CommandRecorder> m_Recorder;
};

struct TransportEndpointPairOptions {
  bool fakeTime = true;
  // Put a ksnettest::TcpRelay between client and server.
  bool throughRelay = true;
  SessionType sessionType = SessionType::DirectConnection;
  uint32_t sessionFlags = kPairSessionFlags;
  uint64_t threads = 2;
  bool storePayloads = true;
  // TCP_NODELAY on both sockets.
  bool noDelay = true;
  uint32_t ackAfterNumCmds = 0;
  // The "RemoteSessionChunkSize" setting: bytes per carrier write, 0 none.
  uint64_t maxBytesPerWrite = 0;
};

class TransportEndpointPair {
 public:
  explicit TransportEndpointPair(TransportEndpointPairOptions options = {});
  ~TransportEndpointPair();
  TransportEndpointPair(const TransportEndpointPair&) = delete;
  TransportEndpointPair& operator=(const TransportEndpointPair&) = delete;

  // Connects the client and waits (at most `limit`) until both sessions
  // stand and the client knows its reconnect info. False on time-out.
  bool Connect(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::shared_ptr<IRemoteSession> ClientSession() const;
  // The first server session (null before the first accept).
  std::shared_ptr<IRemoteSession> ServerSession() const;
  const std::shared_ptr<CommandRecorder>& ClientRecorder() const;
  std::shared_ptr<CommandRecorder> ServerRecorder() const;
  IRemoteSessionManager& ClientManager();
  IRemoteSessionManager& ServerManager();
  // Connections the server accepted so far.
  std::size_t AcceptedConnections() const;
  // Null without a relay.
  ksnettest::TcpRelay* Relay();
  uint16_t ServerPort() const;

  // The first connection of the session's router carrier (null when none).
  static std::shared_ptr<IConnection> RouterConnection(IRemoteSession& session);

  // Runs `work` on the session's strand and waits for it.
  static void RunOnStrand(IRemoteSession& session, const std::function<void()>& work);
  // Lets every strand of both sides run what is queued so far, and what
  // that queued in turn (a few rounds).
  void Settle();
  // Fake time only: moves the clock and the timers, then settles.
  void Advance(std::chrono::milliseconds step);
  // Null without fake time.
  ksstd::testing::FakeTimerQueue* Timers();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};

}  // namespace testing
}  // namespace ksasiolib
