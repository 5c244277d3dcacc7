#pragma once

// What a retiring stream carrier leaves for its successor: the commands
// still waiting in its SendQueue (priority part first, each part in queue
// order), with the completion and acknowledgement handlers of the callers
// that queued them. Commands already written and waiting for their
// acknowledgement (the SendCache) stay with the old carrier.
//
// Handlers are handed over, not copied: the retiring carrier no longer
// holds them, so its end does not fail them, and the first disclosure to a
// successor passes them on with the commands. A later disclosure sends the
// commands again without handlers; a state cleared or dropped before any
// disclosure fails them with AsioLib error 1. Each handler therefore runs
// exactly once.
//
// Used on the session strand.

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "net/transport/carrier_deactivation_state.h"
#include "net/transport/ccommand.h"

namespace ksasiolib {

class TcpCarrierDeactivationState : public CarrierDeactivationState {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;
  // How handlers that the state fails itself are run (the carrier posts
  // them to the I/O service); empty: called directly.
  using HandlerRunner = std::function<void(Handler, const boost::system::error_code&)>;

  TcpCarrierDeactivationState(std::vector<CCommand> commands, std::vector<Handler> ackHandlers,
                              std::vector<Handler> handlers, HandlerRunner runner = nullptr);
  ~TcpCarrierDeactivationState() override;

  void DiscloseStateToCarrier(const std::shared_ptr<ICarrier>& successor) override;
  void Clear() override;

  const std::vector<CCommand>& GetCommands() const { return m_Commands; }
  std::size_t GetHandlerCount() const { return m_Handlers.size(); }
  std::size_t GetAckHandlerCount() const { return m_AckHandlers.size(); }

 private:
  void FailHandlers();

  std::vector<CCommand> m_Commands;
  std::vector<Handler> m_AckHandlers;
  std::vector<Handler> m_Handlers;
  HandlerRunner m_Runner;
};

}  // namespace ksasiolib
