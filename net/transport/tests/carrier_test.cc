// The carrier base: kinds and flags, the congestion watcher, the send paths
// (single, list, refusals, final command), receiving, the peer address,
// rates and active time, the wait after the last connection, bandwidth
// test pacing and the deactivation state.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/manual_dispatcher.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/carrier.h"
#include "net/transport/carrier_kind.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_stream_parser.h"
#include "net/transport/command_type.h"
#include "net/transport/congestion_control.h"
#include "net/transport/connection_container.h"
#include "net/transport/connection_manager.h"
#include "net/transport/process_command_handler.h"
#include "net/transport/testing/fake_carrier.h"
#include "net/transport/testing/fake_connection.h"
#include "net/transport/testing/fake_remote_session.h"
#include "net/transport/testing/fake_router_command_relay.h"
#include "net/transport/tests/carrier_test_support.h"
#include "wire/bcommand.h"

namespace ksasiolib {
namespace {

using ksnetworkprotocol::CarrierType;
using testing::FakeConnection;
using testing::FakeRemoteSession;
using testing::ManualTickCount;
using testing::ScriptedCarrier;

boost::system::error_code Code(error::AsioLibError e) { return make_error_code(e); }

CCommand Command(uint16_t type, std::size_t length = 3) {
  std::vector<unsigned char> payload(length, 0x42);
  return CCommand(type, payload.data(), payload.size());
}

// What one handler saw; a test checks it ran exactly once. Shared, so that a
// handler the carrier still holds after the test body can run harmlessly.
class Outcome {
 public:
  CarrierCompletionHandler Handler() const {
    return [state = m_State](const boost::system::error_code& e) {
      ++state->calls;
      state->error = e;
    };
  }
  int calls() const { return m_State->calls; }
  boost::system::error_code error() const { return m_State->error; }

 private:
  struct State {
    int calls = 0;
    boost::system::error_code error;
  };
  std::shared_ptr<State> m_State = std::make_shared<State>();
};

// The command handler hooks the carrier calls.
class HookHandler final : public testing::FakeServicesCommandHandler {
 public:
  using FakeServicesCommandHandler::FakeServicesCommandHandler;

  bool AcceptPeerAddress(const std::wstring& address, CarrierType) override {
    offeredAddresses.push_back(address);
    return acceptAddresses;
  }
  void OnEndSessionReceived(CarrierType carrier, EndSessionReason reason) override {
    endSessions.push_back(static_cast<uint32_t>(reason));
  }
  void OnReconnectWaitExpired() override { ++waitsExpired; }
  void OnOutgoingReconnectStarted() override { ++outgoingReconnects; }

  bool acceptAddresses = true;
  std::vector<std::wstring> offeredAddresses;
  std::vector<uint32_t> endSessions;
  int waitsExpired = 0;
  int outgoingReconnects = 0;
};

class CarrierTest : public testing::ScriptedCarrierTest<HookHandler> {
 protected:
  void SetUp() override {
    ScriptedCarrierTest::SetUp();
    carrier = MakeCarrier();
  }
  std::shared_ptr<FakeConnection> MakeConnection(const IpAddress& address) {
    auto connection = std::make_shared<FakeConnection>(
        Port5938, ConnectionProtocol::Tcp,
        std::make_unique<ReliableSocketSendQueue>(ReliableSocketSendQueue::kUnlimited), timerFactory, statistics,
        registry, std::make_shared<ksstd::SynchronousDispatcher>(), std::make_unique<ManualTickCount>(now));
    connection->SetEndpointInfo(address);
    return connection;
  }
};

// ---------------------------------------------------------------------------
// Kinds and flags

TEST(CarrierKindTest, NamesAndUnknownValues) {
  EXPECT_EQ(CarrierKindToString(4), L"Port443");
  EXPECT_EQ(CarrierKindToString(CarrierKind::HttpChunked), L"HttpChunked");
  EXPECT_EQ(CarrierKindToString(8), L"???");
}

TEST(CarrierFlagsTest, FeatureMaskBitsOneToThreeSetTheFlags) {
  struct Case {
    uint32_t mask;
    bool holePunching, udpToRouter, lanUdp;
  };
  const Case cases[] = {
      {6, true, true, false}, {14, true, true, true}, {1, false, false, false}, {8, false, false, true}};
  for (const Case& c : cases) {
    CarrierFlags flags;
    flags.SetFromFeatureMask(c.mask);
    EXPECT_EQ(flags.IsHolePunchingEnabled(), c.holePunching) << c.mask;
    EXPECT_EQ(flags.IsUdpToRouterEnabled(), c.udpToRouter) << c.mask;
    EXPECT_EQ(flags.IsLanUdpEnabled(), c.lanUdp) << c.mask;
    EXPECT_FALSE(flags.IsWebRtcEnabled());
  }
}

// ---------------------------------------------------------------------------
// Congestion control

class CongestionControlTest : public ::testing::Test {
 protected:
  // (state, outstanding low bits, client ID bytes) of each notice sent.
  struct Notice {
    int32_t state;
    uint32_t outstanding;
    std::vector<unsigned char> clientId;
  };
  std::vector<Notice> Notices() const {
    std::vector<Notice> notices;
    for (const auto& sent : receiver->sent) {
      EXPECT_EQ(sent.command.GetType(), CMD_CONGESTION_CONTROL);
      EXPECT_EQ(sent.carrier, CarrierType::BestCarrier);
      EXPECT_FALSE(sent.withCompletion);
      const auto [length, data] = sent.command.GetData();
      ksbcommand::BCommand notice;
      EXPECT_EQ(notice.TryDeserialize(data, length), length);
      EXPECT_EQ(notice.GetCommandType(), 1);
      EXPECT_EQ(notice.GetCommandClass(), 9);
      auto bytes = [&](uint8_t id) {
        const ksbcommand::ParamValue* value = notice.FindParam(id);
        return value ? std::vector<unsigned char>(value->Data(), value->Data() + value->Length())
                     : std::vector<unsigned char>{};
      };
      auto word = [&](uint8_t id) {
        std::vector<unsigned char> b = bytes(id);
        EXPECT_EQ(b.size(), 4u);
        b.resize(4);
        return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
      };
      notices.push_back({static_cast<int32_t>(word(100)), word(101), bytes(102)});
    }
    return notices;
  }

  ksstd::testing::CapturingLog log;
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(100000);
  std::shared_ptr<FakeRemoteSession> receiver = std::make_shared<FakeRemoteSession>();
  testing::FakeCarrier owner;
  CongestionControl control{&owner, 0, 0, std::make_shared<ManualTickCount>(now)};
};

TEST_F(CongestionControlTest, PausesOnceAboveTheHighMarkAndResumesOnceBelowTheLowMark) {
  owner.clientId = 77;
  control.SetReceiver(receiver);
  control.BytesToSend(2097152);
  EXPECT_TRUE(receiver->sent.empty());  // at the mark, not above it
  control.BytesToSend(1);
  control.BytesToSend(5000);
  ASSERT_EQ(Notices().size(), 1u);
  control.BytesWereSent(2097153 + 5000 - 131072);  // exactly the low mark left
  EXPECT_EQ(Notices().size(), 1u);
  control.BytesWereSent(1);
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].state, CongestionControl::kStatePause);
  EXPECT_EQ(notices[0].outstanding, 2097153u);
  EXPECT_EQ(notices[0].clientId, (std::vector<unsigned char>{77, 0, 0, 0}));
  EXPECT_EQ(notices[1].state, CongestionControl::kStateResume);
  EXPECT_EQ(notices[1].outstanding, 131071u);
}

TEST_F(CongestionControlTest, ClientIdTakesEightBytesAboveThirtyTwoBitsAndIsLeftOutWithoutOne) {
  const struct {
    uint64_t clientId;
    std::size_t bytes;
  } cases[] = {{0, 0}, {0xFFFFFFFF, 4}, {0x100000000ull, 8}};
  for (const auto& c : cases) {
    receiver->sent.clear();
    owner.clientId = c.clientId;
    CongestionControl fresh(&owner, 10, 5);
    fresh.SetReceiver(receiver);
    fresh.BytesToSend(11);
    ASSERT_EQ(Notices().size(), 1u) << c.clientId;
    EXPECT_EQ(Notices()[0].clientId.size(), c.bytes) << c.clientId;
  }
}

TEST_F(CongestionControlTest, WithoutReceiverNothingIsCounted) {
  control.BytesToSend(5000000);
  EXPECT_EQ(control.GetOutstandingBytes(), 0u);
  control.SetReceiver(receiver);
  control.BytesToSend(10);
  control.SetReceiver({});
  control.BytesToSend(5000000);
  control.BytesWereSent(3);
  EXPECT_EQ(control.GetOutstandingBytes(), 10u);
  EXPECT_FALSE(control.IsCongested());
}

TEST_F(CongestionControlTest, MoreSentThanOutstandingLogsAndLeavesZero) {
  control.SetReceiver(receiver);
  control.BytesToSend(10);
  control.BytesWereSent(25);
  EXPECT_EQ(control.GetOutstandingBytes(), 0u);
  EXPECT_TRUE(log.Contains(L"CongestionControl::BytesWereSent(): ClientID=0 NumBytes=25 OutstandingBytesToSend=10",
                           kslogging::Error));
}

TEST_F(CongestionControlTest, OverLimitWarningAtMostOncePerSecond) {
  control.SetReceiver(receiver);
  control.BytesToSend(5 * 2097152 + 1);
  control.BytesToSend(1);
  EXPECT_EQ(log.Count(L"CongestionControl::BytesToSend()"), 1u);
  *now += 1000;
  control.BytesToSend(1);
  EXPECT_EQ(log.Count(L"CongestionControl::BytesToSend()"), 1u);
  *now += 1;
  control.BytesToSend(1);
  EXPECT_EQ(log.Count(L"CongestionControl::BytesToSend()"), 2u);
}

TEST_F(CongestionControlTest, GoneReceiverGetsNothing) {
  control.SetReceiver(receiver);
  std::weak_ptr<FakeRemoteSession> weak = receiver;
  auto keep = receiver;
  receiver.reset();
  keep.reset();
  ASSERT_TRUE(weak.expired());
  control.BytesToSend(3000000);
  EXPECT_TRUE(control.IsCongested());
}

// ---------------------------------------------------------------------------
// Sending

TEST_F(CarrierTest, SingleCommandCompletesOnItsWriteAndAcknowledgementNeverInline) {
  Outcome done, acked;
  carrier->SendCCommandAsync(Command(CMD_DATA), done.Handler(), acked.Handler());
  EXPECT_EQ(strand->Pending(), 1u);  // only on the strand
  Run();
  EXPECT_EQ(carrier->QueuedTypes(), std::vector<uint16_t>{CMD_DATA});
  EXPECT_EQ(carrier->writeUrgency, std::vector<bool>{false});

  carrier->WriteAll();
  EXPECT_EQ(done.calls(), 0);  // posted, not run inside the carrier
  Run();
  EXPECT_EQ(done.calls(), 1);
  EXPECT_FALSE(done.error());
  EXPECT_EQ(acked.calls(), 0);
  carrier->AcknowledgeAll();
  Run();
  EXPECT_EQ(acked.calls(), 1);
  EXPECT_FALSE(acked.error());
}

TEST_F(CarrierTest, ReconnectCommandGoesFirstAndPassesAHoldingSendMode) {
  carrier->sendMode = 1;
  carrier->PostCCommandAsync(Command(CMD_DATA), nullptr, nullptr);
  Run();
  EXPECT_TRUE(carrier->writeUrgency.empty());  // held back: not urgent
  carrier->SendCCommandAsync(Command(CMD_RECONNECT_TO_SESSION), nullptr, nullptr);
  Run();
  EXPECT_EQ(carrier->QueuedTypes(), (std::vector<uint16_t>{CMD_RECONNECT_TO_SESSION, CMD_DATA}));
  EXPECT_EQ(carrier->writeUrgency, std::vector<bool>{true});
  // A second trigger while the write runs starts nothing.
  carrier->SendCCommandAsync(Command(CMD_RECONNECT_TO_SESSION_ANSWER), nullptr, nullptr);
  Run();
  EXPECT_EQ(carrier->writeUrgency.size(), 1u);
}

TEST_F(CarrierTest, ListSendsReportOneResultForTheWholeList) {
  struct Case {
    const char* name;
    std::vector<uint16_t> types;
    uint16_t refuse;
    bool lossTolerant;
    CarrierType carrierType;
    std::vector<uint16_t> written;
    boost::system::error_code result;
  };
  const Case cases[] = {
      {"all queued", {CMD_DATA, CMD_DATA4, CMD_DATA}, 0, false, CarrierType::Router,
       {CMD_DATA, CMD_DATA4, CMD_DATA}, {}},
      {"first refused", {CMD_PING, CMD_DATA}, CMD_PING, false, CarrierType::Router, {},
       Code(error::SendQueueLimitReached)},
      // The queued head still goes out, but the list did not: never success.
      {"refused in the middle", {CMD_DATA, CMD_PING, CMD_DATA4}, CMD_PING, false, CarrierType::Router, {CMD_DATA},
       Code(error::SendQueueLimitReached)},
      {"final command in the middle", {CMD_DISCONNECT, CMD_DATA}, 0, false, CarrierType::Router, {CMD_DISCONNECT},
       Code(error::FinalCommandQueued)},
      {"empty list", {}, 0, false, CarrierType::Router, {}, {}},
      {"loss-tolerant off the router path", {CMD_DATA, CMD_DATA}, 0, true, CarrierType::UdpToPartner,
       {CMD_DATA, CMD_DATA}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tested = MakeCarrier();
    tested->type = c.carrierType;
    tested->refuseType = c.refuse;
    std::vector<CCommand> commands;
    for (uint16_t type : c.types) {
      commands.push_back(Command(type));
      if (c.lossTolerant) commands.back().SetFlags(kDefaultCommandFlags | kCommandLossTolerant);
    }
    Outcome done, acked;
    tested->SendCCommandAsync(std::move(commands), done.Handler(), acked.Handler());
    Run();
    tested->WriteAll();
    Run();
    tested->AcknowledgeAll();
    Run();
    EXPECT_EQ(tested->written, c.written);
    EXPECT_EQ(done.calls(), 1);
    EXPECT_EQ(acked.calls(), 1);
    EXPECT_EQ(done.error(), c.result);
    EXPECT_EQ(acked.error(), c.result);
    tested->EndCarrier(true, nullptr);
    Run();
    EXPECT_EQ(done.calls(), 1);
    EXPECT_EQ(acked.calls(), 1);
  }
}

TEST_F(CarrierTest, ListWhoseCommandsLeftNoQueuedCommandFailsItsHandlersOnce) {
  carrier->bypassQueue = true;
  Outcome done, acked;
  carrier->SendCCommandAsync(std::vector<CCommand>{Command(CMD_DATA)}, done.Handler(), acked.Handler());
  Run();
  carrier->EndCarrier(true, nullptr);
  Run();
  EXPECT_EQ(done.calls(), 1);
  EXPECT_EQ(acked.calls(), 1);
  EXPECT_EQ(done.error(), Code(error::WrongState));
  EXPECT_TRUE(log.Contains(L"Carrier[42]::SendCmdsInternal(): SendQueue is empty, Ending 0", kslogging::Warning));
}

TEST_F(CarrierTest, AfterTheFinalCommandOnlyAcknowledgementsAndReconnectsAreQueued) {
  carrier->SendCCommandAsync(Command(CMD_DISCONNECT), nullptr, nullptr);
  Run();
  const struct {
    uint16_t type;
    boost::system::error_code result;
  } cases[] = {{CMD_ACK, {}},
               {CMD_RECONNECT_TO_SESSION, {}},
               {CMD_RECONNECT_TO_SESSION_ANSWER, {}},
               {CMD_DATA, Code(error::FinalCommandQueued)},
               {CMD_ENDSESSION, Code(error::FinalCommandQueued)}};
  for (const auto& c : cases) {
    Outcome done;
    carrier->SendCCommandAsync(Command(c.type), done.Handler(), nullptr);
    Run();
    if (c.result) {
      EXPECT_EQ(done.calls(), 1) << c.type;
      EXPECT_EQ(done.error(), c.result) << c.type;
    } else {
      EXPECT_EQ(done.calls(), 0) << c.type;  // waits for its write
    }
  }
  EXPECT_EQ(carrier->GetDiscardedAfterFinal(), 2u);
  EXPECT_TRUE(carrier->IsFinalCommandQueued());
}

TEST_F(CarrierTest, EndingFailsEveryQueuedHandlerOnceAndRefusesLaterSends) {
  auto connection = MakeConnection(IpAddress::V4({198, 51, 100, 3}));
  carrier->AddConnection(connection, 1024);
  Outcome writtenDone, writtenAcked, queuedDone, queuedAcked, listDone, listAcked;
  carrier->SendCCommandAsync(Command(CMD_DATA), writtenDone.Handler(), writtenAcked.Handler());
  Run();
  carrier->WriteAll();  // written, not yet acknowledged
  carrier->SendCCommandAsync(Command(CMD_DATA4), queuedDone.Handler(), queuedAcked.Handler());
  carrier->SendCCommandAsync(std::vector<CCommand>{Command(CMD_DATA), Command(CMD_DATA)}, listDone.Handler(),
                             listAcked.Handler());
  Run();
  ASSERT_EQ(carrier->queue.size(), 3u);  // a write is in progress

  carrier->EndCarrier(true, nullptr);
  carrier->EndCarrier(false, nullptr);  // once only
  Run();
  for (const Outcome* o : {&queuedDone, &queuedAcked, &listDone, &listAcked, &writtenAcked}) {
    EXPECT_EQ(o->calls(), 1);
    EXPECT_EQ(o->error(), Code(error::RemoteSessionEnding));
  }
  EXPECT_EQ(writtenDone.calls(), 1);
  EXPECT_FALSE(writtenDone.error());
  EXPECT_EQ(carrier->aborts, 1);
  EXPECT_EQ(carrier->endHooks, 1);
  EXPECT_TRUE(connection->IsStopping());
  ASSERT_EQ(session->ended.size(), 1u);
  EXPECT_TRUE(session->ended[0].flag);
  EXPECT_EQ(session->ended[0].type, CarrierType::Router);
  EXPECT_TRUE(log.Contains(L"Carrier[42]::EndCarrierInternal(): ClientID: 1234", kslogging::Info));

  Outcome late;
  carrier->SendCCommandAsync(Command(CMD_DATA), late.Handler(), nullptr);
  carrier->WriteAll();
  Run();
  EXPECT_EQ(late.calls(), 1);
  EXPECT_EQ(late.error(), Code(error::RemoteSessionEnding));
  EXPECT_EQ(carrier->GetDiscardedUnsent(), 1u);
  EXPECT_TRUE(carrier->written == std::vector<uint16_t>{CMD_DATA});
}

TEST_F(CarrierTest, DeactivationStateCarriesWhatTheCarrierKnew) {
  carrier->carrierKind = 4;
  session->modeFlag = true;
  carrier->setIP(IpAddress::V4({192, 0, 2, 9}));
  Run();
  carrier->EndCarrier(false, nullptr);
  Run();
  ASSERT_EQ(session->ended.size(), 1u);
  const auto& state = session->ended[0].state;
  ASSERT_TRUE(state);
  EXPECT_FALSE(session->ended[0].flag);
  EXPECT_EQ(state->GetCarrierType(), CarrierType::Router);
  EXPECT_EQ(state->GetPeerAddress(), IpAddress::V4({192, 0, 2, 9}));
  EXPECT_EQ(state->GetCarrierKind(), std::optional<uint32_t>(4));
  EXPECT_EQ(state->GetQueueStatisticsValue(), 7u);
  EXPECT_TRUE(state->GetSupportsEndSession());
  EXPECT_FALSE(state->GetShutdownGracefully());

  EXPECT_THROW(carrier->Deactivate(nullptr, nullptr), std::bad_function_call);
}

// ---------------------------------------------------------------------------
// Receiving

TEST_F(CarrierTest, ReceivedBytesAreCountedAndEachCommandReachesTheSession) {
  carrier->type = CarrierType::UdpToPartner;
  ByteStreamBuffer frames;
  ASSERT_TRUE(WriteCommand(Command(CMD_DATA, 10), frames));
  ASSERT_TRUE(WriteCommand(Command(CMD_PING, 0), frames));
  carrier->ReceiveCCommand(std::make_shared<CmdBufferImpl>(frames.Data(), frames.Size()));
  EXPECT_TRUE(session->processed.empty());  // posted
  Run();
  ASSERT_EQ(session->processed.size(), 2u);
  EXPECT_EQ(session->processed[0].command.GetType(), CMD_DATA);
  EXPECT_EQ(session->processed[0].carrier, CarrierType::UdpToPartner);
  EXPECT_EQ(session->processed[1].command.GetType(), CMD_PING);
  EXPECT_EQ(carrier->GetReceivedBytes(), frames.Size());
  EXPECT_EQ(statistics.GetCounter(kCounterTransferRateInCCmd), frames.Size());
}

TEST_F(CarrierTest, CommandsThatArriveWhileEndingOrAreRefusedAreDropped) {
  struct Case {
    const char* name;
    bool ending;
    bool accepted;
    uint16_t type;
    bool delivered;
    uint64_t discarded;
  };
  const Case cases[] = {
      {"ordinary", false, true, CMD_DATA, true, 0},
      {"refused by the sequence check", false, false, CMD_DATA, false, 0},
      {"while ending", true, true, CMD_DATA, false, 1},
      {"end of session while ending", true, true, CMD_ENDSESSION, true, 0},
      {"disconnect while ending", true, true, CMD_DISCONNECT, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tested = MakeCarrier();
    tested->acceptReceived = c.accepted;
    if (c.ending) {
      tested->EndCarrier(true, nullptr);
      Run();
    }
    session->processed.clear();
    tested->ProcessCommand(Command(c.type));
    EXPECT_EQ(session->processed.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(tested->GetDiscardedReceived(), c.discarded);
    tested->EndCarrier(true, nullptr);
    Run();
  }
  EXPECT_TRUE(log.Contains(L"Carrier[42]::ProcessCommand(): RemoteSession is already ending. ClientID 1234",
                           kslogging::Verbose));
}

// ---------------------------------------------------------------------------
// Peer address

TEST_F(CarrierTest, PeerAddressChanges) {
  const IpAddress v4 = IpAddress::V4({192, 0, 2, 1});
  const std::array<uint8_t, 16> linkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const IpAddress v6a = IpAddress::V6(linkLocal, 1);
  const IpAddress v6b = IpAddress::V6(linkLocal, 2);
  const IpAddress zero = IpAddress::V4({0, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<IpAddress> addresses;
    bool accept;
    bool endFirst;
    IpAddress stored;
    std::size_t asked;
    bool hasV4, hasV6;
  };
  const Case cases[] = {
      {"IPv4 taken", {v4}, true, false, v4, 1, true, false},
      {"same address twice asks once", {v4, v4}, true, false, v4, 1, true, false},
      {"another IPv6 scope is a new address", {v6a, v6b}, true, false, v6b, 2, false, true},
      {"refused by the command handler", {v4}, false, false, IpAddress{}, 1, false, false},
      {"zero address sets no family flag", {zero}, true, false, zero, 1, false, false},
      {"ignored while ending", {v4}, true, true, IpAddress{}, 0, false, false},
      {"family flags are never cleared", {v4, v6a}, true, false, v6a, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tested = MakeCarrier();
    handler.acceptAddresses = c.accept;
    handler.offeredAddresses.clear();
    if (c.endFirst) tested->EndCarrier(true, nullptr);
    for (const IpAddress& address : c.addresses) tested->setIP(address);
    Run();
    EXPECT_EQ(tested->GetIPAddress(), c.stored);
    EXPECT_EQ(handler.offeredAddresses.size(), c.asked);
    EXPECT_EQ(tested->GetConnectionSnapshot().hasIPv4, c.hasV4);
    EXPECT_EQ(tested->GetConnectionSnapshot().hasIPv6, c.hasV6);
    tested->EndCarrier(true, nullptr);
    Run();
  }
  EXPECT_EQ(IpAddressToString(v4), L"192.0.2.1");
  EXPECT_EQ(IpAddressToString(v6b), L"fe80::1%2");
}

// ---------------------------------------------------------------------------
// Statistics

TEST_F(CarrierTest, RatesAreRecomputedAtMostOncePerSecondAndNeverOverAnEmptyInterval) {
  carrier->UpdateRates();  // zero interval: nothing computed, nothing divided
  EXPECT_EQ(carrier->GetSendRate(), 0u);

  carrier->AddSentBytes(2000);
  *now += 999;
  carrier->UpdateRates();
  EXPECT_EQ(carrier->GetSendRate(), 0u);
  *now += 1;
  carrier->UpdateRates();
  EXPECT_EQ(carrier->GetSendRate(), 2000u);

  carrier->AddSentBytes(500);
  *now += 500;
  carrier->UpdateRates();
  EXPECT_EQ(carrier->GetSendRate(), 2000u);
  *now -= 4000;  // a clock that went backwards changes nothing
  carrier->UpdateRates();
  EXPECT_EQ(carrier->GetSendRate(), 2000u);
  *now += 6500;  // 3000 ms after the last update
  carrier->UpdateRates();
  EXPECT_EQ(carrier->GetSendRate(), 500u * 1000 / 3000);
  EXPECT_EQ(carrier->GetReceiveRate(), 0u);
}

TEST_F(CarrierTest, ActiveTimeAddsWholeSecondsWhileActive) {
  EXPECT_TRUE(carrier->Activate());
  *now += 2500;
  carrier->StopActiveTime();
  carrier->StopActiveTime();
  EXPECT_EQ(carrier->GetActiveSeconds(), 2u);
  *now += 10000;  // inactive
  carrier->Activate();
  *now += 1000;
  carrier->StopActiveTime();
  EXPECT_EQ(carrier->GetActiveSeconds(), 3u);
}

// ---------------------------------------------------------------------------
// Connections

TEST_F(CarrierTest, LosingTheLastConnectionWaitsForAReconnectOrEnds) {
  struct Case {
    const char* name;
    SessionDirection direction;
    bool endSessionSupport;
    bool reconnectEnabled;
    bool outgoingReconnectStarts;
    // 0: ends at once; -1: never ends by itself.
    int waitSeconds;
  };
  const Case cases[] = {
      {"incoming, reconnect enabled", SessionDirection::Incoming, true, true, false, 110},
      {"incoming, no reconnect", SessionDirection::Incoming, true, false, false, 12},
      {"incoming, partner without end of session", SessionDirection::Incoming, false, true, false, 0},
      {"outgoing, reconnect started", SessionDirection::Outgoing, true, false, true, -1},
      {"outgoing, reconnect impossible", SessionDirection::Outgoing, true, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->direction = c.direction;
    session->modeFlag = c.endSessionSupport;
    session->ended.clear();
    handler.waitsExpired = 0;
    handler.outgoingReconnects = 0;
    auto tested = MakeCarrier();
    tested->reconnectEnabled = c.reconnectEnabled;
    tested->reconnectOutgoingResult = c.outgoingReconnectStarts;
    auto connection = MakeConnection(IpAddress::V4({198, 51, 100, 3}));
    tested->AddConnection(connection, 4096);
    Run();
    EXPECT_EQ(tested->GetIP(), L"198.51.100.3");
    EXPECT_EQ(connection->readBufferSize, 4096u);
    tested->RemoveConnection(connection);
    Run();
    if (c.waitSeconds > 0) {
      EXPECT_TRUE(session->ended.empty());
      Advance(std::chrono::seconds(c.waitSeconds) - std::chrono::milliseconds(1));
      EXPECT_TRUE(session->ended.empty());
      Advance(std::chrono::milliseconds(1));
      EXPECT_EQ(handler.waitsExpired, 1);
      EXPECT_EQ(tested->lastConnectionHooks, 1);
    } else if (c.waitSeconds < 0) {
      Advance(std::chrono::seconds(200));
      EXPECT_TRUE(session->ended.empty());
      EXPECT_EQ(handler.outgoingReconnects, 1);
    }
    if (c.waitSeconds >= 0) {
      ASSERT_EQ(session->ended.size(), 1u);
      EXPECT_TRUE(session->ended[0].flag);
    }
    tested->EndCarrier(true, nullptr);
    Run();
    timers->RunReady();
    Run();
  }
}

TEST_F(CarrierTest, AReconnectWithinTheWaitKeepsTheCarrier) {
  session->direction = SessionDirection::Incoming;
  session->modeFlag = true;
  auto first = MakeConnection(IpAddress::V4({198, 51, 100, 3}));
  carrier->AddConnection(first, 1024);
  carrier->RemoveConnection(first);
  Run();
  Advance(std::chrono::seconds(5));
  carrier->AddConnection(MakeConnection(IpAddress::V4({198, 51, 100, 4})), 1024);
  Run();
  Advance(std::chrono::seconds(300));
  EXPECT_TRUE(session->ended.empty());
  EXPECT_EQ(carrier->GetConnectionCount(), 1u);
  EXPECT_EQ(carrier->GetIP(), L"198.51.100.4");
}

// ---------------------------------------------------------------------------
// Bandwidth tests

class FakeEstimator final : public IBandwidthEstimator {
 public:
  bool IsRunning() const override { return running; }
  void StartTests() override { running = true; }
  void StopTests() override {
    running = false;
    ++stops;
  }
  int64_t GetMillisecondsToNextTest() override {
    if (delays.empty()) return -1;
    const int64_t next = delays.front();
    delays.erase(delays.begin());
    return next;
  }
  void RunNextDueTest() override { ++testsRun; }
  bool ProcessTestPacket(const CCommand&) override { return true; }
  bool TakeRescheduledFlag() override { return std::exchange(rescheduled, false); }

  bool running = false;
  bool rescheduled = false;
  std::vector<int64_t> delays;
  int testsRun = 0;
  int stops = 0;
};

TEST_F(CarrierTest, BandwidthTestsArePacedByTheEstimatorAndStopWithTheCarrier) {
  FakeEstimator* estimator = nullptr;
  int made = 0;
  auto factory = [&](const std::shared_ptr<ICarrier>& owner, int packetSize, int overhead) {
    ++made;
    EXPECT_EQ(owner.get(), carrier.get());
    EXPECT_EQ(packetSize, 1400);
    EXPECT_EQ(overhead, 5);
    auto created = std::make_unique<FakeEstimator>();
    created->delays = {100, 200};
    estimator = created.get();
    return created;
  };
  carrier->StartBandwidthTests(factory);
  carrier->StartBandwidthTests(factory);  // one estimator per carrier
  Run();
  ASSERT_NE(estimator, nullptr);
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(estimator->running);
  Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(estimator->testsRun, 1);

  // A test packet that moved the schedule re-arms the pace at once, and
  // does not reach the session.
  estimator->rescheduled = true;
  estimator->delays = {50};
  carrier->ProcessCommand(Command(CMD_BANDWIDTH_TEST));
  EXPECT_TRUE(session->processed.empty());
  Advance(std::chrono::milliseconds(50));
  EXPECT_EQ(estimator->testsRun, 2);

  estimator->delays = {10};
  carrier->ReceiveBandwidthTestCommand(Command(CMD_BANDWIDTH_TEST));  // no reschedule flag: nothing
  carrier->EndCarrier(true, nullptr);
  Run();
  EXPECT_EQ(estimator->stops, 1);
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(estimator->testsRun, 2);
}

}  // namespace
}  // namespace ksasiolib
