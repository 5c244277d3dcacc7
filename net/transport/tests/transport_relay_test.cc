// Two transport endpoints over real loopback sockets, through the TCP relay:
// a cut link reconnects without losing, doubling or reordering a command in
// either direction; a stalled link times out when the connections and the
// carriers say (on fake time); a planned disconnect ends both sessions
// gracefully and leaves no handler uncalled.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "base/string_conversion.h"
#include "base/testing/capturing_log.h"
#include "base/testing/wait_until.h"
#include "net/transport/carrier.h"
#include "net/transport/carrier_reconnect_logic.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/connection_base.h"
#include "net/transport/remote_session_manager.h"
#include "net/transport/tcp_connection.h"
#include "net/transport/testing/transport_endpoint_pair.h"
#include "testing/net/tcp_relay.h"

namespace ksasiolib {
namespace {

using ksstd::testing::WaitUntil;
using testing::CommandRecorder;
using testing::ReceivedCommand;
using testing::TransportEndpointPair;

constexpr std::size_t kSmallPayload = 64;
// Every tenth command is a data-stream command as large as a frame takes.
constexpr std::size_t kLargePayload = kMaxPayloadLength;
constexpr std::size_t kStreamHeader = 12;

bool IsLarge(uint32_t sequence) { return sequence % 10 == 0; }

uint8_t Filler(uint32_t sequence, std::size_t index) { return static_cast<uint8_t>(sequence * 31 + index); }

// The command numbered `sequence`: CMD_DATA with the number in its first
// four bytes, or CMD_DATA_STREAM with it as the packet id; the rest a
// pattern of the number, so that a torn or mixed-up payload shows.
CCommand NumberedCommand(uint32_t sequence) {
  std::vector<unsigned char> payload(IsLarge(sequence) ? kLargePayload : kSmallPayload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = Filler(sequence, i);
  if (IsLarge(sequence)) {
    ksstd::StoreLittleEndian<uint16_t>(payload.data(), static_cast<uint16_t>(kStreamHeader));
    ksstd::StoreLittleEndian<uint16_t>(payload.data() + 2, 0);
    ksstd::StoreLittleEndian<uint32_t>(payload.data() + 4, sequence);
    ksstd::StoreLittleEndian<uint32_t>(payload.data() + 8, 7);
    return CCommand(CMD_DATA_STREAM, payload.data(), payload.size());
  }
  ksstd::StoreLittleEndian<uint32_t>(payload.data(), sequence);
  return CCommand(CMD_DATA, payload.data(), payload.size());
}

// The numbers of the received commands, in arrival order; 0 for a command
// whose type, size or content does not match its number.
std::vector<uint32_t> Sequences(const std::vector<ReceivedCommand>& received) {
  std::vector<uint32_t> sequences;
  for (const ReceivedCommand& command : received) {
    uint32_t sequence = 0;
    if (command.type == CMD_DATA && command.payload.size() == kSmallPayload) {
      sequence = ksstd::LoadLittleEndian<uint32_t>(command.payload.data());
    } else if (command.type == CMD_DATA_STREAM && command.payload.size() == kLargePayload) {
      sequence = ksstd::LoadLittleEndian<uint32_t>(command.payload.data() + 4);
    }
    const std::size_t first = command.type == CMD_DATA ? 4 : kStreamHeader;
    for (std::size_t i = first; sequence != 0 && i < command.payload.size(); ++i) {
      if (command.payload[i] != Filler(sequence, i)) sequence = 0;
    }
    sequences.push_back(sequence);
  }
  return sequences;
}

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> range;
  for (uint32_t i = first; i <= last; ++i) range.push_back(i);
  return range;
}

// Counts the calls of every completion and acknowledgement handler handed
// to a session, and the calls that reported an error.
struct HandlerLog {
  std::atomic<int> completions{0};
  std::atomic<int> acknowledgements{0};
  std::atomic<int> errors{0};
};

void SendNumbered(IRemoteSession& session, uint32_t first, uint32_t last, const std::shared_ptr<HandlerLog>& log) {
  for (uint32_t sequence = first; sequence <= last; ++sequence) {
    session.SendCCommandAsync(
        NumberedCommand(sequence),
        [log](const boost::system::error_code& error) {
          ++log->completions;
          if (error) ++log->errors;
        },
        [log](const boost::system::error_code& error) {
          ++log->acknowledgements;
          if (error) ++log->errors;
        });
  }
}

bool Received(const CommandRecorder& recorder, std::size_t count) {
  return WaitUntil([&] { return recorder.Count() >= count; });
}

// The last lines the transport logged, for the message of a failed check.
std::string LogTail(const ksstd::testing::CapturingLog& log, std::size_t count = 400) {
  const std::vector<ksstd::testing::CapturedLine> lines = log.Lines();
  std::string text;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (lines[i].message.find(L"HandleMissingCarrier") != std::wstring::npos) continue;
    text += "\n  " + ksstd::WideToUtf8(lines[i].message);
  }
  return text;
}

// ---------------------------------------------------------------------------

struct CutCase {
  const char* name;
  ksnettest::TcpRelay::CutMode mode;
  // The relay refuses the client's first reconnect attempt: the next one
  // follows after the back-off and must go to the same address.
  bool refuseFirstAttempt;
};

class CutLinkTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutLinkTest, ReconnectsAndDeliversEveryCommandOnceInOrderBothWays) {
  ksstd::testing::CapturingLog log;
  TransportEndpointPair pair;
  ASSERT_TRUE(pair.Connect());
  std::shared_ptr<IRemoteSession> client = pair.ClientSession();
  std::shared_ptr<IRemoteSession> server = pair.ServerSession();
  auto clientLog = std::make_shared<HandlerLog>();
  auto serverLog = std::make_shared<HandlerLog>();
  const std::shared_ptr<IConnection> original = TransportEndpointPair::RouterConnection(*client);

  // Before the cut; part of it is still on the way when the link breaks.
  SendNumbered(*client, 1, 40, clientLog);
  SendNumbered(*server, 1, 40, serverLog);
  ASSERT_TRUE(Received(*pair.ServerRecorder(), 10));
  if (GetParam().refuseFirstAttempt) pair.Relay()->RefuseNewConnections(true);
  pair.Relay()->Cut(GetParam().mode);
  // While the client reconnects.
  SendNumbered(*client, 41, 80, clientLog);
  SendNumbered(*server, 41, 80, serverLog);
  if (GetParam().refuseFirstAttempt) {
    // The lost connection and the refused attempt each started a reconnect.
    ASSERT_TRUE(WaitUntil([&] { return pair.ClientRecorder()->outgoingReconnectStarted.load() == 2; }))
        << LogTail(log);
    pair.Relay()->RefuseNewConnections(false);
    pair.Advance(CarrierReconnectLogic::BackOff(1));
  }
  ASSERT_TRUE(WaitUntil([&] { return pair.ClientRecorder()->reconnectSucceeded.load() == 1; })) << LogTail(log);
  // After it.
  SendNumbered(*client, 81, 120, clientLog);
  SendNumbered(*server, 81, 120, serverLog);

  ASSERT_TRUE(Received(*pair.ServerRecorder(), 120)) << LogTail(log);
  ASSERT_TRUE(Received(*pair.ClientRecorder(), 120)) << LogTail(log);
  pair.Settle();
  EXPECT_EQ(Sequences(pair.ServerRecorder()->Commands()), Range(1, 120));
  EXPECT_EQ(Sequences(pair.ClientRecorder()->Commands()), Range(1, 120));

  // The same two sessions go on over a new connection; the server's second
  // session only carried the reconnect.
  EXPECT_EQ(pair.AcceptedConnections(), 2u);
  EXPECT_EQ(pair.ServerRecorder()->reconnectTakenOver.load(), 1);
  EXPECT_EQ(pair.ClientRecorder()->outgoingReconnectStarted.load(), GetParam().refuseFirstAttempt ? 2 : 1);
  const std::shared_ptr<IConnection> replacement = TransportEndpointPair::RouterConnection(*client);
  ASSERT_TRUE(replacement);
  EXPECT_NE(replacement, original);
  EXPECT_TRUE(original->IsClosing());
  ASSERT_TRUE(WaitUntil([&] { return pair.ServerManager().GetRemoteSessionCount() == 1; }));
  EXPECT_EQ(pair.ServerManager().FindRemoteSession(server->GetRemoteSessionID()), server);

  // Every command was written and acknowledged once, none failed.
  for (const auto& log : {clientLog, serverLog}) {
    ASSERT_TRUE(WaitUntil([&] { return log->acknowledgements.load() == 120; }));
    EXPECT_EQ(log->completions.load(), 120);
    EXPECT_EQ(log->errors.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutLinkTest,
                         ::testing::Values(CutCase{"Close", ksnettest::TcpRelay::CutMode::kClose, false},
                                           CutCase{"Reset", ksnettest::TcpRelay::CutMode::kReset, false},
                                           CutCase{"CloseFirstAttemptRefused", ksnettest::TcpRelay::CutMode::kClose,
                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// The idle limits of a session's connections: an outgoing partner session
// beeps after 5 s of silence and gives up 8 s later; the accepting side of a
// session that can reconnect gives up after 25 s. A connection that gives up
// half-closes and is closed after the shutdown wait.
constexpr int kClientIdle = 5;
constexpr int kServerIdle = 25;
constexpr int kBeepWait = static_cast<int>(CTcpConnection::kKeepAliveBeepTimeout.count());
constexpr int kShutdownWait = static_cast<int>(ConnectionBase::kShutdownTimeout.count());

// The first second (of fake time, from 0) at which each step was seen.
struct Timeline {
  int clientStopping = -1;
  int clientClosed = -1;
  int serverStopping = -1;
  int serverClosed = -1;
};

class StalledLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.Connect());
    client = pair.ClientSession();
    server = pair.ServerSession();
    SendNumbered(*client, 1, 10, clientLog);
    SendNumbered(*server, 1, 10, serverLog);
    ASSERT_TRUE(Received(*pair.ServerRecorder(), 10));
    ASSERT_TRUE(Received(*pair.ClientRecorder(), 10));
    // The explicit acknowledgements of the last commands are out too.
    ASSERT_TRUE(WaitUntil([&] { return clientLog->acknowledgements.load() == 10; }));
    ASSERT_TRUE(WaitUntil([&] { return serverLog->acknowledgements.load() == 10; }));
    clientConnection = std::dynamic_pointer_cast<ConnectionBase>(TransportEndpointPair::RouterConnection(*client));
    serverConnection = std::dynamic_pointer_cast<ConnectionBase>(TransportEndpointPair::RouterConnection(*server));
    ASSERT_TRUE(clientConnection && serverConnection);
  }

  // Advances one second at a time up to `until` and notes when each
  // connection stopped and closed. Once the client lost its connection,
  // time stands still until the replacement has connected: its connect
  // time-out runs on the fake clock, the connect itself does not.
  void RunUntil(int until) {
    for (; now < until; ) {
      if (timeline.clientClosed >= 0 && !replacementConnected) {
        ASSERT_TRUE(WaitUntil([&] {
          auto current = std::dynamic_pointer_cast<ConnectionBase>(TransportEndpointPair::RouterConnection(*client));
          return current && current != clientConnection && current->GetRemotePort() != 0;
        }));
        replacementConnected = true;
        pair.Settle();
      }
      pair.Advance(std::chrono::seconds(1));
      ++now;
      auto note = [this](int& at, bool seen) {
        if (at < 0 && seen) at = now;
      };
      note(timeline.clientStopping, clientConnection->IsStopping() || clientConnection->IsClosing());
      note(timeline.clientClosed, clientConnection->IsClosing());
      note(timeline.serverStopping, serverConnection->IsStopping() || serverConnection->IsClosing());
      note(timeline.serverClosed, serverConnection->IsClosing());
    }
  }

  TransportEndpointPair pair;
  std::shared_ptr<IRemoteSession> client;
  std::shared_ptr<IRemoteSession> server;
  std::shared_ptr<HandlerLog> clientLog = std::make_shared<HandlerLog>();
  std::shared_ptr<HandlerLog> serverLog = std::make_shared<HandlerLog>();
  std::shared_ptr<ConnectionBase> clientConnection;
  std::shared_ptr<ConnectionBase> serverConnection;
  Timeline timeline;
  int now = 0;
  bool replacementConnected = false;
};

TEST_F(StalledLinkTest, TimesOutOnBothSidesThenReconnectsOnceTheLinkMovesAgain) {
  pair.Relay()->Stall();
  SendNumbered(*client, 11, 20, clientLog);
  SendNumbered(*server, 11, 20, serverLog);

  const int serverClosedAt = kServerIdle + kShutdownWait;
  RunUntil(serverClosedAt);
  EXPECT_EQ(timeline.clientStopping, kClientIdle + kBeepWait);
  EXPECT_EQ(timeline.clientClosed, kClientIdle + kBeepWait + kShutdownWait);
  EXPECT_EQ(timeline.serverStopping, kServerIdle);
  EXPECT_EQ(timeline.serverClosed, serverClosedAt);
  // Nothing sent into the stalled link arrived, nothing was given up.
  EXPECT_EQ(pair.ServerRecorder()->Count(), 10u);
  EXPECT_EQ(pair.ClientRecorder()->Count(), 10u);
  EXPECT_EQ(pair.ClientRecorder()->outgoingReconnectStarted.load(), 1);
  EXPECT_EQ(pair.ServerRecorder()->lastConnectionLost.load(), 1);
  EXPECT_EQ(pair.ServerRecorder()->sessionOver.load(), 0);

  // The client's reconnect, held in the relay so far, goes through.
  pair.Relay()->Resume();
  ASSERT_TRUE(WaitUntil([&] { return pair.ClientRecorder()->reconnectSucceeded.load() == 1; }));
  SendNumbered(*client, 21, 30, clientLog);
  SendNumbered(*server, 21, 30, serverLog);
  ASSERT_TRUE(Received(*pair.ServerRecorder(), 30));
  ASSERT_TRUE(Received(*pair.ClientRecorder(), 30));
  pair.Settle();
  EXPECT_EQ(Sequences(pair.ServerRecorder()->Commands()), Range(1, 30));
  EXPECT_EQ(Sequences(pair.ClientRecorder()->Commands()), Range(1, 30));
  for (const auto& log : {clientLog, serverLog}) {
    ASSERT_TRUE(WaitUntil([&] { return log->acknowledgements.load() == 30; }));
    EXPECT_EQ(log->errors.load(), 0);
  }
}

TEST_F(StalledLinkTest, AcceptingSideEndsTheSessionWhenNoReconnectCameInTime) {
  pair.Relay()->Stall();
  SendNumbered(*server, 11, 12, serverLog);
  const int serverClosedAt = kServerIdle + kShutdownWait;
  const int reconnectWait = static_cast<int>(Carrier::kReconnectWait.count());
  RunUntil(serverClosedAt + reconnectWait - 1);
  EXPECT_EQ(timeline.serverClosed, serverClosedAt);
  EXPECT_EQ(pair.ServerRecorder()->reconnectWaitExpired.load(), 0);
  EXPECT_EQ(pair.ServerRecorder()->sessionOver.load(), 0);

  RunUntil(serverClosedAt + reconnectWait);
  ASSERT_TRUE(WaitUntil([&] { return pair.ServerRecorder()->sessionOver.load() == 1; }));
  EXPECT_EQ(pair.ServerRecorder()->reconnectWaitExpired.load(), 1);
  EXPECT_EQ(pair.ServerManager().FindRemoteSession(server->GetRemoteSessionID()), nullptr);
  // Written into the stalled link but never acknowledged: those
  // acknowledgement handlers fail; every handler ran once.
  ASSERT_TRUE(WaitUntil([&] { return serverLog->acknowledgements.load() == 12; }));
  EXPECT_EQ(serverLog->completions.load(), 12);
  EXPECT_EQ(serverLog->errors.load(), 2);
}

// ---------------------------------------------------------------------------

enum class Initiator { kClient, kServer };

class PlannedDisconnectTest : public ::testing::TestWithParam<Initiator> {};

TEST_P(PlannedDisconnectTest, EndsBothSessionsGracefullyAndCallsEveryHandler) {
  TransportEndpointPair pair;
  ASSERT_TRUE(pair.Connect());
  std::shared_ptr<IRemoteSession> client = pair.ClientSession();
  std::shared_ptr<IRemoteSession> server = pair.ServerSession();
  auto clientLog = std::make_shared<HandlerLog>();
  auto serverLog = std::make_shared<HandlerLog>();
  SendNumbered(*client, 1, 20, clientLog);
  SendNumbered(*server, 1, 20, serverLog);

  const bool byClient = GetParam() == Initiator::kClient;
  IRemoteSession& initiator = byClient ? *client : *server;
  initiator.DisconnectAndEndSession(EndSessionReason::PlannedDisconnect);

  const std::shared_ptr<CommandRecorder> clientRecorder = pair.ClientRecorder();
  const std::shared_ptr<CommandRecorder> serverRecorder = pair.ServerRecorder();
  ASSERT_TRUE(WaitUntil([&] { return clientRecorder->sessionOver.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return serverRecorder->sessionOver.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    return pair.ClientManager().GetRemoteSessionCount() == 0 && pair.ServerManager().GetRemoteSessionCount() == 0;
  }));
  pair.Settle();

  // Queued before the end: delivered, written and acknowledged.
  EXPECT_EQ(Sequences(serverRecorder->Commands()), Range(1, 20));
  EXPECT_EQ(Sequences(clientRecorder->Commands()), Range(1, 20));
  for (const auto& log : {clientLog, serverLog}) {
    ASSERT_TRUE(WaitUntil([&] { return log->acknowledgements.load() == 20; }));
    EXPECT_EQ(log->completions.load(), 20);
    EXPECT_EQ(log->errors.load(), 0);
  }
  // The handshake ended both carriers; only the partner was told of an end.
  for (IRemoteSession* session : {client.get(), server.get()}) {
    bool graceful = false;
    TransportEndpointPair::RunOnStrand(*session, [&] { graceful = session->DidRouterCarrierEndGracefully(); });
    EXPECT_TRUE(graceful);
  }
  EXPECT_EQ((byClient ? serverRecorder : clientRecorder)->endSessionReceived.load(), 1);
  EXPECT_EQ((byClient ? clientRecorder : serverRecorder)->endSessionReceived.load(), 0);
  for (const auto& recorder : {clientRecorder, serverRecorder}) {
    EXPECT_EQ(recorder->stops.load(), 1);
    // A link closing during the handshake is its end, not a break.
    EXPECT_EQ(recorder->lastConnectionLost.load(), 0);
    EXPECT_EQ(recorder->outgoingReconnectStarted.load(), 0);
  }
  EXPECT_EQ(pair.AcceptedConnections(), 1u);

  // A send after the end is answered, with an error, once per handler.
  auto late = std::make_shared<HandlerLog>();
  SendNumbered(*client, 21, 21, late);
  SendNumbered(*server, 21, 21, late);
  ASSERT_TRUE(WaitUntil([&] { return late->completions.load() == 2 && late->acknowledgements.load() == 2; }));
  EXPECT_EQ(late->errors.load(), 4);
}

INSTANTIATE_TEST_SUITE_P(EitherSide, PlannedDisconnectTest, ::testing::Values(Initiator::kClient, Initiator::kServer),
                         [](const auto& info) {
                           return std::string(info.param == Initiator::kClient ? "ByClient" : "ByServer");
                         });

}  // namespace
}  // namespace ksasiolib
