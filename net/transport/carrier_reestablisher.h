#pragma once

// Asks a remote session again for a lost UDP carrier after a growing wait:
// 10, 130, 250 and 370 seconds for attempt numbers 0 to 3, none after
// that. The carrier container owns at most one per carrier type and
// starts each one at the type's next attempt number, so that a type is
// given up after four losses in a row.
//
// The waits come from the container's timer factory. An expiry is
// dispatched onto the session's strand and holds the session; it requests
// nothing while the session is ending or a carrier of the type exists. Stop
// and destruction are called on the strand; an expiry already queued there
// then does nothing.

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/timers.h"
#include "net/transport/carrier_type.h"

namespace ksasiolib {

class CarrierDeactivationState;
class IRemoteSession;

class CarrierReestablisher {
 public:
  static constexpr uint32_t kLastAttempt = 3;

  // A started re-establisher, or null unless `reestablishCarrier` is on,
  // `attempts` is at most 3 and the state is one of a carrier this side
  // created (creation flag) that closed with a known close kind.
  static std::unique_ptr<CarrierReestablisher> CreateCarrierReestablisher(
      uint32_t attempts, const std::shared_ptr<CarrierDeactivationState>& state,
      ksnetworkprotocol::CarrierType type, IRemoteSession& session,
      ksasyncwrapper::ISteadyTimerFactory& timerFactory, bool reestablishCarrier);

  // The wait before the attempt with that number.
  static std::chrono::seconds DelayFor(uint32_t attempts) { return std::chrono::seconds(attempts * 120 + 10); }

  CarrierReestablisher(uint32_t attempts, ksnetworkprotocol::CarrierType type, IRemoteSession& session,
                       std::unique_ptr<ksasyncwrapper::ISteadyTimer> timer);
  ~CarrierReestablisher();
  CarrierReestablisher(const CarrierReestablisher&) = delete;
  CarrierReestablisher& operator=(const CarrierReestablisher&) = delete;

  // Schedules the next wait, unless every attempt has been made.
  void StartTimer();
  // Cancels the wait.
  void Stop();

  uint32_t GetAttempts() const { return m_Attempts; }
  ksnetworkprotocol::CarrierType GetCarrierType() const { return m_CarrierType; }

 private:
  void HandleReestablishUdpTimeout(const boost::system::error_code& error);

  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_Timer;
  uint32_t m_Attempts;
  const ksnetworkprotocol::CarrierType m_CarrierType;
  IRemoteSession& m_Session;
  // Expiries hold it weakly, so that one queued after Stop or destruction
  // does nothing.
  std::shared_ptr<CarrierReestablisher*> m_Self;
};

}  // namespace ksasiolib
