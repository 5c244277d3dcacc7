#pragma once

// What a remote session does with a freshly produced carrier once it is in
// the session's carrier container: start its bandwidth tests, also ask the
// partner to switch to it, or activate it at once as a supporting carrier.
// Activators travel to the session as a CarrierActivator and run on the
// session's strand.

#include <functional>
#include <memory>

#include "net/transport/carrier_interface.h"

namespace ksasiolib {

class CarrierContainer;

using CarrierActivator = std::function<void(const std::shared_ptr<ICarrier>& carrier, CarrierContainer& container)>;

// Starts the carrier's bandwidth tests with the producer's callback.
class DefaultCarrierActivator {
 public:
  explicit DefaultCarrierActivator(ICarrier::BandwidthTestCallback callback) : m_Callback(std::move(callback)) {}
  virtual ~DefaultCarrierActivator() = default;

  virtual void operator()(const std::shared_ptr<ICarrier>& carrier, CarrierContainer& container);

 protected:
  const ICarrier::BandwidthTestCallback& Callback() const { return m_Callback; }

 private:
  ICarrier::BandwidthTestCallback m_Callback;
};

// Asks the partner to switch to the carrier's type, then starts the tests.
class RequestSwitchCarrierActivator : public DefaultCarrierActivator {
 public:
  using DefaultCarrierActivator::DefaultCarrierActivator;
  void operator()(const std::shared_ptr<ICarrier>& carrier, CarrierContainer& container) override;
};

// Activates the carrier at once (a failure is ignored), then starts the tests.
class SupportiveCarrierActivator : public DefaultCarrierActivator {
 public:
  using DefaultCarrierActivator::DefaultCarrierActivator;
  void operator()(const std::shared_ptr<ICarrier>& carrier, CarrierContainer& container) override;
};

// Handed out when no carrier could be produced.
struct NoOpCarrierActivator {
  void operator()(const std::shared_ptr<ICarrier>& /*carrier*/, CarrierContainer& /*container*/) const {}
};

// The activator as a CarrierActivator; the object is shared by the copies.
template <typename Activator>
CarrierActivator MakeCarrierActivator(ICarrier::BandwidthTestCallback callback) {
  auto activator = std::make_shared<Activator>(std::move(callback));
  return [activator](const std::shared_ptr<ICarrier>& carrier, CarrierContainer& container) {
    (*activator)(carrier, container);
  };
}

}  // namespace ksasiolib
