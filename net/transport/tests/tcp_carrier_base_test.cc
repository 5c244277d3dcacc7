// The reliable command stream of the stream carriers on a scripted
// connection: numbering, acknowledgements and the SendCache, resends, the
// explicit CMD_ACK, write errors, size limits, cutting received bytes into
// commands, and the hand-over of unsent commands to a successor carrier.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "net/transport/tcp_carrier_deactivation_state.h"
#include "net/transport/tests/transport_test_support.h"
#include "net/transport/tests/tcp_carrier_test_support.h"

namespace ksasiolib {
namespace {

using testing::CarrierRig;
using testing::FakeCarrier;
using testing::FakeRemoteSession;
using testing::Frame;
using testing::HandlerLog;
using testing::Numbers;
using testing::ParseFrames;
using testing::PeerFrame;
using testing::Types;

constexpr uint16_t kData = CMD_ROUTERCMD;

CCommand Data(std::size_t size = 4, unsigned char fill = 0x11) {
  std::vector<unsigned char> payload(size, fill);
  return CCommand(kData, payload.data(), payload.size());
}

class TcpCarrierBaseTest : public testing::StreamCarrierTest {};

TEST(CommandNumberOrder, ComparesModulo2To32) {
  const struct {
    uint32_t a, b;
    bool after;
  } cases[] = {
      {2, 1, true},          {1, 2, false},         {1, 1, false},
      {0, 0xFFFFFFFFu, true},  // the number after the wrap
      {5, 0xFFFFFFF0u, true},        {0xFFFFFFF0u, 5, false},
      {0x7FFFFFFFu, 1, true},        // within the window
      {0x90000000u, 1, false},       // beyond it: taken as older
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tcpcarrier::IsAfter(c.a, c.b), c.after) << c.a << " after " << c.b;
  }
}

TEST_F(TcpCarrierBaseTest, NumbersCommandsKeepsThemUntilAcknowledgedAndResendsOnlyTheRest) {
  auto rig = MakeRig();
  HandlerLog log;
  rig->Send(Data(), log.Make("w1"), log.Make("a1"));
  // The first write is in flight; the next two queue behind it.
  rig->Send(Data(), log.Make("w2"), log.Make("a2"));
  rig->Send(Data(), log.Make("w3"), log.Make("a3"));

  std::vector<Frame> frames = rig->FlushAll();
  ASSERT_EQ(Numbers(frames), (std::vector<uint32_t>{1, 2, 3}));
  for (const Frame& f : frames) {
    EXPECT_TRUE(f.hasNumber);
    EXPECT_EQ(f.ack, 0u);
    EXPECT_EQ(f.version, 2);
  }
  io->RunAll();
  EXPECT_EQ(log.Count("w1") + log.Count("w2") + log.Count("w3"), 3);
  EXPECT_EQ(log.Count("a1") + log.Count("a2") + log.Count("a3"), 0);
  EXPECT_EQ(rig->carrier->GetSendCacheCount(), 3u);

  // The peer acknowledges 2 in the header of an unnumbered command.
  rig->Receive(PeerFrame(CMD_KEEPALIVEBEEP, 0, 2, false));
  io->RunAll();
  EXPECT_EQ(log.Count("a1"), 1);
  EXPECT_EQ(log.Count("a2"), 1);
  EXPECT_EQ(log.Count("a3"), 0);
  EXPECT_EQ(rig->carrier->GetLastAckReceived(), 2u);

  rig->carrier->ResendSendCache();
  rig->carrier->ResendSendCache();  // twice: still one copy of each
  rig->Send(Data(), log.Make("w4"), log.Make("a4"));
  frames = rig->FlushAll();
  EXPECT_EQ(Numbers(frames), (std::vector<uint32_t>{3, 4}));

  // An old or repeated acknowledgement and one ahead of what was sent
  // change nothing; the handlers run exactly once.
  for (uint32_t ack : {1u, 2u, 9u}) rig->Receive(PeerFrame(CMD_KEEPALIVEBEEP, 0, ack, false));
  EXPECT_EQ(rig->carrier->GetLastAckReceived(), 2u);
  rig->Receive(PeerFrame(CMD_KEEPALIVEBEEP, 0, 4, false));
  io->RunAll();
  for (const char* name : {"w1", "w2", "w3", "w4", "a1", "a2", "a3", "a4"}) {
    EXPECT_EQ(log.Count(name), 1) << name;
    EXPECT_FALSE(log.Error(name)) << name;
  }
  EXPECT_EQ(rig->carrier->GetSendCacheCount(), 0u);
}

TEST_F(TcpCarrierBaseTest, ResentCommandAcknowledgedBeforeItWentOutIsNotSentAgain) {
  auto rig = MakeRig();
  rig->Send(Data());
  rig->Send(Data());
  rig->FlushAll();
  rig->carrier->ResendSendCache();
  // Hold the resend back behind a write in flight, then acknowledge 1.
  rig->Receive(PeerFrame(CMD_KEEPALIVEBEEP, 0, 1, false));
  rig->Send(Data());
  const std::vector<Frame> frames = rig->FlushAll();
  EXPECT_EQ(Numbers(frames), (std::vector<uint32_t>{2, 3}));
}

TEST_F(TcpCarrierBaseTest, CommandsWithoutAcknowledgementGetNoNumberAndRefuseAnAckHandler) {
  auto rig = MakeRig();
  for (uint16_t type : {CMD_ACK, CMD_RECONNECT_TO_SESSION_ANSWER}) {
    HandlerLog log;
    rig->Send(CCommand(type, uint64_t{0}), log.Make("written"), log.Make("acked"));
    io->RunAll();
    EXPECT_EQ(log.Error("acked"), Code(error::AckHandlerNotSupported));
    const std::vector<Frame> frames = rig->FlushAll();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].hasNumber);
    io->RunAll();
    EXPECT_EQ(log.Count("written"), 1);
    EXPECT_EQ(log.Count("acked"), 1);
  }
  EXPECT_EQ(rig->carrier->GetLastCmdSent(), 0u);
  EXPECT_EQ(rig->carrier->GetSendCacheCount(), 0u);
}

TEST_F(TcpCarrierBaseTest, ReceivedNumbersAreCheckedInOrder) {
  struct Case {
    const char* name;
    std::vector<uint32_t> numbers;
    uint32_t flags;
    std::vector<uint32_t> processed;  // numbers handed to the session
    bool ends;
  };
  const Case cases[] = {
      {"in order", {1, 2, 3}, 0, {1, 2, 3}, false},
      {"first number not 1 ends", {2}, 0, {}, true},
      {"duplicate dropped", {1, 2, 2, 1, 3}, 0, {1, 2, 3}, false},
      {"gap dropped", {1, 3, 2, 3}, 0, {1, 2, 3}, false},
      {"gap with strict numbering ends", {1, 3}, tcpcarrier::kSessionFlagStrictNumbering, {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<FakeRemoteSession>();
    session->flags = c.flags;
    auto rig = MakeRig(session);
    for (uint32_t n : c.numbers) {
      std::vector<unsigned char> payload(4);
      ksstd::StoreLittleEndian<uint32_t>(payload.data(), n);
      rig->Receive(PeerFrame(kData, n, 0, true, payload));
    }
    std::vector<uint32_t> processed;
    for (const auto& p : session->processed) {
      processed.push_back(ksstd::LoadLittleEndian<uint32_t>(p.command.GetData().second));
    }
    EXPECT_EQ(processed, c.processed);
    EXPECT_EQ(rig->carrier->IsEnding(), c.ends);
    rig->carrier->EndCarrier(true, nullptr);
    rig->Run();
    timers->RunReady();
    rig->Run();
  }
}

TEST_F(TcpCarrierBaseTest, DuplicateStillDeliversItsAcknowledgement) {
  auto rig = MakeRig();
  HandlerLog log;
  rig->Send(Data(), nullptr, log.Make("acked"));
  rig->FlushAll();
  rig->Receive(PeerFrame(kData, 1, 0));
  rig->Receive(PeerFrame(kData, 1, 1));  // duplicate, but acknowledges 1
  io->RunAll();
  EXPECT_EQ(log.Count("acked"), 1);
  EXPECT_EQ(rig->session->processed.size(), 1u);
}

TEST_F(TcpCarrierBaseTest, ExplicitAckOnlyWhenNothingElseCarriesIt) {
  // Five unacknowledged commands make an ack urgent; fewer wait for the
  // 5-second timer; a command that went out meanwhile carries the ack.
  struct Case {
    const char* name;
    int received;
    bool sendMeanwhile;
    bool ackAtOnce;
    bool ackAfterTimer;
  };
  const Case cases[] = {
      {"many commands: at once", 6, false, true, false},
      {"few commands: after the timer", 2, false, false, true},
      {"reply carried the ack", 2, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = MakeRig(nullptr, 4);
    for (int n = 1; n <= c.received; ++n) rig->Receive(PeerFrame(kData, static_cast<uint32_t>(n), 0));
    std::vector<Frame> frames = rig->FlushAll();
    EXPECT_EQ(!frames.empty() && frames.back().type == CMD_ACK, c.ackAtOnce);
    if (c.sendMeanwhile) {
      *clock += 1000;
      rig->Send(Data());
      frames = rig->FlushAll();
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].ack, static_cast<uint32_t>(c.received));
    }
    *clock += 5'000'000;
    timers->Advance(std::chrono::seconds(5));
    rig->Run();
    frames = rig->FlushAll();
    EXPECT_EQ(frames.size() == 1 && frames[0].type == CMD_ACK, c.ackAfterTimer);
    if (!frames.empty()) EXPECT_EQ(frames.back().ack, static_cast<uint32_t>(c.received));
    rig->carrier->EndCarrier(true, nullptr);
    rig->Run();
    timers->RunReady();
    rig->Run();
  }
}

TEST_F(TcpCarrierBaseTest, ByteChunksOfAnySizeYieldTheSameCommands) {
  std::vector<unsigned char> stream;
  for (uint32_t n = 1; n <= 3; ++n) {
    const auto frame = PeerFrame(kData, n, 0, true, std::vector<unsigned char>(n * 7, 0x20 + n));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{23}, std::size_t{25}, stream.size()}) {
    SCOPED_TRACE(chunk);
    auto rig = MakeRig();
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
      const std::size_t count = std::min(chunk, stream.size() - offset);
      rig->Receive(std::vector<unsigned char>(stream.begin() + offset, stream.begin() + offset + count));
    }
    ASSERT_EQ(rig->session->processed.size(), 3u);
    for (uint32_t n = 1; n <= 3; ++n) {
      EXPECT_EQ(rig->session->processed[n - 1].command.GetLength(), n * 7);
    }
    EXPECT_FALSE(rig->carrier->IsEnding());
  }
}

TEST_F(TcpCarrierBaseTest, LargeHeaderKeepsPartFlagsAndBrokenSubHeaderEndsTheCarrier) {
  auto session = std::make_shared<FakeRemoteSession>();
  session->flags = tcpcarrier::kSessionFlagLargeHeader;
  auto rig = MakeRig(session);
  CCommand first = Data(6, 0x80);
  first.SetFlags(kCommandFirstPart);
  CCommand last = Data(6, 0x81);
  last.SetFlags(kCommandLastPart);
  rig->Send(first);
  rig->Send(last);
  const std::vector<Frame> frames = rig->FlushAll();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].version, 3);
  EXPECT_EQ(frames[0].flags & (kCommandFirstPart | kCommandLastPart), kCommandFirstPart);
  EXPECT_EQ(frames[1].flags & (kCommandFirstPart | kCommandLastPart), kCommandLastPart);
  EXPECT_EQ(frames[0].payload, std::vector<unsigned char>(6, 0x80));
  EXPECT_EQ(frames[0].number, 1u);

  // A version-3 frame whose sub-header claims more bytes than its header
  // holds is a framing error: the carrier ends instead of reading on.
  std::vector<unsigned char> bad = PeerFrame(kData, 1, 0, true, {1, 2, 3, 4}, 3);
  ASSERT_EQ(bad[0], 'V');
  bad[11] = 40;  // length of sub-header 1
  rig->Receive(bad);
  EXPECT_TRUE(rig->carrier->IsEnding());
  EXPECT_TRUE(rig->session->processed.empty());
}

TEST_F(TcpCarrierBaseTest, WriteLimitPacksAtLeastOneCommand) {
  auto rig = MakeRig(nullptr, 10, 40);
  rig->Send(Data(10));  // goes out at once
  for (int i = 0; i < 3; ++i) rig->Send(Data(10));
  rig->Send(Data(100));
  std::vector<std::size_t> perWrite;
  for (;;) {
    const std::vector<Frame> frames = rig->Flush();
    if (frames.empty()) break;
    perWrite.push_back(frames.size());
  }
  // 34 bytes per small command: one per write under a 40-byte limit; the
  // oversized one still goes alone.
  EXPECT_EQ(perWrite, (std::vector<std::size_t>{1, 1, 1, 1, 1}));
}

TEST_F(TcpCarrierBaseTest, UncappedWritesStayBoundedAndPartialWritesResumeInsideAPayload) {
  auto rig = MakeRig();
  rig->Send(Data(10, 0x01));  // goes out at once; the rest queues behind it
  // Payloads on both sides of the size that is written in place, and the
  // largest, filling more than one bounded write.
  const std::size_t sizes[] = {kMaxPayloadLength, 100, tcpcarrier::kGatherPayloadBytes - 1,
                               tcpcarrier::kGatherPayloadBytes, 0};
  std::vector<std::vector<unsigned char>> sent = {std::vector<unsigned char>(10, 0x01)};
  for (int i = 0; i < 150; ++i) {
    std::vector<unsigned char> payload(sizes[i % 5]);
    for (std::size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<unsigned char>(i + b * 13);
    rig->Send(CCommand(kData, payload.data(), payload.size()));
    sent.push_back(payload);
  }

  auto& queue = static_cast<ReliableSocketSendQueue&>(rig->connection->GetSendQueue());
  auto pending = [&] {
    std::vector<unsigned char> bytes;
    for (const auto& [data, size] : queue.GetBuffers()) bytes.insert(bytes.end(), data, data + size);
    return bytes;
  };
  std::vector<unsigned char> wire;
  int writes = 0;
  for (std::vector<unsigned char> bytes = pending(); !bytes.empty(); bytes = pending()) {
    ++writes;
    EXPECT_LE(bytes.size(), tcpcarrier::kDefaultMaxBytesPerWrite);
    // The socket takes an odd part first: what is left must be exactly the
    // rest, even when the cut falls inside a payload written in place.
    const std::size_t part = bytes.size() / 3 + 1;
    rig->connection->CompleteWrite(part);
    rig->Run();
    const std::vector<unsigned char> rest = pending();
    ASSERT_EQ(rest, std::vector<unsigned char>(bytes.begin() + static_cast<std::ptrdiff_t>(part), bytes.end()));
    wire.insert(wire.end(), bytes.begin(), bytes.end());
    rig->connection->CompleteWrite(rest.size());
    rig->Run();
  }
  // The first command's own write, then more than one bounded write.
  EXPECT_GE(writes, 3);
  const std::vector<Frame> frames = ParseFrames(wire.data(), wire.size());
  ASSERT_EQ(frames.size(), sent.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].number, i + 1);
    EXPECT_EQ(frames[i].payload, sent[i]) << i;
  }
}

TEST_F(TcpCarrierBaseTest, NormalQueueIsServedAfterWaitingButNeverAheadOfAResend) {
  CCommand urgent = Data(2, 0x70);
  urgent.SetFlags(kDefaultCommandFlags | kCommandLossTolerant);
  for (bool resend : {false, true}) {
    SCOPED_TRACE(resend);
    auto rig = MakeRig();
    rig->Send(Data(2, 0x01));  // the normal part is picked now
    rig->Send(urgent);
    *clock += 150'000;
    EXPECT_EQ(Numbers(rig->Flush()), (std::vector<uint32_t>{1}));
    // The priority part is picked now, 150 ms after the normal one.
    rig->Send(Data(2, 0x02));
    rig->Send(urgent);
    if (resend) rig->carrier->ResendSendCache();
    EXPECT_EQ(Types(rig->Flush()), (std::vector<uint16_t>{kData}));  // the loss-tolerant write
    const std::vector<Frame> next = rig->Flush();
    ASSERT_FALSE(next.empty());
    // The waiting normal command goes next, unless a resend (of the first
    // command) leads the priority part.
    EXPECT_EQ(next[0].payload, std::vector<unsigned char>(2, resend ? 0x01 : 0x02));
  }
}

TEST_F(TcpCarrierBaseTest, SizeLimits) {
  auto rig = MakeRig();
  HandlerLog log;
  // A payload no header can frame is refused, not reported as written.
  rig->Send(CCommand(kData, nullptr, kMaxPayloadLength + 1), log.Make("huge"));
  io->RunAll();
  EXPECT_EQ(log.Error("huge"), Code(error::LengthTooLong));
  EXPECT_TRUE(rig->FlushAll().empty());

  // A SendQueue above 24 MiB ends a partner session's carrier (its
  // commands fail), and only logs for a keep-alive session.
  for (SessionType type : {SessionType::KeepAliveConnection, SessionType::RoutingSession}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto session = std::make_shared<FakeRemoteSession>();
    session->sessionType = type;
    auto limited = MakeRig(session, 10, 0, false);
    HandlerLog queued;
    const int count = 24 * 1024 * 1024 / kMaxPayloadLength + 1;
    for (int i = 0; i < count; ++i) {
      limited->Send(CCommand(kData, nullptr, kMaxPayloadLength), i == 0 ? queued.Make("first") : nullptr);
    }
    limited->Run();
    const bool partner = type == SessionType::RoutingSession;
    EXPECT_EQ(limited->carrier->IsEnding(), partner);
    session->ended.clear();
    io->RunAll();
    if (partner) EXPECT_EQ(queued.Error("first"), Code(error::RemoteSessionEnding));
    else EXPECT_EQ(queued.Count("first"), 0);
    limited->carrier->EndCarrier(true, nullptr);
    limited->Run();
    timers->RunReady();
    limited->Run();
    session->ended.clear();  // the session lets go of the carrier's state
    io->RunAll();
    EXPECT_EQ(queued.Count("first"), 1);
  }
}

TEST_F(TcpCarrierBaseTest, FailedWriteKeepsNumberedCommandsForTheResendAndFailsTheOthers) {
  auto rig = MakeRig();
  HandlerLog log;
  rig->Send(Data(), log.Make("numbered"), log.Make("numbered-ack"));
  rig->Send(CCommand(CMD_ACK, uint64_t{0}), log.Make("unnumbered"));
  // Both are in the first write? The first went out alone; fail it, then
  // the second.
  rig->connection->CompleteWrite(rig->connection->Offered(), make_error_code(boost::system::errc::broken_pipe));
  rig->Run();
  rig->FlushAll();
  io->RunAll();
  EXPECT_EQ(log.Count("numbered"), 0);
  EXPECT_EQ(rig->carrier->GetSendCacheCount(), 1u);

  rig->carrier->ResendSendCache();
  rig->Send(Data());
  const std::vector<Frame> frames = rig->FlushAll();
  EXPECT_EQ(Numbers(frames).front(), 1u);
  rig->Receive(PeerFrame(CMD_KEEPALIVEBEEP, 0, 2, false));
  io->RunAll();
  EXPECT_EQ(log.Count("numbered"), 1);
  EXPECT_EQ(log.Count("numbered-ack"), 1);
  EXPECT_EQ(log.Count("unnumbered"), 1);
}

TEST_F(TcpCarrierBaseTest, EndingFailsEveryQueuedCommandOnce) {
  auto rig = MakeRig();
  HandlerLog log;
  rig->Send(Data(), log.Make("cached"), log.Make("cached-ack"));
  rig->Flush();
  rig->Send(Data(), log.Make("inflight"), log.Make("inflight-ack"));
  rig->Send(Data(), log.Make("queued"), log.Make("queued-ack"));
  rig->carrier->EndCarrier(true, nullptr);
  rig->Run();
  timers->RunReady();
  rig->Run();
  // Unsent commands travel with the carrier's deactivation state; the
  // session letting go of it without a successor fails them.
  io->RunAll();
  EXPECT_EQ(log.Count("queued"), 0);
  rig->session->ended.clear();
  io->RunAll();
  for (const char* name : {"cached-ack", "inflight", "inflight-ack", "queued", "queued-ack"}) {
    EXPECT_EQ(log.Count(name), 1) << name;
    EXPECT_EQ(log.Error(name), Code(error::RemoteSessionEnding)) << name;
  }
  EXPECT_EQ(log.Count("cached"), 1);
  EXPECT_FALSE(log.Error("cached"));
}

TEST_F(TcpCarrierBaseTest, SendCacheDrainedCallbackRunsOnceWhenAnAckEmptiesIt) {
  auto rig = MakeRig();
  int drained = 0;
  rig->Send(Data());
  rig->Send(Data());
  rig->FlushAll();
  rig->carrier->SetSendCacheDrainedCallback([&drained] { ++drained; });
  rig->Receive(PeerFrame(CMD_KEEPALIVEBEEP, 0, 1, false));
  EXPECT_EQ(drained, 0);
  rig->Receive(PeerFrame(CMD_KEEPALIVEBEEP, 0, 2, false));
  rig->Receive(PeerFrame(CMD_KEEPALIVEBEEP, 0, 2, false));
  EXPECT_EQ(drained, 1);
}

TEST_F(TcpCarrierBaseTest, UnsentCommandsGoToTheSuccessorWithTheirHandlersExactlyOnce) {
  auto rig = MakeRig(nullptr, 10, 0, false);
  HandlerLog log;
  CCommand urgent = Data(3, 0x33);
  urgent.SetFlags(kDefaultCommandFlags | kCommandLossTolerant);
  rig->Send(Data(3, 0x31), log.Make("normal-1"), log.Make("normal-1-ack"));
  rig->Send(Data(3, 0x32), log.Make("normal-2"));
  rig->Send(urgent, log.Make("urgent"));

  // The carrier's end leaves the state with the session; its own end no
  // longer reports these commands.
  rig->carrier->EndCarrier(true, nullptr);
  rig->Run();
  timers->RunReady();
  rig->Run();
  io->RunAll();
  EXPECT_TRUE(log.calls.empty());
  ASSERT_EQ(rig->session->ended.size(), 1u);
  std::shared_ptr<CarrierDeactivationState> state = rig->session->ended[0].state;
  auto tcpState = std::dynamic_pointer_cast<TcpCarrierDeactivationState>(state);
  ASSERT_TRUE(tcpState);
  EXPECT_EQ(state->GetCarrierType(), ksnetworkprotocol::CarrierType::Router);
  ASSERT_EQ(tcpState->GetCommands().size(), 3u);
  // Priority part (the loss-tolerant command) first, payloads unchanged.
  EXPECT_EQ(testing::Payload(tcpState->GetCommands()[0]), std::vector<unsigned char>(3, 0x33));
  EXPECT_EQ(testing::Payload(tcpState->GetCommands()[1]), std::vector<unsigned char>(3, 0x31));

  auto successor = std::make_shared<FakeCarrier>();
  state->DiscloseStateToCarrier(successor);
  state->DiscloseStateToCarrier(successor);  // sends again, reports nothing twice
  ASSERT_EQ(successor->sends.size(), 2u);
  EXPECT_EQ(successor->sends[0].commands.size(), 3u);
  for (auto& send : successor->sends) {
    if (send.completion) send.completion({});
    if (send.acknowledged) send.acknowledged({});
  }
  rig->session->ended.clear();
  state.reset();
  tcpState.reset();
  io->RunAll();
  for (const char* name : {"normal-1", "normal-1-ack", "normal-2", "urgent"}) {
    EXPECT_EQ(log.Count(name), 1) << name;
    EXPECT_FALSE(log.Error(name)) << name;
  }
}

TEST_F(TcpCarrierBaseTest, CarrierThatLivesOnKeepsItsQueueOutOfTheState) {
  auto rig = MakeRig();
  HandlerLog log;
  rig->Send(Data(), log.Make("first"));
  rig->Send(Data(), log.Make("second"));
  std::shared_ptr<CarrierDeactivationState> state;
  rig->carrier->Deactivate([&state](const std::shared_ptr<CarrierDeactivationState>& s) { state = s; }, nullptr);
  rig->Run();
  auto tcpState = std::dynamic_pointer_cast<TcpCarrierDeactivationState>(state);
  ASSERT_TRUE(tcpState);
  EXPECT_TRUE(tcpState->GetCommands().empty());
  state.reset();
  tcpState.reset();
  EXPECT_EQ(Numbers(rig->FlushAll()), (std::vector<uint32_t>{1, 2}));
  io->RunAll();
  EXPECT_EQ(log.Count("first"), 1);
  EXPECT_EQ(log.Count("second"), 1);
  EXPECT_FALSE(log.Error("second"));
}

TEST_F(TcpCarrierBaseTest, StateDroppedBeforeAnySuccessorFailsItsHandlers) {
  auto rig = MakeRig(nullptr, 10, 0, false);
  HandlerLog log;
  rig->Send(Data(), log.Make("written"), log.Make("acked"));
  rig->carrier->EndCarrier(true, nullptr);
  rig->Run();
  timers->RunReady();
  rig->Run();
  ASSERT_EQ(rig->session->ended.size(), 1u);
  rig->session->ended[0].state->Clear();
  io->RunAll();
  EXPECT_EQ(log.Error("written"), Code(error::RemoteSessionEnding));
  EXPECT_EQ(log.Count("acked"), 1);
  rig->session->ended.clear();
  io->RunAll();
  EXPECT_EQ(log.calls.size(), 2u);
}

}  // namespace
}  // namespace ksasiolib
