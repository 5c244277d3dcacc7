#pragma once

// Fakes of a remote session and its carriers that record what the process
// command handler asks of them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dispatcher.h"
#include "net/transport/ccommand.h"
#include "net/transport/connection.h"
#include "net/transport/remote_session.h"

namespace ksasiolib::testing {

class FakeCarrier final : public ICarrier {
 public:
  FakeCarrier(ksnetworkprotocol::CarrierType type, std::wstring ip) : m_Type(type), m_IP(std::move(ip)) {}

  ksnetworkprotocol::CarrierType GetCarrierType() const override { return m_Type; }
  std::wstring GetIP() const override { return m_IP; }
  void ReceiveCmdDisconnect(const CCommand& command) override { calls.push_back(L"Disconnect:" + Type(command)); }
  void ReceiveKeepAliveBeep() override { calls.push_back(L"Beep"); }
  void CmdEndSession(const CCommand& command, int64_t ownDeviceId) override {
    calls.push_back(L"EndSession:" + Type(command) + L":" + std::to_wstring(ownDeviceId));
  }
  void ProcessReconnectToSessionAnswer(const std::vector<unsigned char>& payload) override {
    calls.push_back(L"ReconnectAnswer:" + std::to_wstring(payload.size()));
  }
  void EndCarrier(bool flag, const std::shared_ptr<IConnection>& connection) override {
    calls.push_back(std::wstring(L"EndCarrier:") + (flag ? L"1" : L"0") + (connection ? L":conn" : L""));
  }
  std::shared_ptr<IRemoteSession> GetRemoteSession() const override { return session.lock(); }
  void RemoveConnection(const std::shared_ptr<IConnection>& connection) override {
    calls.push_back(L"RemoveConnection:" + std::to_wstring(connection ? connection->GetConnectionId() : 0));
  }
  void setIP(const IpAddress& address) override { ip = address; }

  std::weak_ptr<IRemoteSession> session;
  std::optional<IpAddress> ip;

  std::vector<std::wstring> calls;

 private:
  static std::wstring Type(const CCommand& command) { return std::to_wstring(command.GetType()); }
  ksnetworkprotocol::CarrierType m_Type;
  std::wstring m_IP;
};

class FakeRemoteSession final : public IRemoteSession {
 public:
  struct Sent {
    CCommand command;
    ksnetworkprotocol::CarrierType carrier;
    bool withCompletion;
  };

  uint64_t GetRemoteSessionID() const override { return sessionId; }
  std::shared_ptr<ksstd::IDispatcher> GetStrand() override { return strand; }
  int64_t GetClientID() const override { return clientId; }
  void setClientID(int64_t id) override {
    clientId = id;
    ++clientIdSets;
  }
  void setIdent(const IdentifyRecord& record) override { ident = record; }
  SessionDirection GetDirection() const override { return direction; }
  void SetModeFlag(bool on) override { modeFlag = on; }
  ReconnectInfo GetOrCreateReconnectInfo() override { return reconnectInfo; }
  void SetReconnectInfo(uint32_t number, uint16_t check, const std::vector<unsigned char>& key) override {
    storedReconnectInfo = ReconnectInfo{number, check, key};
  }
  void SetFlags(uint32_t value) override { flags = value; }
  bool HasFlag(uint32_t flag) const override { return (flags.value_or(0) & flag) == flag; }
  void DisconnectAndEndSession(EndSessionReason reason) override { endReasons.push_back(reason); }
  void SendCCommandAsync(const CCommand& command, CompletionHandler completion, CompletionHandler acknowledged,
                         ksnetworkprotocol::CarrierType carrier) override {
    sent.push_back(Sent{command, carrier, completion != nullptr || acknowledged != nullptr});
  }
  std::shared_ptr<ICarrier> GetCarrier(ksnetworkprotocol::CarrierType type) override { return Find(type); }
  std::shared_ptr<ICarrier> GetCarrierSafe(ksnetworkprotocol::CarrierType type) override { return Find(type); }
  ksnetworkprotocol::CarrierType GetPassiveCarrierType() const override { return passiveType; }

  std::shared_ptr<FakeCarrier> AddCarrier(ksnetworkprotocol::CarrierType type, std::wstring ip = L"192.0.2.7") {
    auto carrier = std::make_shared<FakeCarrier>(type, std::move(ip));
    carriers[type] = carrier;
    return carrier;
  }

  uint64_t sessionId = 77;
  std::shared_ptr<ksstd::IDispatcher> strand = std::make_shared<ksstd::SynchronousDispatcher>();
  int64_t clientId = 0;
  int clientIdSets = 0;
  std::optional<IdentifyRecord> ident;
  SessionDirection direction = SessionDirection::Outgoing;
  std::optional<bool> modeFlag;
  ReconnectInfo reconnectInfo;
  std::optional<ReconnectInfo> storedReconnectInfo;
  std::optional<uint32_t> flags;
  std::vector<EndSessionReason> endReasons;
  std::vector<Sent> sent;
  ksnetworkprotocol::CarrierType passiveType = ksnetworkprotocol::CarrierType::UdpToPartner;
  std::map<ksnetworkprotocol::CarrierType, std::shared_ptr<FakeCarrier>> carriers;

 private:
  std::shared_ptr<ICarrier> Find(ksnetworkprotocol::CarrierType type) {
    auto found = carriers.find(type);
    return found == carriers.end() ? nullptr : found->second;
  }
};

}  // namespace ksasiolib::testing
