#include "net/transport/carrier_reestablisher.h"

#include "base/dispatcher.h"
#include "base/log_format.h"
#include "net/transport/carrier_deactivation_state.h"
#include "net/transport/remote_session.h"

namespace ksasiolib {

std::unique_ptr<CarrierReestablisher> CarrierReestablisher::CreateCarrierReestablisher(
    uint32_t attempts, const std::shared_ptr<CarrierDeactivationState>& state, ksnetworkprotocol::CarrierType type,
    IRemoteSession& session, ksasyncwrapper::ISteadyTimerFactory& timerFactory, bool reestablishCarrier) {
  if (!reestablishCarrier || attempts > kLastAttempt || !state || !state->GetCreationFlag() ||
      state->GetCloseKind() == 0) {
    return nullptr;
  }
  kslogging::Log(kslogging::Info, L"CarrierReestablisher[%1%]: Reestablishing UDP carrier %2% attempt %3% in some seconds",
                 session.GetRemoteSessionID(), ksnetworkprotocol::CarrierTypeToString(type), attempts);
  auto reestablisher = std::make_unique<CarrierReestablisher>(attempts, type, session, timerFactory.Create());
  reestablisher->StartTimer();
  return reestablisher;
}

CarrierReestablisher::CarrierReestablisher(uint32_t attempts, ksnetworkprotocol::CarrierType type,
                                           IRemoteSession& session, std::unique_ptr<ksasyncwrapper::ISteadyTimer> timer)
    : m_Timer(std::move(timer)),
      m_Attempts(attempts),
      m_CarrierType(type),
      m_Session(session),
      m_Self(std::make_shared<CarrierReestablisher*>(this)) {}

CarrierReestablisher::~CarrierReestablisher() {
  m_Self.reset();
  m_Timer->Cancel();
}

void CarrierReestablisher::StartTimer() {
  if (m_Attempts > kLastAttempt) {
    return;
  }
  m_Timer->ExpiresAfter(DelayFor(m_Attempts));
  std::weak_ptr<CarrierReestablisher*> alive = m_Self;
  std::shared_ptr<IRemoteSession> session = m_Session.weak_from_this().lock();
  std::shared_ptr<ksstd::IDispatcher> strand = m_Session.GetStrand();
  m_Timer->AsyncWait([alive, session, strand](const boost::system::error_code& error) {
    strand->Dispatch(ksstd::MakeDispatcherFunction([alive, session, error] {
      if (auto self = alive.lock()) {
        (*self)->HandleReestablishUdpTimeout(error);
      }
    }));
  });
  ++m_Attempts;
}

void CarrierReestablisher::Stop() {
  m_Self = std::make_shared<CarrierReestablisher*>(this);
  m_Timer->Cancel();
}

void CarrierReestablisher::HandleReestablishUdpTimeout(const boost::system::error_code& error) {
  if (error || m_Session.AreAllCarriersEnding() || m_Session.GetCarrier(m_CarrierType)) {
    return;
  }
  const ksnetworkprotocol::CarrierType type = m_CarrierType;
  std::shared_ptr<IRemoteSession> session = m_Session.weak_from_this().lock();
  IRemoteSession* target = &m_Session;
  m_Session.GetStrand()->Post(
      ksstd::MakeDispatcherFunction([session, target, type] { target->AddCarrier(type, true); }));
  StartTimer();
}

}  // namespace ksasiolib
