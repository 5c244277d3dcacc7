#pragma once

// A fake remote session that records what the process command handler, the
// carriers and the carrier container ask of it. Every send is recorded (a
// list as one entry per command) and not delivered; the handlers are kept
// so that a test can complete them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dispatcher.h"
#include "net/transport/ccommand.h"
#include "net/transport/connection.h"
#include "net/transport/connection_container.h"
#include "net/transport/remote_session.h"
#include "net/transport/remote_session_manager.h"
#include "net/transport/testing/fake_carrier.h"

namespace ksasiolib::testing {

class FakeRemoteSession : public IRemoteSession {
 public:
  struct Sent {
    CCommand command;
    ksnetworkprotocol::CarrierType carrier;
    bool withCompletion;
    CompletionHandler completion;
    CompletionHandler acknowledged;
    bool posted = false;
  };
  struct Processed {
    CCommand command;
    ksnetworkprotocol::CarrierType carrier;
  };
  struct Ended {
    ksnetworkprotocol::CarrierType type;
    std::shared_ptr<CarrierDeactivationState> state;
    bool flag;
  };
  struct CarrierRequest {
    ksnetworkprotocol::CarrierType type;
    bool activePartner;
  };

  // --- identity ---
  uint64_t GetRemoteSessionID() const override { return sessionId; }
  int64_t GetClientID() const override { return clientId; }
  void setClientID(int64_t id) override {
    clientId = id;
    ++clientIdSets;
  }
  uint32_t GetGatewayLevel() const override { return ident ? ident->gatewayLevel : 0; }
  SessionType GetSessionType() const override { return sessionType; }
  void setSessionType(SessionType type) override { sessionType = type; }
  bool IsPartnerSession() const override {
    return sessionType == SessionType::RoutingSession || sessionType == SessionType::DirectConnection;
  }
  SessionDirection GetDirection() const override { return direction; }
  IdentifyRecord GetIdent() const override { return ident.value_or(IdentifyRecord{}); }
  void setIdent(const IdentifyRecord& record) override { ident = record; }
  uint32_t GetIdentWord24() const override { return GetIdent().supportedFeaturesBuddy; }
  uint32_t GetIdentWord28() const override { return GetIdent().secondFeatures; }
  ReconnectInfo GetReconnectInfo() const override { return reconnectInfo; }
  void SetReconnectInfo(uint32_t number, uint16_t check, const std::vector<unsigned char>& key) override {
    storedReconnectInfo = ReconnectInfo{number, check, key};
  }
  ReconnectInfo GetOrCreateReconnectInfo() override { return reconnectInfo; }
  void SetFlags(uint32_t value) override { flags = value; }
  void AddFlags(uint32_t value) override { flags = flags.value_or(0) | value; }
  uint32_t GetFlags() const override { return flags.value_or(0); }
  bool HasFlags(uint32_t mask) const override { return (flags.value_or(0) & mask) == mask; }
  void SetModeFlag(bool on) override { modeFlag = on; }
  bool GetModeFlag() const override { return modeFlag.value_or(false); }
  std::shared_ptr<void> GetAttachedObject() const override { return attached; }
  void SetAttachedObject(std::shared_ptr<void> object) override { attached = std::move(object); }
  void SetPeerInfo(const std::optional<PeerInfo>& info) override { peerInfo = info; }
  std::optional<PeerInfo> GetPeerInfo() const override { return peerInfo; }
  uint64_t GetCreationTime() const override { return 0; }
  RemoteSessionDescriptor GetRemoteSessionDescriptor() override {
    return RemoteSessionDescriptor{sessionId, clientId, GetGatewayLevel(), GetFlags(), weak_from_this()};
  }
  std::shared_ptr<ksstd::IDispatcher> GetStrand() override { return strand; }
  ILogger& GetLogger() override { return logger; }
  IProcessCommandHandler* GetProcessCommandHandler() override { return handler; }

  // --- sending ---
  void SendCCommandAsync(const CCommand& command, CompletionHandler completion, CompletionHandler acknowledged,
                         ksnetworkprotocol::CarrierType carrier) override {
    Record(command, std::move(completion), std::move(acknowledged), carrier, false);
  }
  void SendCCommandAsync(const std::vector<CCommand>& commands, CompletionHandler completion,
                         CompletionHandler acknowledged, ksnetworkprotocol::CarrierType carrier) override {
    RecordList(commands, std::move(completion), std::move(acknowledged), carrier, false);
  }
  void PostCCommandAsync(const CCommand& command, CompletionHandler completion, CompletionHandler acknowledged,
                         ksnetworkprotocol::CarrierType carrier) override {
    Record(command, std::move(completion), std::move(acknowledged), carrier, true);
  }
  void SendCCommandAsync(CCommand&& command, CompletionHandler completion, CompletionHandler acknowledged,
                         ksnetworkprotocol::CarrierType carrier) override {
    Record(command, std::move(completion), std::move(acknowledged), carrier, false);
  }
  void SendCCommandAsync(std::vector<CCommand>&& commands, CompletionHandler completion,
                         CompletionHandler acknowledged, ksnetworkprotocol::CarrierType carrier) override {
    RecordList(commands, std::move(completion), std::move(acknowledged), carrier, false);
  }
  void PostCCommandAsync(CCommand&& command, CompletionHandler completion, CompletionHandler acknowledged,
                         ksnetworkprotocol::CarrierType carrier) override {
    Record(command, std::move(completion), std::move(acknowledged), carrier, true);
  }
  void PostCCommandAsync(std::vector<CCommand>&& commands, CompletionHandler completion,
                         CompletionHandler acknowledged, ksnetworkprotocol::CarrierType carrier) override {
    RecordList(commands, std::move(completion), std::move(acknowledged), carrier, true);
  }
  void PostCCommandAsync(const std::vector<CCommand>& commands, CompletionHandler completion,
                         CompletionHandler acknowledged, ksnetworkprotocol::CarrierType carrier) override {
    RecordList(commands, std::move(completion), std::move(acknowledged), carrier, true);
  }
  void ResendCachedSendRequests() override { ++resendCalls; }
  void SendDisconnectSwitchedToUdp() override { ++disconnectSwitchedToUdp; }

  // --- receiving ---
  void ProcessCommand(const CCommand& command, ksnetworkprotocol::CarrierType carrier) override {
    processed.push_back(Processed{command, carrier});
  }
  void ForwardToCarrierProducers(const CCommand& command) override { forwarded.push_back(command); }
  void ProcessCarrierSwitch(const ksnetworkprotocol::tCarrierSwitch&) override { ++carrierSwitches; }
  void ProcessRemoteDeactivationState(const CCommand& command, ksnetworkprotocol::CarrierType) override {
    remoteDeactivationStates.push_back(command);
  }
  void StartReceiving() override { ++startReceiving; }
  void StopProcessingCommands(const std::function<void()>& completion) override {
    if (completion) completion();
  }

  // --- carriers ---
  std::shared_ptr<ICarrier> GetCarrier(ksnetworkprotocol::CarrierType type) override { return Find(type); }
  std::shared_ptr<ICarrier> GetCarrierWithSemantics(ksnetworkprotocol::CarrierType type) override {
    return Find(type);
  }
  std::shared_ptr<ICarrier> GetCarrierSafe(ksnetworkprotocol::CarrierType type) override { return Find(type); }
  void AddCarrier(ksnetworkprotocol::CarrierType type, bool activePartner) override {
    carrierRequests.push_back(CarrierRequest{type, activePartner});
  }
  void CarrierEnded(ksnetworkprotocol::CarrierType type, const std::shared_ptr<CarrierDeactivationState>& state,
                    bool flag) override {
    ended.push_back(Ended{type, state, flag});
  }
  void SetAllowedCarrier(ksnetworkprotocol::CarrierType type) override { allowedCarrier = type; }
  bool IsCarrierAllowed(ksnetworkprotocol::CarrierType type) override {
    return allowedCarrier == ksnetworkprotocol::CarrierType::None || allowedCarrier == type;
  }
  bool IsCarrierUsable(ksnetworkprotocol::CarrierType type) override { return Find(type) != nullptr; }
  ksnetworkprotocol::CarrierType GetActiveCarrierType() override { return activeType; }
  ksnetworkprotocol::CarrierType GetPassiveCarrierType() const override { return passiveType; }
  ksstd::SignalConnection SubscribeActiveCarrierChanged(ActiveCarrierChangedCallback) override { return {}; }
  void RequestSwitchToRouterCarrier(const std::function<void(bool)>& completion) override {
    if (completion) completion(true);
  }
  void ForceDefaultCarrier() override { ++forceDefaultCarrier; }
  void SwitchToServer(const std::string& server) override { switchedToServer.push_back(server); }
  bool AreAllCarriersEnding() override { return allCarriersEnding; }
  bool IsRouterCarrierEnding() override { return Find(ksnetworkprotocol::CarrierType::Router) == nullptr; }
  bool HasNoCarrierLeft() override { return carriers.empty(); }
  void SetShutdownGraceful(ksnetworkprotocol::CarrierType) override {}
  void SetRouterCarrierIP(const IpAddress& address) override { routerAddress = address; }
  IpAddress GetRemoteAddress(ksnetworkprotocol::CarrierType) override { return routerAddress; }
  uint16_t GetDeactivationStateWord(ksnetworkprotocol::CarrierType) override { return 0; }
  bool HasDeactivationStateWithWord(uint16_t) override { return false; }
  bool IsUdpToPartnerStateOne() override { return false; }
  std::optional<uint32_t> GetCarrierKind(ksnetworkprotocol::CarrierType) override { return std::nullopt; }
  uint32_t GetCarrierActiveTime(ksnetworkprotocol::CarrierType) override { return 0; }
  int32_t GetReestablishAttempts(ksnetworkprotocol::CarrierType) override { return 0; }
  uint32_t GetUdpToRouterState() override { return 0; }
  uint64_t GetReadSize() const override { return readSize; }
  int GetMaxPacketSize() override { return 0; }
  int GetIPVersion() override { return 0; }
  uint32_t GetRouterTransportType() override { return routerTransportType; }
  std::wstring GetConnectionType() override { return {}; }
  std::wstring GetRouterConnectionText() override { return {}; }
  uint32_t GetRouterQueueValue() override { return 0; }
  ConnectionSnapshot GetConnectionSnapshot(ksnetworkprotocol::CarrierType) override { return {}; }
  void SetCongestionControlReceiver(std::weak_ptr<ICongestionNoticeReceiver> receiver) override {
    congestionReceiver = std::move(receiver);
  }
  void ResetCongestionControlReceiver() override { congestionReceiver.reset(); }
  bool DidRouterCarrierEndGracefully() override { return false; }

  // --- statistics ---
  uint64_t GetConnectionCount() override { return 0; }
  void UpdateRates() override {}
  ConnectionStatisticsSum GetConnectionStatistics() override { return {}; }
  uint64_t GetByteCountI() override { return 0; }
  uint64_t GetByteCountO() override { return 0; }
  uint64_t GetTransferRateI() override { return 0; }
  uint64_t GetTransferRateO() override { return 0; }
  RemoteSessionInfo GetRemoteSessionInfo() override { return {}; }
  void SetBandwithEstimatorResult(const BandwidthTestResult& result) override {
    if (result.testType < kBandwidthTestTypeCount) bandwidthResults[result.testType] = result;
  }
  BandwidthTestResult GetBandwidthEstimatorResult(uint32_t testType) const override {
    return testType < kBandwidthTestTypeCount ? bandwidthResults[testType] : BandwidthTestResult{};
  }

  // --- ending ---
  void DisconnectAndEndSession(EndSessionReason reason) override { endReasons.push_back(reason); }
  void EndRemoteSession(bool flag) override { endRemoteSessionFlags.push_back(flag); }

  // Test helpers: a fake carrier of that type, found by GetCarrier*.
  std::shared_ptr<FakeCarrier> AddCarrier(ksnetworkprotocol::CarrierType type, std::wstring ip = L"192.0.2.7") {
    auto carrier = std::make_shared<FakeCarrier>(type, std::move(ip));
    carriers[type] = carrier;
    return carrier;
  }
  std::shared_ptr<FakeCarrier> AddCarrier(ksnetworkprotocol::CarrierType type, const wchar_t* ip) {
    return AddCarrier(type, std::wstring(ip));
  }

  uint64_t sessionId = 77;
  std::shared_ptr<ksstd::IDispatcher> strand = std::make_shared<ksstd::SynchronousDispatcher>();
  int64_t clientId = 0;
  int clientIdSets = 0;
  SessionType sessionType = SessionType::Unknown;
  std::optional<IdentifyRecord> ident;
  SessionDirection direction = SessionDirection::Outgoing;
  std::optional<bool> modeFlag;
  ReconnectInfo reconnectInfo;
  std::optional<ReconnectInfo> storedReconnectInfo;
  std::optional<uint32_t> flags;
  std::shared_ptr<void> attached;
  std::optional<PeerInfo> peerInfo;
  IProcessCommandHandler* handler = nullptr;
  DummyLogger logger;
  std::vector<EndSessionReason> endReasons;
  std::vector<bool> endRemoteSessionFlags;
  std::vector<Sent> sent;
  std::vector<Processed> processed;
  std::vector<CCommand> forwarded;
  std::vector<CCommand> remoteDeactivationStates;
  std::vector<Ended> ended;
  std::vector<CarrierRequest> carrierRequests;
  std::vector<std::string> switchedToServer;
  int resendCalls = 0;
  int disconnectSwitchedToUdp = 0;
  int carrierSwitches = 0;
  int startReceiving = 0;
  int forceDefaultCarrier = 0;
  bool allCarriersEnding = false;
  uint64_t readSize = 1024;
  uint32_t routerTransportType = 0;
  IpAddress routerAddress;
  std::weak_ptr<ICongestionNoticeReceiver> congestionReceiver;
  BandwidthTestResult bandwidthResults[kBandwidthTestTypeCount];
  ksnetworkprotocol::CarrierType allowedCarrier = ksnetworkprotocol::CarrierType::None;
  ksnetworkprotocol::CarrierType activeType = ksnetworkprotocol::CarrierType::Router;
  ksnetworkprotocol::CarrierType passiveType = ksnetworkprotocol::CarrierType::UdpToPartner;
  std::map<ksnetworkprotocol::CarrierType, std::shared_ptr<FakeCarrier>> carriers;

 private:
  void Record(const CCommand& command, CompletionHandler completion, CompletionHandler acknowledged,
              ksnetworkprotocol::CarrierType carrier, bool posted) {
    const bool withCompletion = completion != nullptr || acknowledged != nullptr;
    sent.push_back(Sent{command, carrier, withCompletion, std::move(completion), std::move(acknowledged), posted});
  }
  void RecordList(const std::vector<CCommand>& commands, CompletionHandler completion,
                  CompletionHandler acknowledged, ksnetworkprotocol::CarrierType carrier, bool posted) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const bool last = i + 1 == commands.size();
      Record(commands[i], last ? completion : nullptr, last ? acknowledged : nullptr, carrier, posted);
    }
  }
  std::shared_ptr<ICarrier> Find(ksnetworkprotocol::CarrierType type) {
    auto found = carriers.find(type);
    return found == carriers.end() ? nullptr : found->second;
  }
};

}  // namespace ksasiolib::testing
