#pragma once

// A TCP relay on loopback that a test puts between a client and a server to
// break, stall, slow down or throttle the link between them, on a kernel
// without traffic shaping. It listens on 127.0.0.1 on a port the kernel
// chose, connects every accepted client to the target, and copies bytes both
// ways on a thread of its own.
//
//   ksnettest::TcpRelay relay("127.0.0.1", server.Port());
//   client.Connect("127.0.0.1", relay.Port());
//   relay.Stall();   // nothing moves; the peers' timers run out
//   relay.Cut(ksnettest::TcpRelay::CutMode::kReset);
//
// Every control may be called from any thread at any time (one caller at a
// time) and has taken effect when it returns: after Cut() the relayed
// sockets are closed, after Stall() no further byte is forwarded. Bytes the
// peers' kernels have already buffered are not the relay's to hold back.
//
// A client's end-of-stream is passed on as a half-close once what it sent
// before has been delivered; a reset or error on either side resets the
// other. Client bytes are read only once the connection to the target
// stands; a failed target connection resets the client.
//
// The destructor stops the thread and closes every socket (plainly, as
// Cut(kClose)). Constructing throws std::runtime_error when the target does
// not resolve or no socket can be made.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ksnettest {

class TcpRelay {
 public:
  enum class Direction { kClientToTarget, kTargetToClient };

  enum class CutMode {
    // FIN to both peers: they read end-of-stream (the kernel sends a reset
    // instead where a peer's bytes were still unread by the relay)
    kClose,
    kReset,  // RST to both peers (SO_LINGER 0): they see a reset
  };

  struct Counters {
    std::uint64_t connectionsAccepted = 0;  // also those refused by the target
    // Bytes written to the receiving peer's socket; never below what that
    // peer has read.
    std::uint64_t bytesClientToTarget = 0;
    std::uint64_t bytesTargetToClient = 0;
    std::size_t activeConnections = 0;
  };

  TcpRelay(const std::string& targetHost, std::uint16_t targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Where clients connect: 127.0.0.1 and this port, which stays the same
  // across RefuseNewConnections().
  std::uint16_t Port() const;

  // Closes every relayed connection at once, as a broken link. New
  // connections are relayed as before.
  void Cut(CutMode mode = CutMode::kClose);

  // Stops forwarding in both directions (and reading from the peers) while
  // the sockets stay open; Resume() goes on where it stopped. Connections
  // accepted meanwhile are stalled too once they stand.
  void Stall();
  void Resume();

  // Holds every byte back for `delay` after it was read, in one direction.
  // A change applies to the bytes still queued too.
  void SetDelay(Direction direction, std::chrono::milliseconds delay);

  // At most this many bytes per second in each direction, over all
  // connections (a link's capacity); 0 removes the limit.
  void SetRateLimit(std::uint64_t bytesPerSecond);

  // While on, connection attempts are refused (the client's connect fails
  // as with no listener); connections already relayed stay.
  void RefuseNewConnections(bool refuse);

  Counters GetCounters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};

}  // namespace ksnettest
