#pragma once

// The transport library's process-wide statistics: 42 named counters and 42
// named gauges on the generic store (statistics_base.h). The network layer
// creates one CAsioStatistics at start-up and hands it to every transport
// object as IAsioStatistics.
//
// Every operation may be called from any thread. The keep-alive signal is
// raised on the thread that changed the gauge, after the change, and
// without any lock of this object held.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/signal.h"
#include "net/transport/statistics_base.h"

namespace ksasiolib {

enum AsioCounter : uint64_t {
  kCounterTransferRateIn = 0,
  kCounterTransferRateOut = 1,
  kCounterTransferRateInCCmd = 2,
  kCounterTransferRateOutCCmd = 3,
  kCounterBCmdsForwarded = 4,
  kCounterIncomingConnects = 5,
  kCounterConnectionGracefullyClosed = 6,
  kCounterConnectionNotGracefullyClosed = 7,
  kCounterReconnects = 8,
  kCounterReceivedRouteCmdToClient = 9,
  kCounterRelayRouteCmdToClientFailed = 10,
  kCounterSentRouterCommand = 11,
  kCounterSentRouterCommandFailed = 12,
  kCounterReceivedRouterCommand = 13,
  kCounterRelayRouterCommand = 14,
  kCounterRelayRouterCommandFailed = 15,
  kCounterProcessRouterCommand = 16,
  kCounterRecvRCmdCompleteRoutingMap = 17,
  kCounterRecvRCmdChangeRoutingMap = 18,
  kCounterRecvRCmdAck = 19,
  kCounterRecvRCmdNoRoute = 20,
  kCounterSendRCmdAck = 21,
  kCounterSendRCmdCompleteRoutingMap = 22,
  kCounterSendRCmdChangeRoutingMap = 23,
  kCounterDuplicateKeepAlive = 24,
  kCounterRMAddClient = 25,
  kCounterRMRemoveClient = 26,
  kCounterRMAddClientRoute = 27,
  kCounterRMRemoveClientRoute = 28,
  kCounterRMUpdateClientRoute = 29,
  kCounterRMClientBecameDuplicate = 30,
  kCounterRMClientBecameUnique = 31,
  kCounterRMReadClient = 32,
  kCounterRMZombieRemoteSessionTimer = 33,
  kCounterReceivedCmdByOfflineClient = 34,
  kCounterRecvSecureNetworkCommand = 35,
  kCounterSendSecureNetworkPacket = 36,
  kCounterSendSecureNetworkCommand = 37,
  kCounterRecvUdpPacket = 38,
  kCounterSentUdpPacket = 39,
  kCounterDarazHttpRequests = 40,
  kCounterDarazMessages = 41,
  kAsioCounterCount = 42,
};

enum AsioGauge : uint64_t {
  kGaugeActiveKeepAlives = 0,
  kGaugeRoutingMapClients = 1,
  kGaugeRoutingMapGlobalClientRoutes = 2,
  kGaugeRoutingMapDirectClientRoutes = 3,
  kGaugeRoutingMapDuplicateClients = 4,
  kGaugeRoutingMapZombieRoutes = 5,
  kGaugeRoutingMapZombieClients = 6,
  kGaugeRoutingMapConcurrentReaders = 7,
  kGaugeConnectionCount = 8,
  kGaugeConnectionListSize = 9,
  kGaugeConnectionPort80 = 10,
  kGaugeConnectionPort443 = 11,
  kGaugeConnectionPort5936 = 12,
  kGaugeConnectionPort5937 = 13,
  kGaugeConnectionPort5938 = 14,
  kGaugeConnectionPort8080 = 15,
  kGaugeConnectionPortUdp = 16,
  kGaugeConnectionPortHealth = 17,
  kGaugeIPv6Port80 = 18,
  kGaugeIPv6Port443 = 19,
  kGaugeIPv6Port5936 = 20,
  kGaugeIPv6Port5937 = 21,
  kGaugeIPv6Port5938 = 22,
  kGaugeIPv6Port8080 = 23,
  kGaugeRemoteSessionCount = 24,
  kGaugeRemoteSessionListSize = 25,
  // One gauge per session type, 26-33, in the session type's order.
  kGaugeSessionTypeFirst = 26,
  // One gauge per direction (unknown, incoming, outgoing), 34-36.
  kGaugeSessionDirectionFirst = 34,
  // One gauge per connection type (unknown, TCP, HTTP, UDP), 37-40.
  kGaugeConnectionTypeFirst = 37,
  kGaugeDarazQueue = 41,
  kAsioGaugeCount = 42,
};

class IAsioStatistics {
 public:
  virtual ~IAsioStatistics() = default;

  virtual uint64_t GetActiveKeepAlives() const = 0;
  virtual void AddToCounter(uint64_t index, uint64_t amount) = 0;
  virtual void KeepAliveEnded() = 0;
  virtual void KeepAliveStarted() = 0;
  virtual uint64_t GetCounterSample(uint64_t index, uint64_t sample) const = 0;
  virtual uint64_t GetCounter(uint64_t index) const = 0;
  virtual void AddToGauge(uint64_t index, uint64_t amount) = 0;
  virtual void SubtractFromGauge(uint64_t index, uint64_t amount) = 0;
  virtual uint64_t IncrementGauge(uint64_t index) = 0;
  virtual uint64_t DecrementGauge(uint64_t index) = 0;
  virtual uint64_t GetGauge(uint64_t index) const = 0;
  virtual void SetCounterPair(uint64_t index, uint64_t first, uint64_t second) = 0;
  virtual void SetGaugePair(uint64_t index, uint64_t first, uint64_t second) = 0;
};

class CAsioStatistics final : public IAsioStatistics, public CStatisticsBase {
 public:
  using ActiveKeepAlivesSignal = ksstd::DirectSignal<std::function<void()>>;

  CAsioStatistics();
  ~CAsioStatistics() override;

  uint64_t GetActiveKeepAlives() const override;
  void AddToCounter(uint64_t index, uint64_t amount) override;
  void KeepAliveEnded() override;
  void KeepAliveStarted() override;
  uint64_t GetCounterSample(uint64_t index, uint64_t sample) const override;
  uint64_t GetCounter(uint64_t index) const override;
  void AddToGauge(uint64_t index, uint64_t amount) override;
  void SubtractFromGauge(uint64_t index, uint64_t amount) override;
  uint64_t IncrementGauge(uint64_t index) override;
  uint64_t DecrementGauge(uint64_t index) override;
  uint64_t GetGauge(uint64_t index) const override;
  void SetCounterPair(uint64_t index, uint64_t first, uint64_t second) override;
  void SetGaugePair(uint64_t index, uint64_t first, uint64_t second) override;

  // Raised after every change of "Active KeepAlives" through
  // KeepAliveStarted and KeepAliveEnded.
  ActiveKeepAlivesSignal& ActiveKeepAlivesChanged() { return m_ActiveKeepAlivesChanged; }

 private:
  ActiveKeepAlivesSignal m_ActiveKeepAlivesChanged;
};

}  // namespace ksasiolib
