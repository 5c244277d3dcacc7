#include "system/facts/server_endpoints.h"

#include <mutex>
#include <utility>

namespace ksserverenv {

namespace {

struct EndpointsRegistration {
  std::mutex mutex;
  ServerEndpointsFactory factory;
};

EndpointsRegistration& Registration() {
  static EndpointsRegistration registration;
  return registration;
}

}  // namespace

void SetServerEndpointsFactory(ServerEndpointsFactory factory) {
  ServerEndpointsFactory previous;
  EndpointsRegistration& registration = Registration();
  {
    std::lock_guard lock(registration.mutex);
    previous = std::exchange(registration.factory, std::move(factory));
  }
  // The old factory's captures are released outside the lock.
}

std::shared_ptr<const IServerEndpoints> CreateServerEndpoints() {
  ServerEndpointsFactory factory;
  {
    EndpointsRegistration& registration = Registration();
    std::lock_guard lock(registration.mutex);
    factory = registration.factory;
  }
  return factory ? factory() : nullptr;
}

}  // namespace ksserverenv
