// The TCP carrier over scripted connections: the session reconnect on both
// sides (who sends what, which key opens a session, how many refusals a
// session takes), the resend after a reconnect, keep-alive beeps, and the
// carrier factory's choice by connection type.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "base/basic_io_service.h"
#include "base/exception.h"
#include "base/io_service.h"
#include "base/strand.h"
#include "base/tcp.h"
#include "base/testing/wait_until.h"
#include "base/little_endian.h"
#include "net/network/testing/fake_machine_settings.h"
#include "net/transport/carrier_factory.h"
#include "net/transport/identify_record.h"
#include "net/transport/process_command_handler.h"
#include "net/transport/remote_session_manager.h"
#include "net/transport/tcp_connection.h"
#include "net/transport/tests/tcp_carrier_test_support.h"

namespace ksasiolib {
namespace {

using testing::CarrierRig;
using testing::FakeRemoteSession;
using testing::Frame;
using testing::HandlerLog;
using testing::Numbers;
using testing::PeerFrame;
using testing::Types;

CCommand Numbered(unsigned char fill) {
  std::vector<unsigned char> payload(4, fill);
  return CCommand(CMD_ROUTERCMD, payload.data(), payload.size());
}

std::vector<unsigned char> Key(unsigned char first) {
  std::vector<unsigned char> key(kReconnectKeySize);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(first + i);
  return key;
}

std::vector<unsigned char> Answer(uint16_t result) {
  std::vector<unsigned char> payload(4);
  ksstd::StoreLittleEndian<uint16_t>(payload.data(), 4);
  ksstd::StoreLittleEndian<uint16_t>(payload.data() + 2, result);
  return payload;
}

uint16_t AnswerResult(const Frame& frame) {
  return frame.payload.size() >= 4 ? ksstd::LoadLittleEndian<uint16_t>(frame.payload.data() + 2) : 0;
}

class RecordingCommandHandler final : public ProcessCommandHandlerBase {
 public:
  using ProcessCommandHandlerBase::ProcessCommandHandlerBase;
  bool IsReconnectAllowed() override { return true; }
  void OnLastConnectionLost() override { calls.push_back("lost"); }
  void OnOutgoingReconnectStarted() override { calls.push_back("started"); }
  void OnReconnectSucceeded() override { calls.push_back("succeeded"); }
  void OnReconnectTakenOver(CarrierType) override { calls.push_back("taken-over"); }
  std::vector<std::string> calls;
};

// A session whose carrier of the router type is a real TCP carrier.
class SessionWithCarrier final : public FakeRemoteSession {
 public:
  std::shared_ptr<ICarrier> GetCarrier(ksnetworkprotocol::CarrierType type) override {
    return type == ksnetworkprotocol::CarrierType::Router ? tcp.lock() : nullptr;
  }
  std::weak_ptr<ICarrier> tcp;
};

// Finds sessions by session number; everything else is inert.
class SessionNumberRegistry final : public IRemoteSessionManager {
 public:
  SessionPtr FindOtherIncomingSession(int64_t, SessionType, const IRemoteSession*) override { return nullptr; }
  SessionPtr FindBySessionNumber(uint32_t number) override {
    auto found = sessions.find(number);
    return number != 0 && found != sessions.end() ? found->second : nullptr;
  }
  uint64_t CountSessionsWithAddress(const IpAddress&, uint32_t) override { return 0; }
  void ClearAllRemoteSessions() override {}
  void UpdateRemoteSessionMap(const IRemoteSession&, int64_t) override {}
  void UpdateRemoteSessionMap(const IRemoteSession&, uint32_t) override {}
  void AddRemoteSession(const SessionPtr&) override {}
  void RemoveRemoteSession(const IRemoteSession&) override {}
  uint64_t GetRemoteSessionCount() override { return sessions.size(); }
  uint64_t GetLiveRemoteSessionCount() override { return sessions.size(); }
  uint64_t IncrementRemoteSessionCount() override { return 0; }
  uint64_t DecrementRemoteSessionCount() override { return 0; }
  uint64_t GetSessionTypeCount(SessionType) override { return 0; }
  uint64_t GetConnectionKindCount(uint32_t kind) override { return kinds[kind]; }
  uint64_t GetDirectionCount(SessionDirection) override { return 0; }
  void IncrementSessionTypeCount(SessionType) override {}
  void DecrementSessionTypeCount(SessionType) override {}
  void IncrementConnectionKindCount(uint32_t kind) override { ++kinds[kind]; }
  void DecrementConnectionKindCount(uint32_t kind) override { --kinds[kind]; }
  void IncrementDirectionCount(SessionDirection) override {}
  void DecrementDirectionCount(SessionDirection) override {}
  std::vector<SessionPtr> GetAllRemoteSessions() override { return {}; }
  void NotifyRemoteSessionCount(uint64_t) override {}
  bool IsClearingAllRemoteSessions() override { return false; }
  void ResetClearingAllRemoteSessions() override {}
  SessionPtr FindRemoteSession(uint64_t) override { return nullptr; }
  void EndRemoteSessionByID(uint64_t, bool) override {}
  uint64_t GetNextRemoteSessionID() override { return 1; }
  void SetLogger(std::unique_ptr<ILogger>) override {}
  ILogger& GetLogger() override { return logger; }

  std::map<uint32_t, SessionPtr> sessions;
  std::map<uint32_t, int64_t> kinds;
  DummyLogger logger;
};

// A connection that only tells its type.
class TypedConnection final : public IConnection {
 public:
  explicit TypedConnection(ConnectionType type) : m_Type(type) {}
  ConnectionType GetConnectionType() const override { return m_Type; }
  void StartRead() override {}
  void StopRead() override {}
  void SendRawData(std::shared_ptr<ICmdBuffer>, Handler) override {}
  void SendRawData(std::shared_ptr<ICmdBuffer>, HandlerList) override {}
  void SendRawData(std::vector<std::shared_ptr<ICmdBuffer>>, Handler) override {}
  void SendCCommand(const CCommand&) override {}
  void SendCCommands(const std::vector<CCommand>&) override {}
  void CloseConnection(bool) override {}
  bool IsClosing() const override { return false; }
  uint64_t GetConnectionId() const override { return 1; }
  IpAddress GetEndpointInfo() const override { return {}; }
  std::string GetRemoteHost() const override { return {}; }
  uint16_t GetDefaultPort() const override { return 0; }
  void SetReadBufferSize(uint64_t) override {}
  IConnectionStatistics* GetStatistics() override { return nullptr; }
  ConnectionInfo GetConnectionInfo() override { return {}; }
  void SetCarrier(std::shared_ptr<ICarrier>) override {}
  uint32_t GetIpVersion() const override { return 0; }
  void RecordPackets(const std::vector<uint32_t>&, bool) override {}
  SocketEndpoints GetSocketEndpoints() const override { return {}; }

 private:
  ConnectionType m_Type;
};

class TcpCarrierTest : public testing::StreamCarrierTest {
 protected:
  std::shared_ptr<RecordingCommandHandler> HandlerFor(FakeRemoteSession& session) {
    auto handler = std::make_shared<RecordingCommandHandler>(&session, settings, asioStatistics);
    session.handler = handler.get();
    handlers.push_back(handler);
    return handler;
  }
  // Ends a rig's carrier and lets every step of the end run.
  void Finish(CarrierRig& rig) {
    rig.carrier->EndCarrier(true, nullptr);
    rig.Run();
    timers->RunReady();
    rig.Run();
    io->RunAll();
  }

  std::shared_ptr<ksnetwork::testing::FakeMachineSettings> settings =
      std::make_shared<ksnetwork::testing::FakeMachineSettings>(4711);
  std::shared_ptr<CAsioStatistics> asioStatistics = std::make_shared<CAsioStatistics>();
  std::vector<std::shared_ptr<RecordingCommandHandler>> handlers;
  SessionNumberRegistry registry;
};

// ---- connecting side --------------------------------------------------------

TEST_F(TcpCarrierTest, OutgoingReconnectPresentsTheKeyAndResendsWhatThePeerLacks) {
  auto session = std::make_shared<FakeRemoteSession>();
  session->direction = SessionDirection::Outgoing;
  session->modeFlag = true;
  session->reconnectInfo = ReconnectInfo{0x01020304, 0x0506, Key(0x40)};
  auto handler = HandlerFor(*session);
  auto rig = MakeRig(session, 10, 0, true, &registry);
  EXPECT_EQ(registry.kinds[1], 1);

  HandlerLog log;
  for (unsigned char i = 1; i <= 3; ++i) {
    rig->Send(Numbered(i), log.Make("w" + std::to_string(i)), log.Make("a" + std::to_string(i)));
  }
  rig->FlushAll();
  rig->Receive(PeerFrame(CMD_KEEPALIVEBEEP, 0, 1, false));
  rig->Receive(PeerFrame(CMD_ROUTERCMD, 1, 1));  // the peer's own command 1

  // The connection breaks; the reconnect logic is asked for a new one.
  rig->connection->CloseConnection(false);
  rig->Run();
  ASSERT_EQ(rig->reconnect->targets.size(), 1u);
  EXPECT_TRUE(rig->reconnect->reconnecting);
  EXPECT_EQ(handler->calls, (std::vector<std::string>{"started"}));

  // Queued while reconnecting: held back until the answer.
  rig->Send(Numbered(4), log.Make("w4"), log.Make("a4"));
  auto fresh = CarrierRig::NewConnection(timerFactory, statistics, connections);
  rig->carrier->AddConnection(fresh, 1024);
  fresh->SetCarrier(rig->carrier);
  rig->connection = fresh;
  rig->Run();
  rig->reconnect->ready();
  rig->Run();

  std::vector<Frame> frames = rig->FlushAll();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, CMD_RECONNECT_TO_SESSION);
  EXPECT_FALSE(frames[0].hasNumber);
  EXPECT_EQ(frames[0].ack, 1u);
  ASSERT_EQ(frames[0].payload.size(), 24u);
  const std::optional<ReconnectInfo> presented = ReadSessionIdRecord(frames[0].payload.data(), 24);
  ASSERT_TRUE(presented);
  EXPECT_EQ(presented->sessionNumber, 0x01020304u);
  EXPECT_EQ(presented->key, Key(0x40));

  // The peer got 2 before the break: only 3 and then 4 follow, once each.
  rig->Receive(PeerFrame(CMD_RECONNECT_TO_SESSION_ANSWER, 0, 2, false, Answer(1)));
  rig->carrier->ProcessReconnectToSessionAnswer(Answer(1));
  rig->Run();
  frames = rig->FlushAll();
  EXPECT_EQ(Numbers(frames), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(handler->calls.back(), "succeeded");
  EXPECT_EQ(rig->carrier->GetQueueStatistics().extra, 1u);

  // A second, unsolicited answer resends nothing.
  rig->carrier->ProcessReconnectToSessionAnswer(Answer(1));
  rig->Run();
  EXPECT_TRUE(rig->FlushAll().empty());

  rig->Receive(PeerFrame(CMD_KEEPALIVEBEEP, 0, 4, false));
  io->RunAll();
  for (const char* name : {"w1", "w2", "w3", "w4", "a1", "a2", "a3", "a4"}) {
    EXPECT_EQ(log.Count(name), 1) << name;
    EXPECT_FALSE(log.Error(name)) << name;
  }
  Finish(*rig);
}

TEST_F(TcpCarrierTest, ReconnectCommandWaitsForTheFailedWriteInFlight) {
  auto session = std::make_shared<FakeRemoteSession>();
  session->modeFlag = true;
  session->reconnectInfo = ReconnectInfo{7, 8, {}};
  auto rig = MakeRig(session, 10, 0, true, &registry);
  rig->Send(Numbered(1));  // write in flight on the old connection
  auto old = rig->connection;
  rig->carrier->RemoveConnection(old);
  rig->Run();
  auto fresh = CarrierRig::NewConnection(timerFactory, statistics, connections);
  rig->carrier->AddConnection(fresh, 1024);
  rig->connection = fresh;
  rig->reconnect->ready();
  rig->Run();
  EXPECT_TRUE(rig->Flush().empty());

  old->CompleteWrite(old->Offered(), make_error_code(boost::system::errc::broken_pipe));
  rig->Run();
  const std::vector<Frame> frames = rig->Flush();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, CMD_RECONNECT_TO_SESSION);
  EXPECT_EQ(frames[0].payload.size(), 8u);  // no key: the short record
  Finish(*rig);
}

TEST_F(TcpCarrierTest, RefusedReconnectEndsTheCarrier) {
  auto session = std::make_shared<FakeRemoteSession>();
  session->modeFlag = true;
  auto rig = MakeRig(session, 10, 0, true, &registry);
  HandlerLog log;
  rig->Send(Numbered(1), nullptr, log.Make("acked"));
  rig->FlushAll();
  rig->carrier->ProcessReconnectToSessionAnswer(Answer(2));
  rig->Run();
  EXPECT_TRUE(rig->carrier->IsEnding());
  timers->RunReady();
  rig->Run();
  io->RunAll();
  EXPECT_EQ(log.Error("acked"), Code(error::RemoteSessionEnding));
}

// ---- accepting side ---------------------------------------------------------

class AcceptingSideTest : public TcpCarrierTest {
 protected:
  static constexpr uint32_t kNumber = 0x2A2A;
  static constexpr uint16_t kCheck = 0x1717;

  void SetUp() override {
    oldSession = std::make_shared<SessionWithCarrier>();
    oldSession->sessionId = 5;
    oldSession->direction = SessionDirection::Incoming;
    oldSession->modeFlag = true;
    oldSession->reconnectInfo = ReconnectInfo{kNumber, kCheck, Key(0x10)};
    oldSession->readSize = 4096;
    oldHandler = HandlerFor(*oldSession);
    oldRig = MakeRig(oldSession, 10, 0, true, &registry);
    oldSession->tcp = oldRig->carrier;
    registry.sessions[kNumber] = oldSession;
    // The old carrier sent three numbered commands; the partner saw one.
    for (unsigned char i = 1; i <= 3; ++i) oldRig->Send(Numbered(i));
    oldRig->FlushAll();
    oldRig->Receive(PeerFrame(CMD_ROUTERCMD, 1, 1));
    oldRig->connection->CloseConnection(false);
    oldRig->Run();
  }
  void TearDown() override {
    Finish(*oldRig);
    TcpCarrierTest::TearDown();
  }
  // A new incoming session presents `payload` with acknowledgement `ack`.
  std::unique_ptr<CarrierRig> Present(const std::vector<unsigned char>& payload, uint32_t ack = 2) {
    auto session = std::make_shared<FakeRemoteSession>();
    session->sessionId = 6;
    session->direction = SessionDirection::Incoming;
    auto rig = MakeRig(session, 10, 0, true, &registry);
    rig->Receive(PeerFrame(CMD_RECONNECT_TO_SESSION, 0, ack, false, payload));
    EXPECT_EQ(rig->ProcessedTypes(), (std::vector<uint16_t>{CMD_RECONNECT_TO_SESSION}));
    rig->carrier->ProcessReconnectToSession(rig->session->processed.back().command);
    rig->Run();
    oldRig->Run();
    return rig;
  }
  static std::vector<unsigned char> Record(uint32_t number, uint16_t check, std::vector<unsigned char> key) {
    return BuildSessionIdRecord(ReconnectInfo{number, check, std::move(key)});
  }

  std::shared_ptr<SessionWithCarrier> oldSession;
  std::shared_ptr<RecordingCommandHandler> oldHandler;
  std::unique_ptr<CarrierRig> oldRig;
};

TEST_F(AcceptingSideTest, MatchingKeyMovesTheConnectionToTheOldCarrier) {
  auto rig = Present(Record(kNumber, kCheck, Key(0x10)));
  EXPECT_EQ(oldRig->carrier->GetFirstConnection(), rig->connection);
  EXPECT_EQ(rig->carrier->GetConnectionCount(), 0u);
  EXPECT_EQ(rig->session->endRemoteSessionFlags, (std::vector<bool>{true}));
  EXPECT_EQ(oldRig->reconnect->serverAcks, (std::vector<uint32_t>{2}));
  EXPECT_EQ(oldHandler->calls.back(), "taken-over");

  // The old carrier answers first, then sends only what the partner lacks.
  oldRig->connection = rig->connection;
  const std::vector<Frame> frames = oldRig->FlushAll();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, CMD_RECONNECT_TO_SESSION_ANSWER);
  EXPECT_EQ(AnswerResult(frames[0]), 1u);
  EXPECT_EQ(frames[1].type, CMD_ROUTERCMD);
  EXPECT_EQ(frames[1].number, 3u);
  EXPECT_EQ(frames[2].type, CMD_KEEPALIVEBEEP);
  EXPECT_EQ(frames.back().ack, 1u);
  Finish(*rig);
}

TEST_F(AcceptingSideTest, ReconnectWithoutTheRightKeyIsRefused) {
  struct Case {
    const char* name;
    std::vector<unsigned char> payload;
  };
  std::vector<unsigned char> flipped = Key(0x10);
  flipped[15] ^= 1;
  const Case cases[] = {
      {"wrong key", Record(kNumber, kCheck, flipped)},
      {"missing key", Record(kNumber, kCheck, {})},
      {"wrong check value", Record(kNumber, kCheck + 1, Key(0x10))},
      {"unknown session number", Record(kNumber + 1, kCheck, Key(0x10))},
      {"short record", {4, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = Present(c.payload);
    const std::vector<Frame> frames = rig->FlushAll();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, CMD_RECONNECT_TO_SESSION_ANSWER);
    EXPECT_EQ(AnswerResult(frames[0]), 2u);
    EXPECT_EQ(oldRig->carrier->GetConnectionCount(), 0u);
    EXPECT_FALSE(oldRig->carrier->IsEnding());
    EXPECT_TRUE(oldRig->reconnect->serverAcks.empty());
    Finish(*rig);
  }
}

TEST_F(AcceptingSideTest, EndedOldCarrierTakesNoConnection) {
  oldRig->carrier->EndCarrier(true, nullptr);
  oldRig->Run();
  auto rig = Present(Record(kNumber, kCheck, Key(0x10)));
  const std::vector<Frame> frames = rig->FlushAll();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(AnswerResult(frames[0]), 2u);
  EXPECT_EQ(oldRig->carrier->GetConnectionCount(), 0u);
  Finish(*rig);
}

TEST_F(AcceptingSideTest, SessionWithoutKeyAcceptsNoReconnect) {
  oldSession->reconnectInfo.key.clear();
  auto rig = Present(Record(kNumber, kCheck, {}));
  const std::vector<Frame> frames = rig->FlushAll();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(AnswerResult(frames[0]), 2u);
  EXPECT_EQ(oldRig->carrier->GetConnectionCount(), 0u);
  Finish(*rig);
}

TEST_F(AcceptingSideTest, TooManyRefusedAttemptsCloseTheSessionToReconnects) {
  std::vector<unsigned char> wrong = Key(0x10);
  wrong[0] ^= 0x80;
  for (uint32_t i = 0; i < TcpCarrier::kMaxFailedReconnects; ++i) {
    auto rig = Present(Record(kNumber, kCheck, wrong));
    Finish(*rig);
  }
  EXPECT_EQ(oldRig->carrier->GetFailedReconnectAttempts(), TcpCarrier::kMaxFailedReconnects);
  auto rig = Present(Record(kNumber, kCheck, Key(0x10)));
  const std::vector<Frame> frames = rig->FlushAll();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(AnswerResult(frames[0]), 2u);
  EXPECT_EQ(oldRig->carrier->GetConnectionCount(), 0u);
  Finish(*rig);
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(ConstantTimeEqual(Key(1), Key(1)));
  EXPECT_FALSE(ConstantTimeEqual(Key(1), Key(2)));
  EXPECT_FALSE(ConstantTimeEqual(Key(1), {}));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

// ---- keep-alive beeps, factory ------------------------------------------------

TEST_F(TcpCarrierTest, OnlyAnIncomingSessionAnswersAKeepAliveBeep) {
  for (SessionDirection direction : {SessionDirection::Incoming, SessionDirection::Outgoing}) {
    auto session = std::make_shared<FakeRemoteSession>();
    session->direction = direction;
    auto rig = MakeRig(session);
    rig->carrier->ReceiveKeepAliveBeep();
    rig->Run();
    const std::vector<Frame> frames = rig->FlushAll();
    EXPECT_EQ(Types(frames), direction == SessionDirection::Incoming ? std::vector<uint16_t>{CMD_KEEPALIVEBEEP}
                                                                     : std::vector<uint16_t>{});
    Finish(*rig);
  }
}

TEST_F(TcpCarrierTest, FactoryMakesTcpCarriersAndRefusesTheRest) {
  auto session = std::make_shared<FakeRemoteSession>();
  session->strand = std::make_shared<testing::QueueStrand>();
  CarrierFactoryContext context;
  context.registry = &registry;
  context.timerFactory = &timerFactory;
  context.ioService = io;

  auto connection = CarrierRig::NewConnection(timerFactory, statistics, connections);
  auto carrier = CarrierFactory::Create(connection, session, 2048, context, ksnetworkprotocol::CarrierType::Router,
                                        false);
  ASSERT_TRUE(std::dynamic_pointer_cast<TcpCarrier>(carrier));
  EXPECT_EQ(carrier->GetConnectionCount(), 1u);
  EXPECT_EQ(connection->readBufferSize, 2048u);

  struct Case {
    ConnectionType type;
    ksnetworkprotocol::CarrierType requested;
    std::string error;
  };
  const Case cases[] = {
      {ConnectionType::Udp, ksnetworkprotocol::CarrierType::None,
       "CarrierFactory::Create: resulting UDP carrier is ambiguous"},
      {ConnectionType::Udp, ksnetworkprotocol::CarrierType::Router, "CarrierFactory::Create: incompatible connection"},
      {ConnectionType::WebSocket, ksnetworkprotocol::CarrierType::Router, "Not implemented!"},
      {ConnectionType::WebRtcDataChannel, ksnetworkprotocol::CarrierType::Router,
       "CarrierFactory::Create: could not create a carrier"},
      {ConnectionType::Unknown, ksnetworkprotocol::CarrierType::Router,
       "CarrierFactory::Create: wrong connection type"},
  };
  for (const Case& c : cases) {
    auto other = std::make_shared<TypedConnection>(c.type);
    try {
      CarrierFactory::Create(other, session, 1024, context, c.requested, false);
      ADD_FAILURE() << c.error;
    } catch (const ksstd::CException& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  carrier->EndCarrier(true, nullptr);
  std::static_pointer_cast<testing::QueueStrand>(session->strand)->RunAll();
  timers->RunReady();
  std::static_pointer_cast<testing::QueueStrand>(session->strand)->RunAll();
}

// ---- two real carriers over loopback -------------------------------------------

// Records received commands from the strand threads.
class LoopbackSession final : public FakeRemoteSession {
 public:
  void ProcessCommand(const CCommand& command, ksnetworkprotocol::CarrierType) override {
    std::lock_guard lock(mutex);
    if (command.GetType() == CMD_ROUTERCMD && command.GetLength() >= 4) {
      received.push_back(ksstd::LoadLittleEndian<uint32_t>(command.GetData().second));
    }
  }
  std::vector<uint32_t> Received() {
    std::lock_guard lock(mutex);
    return received;
  }

 private:
  std::mutex mutex;
  std::vector<uint32_t> received;
};

TEST(TcpCarrierLoopback, CommandsArriveInOrderAndAreAcknowledgedBothWays) {
  std::unique_ptr<ksasyncwrapper::IIOServiceImpl> pool =
      ksasyncwrapper::BasicIOService::Create(2, [](uint64_t) {}, "");
  auto timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  ksstd::testing::FakeSteadyTimerFactory timerFactory{timers};
  CAsioStatistics statistics;
  ConnectionManager connections{statistics};
  auto io = std::make_shared<ksasyncwrapper::AsioIOServiceRef>(*pool);

  // A connected pair of sockets on loopback.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  auto clientSocket = std::make_unique<ksasyncwrapper::TcpSocket>(pool->GetIOService());
  ASSERT_FALSE(clientSocket->Connect(
      ksasyncwrapper::TcpEndpoint(boost::asio::ip::address_v4::loopback(), ntohs(address.sin_port))));
  const int accepted = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(accepted, 0);
  boost::asio::ip::tcp::socket raw(pool->GetIOService(), boost::asio::ip::tcp::v4(), accepted);
  std::unique_ptr<ksasyncwrapper::ITcpSocket> sockets[2] = {
      std::move(clientSocket), std::make_unique<ksasyncwrapper::TcpSocket>(std::move(raw))};

  struct Side {
    std::shared_ptr<LoopbackSession> session = std::make_shared<LoopbackSession>();
    std::shared_ptr<TcpCarrier> carrier;
    std::shared_ptr<CTcpConnection> connection;
  };
  Side sides[2];
  for (int i = 0; i < 2; ++i) {
    Side& side = sides[i];
    side.session->direction = i == 0 ? SessionDirection::Outgoing : SessionDirection::Incoming;
    side.session->strand = std::make_shared<ksasyncwrapper::AsioStrand>(*pool);
    CarrierArgs args;
    args.session = side.session;
    args.strand = side.session->strand;
    args.timerFactory = &timerFactory;
    args.statistics = &statistics;
    args.ioService = io;
    side.carrier = std::make_shared<TcpCarrier>(std::move(args), nullptr, 2, 200);
    side.carrier->SetConnectionContainer(std::make_shared<ConnectionContainer>(i + 1, timerFactory));
    TcpConnectionContext context;
    context.timerFactory = &timerFactory;
    context.statistics = &statistics;
    context.registry = &connections;
    context.strand = std::make_shared<ksasyncwrapper::AsioStrand>(*pool);
    context.ioContext = &pool->GetIOService();
    side.connection =
        std::make_shared<CTcpConnection>(Port5938, ConnectionProtocol::Tcp, std::move(sockets[i]), context);
    side.carrier->AddConnection(side.connection, 64);
    side.connection->SetCarrier(side.carrier);
    side.connection->HandleAccept();
  }

  constexpr uint32_t kCount = 60;
  std::mutex mutex;
  uint32_t acknowledged[2] = {0, 0};
  for (uint32_t n = 1; n <= kCount; ++n) {
    for (int i = 0; i < 2; ++i) {
      unsigned char payload[4];
      ksstd::StoreLittleEndian<uint32_t>(payload, n * 10 + static_cast<uint32_t>(i));
      sides[i].carrier->SendCCommandAsync(CCommand(CMD_ROUTERCMD, payload, sizeof(payload)), nullptr,
                                          [&mutex, &acknowledged, i](const boost::system::error_code& error) {
                                            std::lock_guard lock(mutex);
                                            if (!error) ++acknowledged[i];
                                          });
    }
  }
  auto allAcknowledged = [&] {
    std::lock_guard lock(mutex);
    return acknowledged[0] == kCount && acknowledged[1] == kCount;
  };
  // Explicit acknowledgements wait for the ack timer once traffic stops.
  for (int round = 0; round < 20 && !allAcknowledged(); ++round) {
    ksstd::testing::WaitUntil([&] { return sides[0].session->Received().size() == kCount &&
                                           sides[1].session->Received().size() == kCount; });
    timers->Advance(std::chrono::seconds(5));
    ksstd::testing::WaitUntil(allAcknowledged, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(allAcknowledged());
  for (int i = 0; i < 2; ++i) {
    std::vector<uint32_t> expected;
    for (uint32_t n = 1; n <= kCount; ++n) expected.push_back(n * 10 + static_cast<uint32_t>(1 - i));
    EXPECT_EQ(sides[i].session->Received(), expected);
    EXPECT_EQ(sides[i].carrier->GetSendCacheCount(), 0u);
  }

  for (Side& side : sides) {
    side.connection->CloseConnection(false);
    side.carrier->EndCarrier(true, nullptr);
  }
  ksstd::testing::WaitUntil([&] { return sides[0].carrier->IsEnding() && sides[1].carrier->IsEnding(); });
  timers->RunReady();
  pool->Stop(std::chrono::seconds(2));
}

}  // namespace
}  // namespace ksasiolib
