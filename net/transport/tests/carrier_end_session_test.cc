// The carrier's end-of-session handshake: which final command goes out in
// which situation, how the partner's CMD_ENDSESSION and CMD_DISCONNECT are
// answered, when the carrier ends and with which flag, and the shutdown
// timer that ends it when the partner stays silent.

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
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/connection_container.h"
#include "net/transport/connection_manager.h"
#include "net/transport/process_command_handler.h"
#include "net/transport/testing/fake_carrier.h"
#include "net/transport/testing/fake_connection.h"
#include "net/transport/testing/fake_remote_session.h"
#include "net/transport/testing/fake_router_command_relay.h"
#include "net/transport/tests/carrier_test_support.h"

namespace ksasiolib {
namespace {

using Bytes = std::vector<unsigned char>;
using ksnetworkprotocol::CarrierType;
using testing::FakeRemoteSession;
using testing::ManualTickCount;
using testing::ScriptedCarrier;

constexpr int64_t kPartnerId = 0x01020304;

CCommand Frame(uint16_t type, const Bytes& payload = {}) { return CCommand(type, payload.data(), payload.size()); }
CCommand EndSession(uint16_t reason) {
  return Frame(CMD_ENDSESSION, {4, 0, static_cast<unsigned char>(reason), static_cast<unsigned char>(reason >> 8)});
}
EndSessionReason Reason(uint16_t value) { return static_cast<EndSessionReason>(value); }
Bytes Payload(const CCommand& command) {
  const auto [length, data] = command.GetData();
  return data ? Bytes(data, data + length) : Bytes{};
}

class EndSessionHandler final : public testing::FakeServicesCommandHandler {
 public:
  using FakeServicesCommandHandler::FakeServicesCommandHandler;
  void OnEndSessionReceived(CarrierType carrier, EndSessionReason reason) override {
    endSessions.push_back(static_cast<uint32_t>(reason));
  }
  std::vector<uint32_t> endSessions;
};

class CarrierEndSessionTest : public testing::ScriptedCarrierTest<EndSessionHandler> {
 protected:
  void SetUp() override {
    ScriptedCarrierTest::SetUp();
    session->modeFlag = true;
    carrier = MakeCarrier();
  }
  // The flags CarrierEnded was called with, in order.
  std::vector<bool> EndedFlags() const {
    std::vector<bool> flags;
    for (const auto& ended : session->ended) flags.push_back(ended.flag);
    return flags;
  }
};

TEST_F(CarrierEndSessionTest, StopCarrierChoosesTheFinalCommand) {
  struct Case {
    const char* name;
    bool partnerSupportsEndSession;
    bool carrierCanEndSession;
    uint16_t reason;
    uint32_t sessionFlags;
    int64_t partnerId;
    uint16_t command;
    Bytes payload;
    bool endSessionSent;
  };
  const Case cases[] = {
      {"switch to UDP", true, true, 14, 0, kPartnerId, CMD_DISCONNECT_SWITCHEDTOUDP, {}, false},
      {"keep-alive timeout, partner without end of session", false, true, 5, 0, kPartnerId, CMD_TIMEOUT, {}, false},
      {"session timeout, carrier without end of session", true, false, 6, 0, kPartnerId, CMD_TIMEOUT, {}, false},
      {"end of session", true, true, 11, 0, kPartnerId, CMD_ENDSESSION, {4, 0, 11, 0}, true},
      {"invalid reason is still sent", true, true, 0, 0, kPartnerId, CMD_ENDSESSION, {4, 0, 0, 0}, true},
      {"partner without end of session", false, true, 11, 0, kPartnerId, CMD_DISCONNECT, {4, 3, 2, 1}, false},
      {"64-bit partner IDs", false, true, 11, kSessionFlagLongPartnerIds, 0x0102030405060708, CMD_DISCONNECT,
       {8, 7, 6, 5, 4, 3, 2, 1}, false},
      {"ID that does not fit in four bytes", false, true, 11, 0, 0x100000000, CMD_DISCONNECT, {0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->modeFlag = c.partnerSupportsEndSession;
    session->flags = c.sessionFlags;
    log.Clear();
    auto tested = MakeCarrier();
    tested->endSessionCapable = c.carrierCanEndSession;
    tested->StopCarrier(Reason(c.reason), c.partnerId);
    Run();
    ASSERT_EQ(tested->queue.size(), 1u);
    EXPECT_EQ(tested->queue[0].command.GetType(), c.command);
    EXPECT_EQ(Payload(tested->queue[0].command), c.payload);
    EXPECT_EQ(tested->WasEndSessionSent(), c.endSessionSent);
    EXPECT_EQ(tested->GetEndSessionReason(), c.reason);
    EXPECT_TRUE(tested->IsStopping());
    EXPECT_EQ(log.Contains(L"Carrier[42]::StopCarrier: sending CMD_ENDSESSION with invalid reason", kslogging::Error),
              c.reason == 0);
    tested->EndCarrier(true, nullptr);
    Run();
  }
}

TEST_F(CarrierEndSessionTest, TheFinalCommandsCompletionEndsTheCarrierWithTheCasesFlag) {
  struct Case {
    const char* name;
    bool partnerSupportsEndSession;
    uint16_t reason;
    bool writeFails;
    // After the write, after the acknowledgement.
    std::vector<bool> endedAfterWrite;
    std::vector<bool> endedAfterAck;
    bool graceful;
  };
  const Case cases[] = {
      {"disconnect written", false, 11, false, {true}, {true}, false},
      {"disconnect not written", false, 11, true, {true}, {true}, false},
      {"timeout written", false, 5, false, {false}, {false}, false},
      {"switch to UDP written and acknowledged", true, 14, false, {}, {false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->modeFlag = c.partnerSupportsEndSession;
    session->ended.clear();
    auto tested = MakeCarrier();
    tested->StopCarrier(Reason(c.reason), kPartnerId);
    Run();
    tested->WriteAll(c.writeFails ? make_error_code(error::ConnectionClosing) : boost::system::error_code{});
    Run();
    std::vector<bool> flags = EndedFlags();
    EXPECT_EQ(flags, c.endedAfterWrite);
    tested->AcknowledgeAll();
    Run();
    EXPECT_EQ(EndedFlags(), c.endedAfterAck);
    EXPECT_EQ(tested->IsShutdownGraceful(), c.graceful);
    tested->EndCarrier(true, nullptr);
    Run();
  }
}

TEST_F(CarrierEndSessionTest, OwnEndWaitsForTheAcknowledgementAndThePartnersAnswer) {
  // The partner answers our CMD_ENDSESSION with CMD_DISCONNECT or with its
  // own CMD_ENDSESSION; either is acknowledged with CMD_ACK.
  for (const bool answerWithEndSession : {false, true}) {
    SCOPED_TRACE(answerWithEndSession ? "partner answers CMD_ENDSESSION" : "partner answers CMD_DISCONNECT");
    session->ended.clear();
    handler.endSessions.clear();
    auto tested = MakeCarrier();
    tested->StopCarrier(Reason(11), kPartnerId);
    Run();
    tested->WriteAll();
    tested->AcknowledgeAll();
    Run();
    EXPECT_TRUE(session->ended.empty());

    if (answerWithEndSession) {
      tested->CmdEndSession(EndSession(11), kPartnerId);
    } else {
      tested->ReceiveCmdDisconnect(Frame(CMD_DISCONNECT, {4, 3, 2, 1}));
    }
    Run();
    EXPECT_TRUE(tested->IsShutdownGraceful());
    EXPECT_EQ(tested->QueuedTypes(), std::vector<uint16_t>{CMD_ACK});
    EXPECT_TRUE(session->ended.empty());
    EXPECT_TRUE(handler.endSessions.empty());  // our own end: nothing to tell

    tested->WriteAll();
    Run();
    EXPECT_EQ(EndedFlags(), std::vector<bool>{true});
    EXPECT_EQ(tested->written, (std::vector<uint16_t>{CMD_ENDSESSION, CMD_ACK}));
    EXPECT_TRUE(session->ended[0].state->GetShutdownGracefully());
    tested->EndCarrier(true, nullptr);
    Run();
  }
}

TEST_F(CarrierEndSessionTest, PartnersEndIsAnsweredWithDisconnectAndEndsOnceAcknowledged) {
  struct Case {
    uint16_t reason;
    bool flag;
  };
  for (const Case& c : {Case{11, true}, Case{14, false}}) {
    SCOPED_TRACE(c.reason);
    session->ended.clear();
    handler.endSessions.clear();
    auto tested = MakeCarrier();
    tested->CmdEndSession(EndSession(c.reason), kPartnerId);
    Run();
    EXPECT_EQ(handler.endSessions, std::vector<uint32_t>{c.reason});
    EXPECT_TRUE(tested->WasEndSessionReceived());
    ASSERT_EQ(tested->QueuedTypes(), std::vector<uint16_t>{CMD_DISCONNECT});
    EXPECT_EQ(Payload(tested->queue[0].command), (Bytes{4, 3, 2, 1}));

    tested->CmdEndSession(EndSession(5), kPartnerId);  // repeated: ignored
    Run();
    EXPECT_EQ(handler.endSessions.size(), 1u);
    EXPECT_EQ(tested->GetEndSessionReason(), c.reason);

    tested->WriteAll();
    Run();
    EXPECT_TRUE(session->ended.empty());
    tested->AcknowledgeAll();
    Run();
    EXPECT_EQ(EndedFlags(), std::vector<bool>{c.flag});
    EXPECT_TRUE(tested->IsShutdownGraceful());
    tested->EndCarrier(true, nullptr);
    Run();
  }
  EXPECT_TRUE(log.Contains(L"Carrier[42]::CmdEndSession(): EndRemoteSession was received again! ClientID: 1234",
                           kslogging::Warning));
}

TEST_F(CarrierEndSessionTest, ShortEndSessionPayloadIsIgnored) {
  carrier->CmdEndSession(Frame(CMD_ENDSESSION, {4, 0, 11}), kPartnerId);
  Run();
  EXPECT_FALSE(carrier->WasEndSessionReceived());
  EXPECT_TRUE(carrier->queue.empty());
  EXPECT_TRUE(handler.endSessions.empty());
  EXPECT_TRUE(log.Contains(L"Carrier::CmdEndSession(). sData is too short", kslogging::Error));
}

TEST_F(CarrierEndSessionTest, UnexpectedDisconnectEndsTheCarrier) {
  for (const bool support : {true, false}) {
    SCOPED_TRACE(support);
    session->modeFlag = support;
    session->ended.clear();
    log.Clear();
    auto tested = MakeCarrier();
    tested->ReceiveCmdDisconnect(Frame(CMD_DISCONNECT));
    Run();
    EXPECT_EQ(EndedFlags(), std::vector<bool>{true});
    EXPECT_TRUE(tested->queue.empty());
    EXPECT_EQ(log.Contains(L"CMD_DISCONNECT received without previous CMD_ENDSESSION sent! ClientID 1234",
                           kslogging::Info),
              support);
  }
}

TEST_F(CarrierEndSessionTest, ShutdownTimerEndsTheCarrierWhenThePartnerStaysSilent) {
  struct Case {
    const char* name;
    bool partnerSupportsEndSession;
    uint16_t reason;
    bool flag;
  };
  const Case cases[] = {
      {"end of session never acknowledged", true, 11, true},
      {"switch to UDP never acknowledged", true, 14, false},
      {"timeout never written", false, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->modeFlag = c.partnerSupportsEndSession;
    session->ended.clear();
    log.Clear();
    auto tested = MakeCarrier();
    tested->StopCarrier(Reason(c.reason), kPartnerId);
    Run();
    Advance(Carrier::kShutdownTimeout - std::chrono::milliseconds(1));
    EXPECT_TRUE(session->ended.empty());
    Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(EndedFlags(), std::vector<bool>{c.flag});
    EXPECT_TRUE(log.Contains(L"Carrier[42]::HandleShutdownTimer(): Timeout (20 s) reached, ID: 1234", kslogging::Info));
    // What was still queued fails; nothing ends twice.
    EXPECT_EQ(tested->aborts, 1);
    Advance(std::chrono::seconds(60));
    EXPECT_EQ(session->ended.size(), 1u);
  }
}

TEST_F(CarrierEndSessionTest, CompletedHandshakeCancelsTheShutdownTimer) {
  carrier->CmdEndSession(EndSession(11), kPartnerId);
  Run();
  carrier->WriteAll();
  carrier->AcknowledgeAll();
  Run();
  ASSERT_EQ(session->ended.size(), 1u);
  Advance(std::chrono::seconds(30));
  EXPECT_EQ(session->ended.size(), 1u);
  EXPECT_FALSE(log.Contains(L"HandleShutdownTimer"));
}

TEST_F(CarrierEndSessionTest, SecondStopOnlyLogs) {
  carrier->StopCarrier(Reason(11), kPartnerId);
  carrier->StopCarrier(Reason(5), kPartnerId);
  Run();
  EXPECT_EQ(carrier->QueuedTypes(), std::vector<uint16_t>{CMD_ENDSESSION});
  EXPECT_TRUE(log.Contains(L"Carrier[42]::StopCarrier: doing nothing, stopping=1, ending=0, reason=KeepAliveTimeout",
                           kslogging::Verbose));
  carrier->EndCarrier(true, nullptr);
  carrier->StopCarrier(Reason(11), kPartnerId);
  Run();
  EXPECT_TRUE(log.Contains(L"doing nothing, stopping=1, ending=1"));
}

TEST_F(CarrierEndSessionTest, IncomingTcpCarrierWithAClosedSocketOnlyClosesIt) {
  session->direction = SessionDirection::Incoming;
  auto connection = std::make_shared<testing::FakeConnection>(
      Port5938, ConnectionProtocol::Tcp,
      std::make_unique<ReliableSocketSendQueue>(ReliableSocketSendQueue::kUnlimited), timerFactory, statistics,
      registry, std::make_shared<ksstd::SynchronousDispatcher>(), std::make_unique<ManualTickCount>(now));
  carrier->AddConnection(connection, 1024);
  connection->CloseConnection(false);
  ASSERT_TRUE(connection->IsClosing());
  const std::size_t waitsBefore = timers->PendingWaits();

  carrier->StopCarrier(Reason(11), kPartnerId);
  Run();
  EXPECT_TRUE(carrier->IsStopping());
  EXPECT_TRUE(carrier->queue.empty());
  EXPECT_EQ(timers->PendingWaits(), waitsBefore);
  EXPECT_TRUE(log.Contains(L"Carrier[42]::StopCarrier(): CloseConnection, ConnectionID", kslogging::Verbose));
  carrier->EndCarrier(true, nullptr);
  Run();
}

}  // namespace
}  // namespace ksasiolib
