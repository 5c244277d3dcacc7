#include "net/transport/carrier_deactivation_state.h"

namespace ksasiolib {

void CarrierDeactivationState::DiscloseStateToCarrier(const std::shared_ptr<ICarrier>& /*successor*/) {}

void CarrierDeactivationState::ProcessRemoteDeactivationState(const CCommand& /*command*/) {}

void CarrierDeactivationState::Clear() {}

}  // namespace ksasiolib
