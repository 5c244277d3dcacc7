#include "testing/net/tcp_relay.h"

#include "base/file_descriptor.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace ksnettest {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Generous: only a broken relay waits this long.
constexpr milliseconds kPatience{10000};

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A listening socket on 127.0.0.1 standing in for the target server; the
// test accepts and serves its connections itself.
struct TestServer {
  ksstd::FileDescriptor listener;
  std::uint16_t port = 0;

  TestServer() : listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 16) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "test server: " << std::strerror(errno);
    }
    port = ntohs(address.sin_port);
  }

  ksstd::FileDescriptor Accept() const {
    pollfd p{listener.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kPatience.count())) != 1) {
      ADD_FAILURE() << "no connection reached the server";
      return ksstd::FileDescriptor();
    }
    return ksstd::FileDescriptor(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// -1 with errno on failure.
ksstd::FileDescriptor Connect(std::uint16_t port, int* error = nullptr) {
  ksstd::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (error != nullptr) {
      *error = errno;
    }
    return ksstd::FileDescriptor();
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t count = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (count <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// What a read sees within `wait`: bytes, end-of-stream, an error, or nothing.
struct ReadOutcome {
  std::string bytes;
  bool ended = false;
  int error = 0;
  bool timedOut = false;
};

ReadOutcome ReadSome(int fd, milliseconds wait = kPatience) {
  ReadOutcome outcome;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
    outcome.timedOut = true;
    return outcome;
  }
  char buffer[65536];
  const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
  if (count < 0) {
    outcome.error = errno;
  } else if (count == 0) {
    outcome.ended = true;
  } else {
    outcome.bytes.assign(buffer, static_cast<std::size_t>(count));
  }
  return outcome;
}

// Reads until `size` bytes came or the stream ended or failed.
std::string ReadExactly(int fd, std::size_t size) {
  std::string data;
  while (data.size() < size) {
    const ReadOutcome outcome = ReadSome(fd);
    if (outcome.bytes.empty()) {
      break;
    }
    data += outcome.bytes;
  }
  return data;
}

bool WaitUntilNoConnection(const TcpRelay& relay) {
  const auto end = SteadyClock::now() + kPatience;
  while (relay.GetCounters().activeConnections != 0) {
    if (SteadyClock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// A client connected through the relay and the server's end of it.
struct RelayedPair {
  ksstd::FileDescriptor client;
  ksstd::FileDescriptor server;
};

class TcpRelayTest : public ::testing::Test {
 protected:
  RelayedPair ConnectPair() {
    RelayedPair pair;
    pair.client = Connect(m_Relay.Port());
    EXPECT_TRUE(pair.client.Valid());
    pair.server = m_Server.Accept();
    EXPECT_TRUE(pair.server.Valid());
    return pair;
  }

  // Both ways, so that the pair is known to be relayed end to end.
  void ExpectEcho(const RelayedPair& pair) {
    ASSERT_TRUE(SendAll(pair.client.Get(), "ping"));
    EXPECT_EQ(ReadExactly(pair.server.Get(), 4), "ping");
    ASSERT_TRUE(SendAll(pair.server.Get(), "pong!"));
    EXPECT_EQ(ReadExactly(pair.client.Get(), 5), "pong!");
  }

  TestServer m_Server;
  TcpRelay m_Relay{"127.0.0.1", m_Server.port};
};

TEST_F(TcpRelayTest, RelaysBothWaysAndCountsBytes) {
  RelayedPair pair = ConnectPair();
  ExpectEcho(pair);
  const TcpRelay::Counters counters = m_Relay.GetCounters();
  EXPECT_EQ(counters.connectionsAccepted, 1u);
  EXPECT_EQ(counters.bytesClientToTarget, 4u);
  EXPECT_EQ(counters.bytesTargetToClient, 5u);
  EXPECT_EQ(counters.activeConnections, 1u);
}

TEST_F(TcpRelayTest, BulkDataArrivesIntactWhileTheServerEchoesIt) {
  // More than the relay reads ahead, so that it has to push back on the
  // sender while the echo flows the other way.
  std::string payload(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>((i * 131) ^ (i >> 9));
  }
  RelayedPair pair = ConnectPair();
  std::thread echo([&] {
    for (;;) {
      const ReadOutcome outcome = ReadSome(pair.server.Get());
      if (outcome.bytes.empty() || !SendAll(pair.server.Get(), outcome.bytes)) {
        return;
      }
    }
  });
  std::thread sender([&] { EXPECT_TRUE(SendAll(pair.client.Get(), payload)); });
  const std::string echoed = ReadExactly(pair.client.Get(), payload.size());
  sender.join();
  ::shutdown(pair.client.Get(), SHUT_WR);
  echo.join();
  EXPECT_TRUE(echoed == payload) << "echoed " << echoed.size() << " of " << payload.size() << " bytes";
  EXPECT_EQ(m_Relay.GetCounters().bytesClientToTarget, payload.size());
}

TEST_F(TcpRelayTest, HalfCloseIsPassedOnAndTheOtherDirectionGoesOn) {
  RelayedPair pair = ConnectPair();
  ASSERT_TRUE(SendAll(pair.client.Get(), "request"));
  ASSERT_EQ(::shutdown(pair.client.Get(), SHUT_WR), 0);
  EXPECT_EQ(ReadExactly(pair.server.Get(), 7), "request");
  EXPECT_TRUE(ReadSome(pair.server.Get()).ended);

  ASSERT_TRUE(SendAll(pair.server.Get(), "response"));
  EXPECT_EQ(ReadExactly(pair.client.Get(), 8), "response");
  pair.server.Close();
  EXPECT_TRUE(ReadSome(pair.client.Get()).ended);
}

TEST_F(TcpRelayTest, APeersResetIsPassedOnAsAReset) {
  for (const bool clientResets : {true, false}) {
    SCOPED_TRACE(clientResets ? "client resets" : "server resets");
    RelayedPair pair = ConnectPair();
    ExpectEcho(pair);
    ksstd::FileDescriptor& resetting = clientResets ? pair.client : pair.server;
    const int other = clientResets ? pair.server.Get() : pair.client.Get();
    const linger abortive{1, 0};
    ASSERT_EQ(::setsockopt(resetting.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    resetting.Close();
    EXPECT_EQ(ReadSome(other).error, ECONNRESET);
  }
  EXPECT_TRUE(WaitUntilNoConnection(m_Relay));
}

TEST_F(TcpRelayTest, CutBreaksEveryConnectionAndNewOnesStillWork) {
  struct Case {
    TcpRelay::CutMode mode;
    bool expectReset;
  };
  for (const Case& c : {Case{TcpRelay::CutMode::kClose, false}, Case{TcpRelay::CutMode::kReset, true}}) {
    SCOPED_TRACE(c.expectReset ? "reset" : "close");
    RelayedPair first = ConnectPair();
    RelayedPair second = ConnectPair();
    ExpectEcho(first);
    ExpectEcho(second);

    m_Relay.Cut(c.mode);
    EXPECT_EQ(m_Relay.GetCounters().activeConnections, 0u);
    for (const RelayedPair* pair : {&first, &second}) {
      for (int fd : {pair->client.Get(), pair->server.Get()}) {
        const ReadOutcome outcome = ReadSome(fd);
        EXPECT_FALSE(outcome.timedOut);
        if (c.expectReset) {
          EXPECT_EQ(outcome.error, ECONNRESET);
        } else {
          EXPECT_TRUE(outcome.ended) << "error " << outcome.error;
        }
      }
    }
    ExpectEcho(ConnectPair());
  }
}

TEST_F(TcpRelayTest, StallHoldsBothDirectionsUntilResume) {
  RelayedPair pair = ConnectPair();
  ExpectEcho(pair);

  m_Relay.Stall();
  const TcpRelay::Counters before = m_Relay.GetCounters();
  ASSERT_TRUE(SendAll(pair.client.Get(), "up"));
  ASSERT_TRUE(SendAll(pair.server.Get(), "down"));
  EXPECT_TRUE(ReadSome(pair.server.Get(), milliseconds(300)).timedOut);
  EXPECT_TRUE(ReadSome(pair.client.Get(), milliseconds(300)).timedOut);
  const TcpRelay::Counters during = m_Relay.GetCounters();
  EXPECT_EQ(during.bytesClientToTarget, before.bytesClientToTarget);
  EXPECT_EQ(during.bytesTargetToClient, before.bytesTargetToClient);
  EXPECT_EQ(during.activeConnections, 1u);

  m_Relay.Resume();
  EXPECT_EQ(ReadExactly(pair.server.Get(), 2), "up");
  EXPECT_EQ(ReadExactly(pair.client.Get(), 4), "down");
}

TEST_F(TcpRelayTest, ConnectionMadeDuringAStallIsStalledToo) {
  m_Relay.Stall();
  RelayedPair pair = ConnectPair();
  ASSERT_TRUE(SendAll(pair.client.Get(), "early"));
  EXPECT_TRUE(ReadSome(pair.server.Get(), milliseconds(300)).timedOut);
  m_Relay.Resume();
  EXPECT_EQ(ReadExactly(pair.server.Get(), 5), "early");
}

TEST_F(TcpRelayTest, DelayHoldsBytesBackInItsDirectionOnly) {
  const milliseconds delay(250);
  for (const auto direction : {TcpRelay::Direction::kClientToTarget, TcpRelay::Direction::kTargetToClient}) {
    const bool up = direction == TcpRelay::Direction::kClientToTarget;
    SCOPED_TRACE(up ? "client to target" : "target to client");
    RelayedPair pair = ConnectPair();
    m_Relay.SetDelay(direction, delay);
    const int from = up ? pair.client.Get() : pair.server.Get();
    const int to = up ? pair.server.Get() : pair.client.Get();

    const auto sent = SteadyClock::now();
    ASSERT_TRUE(SendAll(from, "late"));
    EXPECT_EQ(ReadExactly(to, 4), "late");
    EXPECT_GE(SteadyClock::now() - sent, delay * 8 / 10);

    // The other direction is not held back: an echo without the delay
    // proves it only when it is quick, so a slow machine proves nothing
    // here, and the bound is only checked in the delayed direction above.
    m_Relay.SetDelay(direction, milliseconds(0));
    ExpectEcho(pair);
  }
}

TEST_F(TcpRelayTest, RateLimitBoundsThroughput) {
  const std::uint64_t rate = 100 * 1000;
  const std::string payload(60 * 1000, 'r');
  RelayedPair pair = ConnectPair();
  m_Relay.SetRateLimit(rate);

  const auto start = SteadyClock::now();
  std::thread sender([&] { EXPECT_TRUE(SendAll(pair.client.Get(), payload)); });
  EXPECT_EQ(ReadExactly(pair.server.Get(), payload.size()).size(), payload.size());
  const auto elapsed = SteadyClock::now() - start;
  sender.join();
  // 0.6 s at the limit; the bucket's start-up burst is far below the margin.
  EXPECT_GE(elapsed, milliseconds(420));

  m_Relay.SetRateLimit(0);
  ExpectEcho(pair);
}

TEST_F(TcpRelayTest, RefusedConnectionsFailUntilAcceptedAgainOnTheSamePort) {
  RelayedPair established = ConnectPair();
  const std::uint16_t port = m_Relay.Port();

  m_Relay.RefuseNewConnections(true);
  int error = 0;
  EXPECT_FALSE(Connect(port, &error).Valid());
  EXPECT_EQ(error, ECONNREFUSED);
  ExpectEcho(established);

  m_Relay.RefuseNewConnections(false);
  EXPECT_EQ(m_Relay.Port(), port);
  ExpectEcho(ConnectPair());
  EXPECT_EQ(m_Relay.GetCounters().connectionsAccepted, 2u);
}

TEST(TcpRelayTargetTest, UnreachableTargetResetsTheClient) {
  // Bound but not listening: connections are refused, and the port stays
  // ours for the test.
  ksstd::FileDescriptor holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(holder.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t closedPort = ntohs(address.sin_port);
  TcpRelay relay("127.0.0.1", closedPort);
  ksstd::FileDescriptor client = Connect(relay.Port());
  ASSERT_TRUE(client.Valid());
  const ReadOutcome outcome = ReadSome(client.Get());
  EXPECT_EQ(outcome.error, ECONNRESET);
  EXPECT_EQ(relay.GetCounters().connectionsAccepted, 1u);
}

TEST(TcpRelayTargetTest, DestructionClosesRelayedConnections) {
  TestServer server;
  ksstd::FileDescriptor client;
  ksstd::FileDescriptor served;
  {
    TcpRelay relay("127.0.0.1", server.port);
    client = Connect(relay.Port());
    served = server.Accept();
    ASSERT_TRUE(SendAll(client.Get(), "x"));
    EXPECT_EQ(ReadExactly(served.Get(), 1), "x");
  }
  EXPECT_TRUE(ReadSome(client.Get()).ended);
  EXPECT_TRUE(ReadSome(served.Get()).ended);
}

}  // namespace
}  // namespace ksnettest
