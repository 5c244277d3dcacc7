#include "testing/net/tcp_relay.h"

#include "testing/net/relay_loop.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace ksnettest {

namespace {

using detail::Clock;

// Bytes read ahead of the sink per direction and connection; above it the
// source is not read, so a slow or stalled sink pushes back on the sender.
constexpr std::size_t kMaxQueuedPerFlow = 1024 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;

struct TcpChunk {
  Clock::time_point arrival;
  std::vector<char> bytes;
  std::size_t offset = 0;
};

// One direction of a connection.
struct TcpFlow {
  std::deque<TcpChunk> queue;
  std::size_t queued = 0;
  bool sourceEnded = false;  // end-of-stream read from the source
  bool sinkShut = false;     // shutdown(SHUT_WR) done on the sink
};

struct TcpConnection {
  ksstd::FileDescriptor client;
  ksstd::FileDescriptor target;
  bool connecting = true;
  bool finished = false;
  std::array<TcpFlow, 2> flows;
  // Of the client's entry in the last poll (the target's follows); 0 until
  // the connection was first polled.
  std::size_t pollIndex = 0;

  int Source(std::size_t flow) const { return flow == 0 ? client.Get() : target.Get(); }
  int Sink(std::size_t flow) const { return flow == 0 ? target.Get() : client.Get(); }
};

void SetResetOnClose(int fd) {
  const linger abortive{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void SetNoDelay(int fd) {
  // Small writes go out at once, so that a measured delay is the relay's.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

struct TcpRelay::Impl {
  detail::LoopControl control;
  detail::SocketAddress target;
  detail::SocketAddress listenAddress;
  std::uint16_t port = 0;

  // Loop thread only (changed by the controls through RunOnLoop).
  ksstd::FileDescriptor listener;
  ksstd::FileDescriptor placeholder;  // keeps the port while refusing
  std::vector<std::unique_ptr<TcpConnection>> connections;
  std::uint64_t generation = 0;  // bumped when the controls drop connections
  bool stalled = false;
  std::array<Clock::duration, 2> delays{};
  std::uint64_t rate = 0;
  std::array<double, 2> tokens{};
  Clock::time_point lastRefill = Clock::now();

  std::atomic<std::uint64_t> accepted{0};
  std::array<std::atomic<std::uint64_t>, 2> forwarded{};
  std::atomic<std::size_t> active{0};

  std::thread thread;

  Impl(const std::string& host, std::uint16_t targetPort)
      : target(detail::Resolve(host, targetPort, SOCK_STREAM)), listenAddress(detail::Loopback(AF_INET, 0)) {
    listener = detail::BoundSocket(listenAddress, SOCK_STREAM, true);
    port = detail::LocalPort(listener.Get());
    listenAddress = detail::Loopback(AF_INET, port);
    if (::listen(listener.Get(), SOMAXCONN) != 0) {
      detail::ThrowErrno("listen");
    }
    thread = std::thread([this] { Run(); });
  }

  ~Impl() {
    control.RequestStop();
    thread.join();
  }

  double Capacity() const {
    // A twentieth of a second's worth: smooth enough for a throughput bound,
    // coarse enough not to wake for every byte.
    return std::max(1.0, static_cast<double>(rate) / 20.0);
  }

  void Refill(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - lastRefill).count();
    lastRefill = now;
    if (rate == 0) {
      return;
    }
    for (double& t : tokens) {
      t = std::min(Capacity(), t + seconds * static_cast<double>(rate));
    }
  }

  // Bytes the flow may write now, at most `wanted`.
  std::size_t Allowance(std::size_t flow, std::size_t wanted) const {
    if (rate == 0) {
      return wanted;
    }
    // Waiting for a useful amount rather than a byte keeps the loop calm.
    const double needed = std::min(Capacity(), static_cast<double>(wanted));
    if (tokens[flow] < needed) {
      return 0;
    }
    return std::min(wanted, static_cast<std::size_t>(tokens[flow]));
  }

  Clock::time_point TokensDue(std::size_t flow, std::size_t wanted, Clock::time_point now) const {
    const double needed = std::min(Capacity(), static_cast<double>(wanted)) - tokens[flow];
    const auto wait = std::chrono::duration<double>(std::max(needed, 0.0) / static_cast<double>(rate));
    return now + std::chrono::duration_cast<Clock::duration>(wait) + std::chrono::milliseconds(1);
  }

  void Run() {
    std::vector<pollfd> fds;
    while (!control.StopRequested()) {
      const Clock::time_point now = Clock::now();
      Refill(now);
      Clock::time_point deadline = Clock::time_point::max();
      fds.clear();
      fds.push_back({control.WakeFd(), POLLIN, 0});
      fds.push_back({listener.Get(), POLLIN, 0});
      for (auto& connection : connections) {
        connection->pollIndex = fds.size();
        short events[2] = {0, 0};  // client, target
        if (connection->connecting) {
          events[1] = POLLOUT;
        } else if (!stalled) {
          for (std::size_t flow = 0; flow < 2; ++flow) {
            TcpFlow& f = connection->flows[flow];
            const std::size_t source = flow, sink = 1 - flow;
            if (!f.sourceEnded && f.queued < kMaxQueuedPerFlow) {
              events[source] |= POLLIN;
            }
            if (f.queue.empty()) {
              continue;
            }
            const Clock::time_point ready = f.queue.front().arrival + delays[flow];
            const std::size_t wanted = f.queue.front().bytes.size() - f.queue.front().offset;
            if (ready > now) {
              deadline = std::min(deadline, ready);
            } else if (Allowance(flow, wanted) == 0) {
              deadline = std::min(deadline, TokensDue(flow, wanted, now));
            } else {
              events[sink] |= POLLOUT;
            }
          }
        }
        fds.push_back({events[0] ? connection->client.Get() : -1, events[0], 0});
        fds.push_back({events[1] ? connection->target.Get() : -1, events[1], 0});
      }

      const int ready = ::poll(fds.data(), fds.size(), detail::PollTimeout(now, deadline));
      if (ready < 0 && errno != EINTR) {
        detail::ThrowErrno("poll");
      }
      const std::uint64_t before = generation;
      control.RunPending();
      if (generation != before) {
        continue;  // the polled descriptors may be gone
      }
      const bool polled = ready > 0;
      if (polled && fds[1].revents != 0 && listener.Valid()) {
        AcceptAll();
      }
      // Also after a timeout: delayed or throttled bytes may be due.
      ServeAll(fds, polled);
    }
    for (auto& connection : connections) {
      Close(*connection, false);
    }
    connections.clear();
    active.store(0);
  }

  // Serves the connections that were polled (those accepted meanwhile come
  // next round); `polled` says whether `fds` holds their results.
  void ServeAll(const std::vector<pollfd>& fds, bool polled) {
    const Clock::time_point now = Clock::now();
    Refill(now);
    for (auto& connection : connections) {
      if (connection->pollIndex == 0) {
        continue;  // accepted after the poll
      }
      const short clientEvents = polled ? fds[connection->pollIndex].revents : 0;
      const short targetEvents = polled ? fds[connection->pollIndex + 1].revents : 0;
      Serve(*connection, clientEvents, targetEvents, now);
    }
    const auto end = std::remove_if(connections.begin(), connections.end(),
                                    [](const std::unique_ptr<TcpConnection>& c) { return c->finished; });
    connections.erase(end, connections.end());
    active.store(connections.size());
  }

  void AcceptAll() {
    for (;;) {
      ksstd::FileDescriptor client(::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client.Valid()) {
        return;  // EAGAIN, or an aborted attempt: either way nothing to relay
      }
      accepted.fetch_add(1);
      auto connection = std::make_unique<TcpConnection>();
      connection->client = std::move(client);
      connection->target.Reset(::socket(target.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      const bool started =
          connection->target.Valid() &&
          (::connect(connection->target.Get(), target.Get(), target.length) == 0 || errno == EINPROGRESS);
      if (!started) {
        SetResetOnClose(connection->client.Get());
        continue;
      }
      SetNoDelay(connection->client.Get());
      SetNoDelay(connection->target.Get());
      connections.push_back(std::move(connection));
    }
  }

  void Close(TcpConnection& connection, bool reset) {
    if (reset) {
      SetResetOnClose(connection.client.Get());
      SetResetOnClose(connection.target.Get());
    }
    connection.client.Close();
    connection.target.Close();
    connection.finished = true;
  }

  void Serve(TcpConnection& connection, short clientEvents, short targetEvents, Clock::time_point now) {
    if (connection.finished) {
      return;
    }
    if (connection.connecting) {
      if (targetEvents == 0) {
        return;
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(connection.target.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        Close(connection, true);
        return;
      }
      connection.connecting = false;
      return;
    }
    if (stalled) {
      return;
    }
    const short events[2] = {clientEvents, targetEvents};
    for (std::size_t flow = 0; flow < 2 && !connection.finished; ++flow) {
      TcpFlow& f = connection.flows[flow];
      if (events[flow] != 0 && !f.sourceEnded && f.queued < kMaxQueuedPerFlow) {
        Read(connection, flow, now);
      }
    }
    for (std::size_t flow = 0; flow < 2 && !connection.finished; ++flow) {
      Write(connection, flow, now);
    }
    if (!connection.finished && connection.flows[0].sinkShut && connection.flows[1].sinkShut) {
      Close(connection, false);
    }
  }

  void Read(TcpConnection& connection, std::size_t flow, Clock::time_point now) {
    TcpChunk chunk{now, std::vector<char>(kReadSize), 0};
    const ssize_t count = ::recv(connection.Source(flow), chunk.bytes.data(), chunk.bytes.size(), MSG_DONTWAIT);
    if (count > 0) {
      chunk.bytes.resize(static_cast<std::size_t>(count));
      connection.flows[flow].queued += chunk.bytes.size();
      connection.flows[flow].queue.push_back(std::move(chunk));
    } else if (count == 0) {
      connection.flows[flow].sourceEnded = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Close(connection, true);
    }
  }

  void Write(TcpConnection& connection, std::size_t flow, Clock::time_point now) {
    TcpFlow& f = connection.flows[flow];
    while (!f.queue.empty()) {
      TcpChunk& chunk = f.queue.front();
      if (chunk.arrival + delays[flow] > now) {
        return;
      }
      const std::size_t allowed = Allowance(flow, chunk.bytes.size() - chunk.offset);
      if (allowed == 0) {
        return;
      }
      // Counted before the write and corrected after it, so that the count
      // is never below what the peer may already have read.
      forwarded[flow].fetch_add(allowed);
      const ssize_t count =
          ::send(connection.Sink(flow), chunk.bytes.data() + chunk.offset, allowed, MSG_DONTWAIT | MSG_NOSIGNAL);
      forwarded[flow].fetch_sub(allowed - static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
      if (count < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          Close(connection, true);
        }
        return;
      }
      const auto sent = static_cast<std::size_t>(count);
      if (rate != 0) {
        tokens[flow] -= static_cast<double>(sent);
      }
      chunk.offset += sent;
      f.queued -= sent;
      if (chunk.offset == chunk.bytes.size()) {
        f.queue.pop_front();
      }
    }
    if (f.sourceEnded && !f.sinkShut) {
      (void)::shutdown(connection.Sink(flow), SHUT_WR);
      f.sinkShut = true;
    }
  }

  void DropAll(bool reset) {
    for (auto& connection : connections) {
      Close(*connection, reset);
    }
    connections.clear();
    active.store(0);
    ++generation;
  }

  void Refuse(bool refuse) {
    if (refuse == !listener.Valid()) {
      return;
    }
    if (refuse) {
      // A bound socket that does not listen holds the port, so that
      // connection attempts are refused and no one else takes it meanwhile;
      // closing the listener refuses those still in its backlog as well.
      placeholder = detail::BoundSocket(listenAddress, SOCK_STREAM, true);
      listener.Close();
    } else {
      ksstd::FileDescriptor fresh = detail::BoundSocket(listenAddress, SOCK_STREAM, true);
      if (::listen(fresh.Get(), SOMAXCONN) != 0) {
        detail::ThrowErrno("listen");
      }
      listener = std::move(fresh);
      placeholder.Close();
    }
    ++generation;
  }
};

TcpRelay::TcpRelay(const std::string& targetHost, std::uint16_t targetPort)
    : m_Impl(std::make_unique<Impl>(targetHost, targetPort)) {}

TcpRelay::~TcpRelay() = default;

std::uint16_t TcpRelay::Port() const {
  return m_Impl->port;
}

void TcpRelay::Cut(CutMode mode) {
  m_Impl->control.RunOnLoop([this, mode] { m_Impl->DropAll(mode == CutMode::kReset); });
}

void TcpRelay::Stall() {
  m_Impl->control.RunOnLoop([this] { m_Impl->stalled = true; });
}

void TcpRelay::Resume() {
  m_Impl->control.RunOnLoop([this] { m_Impl->stalled = false; });
}

void TcpRelay::SetDelay(Direction direction, std::chrono::milliseconds delay) {
  const std::size_t flow = direction == Direction::kClientToTarget ? 0 : 1;
  const Clock::duration value = std::max(delay, std::chrono::milliseconds(0));
  m_Impl->control.RunOnLoop([this, flow, value] { m_Impl->delays[flow] = value; });
}

void TcpRelay::SetRateLimit(std::uint64_t bytesPerSecond) {
  m_Impl->control.RunOnLoop([this, bytesPerSecond] {
    m_Impl->rate = bytesPerSecond;
    m_Impl->tokens = {0.0, 0.0};
    m_Impl->lastRefill = Clock::now();
  });
}

void TcpRelay::RefuseNewConnections(bool refuse) {
  m_Impl->control.RunOnLoop([this, refuse] { m_Impl->Refuse(refuse); });
}

TcpRelay::Counters TcpRelay::GetCounters() const {
  Counters counters;
  counters.connectionsAccepted = m_Impl->accepted.load();
  counters.bytesClientToTarget = m_Impl->forwarded[0].load();
  counters.bytesTargetToClient = m_Impl->forwarded[1].load();
  counters.activeConnections = m_Impl->active.load();
  return counters;
}

}  // namespace ksnettest
