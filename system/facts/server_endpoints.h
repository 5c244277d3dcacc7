#pragma once

// The current server environment as the system layer sees it. The settings
// layer owns the deployment tables and publishes the current one; at
// start-up it installs a factory here that hands out a snapshot of it, so
// code below the settings layer can read the endpoints without including
// that layer.
//
// Thread-safe: the factory is swapped and copied under a mutex of this
// registration point and called outside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ksserverenv {

// A read-only snapshot; it keeps the deployment that was current when it was
// made. Every operation is const and safe from any thread.
class IServerEndpoints {
 public:
  virtual ~IServerEndpoints() = default;
  // "global", "us", "vardell" or "staging".
  virtual std::string GetEnvironmentName() const = 0;
  // The bare host name of a host kind of the deployment tables; empty for a
  // kind the deployment does not define.
  virtual std::string GetHost(std::int32_t hostKind) const = 0;
  // "%1%" stands for the router number; empty: the network layer's own naming.
  virtual std::string GetRouterHostTemplate() const = 0;
};

using ServerEndpointsFactory = std::function<std::shared_ptr<const IServerEndpoints>()>;

// Installs the factory (an empty one removes it).
void SetServerEndpointsFactory(ServerEndpointsFactory factory);

// A snapshot of the current server environment; null while no factory is
// installed. No deployment is chosen here.
std::shared_ptr<const IServerEndpoints> CreateServerEndpoints();

}  // namespace ksserverenv
