#pragma once

// Wraps a connection that already exists in the carrier of its kind, for a
// remote session that starts on it. Refusals throw ksstd::CException with
// the texts below; no carrier is made then.
//
//   Tcp, Ssl            -> TcpCarrier (with its own connection container and
//                          reconnect logic)
//   Http, HttpOut, Udp  -> "Not implemented!" (those carriers are not part of
//                          this library yet); a UDP connection is first
//                          checked against the requested carrier type:
//                          None "...: resulting UDP carrier is ambiguous",
//                          another non-UDP type "...: incompatible connection"
//   WebSocket           -> "Not implemented!"
//   WebRtcDataChannel   -> "CarrierFactory::Create: could not create a carrier"
//   anything else       -> "CarrierFactory::Create: wrong connection type"
//
// Runs on the caller's thread; the carrier it returns runs on the session's
// strand.

#include <cstdint>
#include <memory>

#include "base/dispatcher.h"
#include "base/timers.h"
#include "net/transport/carrier_type.h"

namespace ksasiolib {

class IAsioStatistics;
class ICarrier;
class ICarrierConnectionFactory;
class IConnection;
class IConnectionManager;
class IRemoteSession;
class IRemoteSessionManager;

struct CarrierFactoryContext {
  // Must outlive the carriers.
  IRemoteSessionManager* registry = nullptr;
  // Required; the reconnect logic gets a clone. Must outlive the carriers.
  ksasyncwrapper::ISteadyTimerFactory* timerFactory = nullptr;
  // May be null.
  IAsioStatistics* statistics = nullptr;
  IConnectionManager* connectionManager = nullptr;
  // Opens the connections of an outgoing reconnect; null: the carrier
  // cannot reconnect as client.
  std::shared_ptr<ICarrierConnectionFactory> connectionFactory;
  // The transport settings "AckAfterNumCmds" and "RemoteSessionChunkSize"
  // (bytes per write, 0 no limit), read by the caller.
  uint32_t ackAfterNumCmds = 0;
  uint64_t remoteSessionChunkSize = 0;
  // Where completion handlers run; empty: the shared pool.
  std::shared_ptr<ksstd::IDispatcher> ioService;
};

class CarrierFactory {
 public:
  static std::shared_ptr<ICarrier> Create(const std::shared_ptr<IConnection>& connection,
                                          const std::shared_ptr<IRemoteSession>& session, uint64_t readSize,
                                          const CarrierFactoryContext& context,
                                          ksnetworkprotocol::CarrierType requestedType, bool udpCreationFlag);
};

}  // namespace ksasiolib
