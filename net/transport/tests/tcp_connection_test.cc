// The plain TCP connection over loopback, through a relay that can refuse,
// stall and cut the link: framed commands both ways, the connect handler's
// one answer on every path, read errors, the inactivity time-out with its
// keep-alive beep (on fake timers and a fake clock), the send queue limit
// and a graceful close with data still queued.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/basic_io_service.h"
#include "base/strand.h"
#include "base/tcp.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/wait_until.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_stream_parser.h"
#include "net/transport/command_type.h"
#include "net/transport/connection_manager.h"
#include "net/transport/stream_carrier.h"
#include "net/transport/tcp_connection.h"
#include "net/transport/testing/fake_carrier.h"
#include "net/transport/testing/fake_connection.h"
#include "net/transport/testing/fake_remote_session.h"
#include "testing/net/tcp_relay.h"

namespace ksasiolib {
namespace {

using ksstd::testing::WaitUntil;

class TestSession final : public testing::FakeRemoteSession, public IPartnerSessionInfo {
 public:
  TestSession() {
    sessionId = 5;
    clientId = 1234;
    strand = nullptr;
    passiveType = ksnetworkprotocol::CarrierType::Router;
  }
  bool IsPartnerSession() const override { return partner; }

  bool partner = true;
};

// Cuts the received byte stream into commands, as a stream carrier does.
class TestCarrier final : public testing::FakeCarrier, public IStreamCarrier {
 public:
  ksnetworkprotocol::CarrierType GetCarrierType() const override { return ksnetworkprotocol::CarrierType::Router; }
  std::wstring GetIP() const override { return L"127.0.0.1"; }
  void ReceiveCmdDisconnect(const CCommand&) override {}
  void ReceiveKeepAliveBeep() override {}
  void CmdEndSession(const CCommand&, int64_t) override {}
  void ProcessReconnectToSessionAnswer(const std::vector<unsigned char>&) override {}
  void EndCarrier(bool, const std::shared_ptr<IConnection>&) override {}
  std::shared_ptr<IRemoteSession> GetRemoteSession() const override { return session; }
  void RemoveConnection(const std::shared_ptr<IConnection>&) override { ++removals; }
  void setIP(const IpAddress&) override {}

  void ReceiveCCommand(std::shared_ptr<ICmdBuffer> bytes) override {
    std::lock_guard lock(mutex);
    const auto [data, size] = bytes->GetData();
    parser.Append(data, size);
    CCommand command;
    while (!parser.Parse(command)) received.push_back(command.GetType());
  }
  uint32_t GetTransportType() const override { return 1; }
  bool IsReconnectEnabled() const override { return reconnect; }
  bool WasEndSessionSent() const override { return false; }
  void SendCCommandAsync(const CCommand& command) override {
    std::lock_guard lock(mutex);
    sent.push_back(command.GetType());
  }

  std::vector<uint16_t> Received() {
    std::lock_guard lock(mutex);
    return received;
  }
  std::vector<uint16_t> Sent() {
    std::lock_guard lock(mutex);
    return sent;
  }

  std::shared_ptr<TestSession> session = std::make_shared<TestSession>();
  std::atomic<int> removals{0};
  bool reconnect = false;

 private:
  std::mutex mutex;
  CommandStreamParser parser;
  std::vector<uint16_t> received;
  std::vector<uint16_t> sent;
};

std::vector<unsigned char> Frames(const std::vector<uint16_t>& types, std::size_t payloadSize = 3) {
  ByteStreamBuffer out;
  std::vector<unsigned char> payload(payloadSize, 0x42);
  for (uint16_t type : types) {
    EXPECT_TRUE(WriteCommand(CCommand(type, payload.data(), payload.size()), out));
  }
  return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

// The far end: a listener on 127.0.0.1 that accepts one peer and talks to it
// with blocking calls from the test thread.
class Peer {
 public:
  Peer() {
    m_Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(m_Listener, 4);
    socklen_t length = sizeof(address);
    ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_Port = ntohs(address.sin_port);
  }
  ~Peer() {
    if (m_Fd >= 0) ::close(m_Fd);
    ::close(m_Listener);
  }
  uint16_t Port() const { return m_Port; }
  bool Accept() {
    pollfd p{m_Listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    m_Fd = ::accept(m_Listener, nullptr, nullptr);
    return m_Fd >= 0;
  }
  void Write(const std::vector<unsigned char>& bytes) { ASSERT_EQ(::write(m_Fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Reads until `count` bytes arrived or the stream ended.
  std::vector<unsigned char> Read(std::size_t count, bool* ended = nullptr) {
    std::vector<unsigned char> bytes;
    unsigned char chunk[4096];
    while (bytes.size() < count) {
      pollfd p{m_Fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      const ssize_t n = ::read(m_Fd, chunk, sizeof(chunk));
      if (n <= 0) {
        if (ended) *ended = n == 0;
        break;
      }
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
  }

 private:
  int m_Listener = -1;
  int m_Fd = -1;
  uint16_t m_Port = 0;
};

class TcpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context.timerFactory = &timerFactory;
    context.statistics = &statistics;
    context.registry = &registry;
    context.strand = strand;
    context.ioContext = &pool->GetIOService();
    context.sendQueueLimit = 64 * 1024;
    context.clockFactory = [this] { return std::make_unique<testing::ManualTickCount>(now); };
  }
  void TearDown() override {
    if (connection) connection->CloseConnection(false);
    OnStrand([] {});
    timers->RunReady();
    connection.reset();
    pool->Stop(std::chrono::seconds(0));
  }
  template <typename Function>
  void OnStrand(Function function) {
    std::promise<void> done;
    strand->Post(ksstd::MakeDispatcherFunction([&] {
      function();
      done.set_value();
    }));
    done.get_future().wait();
  }
  std::shared_ptr<CTcpConnection> MakeOutgoing() {
    auto eyeBall = std::make_unique<TcpHappyEyeBall>(strand, pool->GetIOService(), timerFactory);
    connection = std::make_shared<CTcpConnection>(Port5938, ConnectionProtocol::Tcp, std::move(eyeBall), context);
    registry.AddConnection(connection);
    connection->SetCarrier(carrier);
    return connection;
  }
  void Connect(uint16_t port, int timeoutSeconds = 10) {
    connection->Connect("127.0.0.1", port,
                        [this](ConnectResult result) {
                          std::lock_guard lock(mutex);
                          results.push_back(result);
                        },
                        true, timeoutSeconds);
  }
  std::vector<ConnectResult> Results() {
    std::lock_guard lock(mutex);
    return results;
  }
  // Advances the fake clock and timers together, then lets the strand run
  // what they posted.
  void Advance(std::chrono::seconds step) {
    now->fetch_add(static_cast<uint64_t>(step.count()) * 1000);
    timers->Advance(step);
    OnStrand([] {});
  }
  // Lets the strand finish, then waits for a marker posted to the I/O
  // context after it, where connect answers are posted.
  void Settle() {
    OnStrand([] {});
    OnStrand([] {});
    std::promise<void> done;
    boost::asio::post(pool->GetIOService(), [&] { done.set_value(); });
    done.get_future().wait();
  }
  std::shared_ptr<ICmdBuffer> Buffer(const std::vector<unsigned char>& bytes) {
    return std::make_shared<CmdBufferImpl>(bytes.data(), bytes.size());
  }

  ksstd::testing::CapturingLog log;
  std::unique_ptr<ksasyncwrapper::IIOServiceImpl> pool = ksasyncwrapper::BasicIOService::Create(2, [](uint64_t) {}, "");
  std::shared_ptr<ksasyncwrapper::IStrand> strand = std::make_shared<ksasyncwrapper::AsioStrand>(*pool);
  std::shared_ptr<ksstd::testing::FakeTimerQueue> timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  ksstd::testing::FakeSteadyTimerFactory timerFactory{timers};
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(100000);
  CAsioStatistics statistics;
  ConnectionManager registry{statistics};
  TcpConnectionContext context;
  std::shared_ptr<TestCarrier> carrier = std::make_shared<TestCarrier>();
  std::shared_ptr<CTcpConnection> connection;
  std::mutex mutex;
  std::vector<ConnectResult> results;
};

TEST_F(TcpConnectionTest, ExchangesFramedCommandsBothWays) {
  Peer peer;
  ksnettest::TcpRelay relay("127.0.0.1", peer.Port());
  MakeOutgoing();
  Connect(relay.Port());
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(WaitUntil([&] { return !Results().empty(); }));
  EXPECT_EQ(Results(), std::vector<ConnectResult>{ConnectResult::kConnected});
  connection->StartRead();

  // Small receive chunks: commands arrive split across reads.
  connection->SetReadBufferSize(7);
  peer.Write(Frames({10, 11, 12}));
  ASSERT_TRUE(WaitUntil([&] { return carrier->Received().size() == 3; }));
  EXPECT_EQ(carrier->Received(), (std::vector<uint16_t>{10, 11, 12}));

  std::vector<boost::system::error_code> completions;
  std::mutex completionsMutex;
  const auto outgoing = Frames({20, 21});
  connection->SendRawData(Buffer(outgoing), [&](const boost::system::error_code& error) {
    std::lock_guard lock(completionsMutex);
    completions.push_back(error);
  });
  EXPECT_EQ(peer.Read(outgoing.size()), outgoing);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(completionsMutex);
    return !completions.empty();
  }));
  EXPECT_EQ(completions, std::vector<boost::system::error_code>{boost::system::error_code()});
  // Closing a connection that connected does not answer its connect again.
  connection->CloseConnection(false);
  Settle();
  EXPECT_EQ(Results(), std::vector<ConnectResult>{ConnectResult::kConnected});
}

TEST_F(TcpConnectionTest, ConnectHandlerAnswersExactlyOnceOnEveryFailurePath) {
  enum class Path { kRefused, kTimedOut, kClosedWhileConnecting };
  for (Path path : {Path::kRefused, Path::kTimedOut, Path::kClosedWhileConnecting}) {
    SCOPED_TRACE(static_cast<int>(path));
    {
      std::lock_guard lock(mutex);
      results.clear();
    }
    Peer peer;
    ksnettest::TcpRelay relay("127.0.0.1", peer.Port());
    // Refusal through the relay; a hang needs a target whose full listen
    // queue (length 0, one parked connection) drops every further SYN.
    int hole = -1, filler = -1;
    uint16_t target = relay.Port();
    if (path == Path::kRefused) {
      relay.RefuseNewConnections(true);
    } else {
      hole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(hole, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      ::listen(hole, 0);
      socklen_t length = sizeof(address);
      ::getsockname(hole, reinterpret_cast<sockaddr*>(&address), &length);
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), length), 0);
      target = ntohs(address.sin_port);
    }
    MakeOutgoing();
    Connect(target, 10);
    if (path == Path::kTimedOut) {
      OnStrand([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Advance(std::chrono::seconds(10));
    } else if (path == Path::kClosedWhileConnecting) {
      OnStrand([] {});
      connection->CloseConnection(false);
    }
    ASSERT_TRUE(WaitUntil([&] { return !Results().empty(); }));
    // Later closes and time-outs find nothing left to answer.
    connection->CloseConnection(false);
    Advance(std::chrono::seconds(30));
    Settle();
    EXPECT_EQ(Results(), std::vector<ConnectResult>{ConnectResult::kFailed});
    EXPECT_TRUE(connection->IsClosing());
    connection.reset();
    if (filler >= 0) ::close(filler);
    if (hole >= 0) ::close(hole);
  }
}

TEST_F(TcpConnectionTest, ResetLinkClosesHardOnceAndFailsQueuedSends) {
  Peer peer;
  ksnettest::TcpRelay relay("127.0.0.1", peer.Port());
  MakeOutgoing();
  Connect(relay.Port());
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(WaitUntil([&] { return !Results().empty(); }));
  connection->StartRead();
  relay.Cut(ksnettest::TcpRelay::CutMode::kReset);
  ASSERT_TRUE(WaitUntil([&] { return connection->IsClosing(); }));
  Settle();
  EXPECT_EQ(carrier->removals.load(), 1);
  EXPECT_TRUE(log.Contains(L"HandleReadError(): 104 occurred. ClientID: 1234", kslogging::Verbose));
  // Nothing is accepted any more; the refusal names the closing.
  std::promise<boost::system::error_code> refused;
  connection->SendRawData(Buffer(Frames({30})),
                          [&](const boost::system::error_code& error) { refused.set_value(error); });
  EXPECT_EQ(refused.get_future().get(), make_error_code(error::ConnectionClosing));
}

TEST_F(TcpConnectionTest, PeerEndOfStreamClosesGracefully) {
  Peer peer;
  ksnettest::TcpRelay relay("127.0.0.1", peer.Port());
  MakeOutgoing();
  Connect(relay.Port());
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(WaitUntil([&] { return !Results().empty(); }));
  connection->StartRead();
  relay.Cut(ksnettest::TcpRelay::CutMode::kClose);
  ASSERT_TRUE(WaitUntil([&] { return connection->IsClosing(); }));
  EXPECT_TRUE(log.Contains(L"HandleReadError(): Socket gracefully closed. ClientID: 1234", kslogging::Verbose));
}

TEST_F(TcpConnectionTest, StalledPartnerLinkBeepsThenStopsAndCloses) {
  Peer peer;
  ksnettest::TcpRelay relay("127.0.0.1", peer.Port());
  MakeOutgoing();
  Connect(relay.Port());
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(WaitUntil([&] { return !Results().empty(); }));
  connection->StartRead();
  relay.Stall();
  OnStrand([] {});
  // An outgoing partner session waits 5 s of silence, then beeps.
  Advance(std::chrono::seconds(4));
  EXPECT_TRUE(carrier->Sent().empty());
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(carrier->Sent(), std::vector<uint16_t>{CMD_KEEPALIVEBEEP});
  EXPECT_FALSE(connection->IsStopping());
  // No answer within 8 s: stop (half-close), and close once the peer has
  // not closed within the shutdown time.
  Advance(std::chrono::seconds(8));
  EXPECT_TRUE(log.Contains(L"No KeepAliveBeepAnswer was sent. Stopping connection.", kslogging::Warning));
  ASSERT_TRUE(WaitUntil([&] { return connection->IsStopping(); }));
  EXPECT_FALSE(connection->IsClosing());
  Advance(ConnectionBase::kShutdownTimeout);
  ASSERT_TRUE(WaitUntil([&] { return connection->IsClosing(); }));
  EXPECT_EQ(carrier->removals.load(), 1);
}

TEST_F(TcpConnectionTest, SilentLinkWithoutPartnerTimesOutAfterItsOwnTime) {
  carrier->session->partner = false;
  Peer peer;
  ksnettest::TcpRelay relay("127.0.0.1", peer.Port());
  MakeOutgoing();
  Connect(relay.Port());
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(WaitUntil([&] { return !Results().empty(); }));
  connection->StartRead();
  // Traffic half-way through moves the deadline: the timer rearms itself.
  Advance(std::chrono::seconds(30));
  peer.Write(Frames({12}));
  ASSERT_TRUE(WaitUntil([&] { return carrier->Received().size() == 1; }));
  // The read handler notes the traffic's time after it has handed the
  // command on: let it finish before the clock moves.
  OnStrand([] {});
  Advance(std::chrono::seconds(25));
  EXPECT_TRUE(carrier->Sent().empty());
  Advance(std::chrono::seconds(30));
  EXPECT_EQ(carrier->Sent(), std::vector<uint16_t>{CMD_KEEPALIVEBEEP});
}

TEST_F(TcpConnectionTest, SendQueueLimitRefusesWhatWouldPassIt) {
  context.sendQueueLimit = 100;
  Peer peer;
  ksnettest::TcpRelay relay("127.0.0.1", peer.Port());
  MakeOutgoing();
  Connect(relay.Port());
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(WaitUntil([&] { return !Results().empty(); }));
  std::vector<boost::system::error_code> completions(3, make_error_code(error::WrongState));
  // All three on the strand at once: the first is being written while the
  // others arrive.
  OnStrand([&] {
    for (int i = 0; i < 3; ++i) {
      connection->SendRawData(Buffer(std::vector<unsigned char>(i == 1 ? 95 : 10, 0x33)),
                              [&, i](const boost::system::error_code& error) { completions[i] = error; });
    }
  });
  EXPECT_EQ(peer.Read(20).size(), 20u);
  // The last write's completion may come to the strand after its bytes have
  // reached the peer; the completions are only read on the strand.
  ASSERT_TRUE(WaitUntil([&] {
    bool done = false;
    OnStrand([&] { done = completions[2] != make_error_code(error::WrongState); });
    return done;
  }));
  EXPECT_EQ(completions[0], boost::system::error_code());
  EXPECT_EQ(completions[1], make_error_code(error::SendQueueLimitReached));
  EXPECT_EQ(completions[2], boost::system::error_code());
}

TEST_F(TcpConnectionTest, GracefulCloseWritesEverythingQueuedFirst) {
  Peer peer;
  ksnettest::TcpRelay relay("127.0.0.1", peer.Port());
  relay.Stall();
  MakeOutgoing();
  Connect(relay.Port());
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(WaitUntil([&] { return !Results().empty(); }));
  std::vector<unsigned char> expected;
  OnStrand([&] {
    for (int i = 0; i < 20; ++i) {
      std::vector<unsigned char> bytes(1000, static_cast<unsigned char>(i));
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      connection->SendRawData(Buffer(bytes), IConnection::Handler());
    }
    connection->CloseConnection(true);
  });
  relay.Resume();
  bool ended = false;
  EXPECT_EQ(peer.Read(expected.size() + 1, &ended), expected);
  EXPECT_TRUE(ended);
}

TEST_F(TcpConnectionTest, ConnectedSocketWithoutSessionIsDroppedAndReportedAsFailure) {
  Peer peer;
  ksnettest::TcpRelay relay("127.0.0.1", peer.Port());
  MakeOutgoing();
  connection->SetCarrier(nullptr);
  Connect(relay.Port());
  ASSERT_TRUE(WaitUntil([&] { return !Results().empty(); }));
  Settle();
  EXPECT_EQ(Results(), std::vector<ConnectResult>{ConnectResult::kFailed});
  EXPECT_TRUE(connection->IsClosing());
  EXPECT_TRUE(log.Contains(L"HandleConnect(): remoteSession is NULL", kslogging::Critical));
}

TEST_F(TcpConnectionTest, IncomingSilentLinkStopsAfterItsTimeout) {
  struct Case {
    bool reconnect;
    int seconds;
  };
  for (const Case c : {Case{false, 120}, Case{true, 25}}) {
    SCOPED_TRACE(c.seconds);
    log.Clear();
    carrier->reconnect = c.reconnect;
    carrier->session->direction = SessionDirection::Incoming;
    Peer peer;
    auto socket = std::make_unique<ksasyncwrapper::TcpSocket>(pool->GetIOService());
    ASSERT_FALSE(socket->Connect(ksasyncwrapper::TcpEndpoint(boost::asio::ip::address_v4::loopback(), peer.Port())));
    ASSERT_TRUE(peer.Accept());
    connection = std::make_shared<CTcpConnection>(Port5938, ConnectionProtocol::Tcp, std::move(socket), context);
    registry.AddConnection(connection);
    connection->SetCarrier(carrier);
    connection->HandleAccept();
    OnStrand([] {});
    Advance(std::chrono::seconds(c.seconds - 1));
    EXPECT_FALSE(connection->IsStopping());
    Advance(std::chrono::seconds(1));
    EXPECT_TRUE(log.Contains(L"HandleTimeOut(): Connection timed out after " + std::to_wstring(c.seconds) +
                                 L" seconds",
                             kslogging::Info));
    ASSERT_TRUE(WaitUntil([&] { return connection->IsStopping(); }));
    // The peer sees the half-close.
    bool ended = false;
    peer.Read(1, &ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(carrier->Sent().empty());
    connection->CloseConnection(false);
    OnStrand([] {});
  }
}

}  // namespace
}  // namespace ksasiolib
