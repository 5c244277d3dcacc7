#pragma once

// What the process command handler needs of the remote session that owns
// it and of that session's carriers. The session and the carriers are built
// on these interfaces and add their own operations.
//
// Every operation is called on the session's strand.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/dispatcher.h"
#include "net/transport/carrier_type.h"
#include "net/transport/connection.h"
#include "net/transport/identify_record.h"

namespace ksasiolib {

class CCommand;
class IConnection;
class IRemoteSession;

enum class EndSessionReason : uint32_t {
  PlannedDisconnect = 11,
};

enum class SessionDirection : int {
  Unknown = 0,
  Incoming = 1,
  Outgoing = 2,
};

// Session flag: the session accepts router commands.
inline constexpr uint32_t kSessionFlagRouterCommands = 0x10;

class ICarrier {
 public:
  virtual ~ICarrier() = default;

  virtual ksnetworkprotocol::CarrierType GetCarrierType() const = 0;
  // The peer address as printed in log lines.
  virtual std::wstring GetIP() const = 0;
  virtual void ReceiveCmdDisconnect(const CCommand& command) = 0;
  virtual void ReceiveKeepAliveBeep() = 0;
  virtual void CmdEndSession(const CCommand& command, int64_t ownDeviceId) = 0;
  // At least 4 bytes.
  virtual void ProcessReconnectToSessionAnswer(const std::vector<unsigned char>& payload) = 0;
  virtual void EndCarrier(bool flag, const std::shared_ptr<IConnection>& connection) = 0;
  // What a connection needs of the carrier it is bound to.
  virtual std::shared_ptr<IRemoteSession> GetRemoteSession() const = 0;
  // Takes the connection out of the carrier's connection container.
  virtual void RemoveConnection(const std::shared_ptr<IConnection>& connection) = 0;
  virtual void setIP(const IpAddress& address) = 0;
};

class IRemoteSession {
 public:
  using CompletionHandler = std::function<void(const boost::system::error_code&)>;

  virtual ~IRemoteSession() = default;

  virtual uint64_t GetRemoteSessionID() const = 0;
  // The session's strand; every operation of the session runs on it.
  virtual std::shared_ptr<ksstd::IDispatcher> GetStrand() = 0;
  virtual int64_t GetClientID() const = 0;
  virtual void setClientID(int64_t clientId) = 0;
  virtual void setIdent(const IdentifyRecord& record) = 0;
  virtual SessionDirection GetDirection() const = 0;
  virtual void SetModeFlag(bool on) = 0;
  virtual ReconnectInfo GetOrCreateReconnectInfo() = 0;
  virtual void SetReconnectInfo(uint32_t sessionNumber, uint16_t checkValue, const std::vector<unsigned char>& key) = 0;
  virtual void SetFlags(uint32_t flags) = 0;
  virtual bool HasFlag(uint32_t flag) const = 0;
  virtual void DisconnectAndEndSession(EndSessionReason reason) = 0;
  // The completion and the acknowledgement handler may be empty.
  virtual void SendCCommandAsync(const CCommand& command, CompletionHandler completion,
                                 CompletionHandler acknowledged, ksnetworkprotocol::CarrierType carrier) = 0;
  // Null when the session has no carrier of that type.
  virtual std::shared_ptr<ICarrier> GetCarrier(ksnetworkprotocol::CarrierType type) = 0;
  virtual std::shared_ptr<ICarrier> GetCarrierSafe(ksnetworkprotocol::CarrierType type) = 0;
  // UdpToPartner while the router carrier is active, else Router.
  virtual ksnetworkprotocol::CarrierType GetPassiveCarrierType() const = 0;
};

}  // namespace ksasiolib
