#include "net/transport/carrier_producer_container.h"

#include <utility>

#include "base/dispatcher.h"
#include "base/log_format.h"
#include "net/transport/ccommand.h"
#include "net/transport/remote_session.h"

namespace ksasiolib {

using ksnetworkprotocol::CarrierTypeToString;

CarrierProducerContainer::CarrierProducerContainer(IRemoteSession& session) : m_Session(session) {}

CarrierProducerContainer::~CarrierProducerContainer() = default;

void CarrierProducerContainer::Clear() {}

std::shared_ptr<CarrierProducer> CarrierProducerContainer::CreateCarrierProducer(CarrierType type,
                                                                                 bool /*activePartner*/) {
  kslogging::Log(kslogging::Warning, L"CarrierContainer::CreateCarrierProducer: carrier %1% cannot be requested",
                 CarrierTypeToString(type));
  return nullptr;
}

void CarrierProducerContainer::PassCmdToCarrierProducer(const CCommand& /*command*/) {}

void CarrierProducerContainer::CompleteOnStrand(RequestCompletion completion, CarrierType type) {
  if (!completion) {
    return;
  }
  m_Session.GetStrand()->Dispatch(ksstd::MakeDispatcherFunction(
      [hold = m_Session.weak_from_this().lock(), completion = std::move(completion), type] {
        completion(type, nullptr, NoOpCarrierActivator());
      }));
}

void CarrierProducerContainer::RequestNewCarrier(CarrierType type, bool activePartner,
                                                 RequestCompletion completion) {
  if (!InRange(type)) {
    CompleteOnStrand(std::move(completion), type);
    return;
  }
  ProducerEntry& entry = m_Entries[static_cast<uint32_t>(type)];
  if (entry.producer) {
    kslogging::Log(kslogging::Warning, L"CarrierProducerContainer[%1%]::RequestNewCarrier: duplicate request for carrier %2%",
                   m_Session.GetRemoteSessionID(), CarrierTypeToString(type));
    // The open request delivers the carrier; this one is answered without.
    CompleteOnStrand(std::move(completion), type);
    return;
  }
  std::shared_ptr<CarrierProducer> producer = CreateCarrierProducer(type, activePartner);
  if (!producer) {
    CompleteOnStrand(std::move(completion), type);
    return;
  }
  kslogging::Log(kslogging::Verbose,
                 L"CarrierProducerContainer[%1%]::RequestNewCarrier: Request new %2% carrier to %3% activePartner:%4%",
                 m_Session.GetRemoteSessionID(), CarrierTypeToString(type), m_Session.GetClientID(), activePartner);
  entry.producer = std::move(producer);
  entry.completion = std::move(completion);
}

void CarrierProducerContainer::CarrierCreatedCallback(CarrierProductionResult result) {
  // The session holds this container; holding the session keeps it alive.
  m_Session.GetStrand()->Post(ksstd::MakeDispatcherFunction(
      [this, hold = m_Session.weak_from_this().lock(), result = std::move(result)] {
        if (!InRange(result.type)) {
          return;
        }
        ProducerEntry entry = std::exchange(m_Entries[static_cast<uint32_t>(result.type)], ProducerEntry{});
        if (entry.completion) {
          entry.completion(result.type, result.carrier, result.activator);
        }
        if (entry.producer) {
          entry.producer->Stop();
        }
      }));
}

void CarrierProducerContainer::ProcessCarrierProducerCmd(const CCommand& command) {
  m_Session.GetStrand()->Dispatch(ksstd::MakeDispatcherFunction(
      [this, hold = m_Session.weak_from_this().lock(), command] { PassCmdToCarrierProducer(command); }));
}

CarrierProducerContainer::ProducerEntry* CarrierProducerContainer::GetProducerEntry(CarrierType type) {
  if (!InRange(type)) {
    return nullptr;
  }
  ProducerEntry& entry = m_Entries[static_cast<uint32_t>(type)];
  if (!entry.producer) {
    m_Session.AddCarrier(type, false);
  }
  return &entry;
}

void CarrierProducerContainer::StopCarrierProducers() {
  for (ProducerEntry& entry : m_Entries) {
    if (entry.producer) {
      entry.producer->Stop();
    }
  }
}

}  // namespace ksasiolib
