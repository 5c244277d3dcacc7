#pragma once

// The daemon's receiver of the local IoT monitoring control requests (IPC
// class 1, type 176) that the command line sends. It hands every request to
// each subscriber together with the way back to the requester; a subscriber
// answers at most once (class 1, type 177), possibly later and on another
// thread, or not at all (the requester's own time limit then applies). With
// no subscriber the handler itself answers "not supported".
//
// Only the operations the monitoring modules call are declared here.

#include "base/signal.h"

#include <functional>

namespace ksbcommand {
class BCommand;
}

namespace ksiotmonitoring {

class IIoTMonitoringIpcCommandHandler {
 public:
  using AnswerFunction = std::function<void(const ksbcommand::BCommand& answer)>;
  using RequestHandler = std::function<void(const ksbcommand::BCommand& request, const AnswerFunction& answer)>;

  virtual ~IIoTMonitoringIpcCommandHandler() = default;

  // Requests reach the handler on the IPC thread until the last copy of the
  // connection is dropped.
  [[nodiscard]] virtual ksstd::SignalConnection Subscribe(RequestHandler handler) = 0;
};

}  // namespace ksiotmonitoring
