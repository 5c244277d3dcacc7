#include "ipc/accept_server.h"
#include "ipc/tcp_process_connector.h"

#include "base/io_service.h"
#include "base/little_endian.h"
#include "base/logging.h"
#include "base/tcp.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/wait_until.h"
#include "ipc/testing/connector_test_util.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace ksprocessconnector {
namespace {

using testing::Drain;
using testing::EventRecorder;
using testing::LoopbackPeer;
using testing::MakeSampleCommand;
using Bytes = std::vector<uint8_t>;

// The connector tests' own limit: a loaded machine accepts slowly.
bool WaitUntil(const std::function<bool()>& condition) {
  return ksstd::testing::WaitUntil(condition, testing::kWaitLimit);
}

Bytes Frame(const Bytes& payload, uint16_t headerSize = 8, uint16_t version = 1) {
  Bytes frame(8);
  ksstd::StoreLittleEndian<uint16_t>(frame.data(), headerSize);
  ksstd::StoreLittleEndian<uint16_t>(frame.data() + 2, version);
  ksstd::StoreLittleEndian<uint32_t>(frame.data() + 4, static_cast<uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes WireForm(const ksbcommand::BCommand& command) {
  return ksstd::ByteArrayTupleToVector(command.Serialize());
}

// A plain blocking loopback client, standing in for a peer whose bytes the
// test controls.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : m_Socket(m_Io) {
    m_Socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    m_Socket.set_option(boost::asio::ip::tcp::no_delay(true));
    // A broken connector must fail the test, not hang it.
    timeval limit{static_cast<time_t>(testing::kWaitLimit.count()), 0};
    ::setsockopt(m_Socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void Write(const Bytes& bytes) { boost::asio::write(m_Socket, boost::asio::buffer(bytes)); }
  Bytes Read(std::size_t count) {
    Bytes bytes(count);
    boost::asio::read(m_Socket, boost::asio::buffer(bytes));
    return bytes;
  }
  // True when the peer closed: reads end with eof rather than data or an
  // error.
  bool SeesEndOfFile() {
    uint8_t byte;
    boost::system::error_code error;
    m_Socket.read_some(boost::asio::buffer(&byte, 1), error);
    return error == boost::asio::error::eof;
  }
  void ShutdownSend() { m_Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }
  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    m_Socket.set_option(boost::asio::socket_base::linger(true, 0));
    m_Socket.close();
  }

 private:
  boost::asio::io_context m_Io;
  boost::asio::ip::tcp::socket m_Socket;
};

class TcpConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = AcceptServer::Create(0, serverEvents.Function(), "127.0.0.1");
    ASSERT_NE(server->GetPort(), 0);
  }
  void TearDown() override {
    for (const auto& connector : server->GetConnections()) {
      connector->Close(EventFunc_Ok);
    }
    if (client) {
      client->Close(EventFunc_Ok);
    }
    server->Stop();
  }

  // Waits for the accept server to hold `count` connectors.
  std::shared_ptr<TcpProcessConnector> Accepted(std::size_t count = 1) {
    EXPECT_TRUE(WaitUntil([&] { return server->GetConnections().size() >= count; }));
    auto connections = server->GetConnections();
    return connections.size() >= count ? connections[count - 1] : nullptr;
  }

  // Connects `client` and returns the server side of it, both authorised.
  std::shared_ptr<TcpProcessConnector> ConnectClient() {
    client = TcpProcessConnector::Create(clientEvents.Function(), ksasyncwrapper::GetBasicIOService());
    EXPECT_TRUE(client->StartClient(server->GetPort(), true));
    EXPECT_TRUE(clientEvents.WaitForCode(EventFunc_Ok));
    auto accepted = Accepted();
    client->SetIPCAuthStatus(kIPCAuthAuthorized);
    if (accepted) {
      accepted->SetIPCAuthStatus(kIPCAuthAuthorized);
    }
    return accepted;
  }

  EventRecorder serverEvents;
  EventRecorder clientEvents;
  std::shared_ptr<AcceptServer> server;
  std::shared_ptr<TcpProcessConnector> client;
};

TEST_F(TcpConnectorTest, CommandsTravelBothWaysInOrder) {
  auto accepted = ConnectClient();
  ASSERT_NE(accepted, nullptr);
  EXPECT_TRUE(clientEvents.Events()[0].onEventStrand);

  // Sizes around and well beyond one read, so frames are cut across reads
  // and several share one read.
  const std::size_t sizes[] = {0, 1, 100, 65536 - 30, 65536, 200000, 7, 3000};
  uint64_t frameBytes = 0;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const auto command = MakeSampleCommand(static_cast<uint8_t>(i), sizes[i]);
    frameBytes += 8 + command.GetSerializedSize();
    ASSERT_TRUE(client->SendNonAuthCommand(command));
  }
  ASSERT_TRUE(serverEvents.WaitForCommands(std::size(sizes)));
  const auto received = serverEvents.Commands();
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(*received[i], MakeSampleCommand(static_cast<uint8_t>(i), sizes[i])) << i;
  }
  EXPECT_EQ(accepted->GetBytesReceived(), frameBytes);
  EXPECT_TRUE(WaitUntil([&] { return client->GetBytesSent() == frameBytes; }));

  ASSERT_TRUE(accepted->SendNonAuthCommand(MakeSampleCommand(200, 50)));
  ASSERT_TRUE(clientEvents.WaitForCommands(1));
  EXPECT_EQ(*clientEvents.Commands()[0], MakeSampleCommand(200, 50));
  for (const auto& event : serverEvents.Events()) {
    EXPECT_TRUE(event.onEventStrand);
  }
}

TEST_F(TcpConnectorTest, SentFrameIsHeaderAndWireForm) {
  RawClient raw(server->GetPort());
  auto accepted = Accepted();
  ASSERT_NE(accepted, nullptr);
  accepted->SetIPCAuthStatus(kIPCAuthAuthorized);

  const auto command = MakeSampleCommand(33, 500);
  ASSERT_TRUE(accepted->SendNonAuthCommand(command));
  const Bytes expected = Frame(WireForm(command));
  EXPECT_EQ(raw.Read(expected.size()), expected);
}

TEST_F(TcpConnectorTest, ReceivedFramesAreCutWhereverTheyArrive) {
  RawClient raw(server->GetPort());
  ASSERT_NE(Accepted(), nullptr);

  const auto first = MakeSampleCommand(1, 10);
  const auto second = MakeSampleCommand(2, 20);
  const auto third = MakeSampleCommand(3, 30);
  const auto split = MakeSampleCommand(4, 40);
  const auto versionTwo = MakeSampleCommand(5, 50);

  // Three frames in one write.
  Bytes three = Frame(WireForm(first));
  for (const auto* command : {&second, &third}) {
    const Bytes frame = Frame(WireForm(*command));
    three.insert(three.end(), frame.begin(), frame.end());
  }
  raw.Write(three);
  ASSERT_TRUE(serverEvents.WaitForCommands(3));

  // One frame cut after its first byte and again inside the payload.
  const Bytes frame = Frame(WireForm(split));
  raw.Write(Bytes(frame.begin(), frame.begin() + 1));
  ASSERT_TRUE(WaitUntil([&] { return Accepted()->GetBytesReceived() >= three.size() + 1; }));
  raw.Write(Bytes(frame.begin() + 1, frame.begin() + 12));
  ASSERT_TRUE(WaitUntil([&] { return Accepted()->GetBytesReceived() >= three.size() + 12; }));
  raw.Write(Bytes(frame.begin() + 12, frame.end()));
  ASSERT_TRUE(serverEvents.WaitForCommands(4));

  // The version field is not looked at; an empty payload is an empty record.
  raw.Write(Frame(WireForm(versionTwo), 8, 2));
  raw.Write(Frame({}));
  ASSERT_TRUE(serverEvents.WaitForCommands(6));

  const auto commands = serverEvents.Commands();
  EXPECT_EQ(*commands[0], first);
  EXPECT_EQ(*commands[1], second);
  EXPECT_EQ(*commands[2], third);
  EXPECT_EQ(*commands[3], split);
  EXPECT_EQ(*commands[4], versionTwo);
  EXPECT_EQ(commands[5]->GetCommandType(), 0);
  EXPECT_TRUE(commands[5]->GetParams().empty());
  EXPECT_EQ(serverEvents.Count(EventFuncError_ReadFailed), 0u);
}

// A peer whose bytes break the framing is cut off: nothing after the break
// can be trusted, and an announced length beyond the bound must not make us
// wait for (or buffer) that much.
TEST_F(TcpConnectorTest, MalformedFramesCloseTheConnectionWithReadFailed) {
  Bytes notOneCommand = WireForm(MakeSampleCommand(6, 10));
  notOneCommand.push_back(0x01);
  auto announcing = [](uint32_t length) {
    Bytes header = Frame({});
    ksstd::StoreLittleEndian<uint32_t>(header.data() + 4, length);
    return header;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool authorised;
    const wchar_t* logged;
  };
  const Case cases[] = {
      {"header size 7", Frame(WireForm(MakeSampleCommand(6)), 7), false,
       L"IpcStructParser::ParseIpcStruct() Received wrong data size=7, expected 8. Dump:\r\n0000  07 00 01 00"},
      {"payload beyond the bound", announcing(kMaxIpcPayloadLength + 1), true,
       L"Payload length 67108865 exceeds the limit 67108864"},
      {"payload beyond the handshake's bound before authentication",
       announcing(TcpProcessConnector::kMaxUnauthenticatedPayloadLength + 1), false,
       L"Payload length 4097 exceeds the limit 4096"},
      {"frame of the full size before authentication", announcing(kMaxIpcPayloadLength), false,
       L"exceeds the limit 4096"},
      {"payload not one command", Frame(notOneCommand), false, L"not one command"},
  };
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    EventRecorder events;
    // A good frame first: what came before the break is still delivered.
    RawClient raw(server->GetPort());
    auto connector = Accepted(++accepted);
    ASSERT_NE(connector, nullptr);
    if (c.authorised) {
      connector->SetIPCAuthStatus(kIPCAuthAuthorized);
    }
    Bytes bytes = Frame(WireForm(MakeSampleCommand(8)));
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    raw.Write(bytes);

    ASSERT_TRUE(serverEvents.WaitForCode(EventFuncError_ReadFailed, accepted));
    EXPECT_TRUE(raw.SeesEndOfFile());
    EXPECT_TRUE(log.Contains(c.logged, kslogging::Critical));
    ASSERT_TRUE(Drain(*connector->GetEventStrand()));
    EXPECT_EQ(serverEvents.Count(EventFuncError_ReadFailed), accepted);
    EXPECT_EQ(serverEvents.Commands().size(), accepted);
  }
}

// Before the authentication a peer gets frames up to the handshake's bound
// (the byte beyond it is refused, see above); once the IPC layer has
// authorised the channel, the full bound applies.
TEST_F(TcpConnectorTest, FrameBoundWidensOnceThePeerIsAuthorised) {
  constexpr uint32_t kBound = TcpProcessConnector::kMaxUnauthenticatedPayloadLength;
  std::size_t blob = kBound;
  while (MakeSampleCommand(1, blob).GetSerializedSize() > kBound) {
    --blob;
  }
  const auto largestBeforeAuthentication = MakeSampleCommand(1, blob);
  ASSERT_EQ(largestBeforeAuthentication.GetSerializedSize(), kBound);
  const auto large = MakeSampleCommand(2, 200000);

  RawClient raw(server->GetPort());
  auto connector = Accepted();
  ASSERT_NE(connector, nullptr);
  raw.Write(Frame(WireForm(largestBeforeAuthentication)));
  ASSERT_TRUE(serverEvents.WaitForCommands(1));
  connector->SetIPCAuthStatus(kIPCAuthAuthorized);
  raw.Write(Frame(WireForm(large)));
  ASSERT_TRUE(serverEvents.WaitForCommands(2));

  EXPECT_EQ(*serverEvents.Commands()[0], largestBeforeAuthentication);
  EXPECT_EQ(*serverEvents.Commands()[1], large);
  EXPECT_EQ(serverEvents.Count(EventFuncError_ReadFailed), 0u);
}

TEST_F(TcpConnectorTest, PeerCloseReportsClosedOnce) {
  auto accepted = ConnectClient();
  ASSERT_NE(accepted, nullptr);
  ksstd::testing::CapturingLog log;
  client->Close(EventFunc_Ok);  // shuts the socket down, tells its own side nothing
  ASSERT_TRUE(serverEvents.WaitForCode(EventFuncError_Closed));
  EXPECT_TRUE(log.Contains(L"TcpProcessConnector::HandleRead(): Socket gracefully closed", kslogging::Info));

  accepted->Close(EventFuncError_ReadFailed);
  ASSERT_TRUE(Drain(*accepted->GetEventStrand()));
  ASSERT_TRUE(Drain(*client->GetEventStrand()));
  EXPECT_EQ(serverEvents.Count(EventFuncError_Closed), 1u);
  EXPECT_EQ(serverEvents.Count(EventFuncError_ReadFailed), 0u);
  EXPECT_EQ(clientEvents.Events().size(), 1u);  // only the connect

  EXPECT_FALSE(client->SendNonAuthCommand(MakeSampleCommand(1)));
  EXPECT_TRUE(log.Contains(L"TcpProcessConnector::SendCommandInternal: Connection to PID 0 already closed.",
                           kslogging::Warning));
}

TEST_F(TcpConnectorTest, StopDeliversQueuedCommandsThenEndsBothSides) {
  auto accepted = ConnectClient();
  ASSERT_NE(accepted, nullptr);
  ASSERT_TRUE(client->SendNonAuthCommand(MakeSampleCommand(12, 100000)));
  client->Stop();
  EXPECT_TRUE(client->IsStopped());
  EXPECT_FALSE(client->SendNonAuthCommand(MakeSampleCommand(13)));

  ASSERT_TRUE(serverEvents.WaitForCode(EventFuncError_Closed));
  ASSERT_TRUE(clientEvents.WaitForCode(EventFuncError_Closed));
  ASSERT_EQ(serverEvents.Commands().size(), 1u);
  EXPECT_EQ(*serverEvents.Commands()[0], MakeSampleCommand(12, 100000));
}

TEST_F(TcpConnectorTest, ResetIsBrokenOnlyWhileReportingIsOn) {
  for (const bool report : {true, false}) {
    SCOPED_TRACE(report);
    const std::size_t index = report ? 1 : 2;
    RawClient raw(server->GetPort());
    auto connector = Accepted(index);
    ASSERT_NE(connector, nullptr);
    connector->SetReportBrokenConnection(report);
    raw.Reset();
    const int32_t expected = report ? EventFuncError_ConnectionBroken : EventFuncError_ReadFailed;
    ASSERT_TRUE(serverEvents.WaitForCode(expected));
    EXPECT_EQ(serverEvents.Events().back().connector.lock(), connector);
  }
}

// A consumer that falls behind must neither lose the connection nor let the
// peer grow our buffer without limit: reading pauses once a largest-size
// frame could be complete and resumes as soon as commands are pulled.
TEST(TcpBackPressureTest, ReadingPausesUntilPulledAndNothingIsLost) {
  EventRecorder serverEvents(false);
  EventRecorder clientEvents;
  auto server = AcceptServer::Create(0, serverEvents.Function());
  auto client = TcpProcessConnector::Create(clientEvents.Function(), ksasyncwrapper::GetBasicIOService());
  ASSERT_TRUE(client->StartClient(server->GetPort(), true));
  ASSERT_TRUE(clientEvents.WaitForCode(EventFunc_Ok));
  ASSERT_TRUE(WaitUntil([&] { return server->GetConnections().size() == 1; }));
  auto accepted = server->GetConnections()[0];
  client->SetIPCAuthStatus(kIPCAuthAuthorized);
  accepted->SetIPCAuthStatus(kIPCAuthAuthorized);

  uint64_t largestSize = 0;
  {
    ksbcommand::BCommand largest(50, 1);
    std::vector<uint8_t> blob(kMaxIpcPayloadLength - 64, 0x5A);
    largest.SetParam(3, blob.data(), blob.size());
    largestSize = largest.GetSerializedSize();
    ASSERT_LE(largestSize, kMaxIpcPayloadLength);
    ASSERT_TRUE(client->SendNonAuthCommand(largest));
  }
  // Enough behind it that a reader that ignores the mark would run past it.
  constexpr int kTrailing = 16;
  for (int i = 0; i < kTrailing; ++i) {
    ASSERT_TRUE(client->SendNonAuthCommand(MakeSampleCommand(static_cast<uint8_t>(i), 128 * 1024)));
  }

  ASSERT_TRUE(WaitUntil([&] { return accepted->GetBytesReceived() >= TcpProcessConnector::kReceiveHighWater; }));
  ASSERT_TRUE(Drain(*accepted->GetEventStrand()));
  EXPECT_LT(accepted->GetBytesReceived(), TcpProcessConnector::kReceiveHighWater + TcpProcessConnector::kReadChunkSize);

  auto first = accepted->GetNextCommand();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetCommandType(), 50);
  EXPECT_EQ(first->GetSerializedSize(), largestSize);
  first.reset();

  std::vector<ksbcommand::BCommandPtr> rest;
  ASSERT_TRUE(WaitUntil([&] {
    while (auto command = accepted->GetNextCommand()) {
      rest.push_back(command);
    }
    return rest.size() == kTrailing;
  }));
  for (int i = 0; i < kTrailing; ++i) {
    EXPECT_EQ(*rest[i], MakeSampleCommand(static_cast<uint8_t>(i), 128 * 1024)) << i;
  }
  EXPECT_EQ(serverEvents.Count(EventFuncError_ReadFailed), 0u);

  client->Close(EventFunc_Ok);
  accepted->Close(EventFunc_Ok);
  server->Stop();
}

// Connecting to a port that is bound but does not listen is refused.
// A peer that has not authenticated, and whose commands nobody pulls (its
// connection was refused and lingers), can make us buffer only about a
// handshake's worth, however much it sends.
TEST(TcpBackPressureTest, UnauthenticatedPeerFillsOnlyAHandshakesWorth) {
  EventRecorder serverEvents(false);
  EventRecorder clientEvents;
  auto server = AcceptServer::Create(0, serverEvents.Function());
  auto client = TcpProcessConnector::Create(clientEvents.Function(), ksasyncwrapper::GetBasicIOService());
  ASSERT_TRUE(client->StartClient(server->GetPort(), true));
  ASSERT_TRUE(clientEvents.WaitForCode(EventFunc_Ok));
  ASSERT_TRUE(WaitUntil([&] { return server->GetConnections().size() == 1; }));
  auto accepted = server->GetConnections()[0];
  client->SetIPCAuthStatus(kIPCAuthAuthorized);
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(client->SendNonAuthCommand(MakeSampleCommand(static_cast<uint8_t>(i), 64 * 1024)));
  }

  constexpr uint64_t kMark = TcpProcessConnector::kUnauthenticatedReceiveHighWater;
  ASSERT_TRUE(WaitUntil([&] { return accepted->GetBytesReceived() >= kMark; }));
  ASSERT_TRUE(Drain(*accepted->GetEventStrand()));
  EXPECT_LT(accepted->GetBytesReceived(), kMark + TcpProcessConnector::kReadChunkSize);

  client->Close(EventFunc_Ok);
  accepted->Close(EventFunc_Ok);
  server->Stop();
}

TEST(TcpClientConnectTest, RefusalIsBrokenOnlyWhenTheServiceShouldBeThere) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket holder(io);
  holder.open(boost::asio::ip::tcp::v4());
  holder.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = holder.local_endpoint().port();

  struct Case {
    bool serviceKnownRunning;
    bool report;
    int32_t expected;
  };
  const Case cases[] = {
      {true, true, EventFuncError_ConnectionBroken},
      {false, true, EventFuncError_ConnectFailed},
      {true, false, EventFuncError_ConnectFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.serviceKnownRunning << c.report);
    ksstd::testing::CapturingLog log;
    EventRecorder events;
    auto connector = TcpProcessConnector::Create(events.Function(), ksasyncwrapper::GetBasicIOService());
    connector->SetReportBrokenConnection(c.report);
    ASSERT_TRUE(connector->StartClient(port, c.serviceKnownRunning));
    ASSERT_TRUE(events.WaitForEvents(1));
    ASSERT_TRUE(Drain(*connector->GetEventStrand()));
    ASSERT_EQ(events.Events().size(), 1u);
    EXPECT_EQ(events.Events()[0].code, c.expected);
    EXPECT_TRUE(log.Contains(c.serviceKnownRunning ? L"Opening local TCP connection to 127.0.0.1:" : L", tcp?",
                             kslogging::Info));
    EXPECT_TRUE(log.Contains(L"Local TCP connection failed with error 111", kslogging::Error));
    EXPECT_EQ(connector->IsConnectionBrokenError(111), c.serviceKnownRunning);
    EXPECT_FALSE(connector->SendAuthCommand(MakeSampleCommand(45)));
  }
}

TEST(TcpClientConnectTest, BrokenConnectionErrorValues) {
  auto connector = TcpProcessConnector::Create(nullptr, ksasyncwrapper::GetBasicIOService());
  EXPECT_EQ(connector->GetConnectionType(), kConnectionTypeTcp);
  for (const int value : {103, 104, 108}) {
    EXPECT_TRUE(connector->IsConnectionBrokenError(value)) << value;
  }
  for (const int value : {32, 107, 110, 111, 125}) {
    EXPECT_FALSE(connector->IsConnectionBrokenError(value)) << value;
  }
}

// Fails the first accepts the way a process out of descriptors sees them.
class FailingAcceptorFactory final : public ksasyncwrapper::ITcpAcceptorFactory {
 public:
  explicit FailingAcceptorFactory(int failures) : m_Failures(std::make_shared<std::atomic<int>>(failures)) {}
  std::unique_ptr<ksasyncwrapper::ITcpAcceptor> Create() override {
    return std::make_unique<Acceptor>(ksasyncwrapper::GetIOService(), m_Failures);
  }
  int Remaining() const { return *m_Failures; }

 private:
  class Acceptor final : public ksasyncwrapper::ITcpAcceptor {
   public:
    Acceptor(boost::asio::io_context& io, std::shared_ptr<std::atomic<int>> failures)
        : m_Io(io), m_Real(io), m_Failures(std::move(failures)) {}
    bool IsOpen() const override { return m_Real.IsOpen(); }
    void OpenAndBind(const ksasyncwrapper::TcpEndpoint& endpoint, unsigned flags) override {
      m_Real.OpenAndBind(endpoint, flags);
    }
    boost::system::error_code Close() override { return m_Real.Close(); }
    void Listen() override { m_Real.Listen(); }
    ksasyncwrapper::TcpEndpoint LocalEndpoint() const override { return m_Real.LocalEndpoint(); }
    void AsyncAccept(ksasyncwrapper::TcpEndpoint& peer, const ksasyncwrapper::TcpAcceptHandler& handler) override {
      m_Real.AsyncAccept(peer, handler);
    }
    void AsyncAccept(const ksasyncwrapper::TcpAcceptHandler& handler) override {
      if (m_Failures->fetch_sub(1) > 0) {
        boost::asio::post(m_Io, [handler, &io = m_Io] {
          handler(boost::system::error_code(EMFILE, boost::system::system_category()),
                  ksasyncwrapper::TcpSocket::Create(io));
        });
        return;
      }
      m_Real.AsyncAccept(handler);
    }

   private:
    boost::asio::io_context& m_Io;
    ksasyncwrapper::TcpAcceptor m_Real;
    std::shared_ptr<std::atomic<int>> m_Failures;
  };

  std::shared_ptr<std::atomic<int>> m_Failures;
};

TEST(AcceptServerTest, AcceptErrorRetriesAfterDelayInsteadOfGoingDeaf) {
  ksstd::testing::CapturingLog log;
  auto timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  auto acceptors = std::make_shared<FailingAcceptorFactory>(2);
  AcceptServerOptions options;
  options.acceptorFactory = acceptors;
  options.timerFactory = std::make_shared<ksstd::testing::FakeSteadyTimerFactory>(timers);
  options.acceptRetryDelay = std::chrono::seconds(1);
  EventRecorder events;
  auto server = AcceptServer::Create(0, events.Function(), "127.0.0.1", nullptr, options);

  RawClient raw(server->GetPort());  // waits in the backlog meanwhile
  for (int failure = 0; failure < 2; ++failure) {
    ASSERT_TRUE(WaitUntil([&] { return timers->PendingWaits() == 1; }));
    EXPECT_TRUE(server->GetConnections().empty());
    timers->Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(timers->PendingWaits(), 1u);
    timers->Advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WaitUntil([&] { return server->GetConnections().size() == 1; }));
  EXPECT_EQ(log.Count(L"AcceptServer::HandleAccept failed, e=24"), 2u);

  // Accepting goes on after the recovered one.
  RawClient second(server->GetPort());
  ASSERT_TRUE(WaitUntil([&] { return server->GetConnections().size() == 2; }));
  for (const auto& connector : server->GetConnections()) {
    connector->Close(EventFunc_Ok);
  }
  server->Stop();
}

TEST(AcceptServerTest, StopEndsAcceptingAndNothingIsRetried) {
  ksstd::testing::CapturingLog log;
  auto timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  AcceptServerOptions options;
  options.timerFactory = std::make_shared<ksstd::testing::FakeSteadyTimerFactory>(timers);
  EventRecorder events;
  std::atomic<int> callbacks{0};
  auto server = AcceptServer::Create(
      0, events.Function(), "127.0.0.1", [&](const std::shared_ptr<TcpProcessConnector>&) { ++callbacks; }, options);
  const uint16_t port = server->GetPort();
  {
    RawClient raw(port);
    ASSERT_TRUE(WaitUntil([&] { return server->GetConnections().size() == 1; }));
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(server->GetLastAccepted(), server->GetConnections()[0]);
    server->RemoveConnection(server->GetConnections()[0]);
    EXPECT_TRUE(server->GetConnections().empty());
  }
  // The accept after the first connection may or may not be armed yet when
  // Stop runs; either way nothing is retried and the port is closed.
  server->Stop();
  EXPECT_EQ(timers->PendingWaits(), 0u);
  EXPECT_THROW(RawClient{port}, boost::system::system_error);

  // A server with its first accept pending reports the aborted accept.
  auto idle = AcceptServer::Create(0, events.Function(), "127.0.0.1", nullptr, options);
  idle->Stop();
  ASSERT_TRUE(WaitUntil([&] { return log.Contains(L"AcceptServer::HandleAccept: socket closed", kslogging::Info); }));
  EXPECT_EQ(timers->PendingWaits(), 0u);
}

// Peers that have not proven the secret cannot crowd the others out: beyond
// the limit a new connection is closed at once, and a slot comes free when a
// connection is authorised or ends.
TEST(AcceptServerTest, ConnectionsStillAuthenticatingAreLimited) {
  ksstd::testing::CapturingLog log;
  AcceptServerOptions options;
  options.timerFactory =
      std::make_shared<ksstd::testing::FakeSteadyTimerFactory>(std::make_shared<ksstd::testing::FakeTimerQueue>());
  options.maxUnauthenticatedConnections = 2;
  EventRecorder events;
  auto server = AcceptServer::Create(0, events.Function(), "127.0.0.1", nullptr, options);
  auto acceptedCount = [&] { return server->GetConnections().size(); };

  RawClient first(server->GetPort());
  RawClient second(server->GetPort());
  ASSERT_TRUE(WaitUntil([&] { return acceptedCount() == 2; }));
  LoopbackPeer turnedAway(server->GetPort());
  EXPECT_TRUE(turnedAway.SeesTheEnd());
  EXPECT_EQ(acceptedCount(), 2u);
  EXPECT_TRUE(log.Contains(L"2 connections are still authenticating, closing the new one", kslogging::Warning));

  // Authorised: no longer counts.
  server->GetConnections()[0]->SetIPCAuthStatus(kIPCAuthAuthorized);
  RawClient third(server->GetPort());
  ASSERT_TRUE(WaitUntil([&] { return acceptedCount() == 3; }));

  // Gone: its slot is free as soon as the owner hears of it.
  second.Reset();
  ASSERT_TRUE(events.WaitForCode(EventFuncError_ConnectionBroken));
  RawClient fourth(server->GetPort());
  ASSERT_TRUE(WaitUntil([&] { return acceptedCount() == 4; }));
  LoopbackPeer alsoTurnedAway(server->GetPort());
  EXPECT_TRUE(alsoTurnedAway.SeesTheEnd());
  EXPECT_EQ(acceptedCount(), 4u);

  for (const auto& connector : server->GetConnections()) {
    connector->Close(EventFunc_Ok);
  }
  server->Stop();
}

// Whatever a peer that has not proven the secret waits for (it sent nothing,
// stopped inside a frame, or sent commands that were never enough), its
// connection is closed when the time limit is up; an authorised one is not.
TEST(AcceptServerTest, ConnectionsThatDoNotAuthenticateInTimeAreClosed) {
  ksstd::testing::CapturingLog log;
  auto timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  AcceptServerOptions options;
  options.timerFactory = std::make_shared<ksstd::testing::FakeSteadyTimerFactory>(timers);
  options.authenticationTimeLimit = std::chrono::seconds(20);
  EventRecorder events;
  auto server = AcceptServer::Create(0, events.Function(), "127.0.0.1", nullptr, options);

  LoopbackPeer authorised(server->GetPort());
  ASSERT_TRUE(WaitUntil([&] { return server->GetConnections().size() == 1; }));
  server->GetConnections()[0]->SetIPCAuthStatus(kIPCAuthAuthorized);
  LoopbackPeer silent(server->GetPort());
  LoopbackPeer halfHeader(server->GetPort());
  LoopbackPeer talking(server->GetPort());
  ASSERT_TRUE(WaitUntil([&] { return server->GetConnections().size() == 4; }));
  const Bytes frame = Frame(WireForm(MakeSampleCommand(3)));
  ASSERT_TRUE(halfHeader.Write(Bytes(frame.begin(), frame.begin() + 3)));
  ASSERT_TRUE(talking.Write(frame));
  // Accepted in order, each with its time limit running before its first
  // read: once the last one delivered, all limits run.
  ASSERT_TRUE(events.WaitForCommands(1));

  timers->Advance(std::chrono::seconds(20) - std::chrono::milliseconds(1));
  // Still open: a command sent now still arrives.
  ASSERT_TRUE(talking.Write(frame));
  ASSERT_TRUE(events.WaitForCommands(2));
  EXPECT_EQ(events.Count(EventFuncError_Closed), 0u);

  timers->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(silent.SeesTheEnd());
  EXPECT_TRUE(halfHeader.SeesTheEnd());
  EXPECT_TRUE(talking.SeesTheEnd());
  ASSERT_TRUE(events.WaitForCode(EventFuncError_Closed, 3));
  EXPECT_EQ(log.Count(L"AcceptServer: closing a connection that did not authenticate within 20000 ms"), 3u);
  ASSERT_TRUE(authorised.Write(frame));
  ASSERT_TRUE(events.WaitForCommands(3));
  EXPECT_EQ(events.Count(EventFuncError_Closed), 3u);

  for (const auto& connector : server->GetConnections()) {
    connector->Close(EventFunc_Ok);
  }
  server->Stop();
  EXPECT_EQ(timers->PendingWaits(), 0u);
}

TEST(AcceptServerTest, PortInUseIsThrownToTheCreator) {
  EventRecorder events;
  auto first = AcceptServer::Create(0, events.Function());
  try {
    AcceptServer::Create(first->GetPort(), events.Function());
    ADD_FAILURE() << "second server on the same port";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }
  first->Stop();
}

}  // namespace
}  // namespace ksprocessconnector
