#include "net/transport/asio_statistics.h"

namespace ksasiolib {
namespace {

constexpr const wchar_t* kCounterNames[kAsioCounterCount] = {
    L"TransferRateI [B]",
    L"TransferRateO [B]",
    L"TransferRateIccmd [B]",
    L"TransferRateOccmd [B]",
    L"BCmds forwarded",
    L"IncomingConnects",
    L"Connection gracefully closed",
    L"Connection not gracefully closed",
    L"Reconnects",
    L"Received RouteCmdToClient",
    L"Relay RouteCmdToClient failed",
    L"Sent RouterCommand",
    L"Sent RouterCommand failed",
    L"Received RouterCommand",
    L"Relay RouterCommand",
    L"Relay RouterCommand failed",
    L"Process RouterCommand",
    L"Recv RCmd CompleteRoutingMap",
    L"Recv RCmd ChangeRoutingMap",
    L"Recv RCmd Ack",
    L"Recv RCmd NoRoute",
    L"Send RCmd Ack",
    L"Send RCmd CompleteRoutingMap",
    L"Send RCmd ChangeRoutingMap",
    L"DuplicateKeepAlive",
    L"RM AddClient",
    L"RM RemoveClient",
    L"RM AddClientRoute",
    L"RM RemoveClientRoute",
    L"RM UpdateClientRoute",
    L"RM ClientBecameDuplicate",
    L"RM ClientBecameUnique",
    L"RM ReadClient",
    L"RM Zombie RemoteSession Timer",
    L"Received Cmd by Offline-Client",
    L"Recv SecureNetworkCommand",
    L"Send SecureNetworkPacket",
    L"Send SecureNetworkCommand",
    L"Recv UDP packet",
    L"Sent UDP packet",
    L"Daraz HTTP Requests",
    L"Daraz Messages",
};

constexpr const wchar_t* kGaugeNames[kAsioGaugeCount] = {
    L"Active KeepAlives",
    L"RoutingMap Clients",
    L"RoutingMap Global Client Routes",
    L"RoutingMap Direct Client Routes",
    L"RoutingMap Duplicate Clients",
    L"RoutingMap Zombie Routes",
    L"RoutingMap Zombie Clients",
    L"RoutingMap Concurrent Readers",
    L"Connection Count",
    L"Connection ListSize",
    L"Connection Port 80",
    L"Connection Port 443",
    L"Connection Port 5936",
    L"Connection Port 5937",
    L"Connection Port 5938",
    L"Connection Port 8080",
    L"Connection Port UDP",
    L"Connection Port Health",
    L"Established IPv6 connection Port 80",
    L"Established IPv6 connection Port 443",
    L"Established IPv6 connection Port 5936",
    L"Established IPv6 connection Port 5937",
    L"Established IPv6 connection Port 5938",
    L"Established IPv6 connection port 8080",
    L"RemoteSession Count",
    L"RemoteSession ListSize",
    L"RemoteSession SessionType Unknown",
    L"RemoteSession SessionType MainKeepAliveConnection",
    L"RemoteSession SessionType KeepAlive",
    L"RemoteSession SessionType RoutingSession",
    L"RemoteSession SessionType MasterConnect",
    L"RemoteSession SessionType Ping",
    L"RemoteSession SessionType KeepAliveRequest",
    L"RemoteSession SessionType DirectConnection",
    L"RemoteSession Dir Unknown",
    L"RemoteSession Dir Incoming",
    L"RemoteSession Dir Outgoing",
    L"RemoteSession Type Unknown",
    L"RemoteSession Type Tcp",
    L"RemoteSession Type Http",
    L"RemoteSession Type Udp",
    L"Daraz Queue",
};

struct ReportId {
  AsioCounter counter;
  uint32_t id;
};
constexpr ReportId kReportIds[] = {
    {kCounterSentRouterCommand, 10007},       {kCounterSentRouterCommandFailed, 10008},
    {kCounterReceivedRouterCommand, 10001},   {kCounterRelayRouterCommand, 10002},
    {kCounterRelayRouterCommandFailed, 10003}, {kCounterProcessRouterCommand, 10004},
    {kCounterRecvRCmdCompleteRoutingMap, 10006}, {kCounterRecvRCmdChangeRoutingMap, 10005},
    {kCounterRecvRCmdNoRoute, 10000},         {kCounterRMReadClient, 10009},
    {kCounterReceivedCmdByOfflineClient, 10010}, {kCounterRecvSecureNetworkCommand, 10011},
    {kCounterSendSecureNetworkPacket, 10012}, {kCounterSendSecureNetworkCommand, 10013},
};

}  // namespace

CAsioStatistics::CAsioStatistics() : CStatisticsBase(kAsioCounterCount, kAsioGaugeCount, 0) {
  for (uint64_t i = 0; i < kAsioCounterCount; ++i) {
    SetCounterName(i, kCounterNames[i]);
  }
  for (uint64_t i = 0; i < kAsioGaugeCount; ++i) {
    SetGaugeName(i, kGaugeNames[i]);
  }
  for (const ReportId& entry : kReportIds) {
    SetCounterReportId(entry.counter, entry.id);
  }
  LinkGauge(kGaugeRoutingMapClients, kCounterRMAddClient, kCounterRMRemoveClient);
  LinkGauge(kGaugeRoutingMapGlobalClientRoutes, kCounterRMAddClientRoute, kCounterRMRemoveClientRoute);
  LinkGauge(kGaugeRoutingMapDuplicateClients, kCounterRMClientBecameDuplicate, kCounterRMClientBecameUnique);
  LinkGauge(kGaugeRoutingMapConcurrentReaders, kCounterRMReadClient, kNoLink);
}

CAsioStatistics::~CAsioStatistics() = default;

uint64_t CAsioStatistics::GetActiveKeepAlives() const { return CStatisticsBase::GetGauge(kGaugeActiveKeepAlives); }

void CAsioStatistics::AddToCounter(uint64_t index, uint64_t amount) { CStatisticsBase::AddToCounter(index, amount); }

void CAsioStatistics::KeepAliveEnded() {
  CStatisticsBase::DecrementGauge(kGaugeActiveKeepAlives);
  m_ActiveKeepAlivesChanged();
}

void CAsioStatistics::KeepAliveStarted() {
  CStatisticsBase::IncrementGauge(kGaugeActiveKeepAlives);
  m_ActiveKeepAlivesChanged();
}

uint64_t CAsioStatistics::GetCounterSample(uint64_t index, uint64_t sample) const {
  return CStatisticsBase::GetCounterSample(index, sample);
}

uint64_t CAsioStatistics::GetCounter(uint64_t index) const { return CStatisticsBase::GetCounter(index); }

void CAsioStatistics::AddToGauge(uint64_t index, uint64_t amount) { CStatisticsBase::AddToGauge(index, amount); }

void CAsioStatistics::SubtractFromGauge(uint64_t index, uint64_t amount) {
  CStatisticsBase::SubtractFromGauge(index, amount);
}

uint64_t CAsioStatistics::IncrementGauge(uint64_t index) { return CStatisticsBase::IncrementGauge(index); }

uint64_t CAsioStatistics::DecrementGauge(uint64_t index) { return CStatisticsBase::DecrementGauge(index); }

uint64_t CAsioStatistics::GetGauge(uint64_t index) const { return CStatisticsBase::GetGauge(index); }

void CAsioStatistics::SetCounterPair(uint64_t index, uint64_t first, uint64_t second) {
  CStatisticsBase::SetCounterPair(index, first, second);
}

void CAsioStatistics::SetGaugePair(uint64_t index, uint64_t first, uint64_t second) {
  CStatisticsBase::SetGaugePair(index, first, second);
}

}  // namespace ksasiolib
