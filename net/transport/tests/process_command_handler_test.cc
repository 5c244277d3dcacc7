#include "net/transport/process_command_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "base/testing/capturing_log.h"
#include "base/testing/manual_dispatcher.h"
#include "ipc/acknowledgement.h"
#include "net/network/testing/fake_machine_settings.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/ccommand.h"
#include "net/transport/cmd_data_stream.h"
#include "net/transport/command_type.h"
#include "net/transport/testing/fake_remote_session.h"
#include "net/transport/testing/fake_router_command_relay.h"
#include "wire/bcommand.h"

namespace ksasiolib {
namespace {

using ksnetworkprotocol::CarrierType;
using testing::FakeRemoteSession;
using testing::FakeRCmdAckMap;
using testing::FakeRouterCommandRelayFactory;
using testing::RemovedAck;
using Bytes = std::vector<unsigned char>;

constexpr int64_t kOwnDeviceId = 0x1122334455;

CCommand Command(uint16_t type, const Bytes& payload = {}) { return CCommand(type, payload.data(), payload.size()); }

// Records every operation the dispatchers reach; the base behaviour runs
// only where a test asks for it.
class RecordingHandler : public ProcessCommandHandlerBase {
 public:
  using ProcessCommandHandlerBase::ProcessCommandHandlerBase;

  std::vector<std::wstring> calls;
  bool shuttingDown = false;

  bool IsShuttingDown() override { return shuttingDown; }

#define KS_RECORD_C(name) \
  void name(const CCommand& command) override { Record(L## #name, command.GetType()); }
#define KS_RECORD_CT(name)                                                    \
  void name(const CCommand& command, CarrierType carrier) override {          \
    Record(L## #name, command.GetType(), static_cast<int>(carrier));          \
  }
#define KS_RECORD_R(name) \
  void name(const RouterCommand& routerCommand) override { Record(L## #name, routerCommand.senderId); }
  KS_RECORD_C(ProcessRoutedData)
  KS_RECORD_C(CmdDataStream)
  KS_RECORD_CT(CmdDataBucketStream)
  KS_RECORD_C(CmdDataBucketStreamAck)
  KS_RECORD_C(CmdDataDirected)
  KS_RECORD_CT(ReceiveCmdIdentify)
  KS_RECORD_CT(ReceiveCmdDisconnect)
  KS_RECORD_C(ReceivedCmdPingOk)
  KS_RECORD_CT(ReceiveCmdRequestKeepAlive)
  KS_RECORD_C(ReceivedCmdChangeKeepAlive)
  KS_RECORD_C(ReceivedCmdPing)
  KS_RECORD_C(ReceivedCmdBuddy)
  KS_RECORD_C(ReceivedCmdBuddyWjx)
  KS_RECORD_C(CmdRequestRouteBuddy)
  KS_RECORD_C(CmdRequestRoutingSession)
  KS_RECORD_C(CmdConnectToWaitingthread)
  KS_RECORD_C(CmdRequestConnect)
  KS_RECORD_C(CmdSessionMode)
  KS_RECORD_C(CmdTimeout)
  KS_RECORD_C(CmdNewMasterLogin)
  KS_RECORD_C(CmdRouteCmdToClient)
  KS_RECORD_C(ReceivedMasterResponse)
  KS_RECORD_C(ReceivedMasterCommand)
  KS_RECORD_C(CmdKsConFailed)
  KS_RECORD_CT(CmdEndSession)
  KS_RECORD_C(CmdSessionID)
  KS_RECORD_CT(CmdReconnectToSession)
  KS_RECORD_CT(CmdReconnectToSessionAnswer)
  KS_RECORD_C(CmdMeetingControl)
  KS_RECORD_C(CmdCarrierSwitch)
  KS_RECORD_C(CmdMeetingAuthentication)
  KS_RECORD_C(CmdCongestionControl)
  KS_RECORD_CT(CmdRouterCmd)
  KS_RECORD_C(CmdPartnerReconnect)
  KS_RECORD_CT(CmdBandwidthTest)
  KS_RECORD_C(CmdRequestUdpToRouter)
  KS_RECORD_R(RCmdStartMeeting)
  KS_RECORD_R(RCmdCompleteRoutingMap)
  KS_RECORD_R(RCmdChangeRoutingMap)
  KS_RECORD_R(RCmdRemoveZombieRemoteSession)
  KS_RECORD_R(RCmdAck)
  KS_RECORD_R(RCmdNoRoute)
  KS_RECORD_R(RCmdPingRouter)
  KS_RECORD_R(RCmdPingRouterResponse)
  KS_RECORD_R(RCmdPing)
  KS_RECORD_R(RCmdSecureNetwork)
  KS_RECORD_R(RCmdCompleteProviderRegistrationMap)
  KS_RECORD_R(RCmdChangeProviderRegistrationMap)
#undef KS_RECORD_C
#undef KS_RECORD_CT
#undef KS_RECORD_R
  void ReceiveKeepAliveBeep(CarrierType carrier) override {
    Record(L"ReceiveKeepAliveBeep", static_cast<int>(carrier));
  }
  void CmdDisconnectSwitchToUDP() override { Record(L"CmdDisconnectSwitchToUDP"); }
  void CmdNoPartnerConnect() override { Record(L"CmdNoPartnerConnect"); }

 private:
  template <typename... Args>
  void Record(const wchar_t* name, const Args&... args) {
    std::wstring line = name;
    ((line += L":" + std::to_wstring(args)), ...);
    calls.push_back(line);
  }
};

// A handler subclass that keeps the base behaviour and only reports
// shutdown and identification.
class BaseBehaviourHandler : public ProcessCommandHandlerBase {
 public:
  using ProcessCommandHandlerBase::ProcessCommandHandlerBase;
  bool IsShuttingDown() override { return shuttingDown; }
  void OnIdentified(const IdentifyRecord& record) override { identified.push_back(record); }
  bool shuttingDown = false;
  std::vector<IdentifyRecord> identified;
};

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    services.relayFactory = relayFactory;
    services.ackMap = ackMap;
    services.ioService = ioService;
    services.nowMicroseconds = [this] { return now; };
  }

  template <typename Handler>
  std::unique_ptr<Handler> Make() {
    return std::make_unique<Handler>(&session, settings, statistics, services);
  }

  // An acknowledgement whose final result lands in `result`.
  std::shared_ptr<ksrcmd::RCmdAck> Ack(std::optional<uint32_t>& result) {
    return ksrcmd::RCmdAck::Create([&result](const ksrcmd::RCmdResult& r) { result = r.resultValue; });
  }

  bool Logged(int level, const std::wstring& text) const {
    for (const auto& line : log.Lines()) {
      if (line.level == level && line.message == text) return true;
    }
    return false;
  }

  ksstd::testing::CapturingLog log;
  FakeRemoteSession session;
  std::shared_ptr<ksnetwork::testing::FakeMachineSettings> settings =
      std::make_shared<ksnetwork::testing::FakeMachineSettings>(kOwnDeviceId);
  std::shared_ptr<CAsioStatistics> statistics = std::make_shared<CAsioStatistics>();
  std::shared_ptr<FakeRouterCommandRelayFactory> relayFactory = std::make_shared<FakeRouterCommandRelayFactory>();
  std::shared_ptr<FakeRCmdAckMap> ackMap = std::make_shared<FakeRCmdAckMap>();
  std::shared_ptr<ksstd::testing::ManualDispatcher> ioService = std::make_shared<ksstd::testing::ManualDispatcher>();
  ProcessCommandHandlerBase::Services services;
  int64_t now = 1'000'000;
};

// ---------------------------------------------------------------------------
// Command dispatch

TEST_F(HandlerTest, EachCommandTypeReachesItsOperationWithItsArguments) {
  const struct {
    uint16_t type;
    std::wstring call;  // empty: nothing is called
  } cases[] = {
      // (command, carrier)
      {CMD_IDENTIFY, L"ReceiveCmdIdentify:10:1"},
      {CMD_DISCONNECT, L"ReceiveCmdDisconnect:13:1"},
      {CMD_REQUESTKEEPALIVE2, L"ReceiveCmdRequestKeepAlive:40:1"},
      {CMD_ENDSESSION, L"CmdEndSession:53:1"},
      {CMD_RECONNECT_TO_SESSION, L"CmdReconnectToSession:55:1"},
      {CMD_RECONNECT_TO_SESSION_ANSWER, L"CmdReconnectToSessionAnswer:56:1"},
      {CMD_ROUTERCMD, L"CmdRouterCmd:60:1"},
      {CMD_BANDWIDTH_TEST, L"CmdBandwidthTest:64:1"},
      {CMD_DATA_BUCKET_STREAM, L"CmdDataBucketStream:116:1"},
      {CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED, L"CmdDataBucketStream:119:1"},
      // (carrier) and no arguments
      {CMD_KEEPALIVEBEEP, L"ReceiveKeepAliveBeep:1"},
      {CMD_NOPARTNERCONNECT, L"CmdNoPartnerConnect"},
      {CMD_DISCONNECT_SWITCHEDTOUDP, L"CmdDisconnectSwitchToUDP"},
      // (command), including the types that share an operation
      {CMD_REQUESTCONNECT, L"CmdRequestConnect:11"},
      {CMD_PING, L"ReceivedCmdPing:16"},
      {CMD_PINGOK, L"ReceivedCmdPingOk:17"},
      {CMD_MASTERCOMMAND, L"ReceivedMasterCommand:18"},
      {CMD_MASTERCOMMAND_ENCRYPTED, L"ReceivedMasterCommand:29"},
      {CMD_MASTERRESPONSE_ENCRYPTED, L"ReceivedMasterResponse:30"},
      {kCmdChangeKeepAlive, L"ReceivedCmdChangeKeepAlive:20"},
      {CMD_BUDDY_ENCRYPTED, L"ReceivedCmdBuddy:49"},
      {CMD_REQUESTROUTE_ENCRYPTED, L"CmdRequestRouteBuddy:52"},
      {CMD_BUDDY_WJX, L"ReceivedCmdBuddyWjx:65"},
      {CMD_SESSIONID, L"CmdSessionID:54"},
      {CMD_WEBRTC_SIGNALING_INFO, L"CmdRequestUdpToRouter:76"},
      {CMD_CONGESTION_CONTROL, L"CmdCongestionControl:62"},
      {CMD_DATA_STREAM_DOUBLE_LAYERED, L"CmdDataStream:118"},
      {CMD_DATA_DIRECTED, L"CmdDataDirected:109"},
      {CMD_DATA_BUCKET_STREAM_ACK, L"CmdDataBucketStreamAck:117"},
      {CMD_DATA4, L"ProcessRoutedData:106"},
      {kCmdUdpControl104, L"ProcessRoutedData:104"},
      {CMD_CLOCK_SYNC, L"ProcessRoutedData:120"},
      // dropped silently
      {CMD_STARTLOGGING, L""},
      {CMD_ACK, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CommandTypeToString(c.type));
    auto handler = Make<RecordingHandler>();
    std::optional<uint32_t> result;
    handler->ProcessGatewayCommand(Command(c.type), CarrierType::Router, Ack(result));
    if (c.call.empty()) {
      EXPECT_TRUE(handler->calls.empty());
    } else {
      EXPECT_EQ(handler->calls, std::vector<std::wstring>{c.call});
    }
    // Released by the dispatcher without an answer of the operation: the
    // command counts as delivered.
    EXPECT_EQ(result, kAckDelivered);
    EXPECT_TRUE(log.Lines().empty());
    log.Clear();
  }
}

TEST_F(HandlerTest, UnknownAndUnroutedTypesAreReportedAndNotHandled) {
  session.clientId = 4242;
  session.AddCarrier(CarrierType::UdpToPartner, L"198.51.100.3");
  const struct {
    uint16_t type;
    CarrierType carrier;
    const wchar_t* line;
  } cases[] = {
      {CMD_NET_QUALITY_PING, CarrierType::UdpToPartner,
       L"ProcessCommandHandlerBase[77]::ProcessGatewayCommand(): Receive Unknown Command: CMD_NET_QUALITY_PING, "
       L"ClientID 4242, ClientIP: 198.51.100.3"},
      {CMD_UDPPING, CarrierType::Router,
       L"ProcessCommandHandlerBase[77]::ProcessGatewayCommand(): Receive Unknown Command: CMD_UDPPING, "
       L"ClientID 4242, ClientIP: "},
      {0, CarrierType::Router,
       L"ProcessCommandHandlerBase[77]::ProcessGatewayCommand(): Receive Unknown Command: 0, ClientID 4242, "
       L"ClientIP: "},
      {500, CarrierType::UdpToPartner,
       L"ProcessCommandHandlerBase[77]::ProcessGatewayCommand(): Receive Unknown Command: 500, ClientID 4242, "
       L"ClientIP: 198.51.100.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto handler = Make<RecordingHandler>();
    std::optional<uint32_t> result;
    handler->ProcessGatewayCommand(Command(c.type), c.carrier, Ack(result));
    EXPECT_TRUE(handler->calls.empty());
    EXPECT_EQ(result, kAckNotHandled);
    EXPECT_TRUE(Logged(kslogging::Critical, c.line));
    log.Clear();
  }
  // Without an acknowledgement nothing breaks.
  auto handler = Make<RecordingHandler>();
  handler->ProcessGatewayCommand(Command(500), CarrierType::Router, nullptr);
}

TEST_F(HandlerTest, DuringShutdownOnlyConnectionControlTrafficIsDispatched) {
  const struct {
    uint16_t type;
    bool dispatched;
  } cases[] = {
      {CMD_DISCONNECT, true},  {CMD_KEEPALIVEBEEP, true}, {CMD_ENDSESSION, true}, {CMD_ROUTERCMD, true},
      {CMD_DATA4, false},      {CMD_IDENTIFY, false},     {CMD_ACK, false},       {500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto handler = Make<RecordingHandler>();
    handler->shuttingDown = true;
    std::optional<uint32_t> result;
    {
      auto ack = Ack(result);
      handler->ProcessGatewayCommand(Command(c.type), CarrierType::Router, ack);
      if (!c.dispatched) {
        // Answered at once, not only when released.
        EXPECT_EQ(result, kAckDiscardedDuringShutdown);
      }
    }
    EXPECT_EQ(handler->calls.size(), c.dispatched ? 1u : 0u);
    EXPECT_EQ(result, c.dispatched ? kAckDelivered : kAckDiscardedDuringShutdown);
    if (!c.dispatched) {
      EXPECT_TRUE(Logged(kslogging::Warning, L"ProcessCommandHandlerBase[77]::ProcessGatewayCommand: Dicarding command " +
                                                 CommandTypeToString(c.type) + L" during shutdown."));
    }
    log.Clear();
  }
}

TEST_F(HandlerTest, AnOperationsOwnAnswerOverridesDelivered) {
  class Answering : public RecordingHandler {
   public:
    using RecordingHandler::RecordingHandler;
    void ReceivedCmdPing(const CCommand&) override { pending->SetResult(ksstd::ByteArrayTuple(0, nullptr), 2); }
    std::shared_ptr<ksrcmd::RCmdAck> pending;
  };
  auto handler = Make<Answering>();
  std::optional<uint32_t> result;
  handler->pending = Ack(result);
  handler->ProcessGatewayCommand(Command(CMD_PING), CarrierType::Router, handler->pending);
  EXPECT_EQ(result, 2u);
}

TEST_F(HandlerTest, ProcessRouterCmdCCmdGoesThroughTheDispatcher) {
  auto handler = Make<RecordingHandler>();
  std::optional<uint32_t> result;
  handler->ProcessRouterCmdCCmd(Command(CMD_BUDDY), CarrierType::UdpToRouter, 99, Ack(result));
  EXPECT_EQ(handler->calls, std::vector<std::wstring>{L"ReceivedCmdBuddy:46"});
  EXPECT_EQ(result, kAckDelivered);
}

TEST_F(HandlerTest, BaseDefaultsLogNotImplementedOrDoNothing) {
  auto handler = Make<ProcessCommandHandlerBase>();
  handler->ProcessGatewayCommand(Command(CMD_DATA), CarrierType::Router, nullptr);
  handler->ProcessGatewayCommand(Command(CMD_BANDWIDTH_TEST), CarrierType::Router, nullptr);
  handler->ProcessGatewayCommand(Command(CMD_NOPARTNERCONNECT), CarrierType::Router, nullptr);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, L"ProcessCommandHandlerBase::ProcessRoutedData() not implemented");
  EXPECT_EQ(lines[1].message, L"ProcessCommandHandlerBase[77]::CmdBandwidthTest is not implemented");
  EXPECT_EQ(lines[1].level, kslogging::Critical);

  EXPECT_TRUE(handler->AcceptPeerAddress(L"203.0.113.9", CarrierType::Router));
  EXPECT_FALSE(handler->IsReconnectAllowed());
  EXPECT_FALSE(handler->IsShuttingDown());
  EXPECT_EQ(handler->GetOwner(), &session);
  int completions = 0;
  handler->Shutdown([&] { ++completions; });
  EXPECT_EQ(completions, 1);
  EXPECT_THROW(handler->Shutdown(nullptr), std::bad_function_call);
}

// ---------------------------------------------------------------------------
// Identification

Bytes IdentifyPayload(uint32_t clientId, int64_t clientId64, uint32_t gatewayLevel = 500, uint32_t protocol = 41,
                      uint32_t capabilities = kCapabilityWord, uint32_t buddy = 0x77, std::size_t size = 40) {
  Bytes bytes(std::max<std::size_t>(size, 40));
  ksstd::StoreLittleEndian<uint32_t>(&bytes[0], clientId);
  ksstd::StoreLittleEndian<uint32_t>(&bytes[4], 9);
  ksstd::StoreLittleEndian<uint32_t>(&bytes[8], gatewayLevel);
  ksstd::StoreLittleEndian<uint32_t>(&bytes[12], 2);
  ksstd::StoreLittleEndian<uint32_t>(&bytes[16], protocol);
  ksstd::StoreLittleEndian<uint32_t>(&bytes[20], capabilities);
  ksstd::StoreLittleEndian<uint32_t>(&bytes[24], buddy);
  ksstd::StoreLittleEndian<uint32_t>(&bytes[28], 0x55);
  ksstd::StoreLittleEndian<int64_t>(&bytes[32], clientId64);
  bytes.resize(size);
  return bytes;
}

TEST_F(HandlerTest, IdentifyIsRefusedUnlessItsRecordIsSound) {
  const struct {
    const char* name;
    Bytes payload;
    int64_t currentClientId;
    std::wstring line;  // level 300
  } cases[] = {
      {"33 bytes", IdentifyPayload(7, 7, 500, 41, kCapabilityWord, 1, 33), 0,
       L"ProcessCommandHandlerBase[77]::ReceiveCmdIdentify(): CCommand has wrong size (33 Bytes), IP: 192.0.2.7"},
      {"31 bytes", IdentifyPayload(7, 7, 500, 41, kCapabilityWord, 1, 31), 0,
       L"ProcessCommandHandlerBase[77]::ReceiveCmdIdentify(): CCommand has wrong size (31 Bytes), IP: 192.0.2.7"},
      {"empty", Bytes{}, 0,
       L"ProcessCommandHandlerBase[77]::ReceiveCmdIdentify(): CCommand has wrong size (0 Bytes), IP: 192.0.2.7"},
      {"ids differ", IdentifyPayload(5, 0x100000005), 0,
       L"ProcessCommandHandlerBase[77]::ReceiveCmdIdentify(): ClientID 5 and ClientID64 4294967301 differ"},
      {"negative id", IdentifyPayload(0xFFFFFFFF, -1), 0,
       L"ProcessCommandHandlerBase[77]::ReceiveCmdIdentify(): ClientID 4294967295 and ClientID64 -1 differ"},
      {"no gateway level", IdentifyPayload(7, 7, 0), 0, L"ProcessCommandHandlerBase::ParseIdentify: missing GatewayLevel"},
      {"no buddy features", IdentifyPayload(7, 7, 400, 41, kCapabilityWord, 0), 0,
       L"ProcessCommandHandlerBase::ParseIdentify: missing supportedFeaturesBuddy"},
      {"other id already set", IdentifyPayload(7, 7), 8,
       L"ProcessCommandHandlerBase[77]::ReceiveCmdIdentify(): ClientID 7 already set (8), IP 192.0.2.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRemoteSession fresh;
    fresh.AddCarrier(CarrierType::Router);
    fresh.clientId = c.currentClientId;
    fresh.direction = SessionDirection::Incoming;
    BaseBehaviourHandler handler(&fresh, settings, statistics, services);
    handler.ProcessGatewayCommand(Command(CMD_IDENTIFY, c.payload), CarrierType::Router, nullptr);
    EXPECT_TRUE(Logged(kslogging::Error, c.line));
    EXPECT_EQ(fresh.clientIdSets, 0);
    EXPECT_FALSE(fresh.ident.has_value());
    EXPECT_FALSE(fresh.flags.has_value());
    EXPECT_TRUE(fresh.sent.empty());
    EXPECT_TRUE(handler.identified.empty());
    log.Clear();
  }
}

TEST_F(HandlerTest, IdentifyIsAccepted) {
  const struct {
    const char* name;
    Bytes payload;
    SessionDirection direction;
    int64_t currentClientId;
    int64_t expectedClientId;    // the session's afterwards
    int64_t expectedRecordId64;  // the stored record's full id
    uint32_t expectedBuddy;
    uint32_t expectedSecond;
    bool sessionIdSent;
  } cases[] = {
      {"old 32-byte record", IdentifyPayload(7, 0, 500, 41, kCapabilityWord, 0x77, 32), SessionDirection::Outgoing, 0,
       7, 7, 0x77, 0x55, false},
      {"48 bytes, first 40 count", IdentifyPayload(0x10, 0x10, 500, 41, kCapabilityWord, 0x77, 48),
       SessionDirection::Incoming, 0, 0x10, 0x10, 0x77, 0x55, true},
      {"same id again", IdentifyPayload(7, 7), SessionDirection::Outgoing, 7, 7, 7, 0x77, 0x55, false},
      {"id 0 keeps the current one", IdentifyPayload(0, 0), SessionDirection::Outgoing, 9, 9, 0, 0x77, 0x55, false},
      {"id beyond 32 bits", IdentifyPayload(0, 0x100000005), SessionDirection::Outgoing, 0, 0x100000005, 0x100000005,
       0x77, 0x55, false},
      {"words not announced are cleared",
       IdentifyPayload(7, 7, 500, 41, kCapabilityWord & ~(kCapabilityBuddyFeatures | kCapabilitySecondFeatures), 0x77),
       SessionDirection::Outgoing, 0, 7, 7, 0, 0, false},
      {"low gateway level needs no buddy features", IdentifyPayload(7, 7, 399, 41, kCapabilityWord, 0),
       SessionDirection::Outgoing, 0, 7, 7, 0, 0x55, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRemoteSession fresh;
    fresh.direction = c.direction;
    fresh.clientId = c.currentClientId;
    fresh.reconnectInfo = ReconnectInfo{0xA1B2C3D4, 0x0102, Bytes(16, 0xEE)};
    BaseBehaviourHandler handler(&fresh, settings, statistics, services);
    handler.ProcessGatewayCommand(Command(CMD_IDENTIFY, c.payload), CarrierType::UdpToPartner, nullptr);
    EXPECT_EQ(fresh.clientId, c.expectedClientId);
    ASSERT_TRUE(fresh.ident.has_value());
    EXPECT_EQ(fresh.ident->supportedFeaturesBuddy, c.expectedBuddy);
    EXPECT_EQ(fresh.ident->secondFeatures, c.expectedSecond);
    EXPECT_EQ(fresh.ident->clientId64, c.expectedRecordId64);
    EXPECT_EQ(fresh.flags, fresh.ident->capabilities);
    ASSERT_EQ(handler.identified.size(), 1u);
    EXPECT_EQ(handler.identified[0], *fresh.ident);
    EXPECT_TRUE(fresh.endReasons.empty());
    if (c.sessionIdSent) {
      EXPECT_EQ(fresh.modeFlag, true);
      ASSERT_EQ(fresh.sent.size(), 1u);
      const auto& sent = fresh.sent[0];
      EXPECT_EQ(sent.command.GetType(), CMD_SESSIONID);
      EXPECT_EQ(sent.carrier, CarrierType::UdpToPartner);
      EXPECT_FALSE(sent.withCompletion);
      Bytes expected = {24, 0, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1};
      expected.insert(expected.end(), 16, 0xEE);
      Bytes payload;
      sent.command.ReadBytes(payload, 0, 0);
      EXPECT_EQ(payload, expected);
    } else {
      EXPECT_FALSE(fresh.modeFlag.has_value());
      EXPECT_TRUE(fresh.sent.empty());
    }
    EXPECT_TRUE(log.Lines().empty());
    log.Clear();
  }
}

TEST_F(HandlerTest, APeerAtProtocolLevelFortyIsDisconnected) {
  session.direction = SessionDirection::Incoming;
  auto handler = Make<BaseBehaviourHandler>();
  handler->ProcessGatewayCommand(Command(CMD_IDENTIFY, IdentifyPayload(7, 7, 500, 40)), CarrierType::Router, nullptr);
  EXPECT_EQ(session.endReasons, std::vector<EndSessionReason>{EndSessionReason::PlannedDisconnect});
  EXPECT_EQ(session.clientId, 7);
  EXPECT_TRUE(session.ident.has_value());
  EXPECT_FALSE(session.flags.has_value());
  EXPECT_TRUE(session.sent.empty());
  EXPECT_TRUE(handler->identified.empty());
}

TEST_F(HandlerTest, BuiltIdentifyRecordReadsBack) {
  const auto bytes = BuildIdentifyRecord(0x100000005, 3, 500, 0x44, 0x66, false);
  auto record = ReadIdentifyRecord(bytes.data(), bytes.size());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->clientId, 0u);  // does not fit in 32 bits
  EXPECT_EQ(record->clientId64, 0x100000005);
  EXPECT_EQ(record->protocolLevel, 41u);
  EXPECT_EQ(record->capabilities, 0x196BDBu);
  EXPECT_EQ(BuildIdentifyRecord(5, 3, 500, 0, 0, true)[0], 5);
  EXPECT_EQ(ReadIdentifyRecord(BuildIdentifyRecord(5, 3, 500, 0, 0, true).data(), 40)->capabilities, 0x196FDBu);
}

TEST_F(HandlerTest, SessionIdStoresTheReconnectInfo) {
  Bytes withKey = {24, 0, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01};
  withKey.insert(withKey.end(), 16, 0xAB);
  Bytes longerThanSaid = withKey;
  longerThanSaid.push_back(0);
  Bytes saysEight = withKey;
  saysEight[0] = 8;
  const struct {
    const char* name;
    Bytes payload;
    bool stored;
    std::size_t keySize;
  } cases[] = {
      {"7 bytes", Bytes(7, 1), false, 0},
      {"8 bytes", Bytes{8, 0, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01}, true, 0},
      {"with key", withKey, true, 16},
      {"length field disagrees", longerThanSaid, true, 0},
      {"key not announced", saysEight, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRemoteSession fresh;
    BaseBehaviourHandler handler(&fresh, settings, statistics, services);
    handler.ProcessGatewayCommand(Command(CMD_SESSIONID, c.payload), CarrierType::Router, nullptr);
    EXPECT_EQ(fresh.storedReconnectInfo.has_value(), c.stored);
    EXPECT_EQ(fresh.modeFlag.has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(fresh.storedReconnectInfo->sessionNumber, 0x01020304u);
      EXPECT_EQ(fresh.storedReconnectInfo->checkValue, 0x0102u);
      EXPECT_EQ(fresh.storedReconnectInfo->key.size(), c.keySize);
    } else {
      EXPECT_TRUE(Logged(kslogging::Error, L"ProcessCommandHandlerBase::CmdSessionID: sData too short"));
    }
  }
}

// ---------------------------------------------------------------------------
// Commands for the carriers

TEST_F(HandlerTest, CarrierCommandsGoToTheCarrierThatDeliveredThem) {
  const struct {
    uint16_t type;
    Bytes payload;
    std::wstring carrierCall;
  } cases[] = {
      {CMD_DISCONNECT, {}, L"Disconnect:13"},
      {CMD_KEEPALIVEBEEP, {}, L"Beep"},
      {CMD_ENDSESSION, {1}, L"EndSession:53:" + std::to_wstring(kOwnDeviceId)},
      {CMD_RECONNECT_TO_SESSION_ANSWER, {1, 2, 3, 4}, L"ReconnectAnswer:4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    FakeRemoteSession fresh;
    auto udp = fresh.AddCarrier(CarrierType::UdpToPartner);
    auto router = fresh.AddCarrier(CarrierType::Router);
    BaseBehaviourHandler handler(&fresh, settings, statistics, services);
    handler.ProcessGatewayCommand(Command(c.type, c.payload), CarrierType::UdpToPartner, nullptr);
    EXPECT_EQ(udp->calls, std::vector<std::wstring>{c.carrierCall});
    EXPECT_TRUE(router->calls.empty());
  }
}

TEST_F(HandlerTest, CarrierCommandsForAMissingCarrierAreLogged) {
  session.clientId = 12;
  const struct {
    uint16_t type;
    Bytes payload;
    int level;
    const wchar_t* line;
  } cases[] = {
      {CMD_DISCONNECT, {}, kslogging::Info,
       L"ProcessCommandHandlerBase[77]::ReceiveCmdDisconnect: received CMD_DISCONNECT for non-existing carrier "
       L"UdpToRouter, ClientID 12"},
      {CMD_KEEPALIVEBEEP, {}, kslogging::Info,
       L"ProcessCommandHandlerBase[77]::ReceiveKeepAliveBeep(): received KeepAliveBeep for non-existing carrier "
       L"UdpToRouter, ClientID 12"},
      {CMD_ENDSESSION, {}, kslogging::Warning,
       L"ProcessCommandHandlerBase[77]::CmdEndSession(): received CmdEndSession for non-existing carrier "
       L"UdpToRouter, ClientID: 12"},
      {CMD_RECONNECT_TO_SESSION_ANSWER, {1, 2, 3, 4}, kslogging::Warning,
       L"ProcessCommandHandlerBase[77]::CmdReconnectToSessionAnswer(): received for non-existing carrier "
       L"UdpToRouter, ClientID: 12"},
      {CMD_RECONNECT_TO_SESSION_ANSWER, {1, 2, 3}, kslogging::Error,
       L"ProcessCommandHandlerBase::CmdReconnectToSessionAnswer(). CCommand is too short"},
  };
  auto router = session.AddCarrier(CarrierType::Router);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto handler = Make<BaseBehaviourHandler>();
    handler->ProcessGatewayCommand(Command(c.type, c.payload), CarrierType::UdpToRouter, nullptr);
    EXPECT_TRUE(Logged(c.level, c.line));
    log.Clear();
  }
  EXPECT_TRUE(router->calls.empty());
}

TEST_F(HandlerTest, AShortReconnectAnswerNeverReachesTheCarrier) {
  auto router = session.AddCarrier(CarrierType::Router);
  auto handler = Make<BaseBehaviourHandler>();
  handler->ProcessGatewayCommand(Command(CMD_RECONNECT_TO_SESSION_ANSWER, {1, 2, 3}), CarrierType::Router, nullptr);
  EXPECT_TRUE(router->calls.empty());
}

TEST_F(HandlerTest, EndOfSessionAlsoClosesThePassiveCarrier) {
  const struct {
    const char* name;
    CarrierType receiving;
    CarrierType passive;
    bool passiveExists;
    bool passiveClosed;
  } cases[] = {
      {"passive UDP closed", CarrierType::Router, CarrierType::UdpToPartner, true, true},
      {"passive is the receiving one", CarrierType::UdpToPartner, CarrierType::UdpToPartner, true, false},
      {"no passive carrier", CarrierType::Router, CarrierType::UdpToPartner, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRemoteSession fresh;
    fresh.passiveType = c.passive;
    auto receiving = fresh.AddCarrier(c.receiving);
    std::shared_ptr<testing::FakeCarrier> passive;
    if (c.passiveExists && c.passive != c.receiving) passive = fresh.AddCarrier(c.passive);
    BaseBehaviourHandler handler(&fresh, settings, statistics, services);
    handler.ProcessGatewayCommand(Command(CMD_ENDSESSION), c.receiving, nullptr);
    ASSERT_EQ(receiving->calls.size(), 1u);
    EXPECT_EQ(receiving->calls[0].rfind(L"EndSession:", 0), 0u);
    if (passive) {
      EXPECT_EQ(passive->calls, std::vector<std::wstring>{L"EndCarrier:1"});
    }
    EXPECT_EQ(Logged(kslogging::Info, L"ProcessCommandHandlerBase[77]::CmdEndSession(): closing passive carrier "
                                      L"UdpToPartner, ClientID: 0"),
              c.passiveClosed);
    log.Clear();
  }
}

// ---------------------------------------------------------------------------
// Router commands

Bytes RouterPiece(int64_t sender, int64_t target) {
  Bytes bytes(20, 0);
  ksstd::StoreLittleEndian<int64_t>(&bytes[0], sender);
  ksstd::StoreLittleEndian<int64_t>(&bytes[8], target);
  return bytes;
}

TEST_F(HandlerTest, RouterCommandPiecesGoToTheRelayOnlyWhereAccepted) {
  session.clientId = 3;
  auto handler = Make<BaseBehaviourHandler>();
  EXPECT_EQ(relayFactory->created, 1);

  handler->ProcessGatewayCommand(Command(CMD_ROUTERCMD, {0xAA, 0xBB}), CarrierType::Router, nullptr);
  EXPECT_TRUE(Logged(kslogging::Error, L"ProcessCommandHandlerBase[77]::CmdRouterCmd(): cmd too short, 2 bytes, Dump:\n" +
                                           kslogging::HexDump("\xAA\xBB", 2)));

  handler->ProcessGatewayCommand(Command(CMD_ROUTERCMD, RouterPiece(100, 200)), CarrierType::Router, nullptr);
  EXPECT_TRUE(Logged(kslogging::Error, L"ProcessCommandHandlerBase[77]::CmdRouterCmd(): RCmd not supported, ClientID 3, "
                                       L"SenderID: 100, TargetID: 200"));
  EXPECT_TRUE(relayFactory->received.empty());

  session.flags = kSessionFlagRouterCommands;
  handler->ProcessGatewayCommand(Command(CMD_ROUTERCMD, RouterPiece(100, 200)), CarrierType::UdpToRouter, nullptr);
  ASSERT_EQ(relayFactory->received.size(), 1u);
  EXPECT_EQ(relayFactory->received[0].carrier, CarrierType::UdpToRouter);
  EXPECT_EQ(relayFactory->received[0].piece.senderId, 100);
  EXPECT_EQ(relayFactory->received[0].piece.targetId, 200);
  EXPECT_EQ(relayFactory->received[0].ownDeviceId, kOwnDeviceId);
}

TEST_F(HandlerTest, TheDumpOfAnUnreadablePieceIsBounded) {
  services.relayFactory = nullptr;  // and no process-wide one: nothing reads pieces
  auto handler = Make<BaseBehaviourHandler>();
  handler->ProcessGatewayCommand(Command(CMD_ROUTERCMD, Bytes(3000, 0x41)), CarrierType::Router, nullptr);
  EXPECT_TRUE(Logged(kslogging::Error, L"ProcessCommandHandlerBase[77]::CmdRouterCmd(): cmd too short, 3000 bytes, "
                                       L"Dump:\n" + kslogging::HexDump(Bytes(1024, 0x41).data(), 1024)));
}

TEST_F(HandlerTest, WithoutOwnServicesTheProcessWideRouterCodeIsUsed) {
  auto globalFactory = std::make_shared<FakeRouterCommandRelayFactory>();
  auto globalMap = std::make_shared<FakeRCmdAckMap>();
  SetRouterCommandHandlerRelayFactory(globalFactory);
  SetRCmdAckMap(globalMap);
  services.relayFactory = nullptr;
  services.ackMap = nullptr;
  session.flags = kSessionFlagRouterCommands;
  {
    auto handler = Make<BaseBehaviourHandler>();
    EXPECT_EQ(globalFactory->created, 1);
    handler->ProcessGatewayCommand(Command(CMD_ROUTERCMD, RouterPiece(1, 2)), CarrierType::Router, nullptr);
    EXPECT_EQ(globalFactory->received.size(), 1u);
    RouterCommand noRoute;
    noRoute.senderId = 8;
    noRoute.command = std::make_shared<ksbcommand::BCommand>(2, 11);
    noRoute.command->SetParamUInt(1, 5);
    noRoute.command->SetParamCompactInteger(2, 6);
    handler->ProcessRouterCmdBCmd(noRoute);
    ioService->RunAll();
    EXPECT_EQ(globalMap->removed, (std::vector<RemovedAck>{{5, 6, 8, kAckNoRoute, {}}}));
  }
  SetRouterCommandHandlerRelayFactory(nullptr);
  SetRCmdAckMap(nullptr);
  // Withdrawn: a new handler has no relay and pieces are dropped.
  auto handler = Make<BaseBehaviourHandler>();
  handler->ProcessGatewayCommand(Command(CMD_ROUTERCMD, RouterPiece(1, 2)), CarrierType::Router, nullptr);
  EXPECT_EQ(globalFactory->created, 1);
  EXPECT_EQ(globalFactory->received.size(), 1u);
}

RouterCommand Routed(uint8_t commandClass, uint8_t type, std::shared_ptr<ksrcmd::RCmdAck> ack = nullptr) {
  RouterCommand routed;
  routed.senderId = 555;
  routed.targetId = kOwnDeviceId;
  routed.command = std::make_shared<ksbcommand::BCommand>(type, commandClass);
  routed.acknowledgement = std::move(ack);
  return routed;
}

TEST_F(HandlerTest, RouterCommandsReachTheOperationOfTheirClassAndType) {
  const struct {
    uint8_t commandClass;
    uint8_t type;
    std::wstring call;  // empty: refused with "not handled"
    int level;          // of the refusal line
  } cases[] = {
      {11, 1, L"RCmdAck:555", 0},
      {11, 2, L"RCmdNoRoute:555", 0},
      {11, 3, L"", kslogging::Warning},
      {15, 4, L"RCmdSecureNetwork:555", 0},
      {7, 1, L"RCmdStartMeeting:555", 0},
      {7, 7, L"RCmdCompleteRoutingMap:555", 0},
      {7, 8, L"RCmdChangeRoutingMap:555", 0},
      {7, 9, L"RCmdRemoveZombieRemoteSession:555", 0},
      {7, 11, L"RCmdPingRouter:555", 0},
      {7, 12, L"RCmdPingRouterResponse:555", 0},
      {7, 13, L"RCmdPing:555", 0},
      {7, 17, L"RCmdCompleteProviderRegistrationMap:555", 0},
      {7, 18, L"RCmdChangeProviderRegistrationMap:555", 0},
      {7, 2, L"", kslogging::Critical},
      {3, 1, L"", kslogging::Warning},
      {0, 0, L"", kslogging::Warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.commandClass) + "/" + std::to_string(c.type));
    auto handler = Make<RecordingHandler>();
    std::optional<uint32_t> result;
    handler->ProcessRouterCmdBCmd(Routed(c.commandClass, c.type, Ack(result)));
    if (c.call.empty()) {
      EXPECT_TRUE(handler->calls.empty());
      EXPECT_EQ(result, kAckNotHandled);
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_EQ(log.Lines()[0].level, c.level);
    } else {
      EXPECT_EQ(handler->calls, std::vector<std::wstring>{c.call});
      // Left to the operation: released unanswered it reports not handled.
      EXPECT_EQ(result, ksrcmd::Result::NotHandled);
    }
    log.Clear();
  }
}

TEST_F(HandlerTest, DuringShutdownOnlyRouterControlCommandsAreKept) {
  auto handler = Make<RecordingHandler>();
  handler->shuttingDown = true;
  std::optional<uint32_t> result;
  handler->ProcessRouterCmdBCmd(Routed(7, 13, Ack(result)));
  handler->ProcessRouterCmdBCmd(Routed(11, 1));
  EXPECT_EQ(handler->calls, std::vector<std::wstring>{L"RCmdAck:555"});
  EXPECT_TRUE(Logged(kslogging::Warning,
                     L"ProcessCommandHandlerBase[77]::ProcessRouterCmdBCmd(): Discarding BCommand during shutdown: "
                     L"CC=7 CT=13"));
  EXPECT_EQ(result, ksrcmd::Result::NotHandled);  // untouched, reported when released
}

TEST_F(HandlerTest, RouterPingIsAnsweredDelivered) {
  auto handler = Make<BaseBehaviourHandler>();
  std::optional<uint32_t> result;
  auto ack = Ack(result);
  handler->ProcessRouterCmdBCmd(Routed(7, 13, ack));
  EXPECT_EQ(result, kAckDelivered);
  EXPECT_TRUE(Logged(kslogging::Verbose, L"ProcessCommandHandlerBase[77]::RCmdPing(): Received ping from 555"));
}

TEST_F(HandlerTest, RouterAcknowledgementsCompleteTheWaitingCommandOnTheIoService) {
  const Bytes answer = {9, 8, 7};
  const struct {
    const char* name;
    uint8_t type;
    int64_t target;
    RemovedAck expected;
    uint64_t ackCount, noRouteCount;
  } cases[] = {
      {"ack, 4-byte target", 1, 4000, {31, 4000, 555, 1, answer}, 1, 0},
      {"ack, 8-byte target", 1, 0x123456789A, {31, 0x123456789A, 555, 1, answer}, 1, 0},
      {"no route", 2, 4000, {31, 4000, 555, kAckNoRoute, {}}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ackMap->removed.clear();
    auto fresh = std::make_shared<CAsioStatistics>();
    BaseBehaviourHandler handler(&session, settings, fresh, services);
    RouterCommand routed = Routed(11, c.type);
    routed.command->SetParamUInt(1, 31);
    routed.command->SetParamCompactInteger(2, c.target);
    routed.command->SetParamUInt(3, 1);
    routed.command->SetParamBuffer(4, answer.data(), answer.size());
    handler.ProcessRouterCmdBCmd(routed);
    EXPECT_TRUE(ackMap->removed.empty());  // not on the caller's stack
    ioService->RunAll();
    EXPECT_EQ(ackMap->removed, std::vector<RemovedAck>{c.expected});
    EXPECT_EQ(fresh->GetCounter(kCounterRecvRCmdAck), c.ackCount);
    EXPECT_EQ(fresh->GetCounter(kCounterRecvRCmdNoRoute), c.noRouteCount);
  }
}

TEST_F(HandlerTest, RouterCommandDefaultsLogAndLeaveTheAcknowledgement) {
  session.clientId = 6;
  auto handler = Make<BaseBehaviourHandler>();
  std::optional<uint32_t> result;
  {
    auto ack = Ack(result);
    handler->ProcessRouterCmdBCmd(Routed(7, 8, ack));
    EXPECT_FALSE(result.has_value());
  }
  EXPECT_TRUE(Logged(kslogging::Critical, L"ProcessCommandHandlerBase[77]::RCmdChangeRoutingMap(): Not implemented, "
                                          L"ClientID: 6, SenderID: 555, Dump: CC=7 CT=8"));
}

// ---------------------------------------------------------------------------
// Receive rate over bucket streams

Bytes BucketPayload(uint32_t stream, uint16_t flags, uint32_t sequence, std::size_t size) {
  Bytes bytes(std::max<std::size_t>(size, 20), 0);
  ksstd::StoreLittleEndian<uint16_t>(&bytes[0], 20);
  ksstd::StoreLittleEndian<uint16_t>(&bytes[2], flags);
  ksstd::StoreLittleEndian<uint32_t>(&bytes[4], sequence);
  ksstd::StoreLittleEndian<uint32_t>(&bytes[8], stream);
  return bytes;
}

class ReceiveRateTest : public HandlerTest {
 protected:
  // One burst of two packets that count `bytes` in all (5 per packet on
  // top of the payload), `elapsed` microseconds apart.
  void Burst(ProcessCommandHandlerBase& handler, uint32_t stream, uint64_t bytes, int64_t elapsed) {
    const std::size_t first = 20;
    handler.ProcessGatewayCommand(Command(CMD_DATA_BUCKET_STREAM, BucketPayload(stream, 0, 1, first)),
                                  CarrierType::UdpToPartner, nullptr);
    now += elapsed;
    handler.ProcessGatewayCommand(
        Command(CMD_DATA_BUCKET_STREAM, BucketPayload(stream, kStreamFlagBurstEnd, 2, bytes - first - 10)),
        CarrierType::UdpToPartner, nullptr);
  }

  static uint32_t AckElapsed(const FakeRemoteSession::Sent& sent) {
    Bytes payload;
    sent.command.ReadBytes(payload, 0, 0);
    return ksstd::LoadLittleEndian<uint32_t>(&payload[8]);
  }
};

TEST_F(ReceiveRateTest, OnlyTheEndOfABurstIsAcknowledged) {
  auto handler = Make<BaseBehaviourHandler>();
  handler->ProcessGatewayCommand(Command(CMD_DATA_BUCKET_STREAM, BucketPayload(4, 0, 1, 100)), CarrierType::Router,
                                 nullptr);
  EXPECT_TRUE(session.sent.empty());
  now += 700;
  handler->ProcessGatewayCommand(Command(CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED,
                                         [] {
                                           Bytes b = BucketPayload(4, kStreamFlagBurstEnd, 0x0A0B0C0D, 30);
                                           b[0] = 24;
                                           return b;
                                         }()),
                                 CarrierType::Router, nullptr);
  ASSERT_EQ(session.sent.size(), 1u);
  const auto& sent = session.sent[0];
  EXPECT_EQ(sent.command.GetType(), CMD_DATA_BUCKET_STREAM_ACK);
  EXPECT_EQ(sent.carrier, CarrierType::BestCarrier);
  Bytes payload;
  sent.command.ReadBytes(payload, 0, 0);
  EXPECT_EQ(payload, (Bytes{0x0D, 0x0C, 0x0B, 0x0A, 4, 0, 0, 0, 0xBC, 0x02, 0, 0}));
}

TEST_F(ReceiveRateTest, ABurstEndWithoutAStartReportsZeroAndAddsNoSample) {
  auto handler = Make<BaseBehaviourHandler>();
  for (int i = 0; i < 30; ++i) {
    now += 1000;
    handler->ProcessGatewayCommand(Command(CMD_DATA_BUCKET_STREAM, BucketPayload(1, kStreamFlagBurstEnd, i, 9000)),
                                   CarrierType::Router, nullptr);
  }
  ASSERT_EQ(session.sent.size(), 30u);
  for (const auto& sent : session.sent) EXPECT_EQ(AckElapsed(sent), 0u);
  EXPECT_EQ(handler->GetReceiveRate(), 0u);
}

TEST_F(ReceiveRateTest, RateEstimates) {
  const struct {
    const char* name;
    int bursts;
    uint64_t bytes;
    int64_t elapsed;
    uint32_t rate;
  } cases[] = {
      {"26 bursts of 10000 bytes in 1 ms", 26, 10000, 1000, 10'000'000},
      {"25 bursts are not enough", 25, 10000, 1000, 0},
      {"bursts of 5000 bytes are too small", 30, 5000, 1000, 0},
      {"bursts of no time are not samples", 30, 10000, 0, 0},
      {"a clock that steps back gives no sample", 30, 10000, -5000, 0},
      {"one microsecond per burst", 26, 5001, 1, 4'294'967'295u},  // saturates
      {"slow link", 26, 6000, 6'000'000, 1000},
      {"bursts longer than the 32-bit acknowledgement", 26, 1'000'000, 5'000'000'000, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = Make<BaseBehaviourHandler>();
    for (int i = 0; i < c.bursts; ++i) Burst(*handler, 9, c.bytes, c.elapsed);
    EXPECT_EQ(handler->GetReceiveRate(), c.rate);
  }
}

TEST_F(ReceiveRateTest, StreamsAreTimedApartAndTheEstimateStartsAfresh) {
  auto handler = Make<BaseBehaviourHandler>();
  // Interleaved streams: each burst is timed from its own first packet.
  for (int i = 0; i < 13; ++i) {
    handler->ProcessGatewayCommand(Command(CMD_DATA_BUCKET_STREAM, BucketPayload(1, 0, 1, 20)), CarrierType::Router,
                                   nullptr);
    now += 500;
    handler->ProcessGatewayCommand(Command(CMD_DATA_BUCKET_STREAM, BucketPayload(2, 0, 1, 20)), CarrierType::Router,
                                   nullptr);
    now += 500;
    handler->ProcessGatewayCommand(
        Command(CMD_DATA_BUCKET_STREAM, BucketPayload(1, kStreamFlagBurstEnd, 2, 10000 - 30)), CarrierType::Router,
        nullptr);
    now += 500;
    handler->ProcessGatewayCommand(
        Command(CMD_DATA_BUCKET_STREAM, BucketPayload(2, kStreamFlagBurstEnd, 2, 10000 - 30)), CarrierType::Router,
        nullptr);
  }
  // 26 bursts of 10000 bytes in 1000 microseconds each.
  EXPECT_EQ(handler->GetReceiveRate(), 10'000'000u);
  // The next estimate uses only the bursts after the first one.
  for (int i = 0; i < 26; ++i) Burst(*handler, 3, 10000, 2000);
  EXPECT_EQ(handler->GetReceiveRate(), 5'000'000u);
}

TEST_F(ReceiveRateTest, MalformedStreamHeadersAreDroppedSilently) {
  auto handler = Make<BaseBehaviourHandler>();
  Bytes shortHeaderLength = BucketPayload(1, kStreamFlagBurstEnd, 1, 40);
  shortHeaderLength[0] = 19;
  Bytes attachedTooLong = BucketPayload(1, kStreamFlagBurstEnd, 1, 40);
  attachedTooLong[0] = 24;
  ksstd::StoreLittleEndian<uint32_t>(&attachedTooLong[20], 0xFFFFFFF0);
  handler->ProcessGatewayCommand(Command(CMD_DATA_BUCKET_STREAM, Bytes(19, 0)), CarrierType::Router, nullptr);
  handler->ProcessGatewayCommand(Command(CMD_DATA_BUCKET_STREAM, shortHeaderLength), CarrierType::Router, nullptr);
  handler->ProcessGatewayCommand(Command(CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED, attachedTooLong), CarrierType::Router,
                                 nullptr);
  EXPECT_TRUE(session.sent.empty());
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace ksasiolib
