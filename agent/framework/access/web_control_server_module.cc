#include "agent/framework/access/web_control_server_module.h"

#include "agent/framework/access/outgoing_connection.h"
#include "base/io_service.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "base/timers.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

namespace ksvornick {
namespace {

using kssessionmodulebase::ModuleHandshakeError;

enum Function : std::int32_t {
  kData = 1,
  kUrlRequest = 2,
  kUrl = 3,
  kLocalData = 4,
  kClose = 5,
  kOpen = 6,
  kAck = 7,
};

constexpr std::int32_t kOwnModuleVersion = 1;
// Relayed connections one session may hold at a time; an open beyond it is
// answered as closed.
constexpr std::size_t kMaxRelayedConnections = 64;

std::string ToLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::optional<std::uint16_t> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(text);
  if (value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<ksbcommand::BCommand> ReplyIfWanted(const ksbcommand::BCommand& call) {
  if (std::get<1>(call.GetParamBool(kscommandbroker::kParamReplyWanted))) {
    return kssessionmodulebase::MakeReplyCommand(call);
  }
  return std::nullopt;
}

std::wstring UuidText(const boost::uuids::uuid& id) { return ksstd::Utf8ToWide(boost::uuids::to_string(id)); }

}  // namespace

std::optional<ApplicationEndpoint> ParseApplicationEndpoint(const std::string& url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) {
    return std::nullopt;
  }
  const std::string scheme = ToLower(url.substr(0, schemeEnd));
  std::uint16_t defaultPort = 0;
  if (scheme == "http") {
    defaultPort = 80;
  } else if (scheme == "https") {
    defaultPort = 443;
  } else {
    return std::nullopt;
  }
  const std::size_t authorityStart = schemeEnd + 3;
  const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  std::string authority = url.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos
                                                                                       : authorityEnd - authorityStart);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    authority.erase(0, at + 1);
  }
  ApplicationEndpoint endpoint;
  std::string portText;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) {
      return std::nullopt;
    }
    endpoint.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return std::nullopt;
      }
      portText = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    endpoint.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      portText = authority.substr(colon + 1);
    }
  }
  if (endpoint.host.empty()) {
    return std::nullopt;
  }
  endpoint.port = defaultPort;
  if (!portText.empty()) {
    const auto port = ParsePort(portText);
    if (!port) {
      return std::nullopt;
    }
    endpoint.port = *port;
  }
  return endpoint;
}

WebControlServerModule::WebControlServerModule(std::shared_ptr<ksasyncwrapper::IIOServiceImpl> context,
                                               std::string applicationUrl, bool navigationPanel,
                                               kssessionmodulebase::SenderWrapperFunction senderWrapper,
                                               kssessionmodulebase::ReceiverWrapperFunction receiverWrapper,
                                               std::shared_ptr<ksasyncwrapper::ISteadyTimerFactory> timers)
    : SessionModuleBase(context, std::move(senderWrapper), std::move(receiverWrapper)),
      m_ApplicationUrl(std::move(applicationUrl)),
      m_Endpoint(ParseApplicationEndpoint(m_ApplicationUrl)),
      m_NavigationPanel(navigationPanel),
      m_Timers(timers ? std::move(timers) : std::make_shared<ksasyncwrapper::AsioSteadyTimerFactory>(*context)),
      m_Connections(std::make_shared<ksembeddedrelayconnection::OutgoingConnectionManager>()),
      m_Limits(std::make_unique<ksembeddedrelayconnection::OutgoingConnectionLimits>()) {}

WebControlServerModule::~WebControlServerModule() = default;

std::shared_ptr<WebControlServerModule> WebControlServerModule::Create(
    const std::weak_ptr<ksasyncwrapper::IIOServiceImpl>& context, const std::string& applicationUrl,
    bool navigationPanel, kssessionmodulebase::SenderWrapperFunction senderWrapper,
    kssessionmodulebase::ReceiverWrapperFunction receiverWrapper,
    std::shared_ptr<ksasyncwrapper::ISteadyTimerFactory> timers) {
  const auto locked = context.lock();
  if (!locked) {
    kslogging::Log(kslogging::Error, L"[Vornick] WebControlServerModule: Could not setup WebControl server module!");
    return nullptr;
  }
  std::shared_ptr<WebControlServerModule> module(new WebControlServerModule(
      locked, applicationUrl, navigationPanel, std::move(senderWrapper), std::move(receiverWrapper), std::move(timers)));
  module->m_Self = module;
  return module;
}

std::vector<kssessionmodulebase::StreamType> WebControlServerModule::GetStreamTypes() {
  return {kWebControlStreamType};
}

void WebControlServerModule::SetConnectionLimits(const ksembeddedrelayconnection::OutgoingConnectionLimits& limits) {
  *m_Limits = limits;
}

bool WebControlServerModule::Start() {
  if (!SetupCommandBroker()) {
    return false;
  }
  const auto calls = GetStreamInfo();
  const auto sender = GetCommandSender(kWebControlStreamType);
  if (!calls || !sender) {
    return false;
  }
  ResetHandshake();
  {
    std::lock_guard lock(m_HandshakeMutex);
    m_Handshake = kssessionmodulebase::ModuleHandshakePassive::Create(kOwnModuleVersion, &CheckModuleSupported, calls,
                                                                      sender);
    const std::weak_ptr<WebControlServerModule> weak = m_Self;
    m_HandshakeConnections.push_back(m_Handshake->ConnectStarted([weak](std::int32_t, std::int32_t) {
      if (const auto self = weak.lock()) {
        self->OnHandshakeStarted();
      }
    }));
    m_HandshakeConnections.push_back(m_Handshake->ConnectSucceeded([weak](std::int32_t version) {
      if (const auto self = weak.lock()) {
        self->OnHandshakeSucceeded(version);
      }
    }));
    m_HandshakeConnections.push_back(m_Handshake->ConnectFailed([weak](ModuleHandshakeError error) {
      if (const auto self = weak.lock()) {
        self->OnHandshakeFailed(error);
      }
    }));
  }
  kslogging::Log(kslogging::Verbose, L"[Vornick] WebControlServerModule: On Initialized");
  RegisterFunction(kUrlRequest, [](WebControlServerModule& self, const ksbcommand::BCommand& call) {
    self.OnUrlRequestLegacy(std::get<1>(call.GetParamBool(10)));
  });
  return true;
}

void WebControlServerModule::OnStopped() {
  SessionModuleBase::OnStopped();
  ResetHandshake();
}

void WebControlServerModule::ResetHandshake() {
  // Released after the lock: the handshake may be in the middle of emitting.
  std::shared_ptr<kssessionmodulebase::ModuleHandshakePassive> handshake;
  std::vector<ksstd::SignalConnection> connections;
  std::lock_guard lock(m_HandshakeMutex);
  connections.swap(m_HandshakeConnections);
  handshake.swap(m_Handshake);
}

std::optional<ModuleHandshakeError> WebControlServerModule::CheckModuleSupported(std::int32_t,
                                                                                 std::int32_t effectiveVersion) {
  if (effectiveVersion <= 1) {
    return std::nullopt;
  }
  kslogging::Log(kslogging::Error, L"[Vornick] WebControlServerModule::CheckModuleSupported: Unsupported effective "
                                   L"version %1%",
                 effectiveVersion);
  return ModuleHandshakeError::UnsupportedModuleVersion;
}

void WebControlServerModule::RegisterFunction(
    std::int32_t function, std::function<void(WebControlServerModule&, const ksbcommand::BCommand&)> handler) {
  const auto calls = GetStreamInfo();
  if (!calls) {
    return;
  }
  const std::weak_ptr<WebControlServerModule> weak = m_Self;
  calls->Register(function, [weak, handler = std::move(handler)](const ksbcommand::BCommand& call) {
    if (const auto self = weak.lock()) {
      try {
        handler(*self, call);
      } catch (const std::exception& e) {
        kslogging::Log(kslogging::Error, L"[Vornick] WebControlServerModule: function failed: %1%", e.what());
      }
    }
    return ReplyIfWanted(call);
  });
}

void WebControlServerModule::OnHandshakeStarted() {
  RegisterFunction(kUrlRequest, [](WebControlServerModule&, const ksbcommand::BCommand& call) {
    static_cast<void>(call.GetParamBool(10));
    kslogging::Log(kslogging::Verbose,
                   L"[Vornick] WebControlServerModule: ignoring server IP address request during version handshake");
  });
}

void WebControlServerModule::OnHandshakeSucceeded(std::int32_t effectiveVersion) {
  ResetHandshake();
  m_EffectiveVersion.store(effectiveVersion, std::memory_order_seq_cst);
  RegisterFunction(kUrlRequest, [](WebControlServerModule& self, const ksbcommand::BCommand&) { self.OnUrlRequest(); });
  RegisterConnectionFunctions();
}

void WebControlServerModule::OnHandshakeFailed(ModuleHandshakeError error) {
  ResetHandshake();
  kslogging::Log(kslogging::Warning, L"[Vornick] WebControlServerModule: Handshake failed with reason %1%",
                 static_cast<std::int32_t>(error));
}

void WebControlServerModule::OnUrlRequestLegacy(bool acknowledgements) {
  if (const auto calls = GetStreamInfo()) {
    calls->Unregister(kUrlRequest);
  }
  RegisterConnectionFunctions();
  SendApplicationUrl(acknowledgements);
}

void WebControlServerModule::OnUrlRequest() {
  if (const auto calls = GetStreamInfo()) {
    calls->Unregister(kUrlRequest);
  }
  if (m_EffectiveVersion.load() != 1) {
    return;
  }
  SendApplicationUrl(std::nullopt);
}

void WebControlServerModule::SendApplicationUrl(std::optional<bool> legacyAcknowledgements) {
  if (m_ApplicationUrl.empty()) {
    kslogging::Log(kslogging::Info,
                   L"[Vornick] WebControlServerModule: Could not find an application url on the device.");
    m_NavigationPanel = true;
  }
  m_Acknowledgements = legacyAcknowledgements.value_or(true);
  if (legacyAcknowledgements) {
    kslogging::Log(kslogging::Verbose, L"[Vornick] WebControlServerModule: On started send local ip %1%",
                   ksstd::Utf8ToWide(m_ApplicationUrl));
  }
  auto call = kscommandbroker::MakeCall(kUrl);
  call->SetParamBytesOrEmpty(10, m_ApplicationUrl);
  call->SetParamBool(11, m_NavigationPanel);
  if (legacyAcknowledgements.value_or(false)) {
    call->SetParamBool(12, true);
  }
  SendCall(call);
}

void WebControlServerModule::RegisterConnectionFunctions() {
  RegisterFunction(kOpen, [](WebControlServerModule& self, const ksbcommand::BCommand& call) {
    self.OnOpenConnection(std::get<1>(call.GetParamUUID(10)), std::get<1>(call.GetParamRawString(11)),
                          std::get<1>(call.GetParamUInt16(12)));
  });
  RegisterFunction(kData, [](WebControlServerModule& self, const ksbcommand::BCommand& call) {
    self.OnConnectionData(call.GetParamByteArray(10), std::get<1>(call.GetParamUUID(11)));
  });
  RegisterFunction(kAck, [](WebControlServerModule& self, const ksbcommand::BCommand& call) {
    self.OnConnectionAck(std::get<1>(call.GetParamUUID(10)));
  });
  RegisterFunction(kClose, [](WebControlServerModule& self, const ksbcommand::BCommand& call) {
    self.OnCloseConnection(std::get<1>(call.GetParamUUID(10)));
  });
}

void WebControlServerModule::OnOpenConnection(const boost::uuids::uuid& id, const std::string& host,
                                              std::uint16_t port) {
  // Only the application's own endpoint is relayed: the partner names the
  // endpoint it was told, and anything else would let it reach arbitrary
  // hosts and ports from inside the device's network.
  const bool isApplication = m_Endpoint && port == m_Endpoint->port &&
                             ToLower(StripBrackets(host)) == ToLower(m_Endpoint->host);
  if (!isApplication) {
    kslogging::Log(kslogging::Warning,
                   L"[Vornick] WebControlServerModule: refused connection %1%, only the application's endpoint is "
                   L"relayed",
                   UuidText(id));
    SendAck(id);
    SendClosed(id);
    return;
  }
  if (m_Connections->Count() >= kMaxRelayedConnections) {
    kslogging::Log(kslogging::Warning, L"[Vornick] WebControlServerModule: refused connection %1%, %2% are open",
                   UuidText(id), kMaxRelayedConnections);
    SendAck(id);
    SendClosed(id);
    return;
  }
  const std::weak_ptr<WebControlServerModule> weak = m_Self;
  auto request = ksembeddedrelayconnection::MakeTcpConnectionRequest(
      GetContext(), m_Timers, *m_Limits, m_Endpoint->host, m_Endpoint->port,
      [weak](const ksstd::ByteArrayTuple& data, const boost::uuids::uuid& connection) {
        if (const auto self = weak.lock()) {
          auto call = kscommandbroker::MakeCall(kLocalData);
          call->SetParamByteArray(10, data);
          call->SetParamUUID(11, connection);
          self->SendCall(call);
        }
      },
      [weak](const boost::uuids::uuid& connection) {
        if (const auto self = weak.lock()) {
          self->SendClosed(connection);
        }
      });
  // Acknowledged first: the connection reports from other threads, and its
  // data or close must not reach the partner before the answer to the open.
  SendAck(id);
  m_Connections->CreateConnection(id, request);
}

void WebControlServerModule::OnConnectionData(const ksstd::ByteArrayTuple& data, const boost::uuids::uuid& id) {
  const auto connection = m_Connections->Find(id);
  if (!connection) {
    return;
  }
  connection->Write(data);
  SendAck(id);
}

void WebControlServerModule::OnConnectionAck(const boost::uuids::uuid& id) {
  if (const auto connection = m_Connections->Find(id)) {
    connection->SendMoreData();
  }
}

void WebControlServerModule::OnCloseConnection(const boost::uuids::uuid& id) { m_Connections->CloseConnection(id); }

void WebControlServerModule::SendAck(const boost::uuids::uuid& id) {
  if (!m_Acknowledgements) {
    return;
  }
  auto call = kscommandbroker::MakeCall(kAck);
  call->SetParamUUID(10, id);
  SendCall(call);
}

void WebControlServerModule::SendClosed(const boost::uuids::uuid& id) {
  auto call = kscommandbroker::MakeCall(kClose);
  call->SetParamUUID(10, id);
  SendCall(call);
}

void WebControlServerModule::SendCall(const std::shared_ptr<ksbcommand::BCommand>& call) {
  if (const auto sender = GetCommandSender(kWebControlStreamType)) {
    sender->Send(call, nullptr);
  }
}

}  // namespace ksvornick
