#include "net/transport/tcp_carrier_deactivation_state.h"

#include "base/log_format.h"
#include "net/transport/asiolib_error.h"
#include "net/transport/carrier_interface.h"

namespace ksasiolib {

TcpCarrierDeactivationState::TcpCarrierDeactivationState(std::vector<CCommand> commands,
                                                         std::vector<Handler> ackHandlers,
                                                         std::vector<Handler> handlers, HandlerRunner runner)
    : CarrierDeactivationState(ksnetworkprotocol::CarrierType::Router),
      m_Commands(std::move(commands)),
      m_AckHandlers(std::move(ackHandlers)),
      m_Handlers(std::move(handlers)),
      m_Runner(std::move(runner)) {}

TcpCarrierDeactivationState::~TcpCarrierDeactivationState() { FailHandlers(); }

void TcpCarrierDeactivationState::DiscloseStateToCarrier(const std::shared_ptr<ICarrier>& successor) {
  if (m_Commands.empty() || !successor) {
    return;
  }
  kslogging::Log(kslogging::Verbose,
                 L"TcpCarrierDeactivationState::DiscloseStateToCarrier: flush send buffer to partner (%1% commands)",
                 m_Commands.size());
  // Each completion owns its handlers; the state keeps none, so a second
  // disclosure cannot report the same command to a caller twice.
  auto written = [handlers = std::move(m_Handlers)](const boost::system::error_code& error) {
    for (const Handler& handler : handlers) handler(error);
  };
  auto acknowledged = [handlers = std::move(m_AckHandlers)](const boost::system::error_code& error) {
    for (const Handler& handler : handlers) handler(error);
  };
  m_Handlers.clear();
  m_AckHandlers.clear();
  successor->SendCCommandAsync(m_Commands, std::move(written), std::move(acknowledged));
}

void TcpCarrierDeactivationState::Clear() {
  m_Commands.clear();
  FailHandlers();
}

void TcpCarrierDeactivationState::FailHandlers() {
  std::vector<Handler> handlers = std::move(m_Handlers);
  std::vector<Handler> ackHandlers = std::move(m_AckHandlers);
  m_Handlers.clear();
  m_AckHandlers.clear();
  const boost::system::error_code ending = error::RemoteSessionEnding;
  for (std::vector<Handler>* list : {&handlers, &ackHandlers}) {
    for (Handler& handler : *list) {
      if (m_Runner) {
        m_Runner(std::move(handler), ending);
      } else {
        handler(ending);
      }
    }
  }
}

}  // namespace ksasiolib
