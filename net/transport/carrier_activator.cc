#include "net/transport/carrier_activator.h"

#include "base/dispatcher.h"
#include "net/transport/carrier_container.h"
#include "net/transport/remote_session.h"

namespace ksasiolib {

namespace {

// Activators are handed around with the produced carrier and may be called
// from the producer's thread: their work runs on the session's strand (at
// once when the caller is already there), holding the session.
void OnSessionStrand(CarrierContainer& container, std::function<void()> work) {
  IRemoteSession& session = container.GetSession();
  session.GetStrand()->Dispatch(ksstd::MakeDispatcherFunction(
      [hold = session.weak_from_this().lock(), work = std::move(work)] { work(); }));
}

}  // namespace

void DefaultCarrierActivator::operator()(const std::shared_ptr<ICarrier>& carrier, CarrierContainer& container) {
  if (!carrier) {
    return;
  }
  OnSessionStrand(container, [carrier, callback = m_Callback] { carrier->StartBandwidthTests(callback); });
}

void RequestSwitchCarrierActivator::operator()(const std::shared_ptr<ICarrier>& carrier,
                                               CarrierContainer& container) {
  if (!carrier) {
    return;
  }
  OnSessionStrand(container, [carrier, &container, callback = Callback()] {
    container.RequestCarrierSwitch(carrier->GetCarrierType(), nullptr);
    carrier->StartBandwidthTests(callback);
  });
}

void SupportiveCarrierActivator::operator()(const std::shared_ptr<ICarrier>& carrier,
                                            CarrierContainer& container) {
  if (!carrier) {
    return;
  }
  OnSessionStrand(container, [carrier, callback = Callback()] {
    // A carrier that cannot be activated still gets measured.
    carrier->Activate();
    carrier->StartBandwidthTests(callback);
  });
}

}  // namespace ksasiolib
