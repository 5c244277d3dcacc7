#pragma once

// FakeCarrier: a fake carrier that records what the session, the carrier
// container, the process command handler and the connections ask of it,
// and answers the queries from plain members the test sets. Sends are
// recorded and their handlers kept (`sends`); the test completes them.
//
// ScriptedCarrier: the real carrier base over an in-memory queue, for tests
// of the base itself: the test decides when queued commands are written
// (WriteAll) and acknowledged (Acknowledge).

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/transport/asiolib_error.h"
#include "net/transport/carrier.h"
#include "net/transport/carrier_deactivation_state.h"
#include "net/transport/carrier_interface.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_stream_parser.h"
#include "net/transport/connection.h"

namespace ksasiolib {
class IRemoteSession;
}

namespace ksasiolib::testing {

class FakeCarrier : public ICarrier {
 public:
  struct Send {
    std::vector<CCommand> commands;
    CarrierCompletionHandler completion;
    CarrierCompletionHandler acknowledged;
    bool posted = false;
  };

  FakeCarrier() : FakeCarrier(ksnetworkprotocol::CarrierType::Router, L"") {}
  FakeCarrier(ksnetworkprotocol::CarrierType type, std::wstring ip)
      : notUdpToRouter(type != ksnetworkprotocol::CarrierType::UdpToRouter), m_Type(type), m_IP(std::move(ip)) {}

  // ---- identity ----
  bool SendRawData(std::shared_ptr<ICmdBuffer>, uint32_t, CarrierCompletionHandler) override { return false; }
  uint32_t GetTransportType() const override { return transportType; }
  uint32_t GetCarrierKind() const override { return carrierKind; }
  std::wstring ToString() const override { return L"Fake"; }
  std::wstring GetCarrierKindName() const override { return L"Fake"; }
  uint32_t GetIPVersion() const override { return 0; }
  bool StartRead() override { return true; }
  bool IsReconnectEnabled() const override { return reconnectEnabled; }
  ksnetworkprotocol::CarrierType GetCarrierType() const override { return m_Type; }
  uint64_t GetClientID() const override { return clientId; }

  // ---- sending ----
  void SendCCommandAsync(const CCommand& command, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override {
    Record({command}, std::move(completion), std::move(acknowledged), false);
  }
  void SendCCommandAsync(CCommand&& command, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override {
    Record({command}, std::move(completion), std::move(acknowledged), false);
  }
  void SendCCommandAsync(const std::vector<CCommand>& commands, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override {
    Record(commands, std::move(completion), std::move(acknowledged), false);
  }
  void SendCCommandAsync(std::vector<CCommand>&& commands, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override {
    Record(commands, std::move(completion), std::move(acknowledged), false);
  }
  void PostCCommandAsync(CCommand&& command, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override {
    Record({command}, std::move(completion), std::move(acknowledged), true);
  }
  void PostCCommandAsync(const CCommand& command, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override {
    Record({command}, std::move(completion), std::move(acknowledged), true);
  }
  void PostCCommandAsync(std::vector<CCommand>&& commands, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override {
    Record(commands, std::move(completion), std::move(acknowledged), true);
  }
  void PostCCommandAsync(const std::vector<CCommand>& commands, CarrierCompletionHandler completion,
                         CarrierCompletionHandler acknowledged) override {
    Record(commands, std::move(completion), std::move(acknowledged), true);
  }
  void ResendSendCache() override { calls.push_back(L"ResendSendCache"); }
  bool HasQueuedCommands() const override { return hasQueuedCommands; }
  void SetSendCacheDrainedCallback(std::function<void()> callback) override {
    sendCacheDrained = std::move(callback);
  }
  void ClearSendCacheDrainedCallback() override { sendCacheDrained = nullptr; }
  int GetMaxPacketSize() const override { return 0; }

  // ---- connections ----
  void AddConnection(const std::shared_ptr<IConnection>& connection, uint64_t readSize) override {
    addedConnections.push_back(connection);
    calls.push_back(L"AddConnection:" + std::to_wstring(readSize));
  }
  void RemoveConnection(const std::shared_ptr<IConnection>& connection) override {
    calls.push_back(L"RemoveConnection:" + std::to_wstring(connection ? connection->GetConnectionId() : 0));
  }
  std::vector<std::shared_ptr<IConnection>> GetConnections() const override { return addedConnections; }
  uint64_t GetConnectionCount() const override { return addedConnections.size(); }
  std::shared_ptr<IConnection> GetFirstConnection() const override {
    return addedConnections.empty() ? nullptr : addedConnections.front();
  }
  void SetReadSize(uint64_t) override {}
  void CloseAllConnections() override { calls.push_back(L"CloseAllConnections"); }
  void CloseWithReason(const std::wstring& reason) override { calls.push_back(L"CloseWithReason:" + reason); }
  void ForwardToConnection(const std::function<void(IConnection&)>& request) override {
    if (!addedConnections.empty() && addedConnections.front()) request(*addedConnections.front());
  }
  ConnectionStatisticsSum GetConnectionStatistics() const override { return statistics; }
  ConnectionSnapshot GetConnectionSnapshot() const override { return snapshot; }

  // ---- received data ----
  void ReceiveCCommand(std::shared_ptr<ICmdBuffer> bytes) override { received.push_back(std::move(bytes)); }
  void ReceiveKeepAliveBeep() override { calls.push_back(L"Beep"); }
  void ProcessReconnectToSession(const CCommand& command) override {
    calls.push_back(L"ReconnectToSession:" + Type(command));
  }
  void ProcessReconnectToSessionAnswer(const std::vector<unsigned char>& payload) override {
    calls.push_back(L"ReconnectAnswer:" + std::to_wstring(payload.size()));
  }

  // ---- statistics ----
  uint64_t GetReceivedBytes() const override { return snapshot.receivedBytes; }
  uint64_t GetSentBytes() const override { return snapshot.sentBytes; }
  uint64_t GetReceiveRate() const override { return statistics.receiveRate; }
  uint64_t GetSendRate() const override { return statistics.sendRate; }
  CarrierQueueStatistics GetQueueStatistics() const override { return queueStatistics; }
  void UpdateRates() override { ++rateUpdates; }
  void StopActiveTime() override { ++activeTimeStops; }
  uint32_t GetActiveSeconds() const override { return activeSeconds; }

  // ---- peer address ----
  std::wstring GetIP() const override { return m_IP; }
  IpAddress GetIPAddress() const override { return ip.value_or(IpAddress{}); }
  void setIP(const IpAddress& address) override { ip = address; }

  // ---- link measurement ----
  void ReceiveBandwidthTestCommand(const CCommand& command) override {
    calls.push_back(L"BandwidthTest:" + Type(command));
  }
  void StartBandwidthTests(BandwidthEstimatorFactory factory) override {
    bandwidthFactory = std::move(factory);
    ++bandwidthTestStarts;
  }
  void StopBandwidthTests() override { ++bandwidthTestStops; }
  IBandwidthEstimator* GetBandwidthEstimator() const override { return nullptr; }

  // ---- session and switching ----
  std::shared_ptr<IRemoteSession> GetRemoteSession() const override { return session.lock(); }
  void SetCongestionControlReceiver(std::weak_ptr<ICongestionNoticeReceiver> receiver) override {
    congestionReceiver = std::move(receiver);
  }
  void ResetCongestionControlReceiver() override { congestionReceiver.reset(); }
  bool Activate() override {
    ++activations;
    return activateResult;
  }
  // Calls the callback at once with a fresh state (or `deactivationState`
  // when set), unless `onDeactivate` takes over.
  void Deactivate(DeactivationCallback callback, const std::shared_ptr<IConnection>&) override {
    ++deactivations;
    if (onDeactivate) {
      onDeactivate(std::move(callback));
      return;
    }
    callback(deactivationState ? deactivationState : std::make_shared<CarrierDeactivationState>(m_Type));
  }
  bool CanTakeOverDeactivationState() const override { return canTakeOver; }
  bool IsNotUdpToRouter() const override { return notUdpToRouter; }
  bool IsReady() const override { return ready; }
  bool IsSocketCarrier() const override { return socketCarrier; }

  // ---- end of session ----
  void ReceiveCmdDisconnect(const CCommand& command) override { calls.push_back(L"Disconnect:" + Type(command)); }
  void CmdEndSession(const CCommand& command, int64_t ownDeviceId) override {
    calls.push_back(L"EndSession:" + Type(command) + L":" + std::to_wstring(ownDeviceId));
  }
  void StopCarrier(EndSessionReason reason, int64_t partnerId) override {
    stopReasons.push_back(reason);
    stopping = true;
    calls.push_back(L"StopCarrier:" + std::to_wstring(static_cast<uint32_t>(reason)) + L":" +
                    std::to_wstring(partnerId));
  }
  void EndCarrier(bool flag, const std::shared_ptr<IConnection>& connection) override {
    calls.push_back(std::wstring(L"EndCarrier:") + (flag ? L"1" : L"0") + (connection ? L":conn" : L""));
  }
  bool IsEnding() const override { return ending; }
  bool IsStopping() const override { return stopping; }
  bool WasEndSessionSent() const override { return endSessionSent; }
  bool WasEndSessionReceived() const override { return endSessionReceived; }
  bool IsShutdownGraceful() const override { return shutdownGraceful; }
  void SetShutdownGraceful() override { shutdownGraceful = true; }
  bool SupportsEndSession() const override { return supportsEndSession; }

  // ---- recorded calls ----
  std::weak_ptr<IRemoteSession> session;
  std::optional<IpAddress> ip;
  std::vector<std::wstring> calls;
  std::vector<Send> sends;
  std::vector<std::shared_ptr<ICmdBuffer>> received;
  std::vector<std::shared_ptr<IConnection>> addedConnections;
  std::vector<EndSessionReason> stopReasons;
  std::weak_ptr<ICongestionNoticeReceiver> congestionReceiver;
  std::function<void()> sendCacheDrained;
  BandwidthEstimatorFactory bandwidthFactory;
  int activations = 0;
  int deactivations = 0;
  int activeTimeStops = 0;
  int rateUpdates = 0;
  int bandwidthTestStarts = 0;
  int bandwidthTestStops = 0;

  // ---- answers ----
  uint32_t transportType = 1;
  uint32_t carrierKind = 0;
  uint64_t clientId = 0;
  bool reconnectEnabled = false;
  bool hasQueuedCommands = false;
  bool activateResult = true;
  bool canTakeOver = true;
  bool notUdpToRouter = true;
  bool ready = true;
  bool socketCarrier = true;
  bool ending = false;
  bool stopping = false;
  bool endSessionSent = false;
  bool endSessionReceived = false;
  bool shutdownGraceful = false;
  bool supportsEndSession = false;
  uint32_t activeSeconds = 0;
  ConnectionSnapshot snapshot;
  ConnectionStatisticsSum statistics;
  CarrierQueueStatistics queueStatistics;
  std::shared_ptr<CarrierDeactivationState> deactivationState;
  std::function<void(DeactivationCallback)> onDeactivate;

 private:
  void Record(std::vector<CCommand> commands, CarrierCompletionHandler completion,
              CarrierCompletionHandler acknowledged, bool posted) {
    sends.push_back(Send{std::move(commands), std::move(completion), std::move(acknowledged), posted});
  }
  static std::wstring Type(const CCommand& command) { return std::to_wstring(command.GetType()); }
  ksnetworkprotocol::CarrierType m_Type;
  std::wstring m_IP;
};

class ScriptedCarrier final : public Carrier {
 public:
  struct Entry {
    CCommand command;
    Handler completion;
    Handler acknowledged;
    bool front = false;
  };

  using Carrier::Carrier;

  // Exposed steps of the base.
  using Carrier::AddSentBytes;
  using Carrier::ProcessCommand;
  using Carrier::TriggerSend;

  // ---- what the subclass answers ----
  ksnetworkprotocol::CarrierType type = ksnetworkprotocol::CarrierType::Router;
  uint32_t transportType = 1;
  uint32_t carrierKind = 0;
  bool endSessionCapable = true;
  bool reconnectEnabled = false;
  bool acceptReceived = true;
  bool reconnectOutgoingResult = false;
  int sendMode = 0;
  // Refuses commands of this type with this error (the subclass's own
  // limits, e.g. a full queue).
  uint16_t refuseType = 0;
  boost::system::error_code refuseWith = error::SendQueueLimitReached;
  // Accepts commands without queuing them (hands them on at once).
  bool bypassQueue = false;

  // ---- what the base did ----
  std::deque<Entry> queue;
  // Written, waiting for the partner's acknowledgement.
  std::deque<Entry> unacknowledged;
  std::vector<uint16_t> written;
  std::vector<bool> writeUrgency;
  int endHooks = 0;
  int lastConnectionHooks = 0;
  int aborts = 0;
  std::function<void()> drained;

  // The socket took every queued command: completions succeed (or fail
  // with `error`), the commands wait for their acknowledgement.
  void WriteAll(const boost::system::error_code& error = {}) {
    std::deque<Entry> done;
    done.swap(queue);
    for (Entry& entry : done) {
      written.push_back(entry.command.GetType());
      CallHandler(entry.completion, error);
      entry.completion = nullptr;
      if (!error) unacknowledged.push_back(std::move(entry));
      else CallHandler(entry.acknowledged, error);
    }
    SetSending(false);
    TriggerSend(false);
  }
  // The partner acknowledged everything written so far.
  void AcknowledgeAll() {
    std::deque<Entry> done;
    done.swap(unacknowledged);
    for (Entry& entry : done) CallHandler(entry.acknowledged, {});
  }
  std::vector<uint16_t> QueuedTypes() const {
    std::vector<uint16_t> types;
    for (const Entry& entry : queue) types.push_back(entry.command.GetType());
    return types;
  }

  // ---- ICarrier slots of the subclass ----
  bool SendRawData(std::shared_ptr<ICmdBuffer>, uint32_t, Handler) override { return false; }
  uint32_t GetTransportType() const override { return transportType; }
  uint32_t GetCarrierKind() const override { return carrierKind; }
  std::wstring GetCarrierKindName() const override { return L"Scripted"; }
  bool StartRead() override { return true; }
  bool IsReconnectEnabled() const override { return reconnectEnabled; }
  ksnetworkprotocol::CarrierType GetCarrierType() const override { return type; }
  CarrierQueueStatistics GetQueueStatistics() const override {
    CarrierQueueStatistics statistics;
    statistics.sendQueueCount = static_cast<uint32_t>(queue.size());
    for (const Entry& entry : queue) statistics.sendQueueBytes += static_cast<uint32_t>(entry.command.GetLength());
    statistics.sendCacheCount = static_cast<uint32_t>(unacknowledged.size());
    statistics.extra = 7;
    return statistics;
  }
  int GetMaxPacketSize() const override { return 0; }
  void CloseWithReason(const std::wstring&) override {}
  bool CanTakeOverDeactivationState() const override { return true; }
  bool IsNotUdpToRouter() const override { return true; }
  bool IsReady() const override { return true; }
  bool HasQueuedCommands() const override { return !unacknowledged.empty(); }
  void SetSendCacheDrainedCallback(std::function<void()> callback) override { drained = std::move(callback); }
  void ClearSendCacheDrainedCallback() override { drained = nullptr; }
  bool IsSocketCarrier() const override { return true; }

 protected:
  bool ActivateCarrierInternal() override { return true; }
  void OnEndCarrier() override { ++endHooks; }
  void AddSendHandlers(Handler completion, Handler acknowledged, bool) override {
    queue.back().completion = std::move(completion);
    queue.back().acknowledged = std::move(acknowledged);
  }
  boost::system::error_code SendCmdHelperInternal(const CCommand& command, Handler completion, Handler acknowledged,
                                                  bool front) override {
    if (refuseType != 0 && command.GetType() == refuseType) return refuseWith;
    if (bypassQueue) {
      written.push_back(command.GetType());
      return {};
    }
    Entry entry{command, std::move(completion), std::move(acknowledged), front};
    if (front) queue.push_front(std::move(entry));
    else queue.push_back(std::move(entry));
    return {};
  }
  void SendCompleteQueue(bool single) override { writeUrgency.push_back(single); }
  bool AcceptReceivedCommand(const CCommand&) override { return acceptReceived; }
  void ProcessReceivedBuffer(const std::shared_ptr<ICmdBuffer>& buffer) override {
    const auto [data, size] = buffer->GetData();
    m_Parser.Append(data, size);
    CCommand command;
    while (!m_Parser.Parse(command)) ProcessCommand(command);
  }
  bool IsEndSessionCapable() const override { return endSessionCapable; }
  void AbortPendingSends() override {
    ++aborts;
    std::deque<Entry> pending;
    pending.swap(queue);
    for (Entry& entry : unacknowledged) pending.push_back(std::move(entry));
    unacknowledged.clear();
    for (Entry& entry : pending) {
      CallHandler(entry.completion, error::RemoteSessionEnding);
      CallHandler(entry.acknowledged, error::RemoteSessionEnding);
    }
  }
  bool IsSendQueueEmpty() const override { return queue.empty(); }
  int GetBandwidthTestPacketSize() const override { return 1400; }
  int GetCommandFramingOverhead() const override { return 5; }
  bool StartReconnectOutgoing(const std::shared_ptr<IConnection>&) override { return reconnectOutgoingResult; }
  void OnLastConnectionRemoved() override { ++lastConnectionHooks; }
  int GetSendMode() const override { return sendMode; }

 private:
  CommandStreamParser m_Parser;
};

}  // namespace ksasiolib::testing
