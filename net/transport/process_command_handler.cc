#include "net/transport/process_command_handler.h"

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "base/byte_array.h"
#include "base/dispatcher.h"
#include "base/io_service.h"
#include "base/little_endian.h"
#include "base/log_format.h"
#include "ipc/acknowledgement.h"
#include "net/network/machine_settings.h"
#include "net/transport/asio_statistics.h"
#include "net/transport/ccommand.h"
#include "net/transport/cmd_data_stream.h"
#include "net/transport/command_type.h"
#include "net/transport/router_command_relay.h"
#include "wire/bcommand.h"

namespace ksasiolib {
namespace {

using kslogging::Log;
using ksnetworkprotocol::CarrierTypeToString;

constexpr kslogging::LogLevel kLevel70 = kslogging::Verbose;
constexpr kslogging::LogLevel kLevel100 = kslogging::Info;
constexpr kslogging::LogLevel kLevel200 = kslogging::Warning;
constexpr kslogging::LogLevel kLevel300 = kslogging::Error;
constexpr kslogging::LogLevel kLevel400 = kslogging::Critical;

// Bursts of at most this many bytes are too small to time.
constexpr uint64_t kMinimumBurstBytes = 5000;
// The estimate is taken over more than this many bursts.
constexpr uint64_t kBurstsPerEstimate = 25;
// Counted per bucket-stream packet on top of its payload.
constexpr uint64_t kPacketOverheadBytes = 5;
constexpr std::size_t kMaxDumpBytes = 1024;
constexpr std::size_t kBucketStreamAckSize = 12;
constexpr std::size_t kMinReconnectAnswerSize = 4;

// BCommand parameters of a router acknowledgement.
constexpr uint8_t kAckParamCommandId = 1;
constexpr uint8_t kAckParamTargetId = 2;
constexpr uint8_t kAckParamResult = 3;
constexpr uint8_t kAckParamPayload = 4;

// Router control and router command types.
constexpr uint8_t kRouterControlAck = 1;
constexpr uint8_t kRouterControlNoRoute = 2;

void NotImplemented(const wchar_t* text) { Log(kLevel400, text); }

std::wstring CommandText(const std::shared_ptr<ksbcommand::BCommand>& command) {
  return command ? command->ToLogString() : std::wstring();
}

uint8_t CommandClass(const std::shared_ptr<ksbcommand::BCommand>& command) {
  return command ? command->GetCommandClass() : 0;
}

// The dispatcher marks an acknowledgement as delivered before it hands the
// command on: a handler that never answers leaves "delivered" standing,
// which the acknowledgement reports when it is released.
void MarkDelivered(const AckPtr& ack) {
  ack->SetResultValue(kAckDelivered);
}

void Complete(const AckPtr& ack, uint32_t result) {
  if (ack) {
    ack->SetResult(ksstd::ByteArrayTuple(0, nullptr), result);
  }
}

int64_t SteadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProcessCommandHandlerBase::ProcessCommandHandlerBase(IRemoteSession* owner,
                                                     std::shared_ptr<ksnetwork::MachineSettings> settings,
                                                     std::shared_ptr<IAsioStatistics> statistics, Services services)
    : m_Owner(owner),
      m_OwnerStrand(owner != nullptr ? owner->GetStrand() : nullptr),
      m_Settings(std::move(settings)),
      m_Statistics(std::move(statistics)),
      m_Services(std::move(services)) {
  if (!m_Services.relayFactory) {
    m_Services.relayFactory = GetRouterCommandHandlerRelayFactory();
  }
  if (!m_Services.nowMicroseconds) {
    m_Services.nowMicroseconds = &SteadyMicroseconds;
  }
  if (m_Services.relayFactory) {
    m_RouterCommandRelay = m_Services.relayFactory->Create(*this);
  }
}

ProcessCommandHandlerBase::~ProcessCommandHandlerBase() = default;

int64_t ProcessCommandHandlerBase::GetOwnDeviceId() const { return m_Settings ? m_Settings->GetOwnDeviceId() : 0; }

std::wstring ProcessCommandHandlerBase::CarrierIP(CarrierType carrier) {
  std::shared_ptr<ICarrier> found = m_Owner->GetCarrier(carrier);
  return found ? found->GetIP() : std::wstring();
}

// ---------------------------------------------------------------------------
// Dispatch

void ProcessCommandHandlerBase::ProcessGatewayCommand(const CCommand& command, CarrierType carrier, const AckPtr& ack) {
  const uint16_t type = command.GetType();
  if (IsShuttingDown() && type != CMD_DISCONNECT && type != CMD_KEEPALIVEBEEP && type != CMD_ENDSESSION &&
      type != CMD_ROUTERCMD) {
    Complete(ack, kAckDiscardedDuringShutdown);
    Log(kLevel200, L"ProcessCommandHandlerBase[%1%]::ProcessGatewayCommand: Dicarding command %2% during shutdown.",
        m_Owner->GetRemoteSessionID(), CommandTypeToString(type));
    return;
  }
  if (ack) {
    MarkDelivered(ack);
  }
  switch (type) {
    case CMD_IDENTIFY: ReceiveCmdIdentify(command, carrier); return;
    case CMD_REQUESTCONNECT: CmdRequestConnect(command); return;
    case CMD_DISCONNECT: ReceiveCmdDisconnect(command, carrier); return;
    case CMD_KSCONNECTIONFAILED: CmdKsConFailed(command); return;
    case CMD_PING: ReceivedCmdPing(command); return;
    case CMD_PINGOK: ReceivedCmdPingOk(command); return;
    case CMD_MASTERCOMMAND:
    case CMD_MASTERCOMMAND_ENCRYPTED: ReceivedMasterCommand(command); return;
    case CMD_MASTERRESPONSE:
    case CMD_MASTERRESPONSE_ENCRYPTED: ReceivedMasterResponse(command); return;
    case kCmdChangeKeepAlive: ReceivedCmdChangeKeepAlive(command); return;
    case CMD_NOPARTNERCONNECT: CmdNoPartnerConnect(); return;
    case CMD_CONNECTTOWAITINGTHREAD: CmdConnectToWaitingthread(command); return;
    case CMD_SESSIONMODE: CmdSessionMode(command); return;
    case CMD_REQUESTROUTINGSESSION: CmdRequestRoutingSession(command); return;
    case CMD_TIMEOUT: CmdTimeout(command); return;
    case CMD_KEEPALIVEBEEP: ReceiveKeepAliveBeep(carrier); return;
    case CMD_STARTLOGGING:
    case CMD_ACK: return;
    case CMD_REQUESTKEEPALIVE2: ReceiveCmdRequestKeepAlive(command, carrier); return;
    case CMD_DISCONNECT_SWITCHEDTOUDP: CmdDisconnectSwitchToUDP(); return;
    case CMD_ROUTE_CMD_TO_CLIENT: CmdRouteCmdToClient(command); return;
    case CMD_NEW_MASTERLOGIN: CmdNewMasterLogin(command); return;
    case CMD_BUDDY:
    case CMD_BUDDY_ENCRYPTED: ReceivedCmdBuddy(command); return;
    case CMD_REQUESTROUTE_BUDDY:
    case CMD_REQUESTROUTE_ENCRYPTED: CmdRequestRouteBuddy(command); return;
    case CMD_ENDSESSION: CmdEndSession(command, carrier); return;
    case CMD_SESSIONID: CmdSessionID(command); return;
    case CMD_RECONNECT_TO_SESSION: CmdReconnectToSession(command, carrier); return;
    case CMD_RECONNECT_TO_SESSION_ANSWER: CmdReconnectToSessionAnswer(command, carrier); return;
    case CMD_MEETING_CONTROL: CmdMeetingControl(command); return;
    case CMD_CARRIER_SWITCH: CmdCarrierSwitch(command); return;
    case CMD_MEETING_AUTHENTICATION: CmdMeetingAuthentication(command); return;
    case CMD_ROUTERCMD: CmdRouterCmd(command, carrier); return;
    case CMD_PARTNERRECONNECT: CmdPartnerReconnect(command); return;
    case CMD_CONGESTION_CONTROL: CmdCongestionControl(command); return;
    case CMD_BANDWIDTH_TEST: CmdBandwidthTest(command, carrier); return;
    case CMD_BUDDY_WJX: ReceivedCmdBuddyWjx(command); return;
    case CMD_REQUEST_UDP_TO_ROUTER:
    case CMD_WEBRTC_SIGNALING_INFO: CmdRequestUdpToRouter(command); return;
    case CMD_DATA_STREAM:
    case CMD_DATA_STREAM_DOUBLE_LAYERED: CmdDataStream(command); return;
    case CMD_DATA_DIRECTED: CmdDataDirected(command); return;
    case CMD_DATA_BUCKET_STREAM:
    case CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED: CmdDataBucketStream(command, carrier); return;
    case CMD_DATA_BUCKET_STREAM_ACK: CmdDataBucketStreamAck(command); return;
    case CMD_DATA:
    case CMD_REQUESTENCRYPTION:
    case CMD_CONFIRMENCRYPTION:
    case CMD_ENCRYPTIONREQUESTFAILED:
    case CMD_REQUESTNOENCRYPTION:
    case CMD_UDPFLOWCONTROL:
    case CMD_DATA3_ACKPACKET:
    case kCmdUdpControl104:
    case CMD_DATA4:
    case CMD_UDP_HEARTBEAT:
    case CMD_UDP_RESENDPACKETS:
    case CMD_UDP_ACKPACKETS:
    case CMD_UDP_PROTECTEDCCOMMAND:
    case CMD_UDP_FLUSHSENDBUFFER:
    case CMD_REQUESTENCRYPTION2:
    case CMD_UDP_ACK2:
    case CMD_CLOCK_SYNC: ProcessRoutedData(command); return;
    default: break;
  }
  Log(kLevel400,
      L"ProcessCommandHandlerBase[%1%]::ProcessGatewayCommand(): Receive Unknown Command: %2%, ClientID %3%, "
      L"ClientIP: %4%",
      m_Owner->GetRemoteSessionID(), CommandTypeToString(type), m_Owner->GetClientID(), CarrierIP(carrier));
  Complete(ack, kAckNotHandled);
}

void ProcessCommandHandlerBase::ProcessRouterCmdBCmd(const RouterCommand& routerCommand) {
  const uint8_t commandClass = CommandClass(routerCommand.command);
  const uint8_t type = routerCommand.command ? routerCommand.command->GetCommandType() : 0;
  if (commandClass != kRouterControlClass && IsShuttingDown()) {
    Log(kLevel200, L"ProcessCommandHandlerBase[%1%]::ProcessRouterCmdBCmd(): Discarding BCommand during shutdown: %2%",
        m_Owner->GetRemoteSessionID(), CommandText(routerCommand.command));
    return;
  }
  switch (commandClass) {
    case kRouterControlClass:
      if (type == kRouterControlAck) {
        RCmdAck(routerCommand);
      } else if (type == kRouterControlNoRoute) {
        RCmdNoRoute(routerCommand);
      } else {
        Log(kLevel200,
            L"ProcessCommandHandlerBase[%1%]::ProcessRouterCmdBCmd(): Received unexpected RouterControlCommand %2%",
            m_Owner->GetRemoteSessionID(), CommandText(routerCommand.command));
        Complete(routerCommand.acknowledgement, kAckNotHandled);
      }
      return;
    case kSecureNetworkClass: RCmdSecureNetwork(routerCommand); return;
    case kRouterCommandClass:
      switch (type) {
        case 1: RCmdStartMeeting(routerCommand); return;
        case 7: RCmdCompleteRoutingMap(routerCommand); return;
        case 8: RCmdChangeRoutingMap(routerCommand); return;
        case 9: RCmdRemoveZombieRemoteSession(routerCommand); return;
        case 11: RCmdPingRouter(routerCommand); return;
        case 12: RCmdPingRouterResponse(routerCommand); return;
        case 13: RCmdPing(routerCommand); return;
        case 17: RCmdCompleteProviderRegistrationMap(routerCommand); return;
        case 18: RCmdChangeProviderRegistrationMap(routerCommand); return;
        default:
          Log(kLevel400,
              L"ProcessCommandHandlerBase[%1%]::ProcessRouterCmdBCmd(): Received unexpected RouterCommand from %2% "
              L"via %3%: %4%",
              m_Owner->GetRemoteSessionID(), routerCommand.senderId, m_Owner->GetClientID(),
              CommandText(routerCommand.command));
          Complete(routerCommand.acknowledgement, kAckNotHandled);
          return;
      }
    default:
      Log(kLevel200,
          L"ProcessCommandHandlerBase[%1%]::ProcessRouterCmdBCmd(): Received unexpected BCommand from %2% via %3%: %4%",
          m_Owner->GetRemoteSessionID(), routerCommand.senderId, m_Owner->GetClientID(),
          CommandText(routerCommand.command));
      Complete(routerCommand.acknowledgement, kAckNotHandled);
      return;
  }
}

void ProcessCommandHandlerBase::ProcessRouterCmdCCmd(const CCommand& command, CarrierType carrier,
                                                     int64_t /*clientId*/, const AckPtr& ack) {
  ProcessGatewayCommand(command, carrier, ack);
}

// ---------------------------------------------------------------------------
// Commands handled here

void ProcessCommandHandlerBase::ReceiveCmdIdentify(const CCommand& command, CarrierType carrier) {
  const auto [length, data] = command.GetData();
  std::optional<IdentifyRecord> read = ReadIdentifyRecord(data, static_cast<std::size_t>(length));
  if (!read) {
    Log(kLevel300, L"ProcessCommandHandlerBase[%1%]::ReceiveCmdIdentify(): CCommand has wrong size (%2% Bytes), IP: %3%",
        m_Owner->GetRemoteSessionID(), length, CarrierIP(carrier));
    return;
  }
  IdentifyRecord record = *read;
  // The 32-bit id is the full id when that fits, else 0 (as BuildIdentifyRecord
  // writes it): a record whose ids disagree is refused.
  const bool fitsIn32 = record.clientId64 >= 0 && record.clientId64 <= int64_t{0xFFFFFFFF};
  const uint32_t expectedClientId = fitsIn32 ? static_cast<uint32_t>(record.clientId64) : 0;
  if (record.clientId64 < 0 || expectedClientId != record.clientId) {
    Log(kLevel300, L"ProcessCommandHandlerBase[%1%]::ReceiveCmdIdentify(): ClientID %2% and ClientID64 %3% differ",
        m_Owner->GetRemoteSessionID(), record.clientId, record.clientId64);
    return;
  }
  if (record.gatewayLevel == 0) {
    Log(kLevel300, L"ProcessCommandHandlerBase::ParseIdentify: missing GatewayLevel");
    return;
  }
  if ((record.capabilities & kCapabilityBuddyFeatures) == 0) {
    record.supportedFeaturesBuddy = 0;
  } else if (record.gatewayLevel > 399 && record.supportedFeaturesBuddy == 0) {
    Log(kLevel300, L"ProcessCommandHandlerBase::ParseIdentify: missing supportedFeaturesBuddy");
    return;
  }
  if ((record.capabilities & kCapabilitySecondFeatures) == 0) {
    record.secondFeatures = 0;
  }
  const int64_t current = m_Owner->GetClientID();
  const int64_t announced = record.clientId64;
  if (current > 0 && announced > 0 && current != announced) {
    Log(kLevel300, L"ProcessCommandHandlerBase[%1%]::ReceiveCmdIdentify(): ClientID %2% already set (%3%), IP %4%",
        m_Owner->GetRemoteSessionID(), announced, current, CarrierIP(carrier));
    return;
  }
  if (announced > 0) {
    m_Owner->setClientID(announced);
  }
  m_Owner->setIdent(record);
  if (record.protocolLevel <= kLastUnsupportedProtocolLevel) {
    m_Owner->DisconnectAndEndSession(EndSessionReason::PlannedDisconnect);
    return;
  }
  m_Owner->SetFlags(record.capabilities);
  if (m_Owner->GetDirection() == SessionDirection::Incoming) {
    m_Owner->SetModeFlag(true);
    const std::vector<unsigned char> payload = BuildSessionIdRecord(m_Owner->GetOrCreateReconnectInfo());
    m_Owner->SendCCommandAsync(CCommand(CMD_SESSIONID, payload.data(), payload.size()), nullptr, nullptr, carrier);
  }
  OnIdentified(record);
}

void ProcessCommandHandlerBase::OnIdentified(const IdentifyRecord& /*record*/) {}

void ProcessCommandHandlerBase::CmdSessionID(const CCommand& command) {
  const auto [length, data] = command.GetData();
  std::optional<ReconnectInfo> info = ReadSessionIdRecord(data, static_cast<std::size_t>(length));
  if (!info) {
    Log(kLevel300, L"ProcessCommandHandlerBase::CmdSessionID: sData too short");
    return;
  }
  m_Owner->SetModeFlag(true);
  m_Owner->SetReconnectInfo(info->sessionNumber, info->checkValue, info->key);
}

void ProcessCommandHandlerBase::ReceiveCmdDisconnect(const CCommand& command, CarrierType carrier) {
  if (std::shared_ptr<ICarrier> found = m_Owner->GetCarrier(carrier)) {
    found->ReceiveCmdDisconnect(command);
    return;
  }
  Log(kLevel100,
      L"ProcessCommandHandlerBase[%1%]::ReceiveCmdDisconnect: received CMD_DISCONNECT for non-existing carrier %2%, "
      L"ClientID %3%",
      m_Owner->GetRemoteSessionID(), CarrierTypeToString(carrier), m_Owner->GetClientID());
}

void ProcessCommandHandlerBase::ReceiveKeepAliveBeep(CarrierType carrier) {
  if (std::shared_ptr<ICarrier> found = m_Owner->GetCarrier(carrier)) {
    found->ReceiveKeepAliveBeep();
    return;
  }
  Log(kLevel100,
      L"ProcessCommandHandlerBase[%1%]::ReceiveKeepAliveBeep(): received KeepAliveBeep for non-existing carrier %2%, "
      L"ClientID %3%",
      m_Owner->GetRemoteSessionID(), CarrierTypeToString(carrier), m_Owner->GetClientID());
}

void ProcessCommandHandlerBase::CmdEndSession(const CCommand& command, CarrierType carrier) {
  std::shared_ptr<ICarrier> receiving = m_Owner->GetCarrier(carrier);
  if (!receiving) {
    Log(kLevel200,
        L"ProcessCommandHandlerBase[%1%]::CmdEndSession(): received CmdEndSession for non-existing carrier %2%, "
        L"ClientID: %3%",
        m_Owner->GetRemoteSessionID(), CarrierTypeToString(carrier), m_Owner->GetClientID());
    return;
  }
  receiving->CmdEndSession(command, GetOwnDeviceId());
  const CarrierType passiveType = m_Owner->GetPassiveCarrierType();
  std::shared_ptr<ICarrier> passive = m_Owner->GetCarrierSafe(passiveType);
  if (passive && passive->GetCarrierType() != carrier) {
    Log(kLevel100, L"ProcessCommandHandlerBase[%1%]::CmdEndSession(): closing passive carrier %2%, ClientID: %3%",
        m_Owner->GetRemoteSessionID(), CarrierTypeToString(passiveType), m_Owner->GetClientID());
    passive->EndCarrier(true, nullptr);
  }
}

void ProcessCommandHandlerBase::CmdReconnectToSessionAnswer(const CCommand& command, CarrierType carrier) {
  const auto [length, data] = command.GetData();
  if (length < kMinReconnectAnswerSize) {
    Log(kLevel300, L"ProcessCommandHandlerBase::CmdReconnectToSessionAnswer(). CCommand is too short");
    return;
  }
  if (std::shared_ptr<ICarrier> found = m_Owner->GetCarrier(carrier)) {
    found->ProcessReconnectToSessionAnswer(std::vector<unsigned char>(data, data + length));
    return;
  }
  Log(kLevel200,
      L"ProcessCommandHandlerBase[%1%]::CmdReconnectToSessionAnswer(): received for non-existing carrier %2%, "
      L"ClientID: %3%",
      m_Owner->GetRemoteSessionID(), CarrierTypeToString(carrier), m_Owner->GetClientID());
}

void ProcessCommandHandlerBase::CmdRouterCmd(const CCommand& command, CarrierType carrier) {
  const auto [length, data] = command.GetData();
  std::optional<RouterCmdPiece> piece;
  if (m_RouterCommandRelay) {
    piece = m_RouterCommandRelay->ReadPiece(command);
  }
  if (!piece) {
    Log(kLevel300, L"ProcessCommandHandlerBase[%1%]::CmdRouterCmd(): cmd too short, %2% bytes, Dump:\n%3%",
        m_Owner->GetRemoteSessionID(), length,
        kslogging::HexDump(data, static_cast<std::size_t>(std::min<uint64_t>(length, kMaxDumpBytes))));
    return;
  }
  if (!m_Owner->HasFlag(kSessionFlagRouterCommands)) {
    Log(kLevel300,
        L"ProcessCommandHandlerBase[%1%]::CmdRouterCmd(): RCmd not supported, ClientID %2%, SenderID: %3%, "
        L"TargetID: %4%",
        m_Owner->GetRemoteSessionID(), m_Owner->GetClientID(), piece->senderId, piece->targetId);
    return;
  }
  m_RouterCommandRelay->ReceivedRouterCmd(command, carrier, *piece, GetOwnDeviceId());
}

void ProcessCommandHandlerBase::RCmdAck(const RouterCommand& routerCommand) {
  m_Statistics->AddToCounter(kCounterRecvRCmdAck, 1);
  HandOverRouterAck(routerCommand, false);
}

void ProcessCommandHandlerBase::RCmdNoRoute(const RouterCommand& routerCommand) {
  m_Statistics->AddToCounter(kCounterRecvRCmdNoRoute, 1);
  HandOverRouterAck(routerCommand, true);
}

void ProcessCommandHandlerBase::HandOverRouterAck(const RouterCommand& routerCommand, bool noRoute) {
  if (!routerCommand.command) {
    return;
  }
  const ksbcommand::BCommand& command = *routerCommand.command;
  const uint32_t commandId = std::get<1>(command.GetParamUInt(kAckParamCommandId));
  const int64_t targetId = static_cast<int64_t>(command.GetParamCompactInteger(kAckParamTargetId).value_or(0));
  uint32_t result = kAckNoRoute;
  ksstd::ByteArrayTuple payload(0, nullptr);
  if (!noRoute) {
    result = std::get<1>(command.GetParamUInt(kAckParamResult));
    payload = command.GetParam(kAckParamPayload);
  }
  std::shared_ptr<IRCmdAckMap> map = m_Services.ackMap ? m_Services.ackMap : GetRCmdAckMap();
  if (!map) {
    return;
  }
  std::shared_ptr<ksstd::IDispatcher> ioService = m_Services.ioService;
  if (!ioService) {
    ioService = ksasyncwrapper::AsioIOServiceRef::GetDefault();
  }
  const int64_t senderId = routerCommand.senderId;
  ioService->Dispatch(ksstd::MakeDispatcherFunction([map, commandId, targetId, senderId, result, payload] {
    map->RemoveAckHandler(commandId, targetId, senderId, result, payload);
  }));
}

void ProcessCommandHandlerBase::RCmdPing(const RouterCommand& routerCommand) {
  Log(kLevel70, L"ProcessCommandHandlerBase[%1%]::RCmdPing(): Received ping from %2%", m_Owner->GetRemoteSessionID(),
      routerCommand.senderId);
  Complete(routerCommand.acknowledgement, kAckDelivered);
}

// ---------------------------------------------------------------------------
// Receive-rate measurement over bucket streams

void ProcessCommandHandlerBase::CmdDataBucketStream(const CCommand& command, CarrierType /*carrier*/) {
  std::optional<CCmdDataStream> header;
  try {
    header.emplace(command);
  } catch (const CmdDataStreamException&) {
    return;
  }
  const uint32_t streamId = header->GetStreamId();
  const bool burstEnd = (header->GetFlags() & kStreamFlagBurstEnd) != 0;
  const int64_t now = m_Services.nowMicroseconds();
  auto start = m_StreamStartTimes.find(streamId);
  if (start == m_StreamStartTimes.end() && !burstEnd) {
    m_StreamStartTimes.emplace(streamId, now);
  }
  uint64_t& bytes = m_StreamByteCounts[streamId];
  bytes += command.GetLength() + kPacketOverheadBytes;
  if (!burstEnd) {
    return;
  }

  uint64_t elapsed = 0;
  start = m_StreamStartTimes.find(streamId);
  if (start != m_StreamStartTimes.end()) {
    // A clock that stepped back gives no sample rather than a huge one.
    elapsed = now > start->second ? static_cast<uint64_t>(now - start->second) : 0;
    m_StreamStartTimes.erase(start);
  }
  unsigned char ack[kBucketStreamAckSize];
  ksstd::StoreLittleEndian<uint32_t>(ack, header->GetSequenceNumber());
  ksstd::StoreLittleEndian<uint32_t>(ack + 4, streamId);
  ksstd::StoreLittleEndian<uint32_t>(ack + 8, static_cast<uint32_t>(elapsed));
  m_Owner->SendCCommandAsync(CCommand(CMD_DATA_BUCKET_STREAM_ACK, ack, sizeof(ack)), nullptr, nullptr,
                             CarrierType::BestCarrier);

  if (elapsed != 0 && bytes > kMinimumBurstBytes) {
    m_SampleBytes += bytes;
    m_SampleTime += elapsed;
    ++m_SampleCount;
  }
  bytes = 0;

  if (m_SampleCount > kBurstsPerEstimate) {
    // Integer arithmetic: no division by zero (the time of counted bursts is
    // never 0, and is checked all the same) and no float rounding.
    if (m_SampleTime != 0) {
      const unsigned __int128 rate = static_cast<unsigned __int128>(m_SampleBytes) * 1000000u / m_SampleTime;
      m_ReceiveRate = rate > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                  : static_cast<uint32_t>(rate);
    }
    m_SampleCount = 0;
    m_SampleBytes = 0;
    m_SampleTime = 0;
  }
}

// ---------------------------------------------------------------------------
// Defaults without behaviour

void ProcessCommandHandlerBase::Stop(const std::shared_ptr<ICarrier>& /*removedCarrier*/, bool /*flag*/) {}
bool ProcessCommandHandlerBase::AcceptPeerAddress(const std::wstring& /*peerAddress*/, CarrierType /*carrier*/) {
  return true;
}
void ProcessCommandHandlerBase::OnLastConnectionLost() {}
void ProcessCommandHandlerBase::OnReconnectWaitExpired() {}
void ProcessCommandHandlerBase::OnReconnectTakenOver(CarrierType /*carrier*/) {}
void ProcessCommandHandlerBase::OnEndSessionReceived(CarrierType /*carrier*/, EndSessionReason /*reason*/) {}
IRemoteSession* ProcessCommandHandlerBase::GetOwner() const { return m_Owner; }
void ProcessCommandHandlerBase::OnSessionOver() {}
bool ProcessCommandHandlerBase::IsReconnectAllowed() { return false; }
void ProcessCommandHandlerBase::OnOutgoingReconnectStarted() {}
void ProcessCommandHandlerBase::OnReconnectSucceeded() {}
void ProcessCommandHandlerBase::Shutdown(std::function<void()> completion) { completion(); }
bool ProcessCommandHandlerBase::IsShuttingDown() { return false; }
void ProcessCommandHandlerBase::CmdNoPartnerConnect() {}

void ProcessCommandHandlerBase::ProcessRoutedData(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::ProcessRoutedData() not implemented");
}
void ProcessCommandHandlerBase::CmdDataStream(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdDataStream is not implemented");
}
void ProcessCommandHandlerBase::CmdDataBucketStreamAck(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdDataBucketStreamAck is not implemented");
}
void ProcessCommandHandlerBase::CmdDataDirected(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdDataDirected is not implemented");
}
void ProcessCommandHandlerBase::ReceivedCmdPingOk(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::ReceivedCmdPingOk is not implemented");
}
void ProcessCommandHandlerBase::ReceiveCmdRequestKeepAlive(const CCommand&, CarrierType) {
  NotImplemented(L"ProcessCommandHandlerBase::ReceiveCmdRequestKeepAlive is not implemented");
}
void ProcessCommandHandlerBase::ReceivedCmdChangeKeepAlive(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::ReceivedCmdChangeKeepAlive is not implemented");
}
void ProcessCommandHandlerBase::ReceivedCmdPing(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::ReceivedCmdPing is not implemented");
}
void ProcessCommandHandlerBase::ReceivedCmdBuddy(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::ReceivedCmdBuddy is not implemented");
}
void ProcessCommandHandlerBase::ReceivedCmdBuddyWjx(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::ReceivedCmdBuddyWjx is not implemented");
}
void ProcessCommandHandlerBase::CmdRequestRouteBuddy(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdRequestRouteBuddy is not implemented");
}
void ProcessCommandHandlerBase::CmdRequestRoutingSession(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdRequestRoutingSession is not implemented");
}
void ProcessCommandHandlerBase::CmdConnectToWaitingthread(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdConnectToWaitingthread is not implemented");
}
void ProcessCommandHandlerBase::CmdRequestConnect(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdRequestConnect is not implemented");
}
void ProcessCommandHandlerBase::CmdSessionMode(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdSessionMode is not implemented");
}
void ProcessCommandHandlerBase::CmdTimeout(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdTimeout is not implemented");
}
void ProcessCommandHandlerBase::CmdDisconnectSwitchToUDP() {
  NotImplemented(L"ProcessCommandHandlerBase::CmdDisconnectSwitchToUDP is not implemented");
}
void ProcessCommandHandlerBase::CmdNewMasterLogin(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdNewMasterLogin is not implemented");
}
void ProcessCommandHandlerBase::CmdRouteCmdToClient(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdRouteCmdToClient is not implemented");
}
void ProcessCommandHandlerBase::ReceivedMasterResponse(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::ReceivedMasterResponse is not implemented");
}
void ProcessCommandHandlerBase::ReceivedMasterCommand(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::ReceivedMasterCommand is not implemented");
}
void ProcessCommandHandlerBase::CmdKsConFailed(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdKsConFailed is not implemented");
}
void ProcessCommandHandlerBase::CmdReconnectToSession(const CCommand&, CarrierType) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdReconnectToSession is not implemented");
}
void ProcessCommandHandlerBase::CmdMeetingControl(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdMeetingControl is not implemented");
}
void ProcessCommandHandlerBase::CmdCarrierSwitch(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdCarrierSwitch is not implemented");
}
void ProcessCommandHandlerBase::CmdMeetingAuthentication(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdMeetingAuthentication is not implemented");
}
void ProcessCommandHandlerBase::CmdCongestionControl(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdCongestionControl is not implemented");
}
void ProcessCommandHandlerBase::CmdPartnerReconnect(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdPartnerReconnect is not implemented");
}
void ProcessCommandHandlerBase::CmdBandwidthTest(const CCommand&, CarrierType) {
  Log(kLevel400, L"ProcessCommandHandlerBase[%1%]::CmdBandwidthTest is not implemented", m_Owner->GetRemoteSessionID());
}
void ProcessCommandHandlerBase::CmdRequestUdpToRouter(const CCommand&) {
  NotImplemented(L"ProcessCommandHandlerBase::CmdRequestUdpToRouter is not implemented");
}

void ProcessCommandHandlerBase::RouterCommandNotImplemented(const wchar_t* operation,
                                                            const RouterCommand& routerCommand) {
  Log(kLevel400, L"ProcessCommandHandlerBase[%1%]::%2%(): Not implemented, ClientID: %3%, SenderID: %4%, Dump: %5%",
      m_Owner->GetRemoteSessionID(), operation, m_Owner->GetClientID(), routerCommand.senderId,
      CommandText(routerCommand.command));
}

void ProcessCommandHandlerBase::RCmdStartMeeting(const RouterCommand& c) {
  RouterCommandNotImplemented(L"RCmdStartMeeting", c);
}
void ProcessCommandHandlerBase::RCmdCompleteRoutingMap(const RouterCommand& c) {
  RouterCommandNotImplemented(L"RCmdCompleteRoutingMap", c);
}
void ProcessCommandHandlerBase::RCmdChangeRoutingMap(const RouterCommand& c) {
  RouterCommandNotImplemented(L"RCmdChangeRoutingMap", c);
}
void ProcessCommandHandlerBase::RCmdRemoveZombieRemoteSession(const RouterCommand& c) {
  RouterCommandNotImplemented(L"RCmdRemoveZombieRemoteSession", c);
}
void ProcessCommandHandlerBase::RCmdPingRouter(const RouterCommand& c) {
  RouterCommandNotImplemented(L"RCmdPingRouter", c);
}
void ProcessCommandHandlerBase::RCmdPingRouterResponse(const RouterCommand& c) {
  RouterCommandNotImplemented(L"RCmdPingRouterResponse", c);
}
void ProcessCommandHandlerBase::RCmdSecureNetwork(const RouterCommand& c) {
  RouterCommandNotImplemented(L"RCmdSecureNetwork", c);
}
void ProcessCommandHandlerBase::RCmdCompleteProviderRegistrationMap(const RouterCommand& c) {
  RouterCommandNotImplemented(L"RCmdCompleteProviderRegistrationMap", c);
}
void ProcessCommandHandlerBase::RCmdChangeProviderRegistrationMap(const RouterCommand& c) {
  RouterCommandNotImplemented(L"RCmdChangeProviderRegistrationMap", c);
}

}  // namespace ksasiolib
