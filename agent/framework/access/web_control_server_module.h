#pragma once

// The in-session module through which a partner works with the device's own
// web application: it tells the partner the application URL and relays TCP
// connections to that application, one per partner-chosen UUID, as calls on
// stream 28 (class 59):
//   1 partner->device data, 2 URL request, 3 URL, 4 device->partner data,
//   5 close/closed, 6 open, 7 acknowledgement, 10..13 version handshake.
//
// Relaying reaches only the application URL's own endpoint (its host and
// port, the scheme's port by default): an open request naming anything else
// is answered as a closed connection, so a partner cannot use the device as
// a springboard into its network.
//
// URL-request states: after Start the older request form is registered ->
// either the older request arrives (connection functions registered, URL
// sent) or the handshake starts (requests ignored) -> succeeded (URL request
// and connection functions registered) or failed (inert for the session).
//
// All callbacks hold the module weakly. Handlers run on the module's strand;
// the relayed connections' callbacks on the pool's workers.

#include "support/sessionmodulebase/module_handshake.h"
#include "support/sessionmodulebase/session_module_base.h"

#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ksasyncwrapper {
class IIOServiceImpl;
class ISteadyTimerFactory;
}  // namespace ksasyncwrapper

namespace ksembeddedrelayconnection {
class OutgoingConnectionManager;
struct OutgoingConnectionLimits;
}  // namespace ksembeddedrelayconnection

namespace ksvornick {

inline constexpr kssessionmodulebase::StreamType kWebControlStreamType = 28;

// The endpoint that relaying may reach: host and port of an http or https
// URL (the scheme's port when the URL names none). Empty for anything else.
struct ApplicationEndpoint {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<ApplicationEndpoint> ParseApplicationEndpoint(const std::string& url);

class WebControlServerModule final : public kssessionmodulebase::SessionModuleBase {
 public:
  // Empty (logged) when the context is gone. `timers` drives the idle
  // timeout of relayed connections (null: the pool's steady timers).
  static std::shared_ptr<WebControlServerModule> Create(
      const std::weak_ptr<ksasyncwrapper::IIOServiceImpl>& context, const std::string& applicationUrl,
      bool navigationPanel, kssessionmodulebase::SenderWrapperFunction senderWrapper,
      kssessionmodulebase::ReceiverWrapperFunction receiverWrapper,
      std::shared_ptr<ksasyncwrapper::ISteadyTimerFactory> timers = nullptr);
  ~WebControlServerModule() override;

  std::vector<kssessionmodulebase::StreamType> GetStreamTypes() override;
  bool Start() override;
  void OnStopped() override;

  static std::optional<kssessionmodulebase::ModuleHandshakeError> CheckModuleSupported(std::int32_t moduleVersion,
                                                                                      std::int32_t effectiveVersion);

  // Relaying limits; tests shorten them. Only before Start.
  void SetConnectionLimits(const ksembeddedrelayconnection::OutgoingConnectionLimits& limits);

 private:
  WebControlServerModule(std::shared_ptr<ksasyncwrapper::IIOServiceImpl> context, std::string applicationUrl,
                         bool navigationPanel, kssessionmodulebase::SenderWrapperFunction senderWrapper,
                         kssessionmodulebase::ReceiverWrapperFunction receiverWrapper,
                         std::shared_ptr<ksasyncwrapper::ISteadyTimerFactory> timers);

  void ResetHandshake();
  void OnHandshakeStarted();
  void OnHandshakeSucceeded(std::int32_t effectiveVersion);
  void OnHandshakeFailed(kssessionmodulebase::ModuleHandshakeError error);
  void OnUrlRequestLegacy(bool acknowledgements);
  void OnUrlRequest();
  void SendApplicationUrl(std::optional<bool> legacyAcknowledgements);
  void RegisterConnectionFunctions();
  void OnOpenConnection(const boost::uuids::uuid& id, const std::string& host, std::uint16_t port);
  void OnConnectionData(const ksstd::ByteArrayTuple& data, const boost::uuids::uuid& id);
  void OnConnectionAck(const boost::uuids::uuid& id);
  void OnCloseConnection(const boost::uuids::uuid& id);
  void SendAck(const boost::uuids::uuid& id);
  void SendClosed(const boost::uuids::uuid& id);
  void SendCall(const std::shared_ptr<ksbcommand::BCommand>& call);
  // Registers a handler bound weakly to this module.
  void RegisterFunction(std::int32_t function, std::function<void(WebControlServerModule&, const ksbcommand::BCommand&)> handler);

  std::weak_ptr<WebControlServerModule> m_Self;
  std::mutex m_HandshakeMutex;
  std::shared_ptr<kssessionmodulebase::ModuleHandshakePassive> m_Handshake;
  std::vector<ksstd::SignalConnection> m_HandshakeConnections;
  std::atomic<std::int32_t> m_EffectiveVersion{0};
  const std::string m_ApplicationUrl;
  const std::optional<ApplicationEndpoint> m_Endpoint;
  std::atomic<bool> m_NavigationPanel;
  const std::shared_ptr<ksasyncwrapper::ISteadyTimerFactory> m_Timers;
  const std::shared_ptr<ksembeddedrelayconnection::OutgoingConnectionManager> m_Connections;
  std::unique_ptr<ksembeddedrelayconnection::OutgoingConnectionLimits> m_Limits;
  std::atomic<bool> m_Acknowledgements{true};
};

}  // namespace ksvornick
