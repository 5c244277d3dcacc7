#include "net/transport/router_command_relay.h"

#include <mutex>
#include <utility>

namespace ksasiolib {
namespace {

struct Globals {
  std::mutex mutex;
  std::shared_ptr<CRouterCommandHandlerRelayFactory> relayFactory;
  std::shared_ptr<IRCmdAckMap> ackMap;
};

Globals& TheGlobals() {
  static Globals globals;
  return globals;
}

}  // namespace

void SetRouterCommandHandlerRelayFactory(std::shared_ptr<CRouterCommandHandlerRelayFactory> factory) {
  std::shared_ptr<CRouterCommandHandlerRelayFactory> previous;
  std::lock_guard lock(TheGlobals().mutex);
  // The previous factory is released after the lock (its destructor may do
  // anything).
  previous = std::exchange(TheGlobals().relayFactory, std::move(factory));
}

std::shared_ptr<CRouterCommandHandlerRelayFactory> GetRouterCommandHandlerRelayFactory() {
  std::lock_guard lock(TheGlobals().mutex);
  return TheGlobals().relayFactory;
}

void SetRCmdAckMap(std::shared_ptr<IRCmdAckMap> map) {
  std::shared_ptr<IRCmdAckMap> previous;
  std::lock_guard lock(TheGlobals().mutex);
  previous = std::exchange(TheGlobals().ackMap, std::move(map));
}

std::shared_ptr<IRCmdAckMap> GetRCmdAckMap() {
  std::lock_guard lock(TheGlobals().mutex);
  return TheGlobals().ackMap;
}

}  // namespace ksasiolib
