#pragma once

// The carriers of one remote session, at most one per carrier type, and
// which of them is active.
//
// Active carrier: a carrier type (initially Router, even without a carrier)
// or Transitioning while a switch runs.
//   type A -> Transitioning: SetPrimaryCarrier or a forced switch starts
//     deactivating the old carrier (or completes from its stored state);
//     Remove of the active carrier while the passive one exists.
//   Transitioning -> type B: the switch completes. When the target carrier
//     has gone meanwhile, the switch fails and falls back to a carrier that
//     still exists (the old type, then Router, then any other open one); with
//     none left the old type stays active.
//   type A -> type B directly: SetPrimaryCarrier with neither an old carrier
//     nor an old deactivation state.
// While Transitioning GetWithSpecialSemantics throws for every selector and
// SetPrimaryCarrier refuses.
//
// Switch handshake with the partner (CMD_CARRIER_SWITCH): idle, or requested
// (target pending, 10 s timer armed, completion stored). Requested ends by the
// partner's "finished" (switch, completion(result)), "rejected"
// (completion(false)) or the timeout (forced switch, partner told afterwards,
// completion(true)). A "finished" that arrives while another switch runs
// leaves the request to the timer, and a timeout during a running switch
// waits another 10 s. Every completion handed to the container is called
// exactly once, on the session's strand.
//
// Threads: all switch logic runs on the session's strand; the public entry
// points post or dispatch there. The per-type tables are guarded by a mutex
// so that the queries may be called from any thread; carrier queries
// (IsEnding, IsReady, ...) are made under it, every activation, deactivation,
// disclosure, completion and signal runs without it.

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/exception.h"
#include "base/signal.h"
#include "base/timers.h"
#include "net/transport/carrier_interface.h"
#include "net/transport/carrier_type.h"

namespace ksnetworkprotocol {

enum class CarrierSwitchState : uint32_t {
  Request = 1,
  Finished = 2,
  Rejected = 3,
};

// The payload of CMD_CARRIER_SWITCH: 12 bytes, little-endian.
struct tCarrierSwitch {
  static constexpr std::size_t kWireSize = 12;

  uint16_t size = kWireSize;
  uint16_t reserved = 0;
  CarrierType carrier = CarrierType::None;
  uint32_t state = static_cast<uint32_t>(CarrierSwitchState::Finished);

  std::array<unsigned char, kWireSize> Serialize() const;
  // Needs at least 12 bytes; the size and reserved fields are not checked.
  static std::optional<tCarrierSwitch> Parse(const unsigned char* bytes, std::size_t length);
};

}  // namespace ksnetworkprotocol

namespace ksasiolib {

class CCommand;
class CarrierDeactivationState;
class CarrierReestablisher;
class IRemoteSession;

// Thrown by GetWithSpecialSemantics while a switch runs; the session holds
// its commands back until the switch-completed notification.
class CarrierTransistioningException : public ksstd::CException {
 public:
  CarrierTransistioningException() : ksstd::CException(0) {}
};

class CarrierContainer {
 public:
  using SwitchCompletion = std::function<void(bool ok)>;
  using RemoveCompletion = std::function<void(const std::shared_ptr<ICarrier>& removed)>;
  using CarrierType = ksnetworkprotocol::CarrierType;

  static constexpr std::size_t kCarrierSlots = 5;
  // How long this side waits for the partner's answer to its switch request
  // before it switches anyway.
  static constexpr std::chrono::seconds kSwitchTimeout{10};

  // The session owns the container and outlives it. `reestablishCarrier` is
  // the "ReestablishCarrier" setting, read by the session.
  CarrierContainer(IRemoteSession& session, std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory,
                   bool reestablishCarrier);
  // Does not end the carriers (the session does).
  ~CarrierContainer();
  CarrierContainer(const CarrierContainer&) = delete;
  CarrierContainer& operator=(const CarrierContainer&) = delete;

  IRemoteSession& GetSession() const { return m_Session; }

  // Queries, any thread. Types above 4 give empty results.
  std::shared_ptr<ICarrier> GetCarrier(CarrierType type) const;
  std::shared_ptr<CarrierDeactivationState> GetDeactivationState(CarrierType type) const;
  // In type order.
  std::vector<std::shared_ptr<ICarrier>> GetCarriers() const;
  std::vector<std::shared_ptr<ICarrier>> GetOpenCarriers() const;
  std::vector<std::shared_ptr<CarrierDeactivationState>> GetDeactivationStates() const;
  bool IsCarrierOpen(CarrierType type) const;
  // Some carrier that is not ending and not a UDP carrier to the router.
  bool HasLiveCarrier() const;
  CarrierType GetActiveCarrier() const { return m_PrimaryCarrier.load(); }
  // UdpToPartner while Router is active, otherwise Router.
  CarrierType GetPassiveCarrierType() const;
  // None allows every type.
  bool IsCarrierAllowed(CarrierType type) const;
  void SetAllowedCarrier(CarrierType type);
  // Seconds the carriers of the type were active: the live carrier's own
  // count, else what lost carriers of the type accumulated.
  uint32_t GetActiveTime(CarrierType type) const;
  void AddActiveTime(CarrierType type, uint32_t seconds);
  // Re-establishers made for UdpToPartner / UdpToRouter; 0 for other types.
  int32_t GetReestablishAttempts(CarrierType type) const;
  // 2 a UdpToRouter carrier exists (or its lost one did not close with kind
  // 1), 1 the lost one closed with kind 1, 0 never had one.
  int GetUdpToRouterState() const;
  // PrimaryCarrier / PassiveCarrier resolve by active time (ties: Router
  // primary). The live carrier's kind, else the lost one's, else none.
  std::optional<uint32_t> GetCarrierKind(CarrierType type) const;
  // The live carrier's own snapshot, else the sum of the lost ones'.
  ConnectionSnapshot GetConnectionSnapshot(CarrierType type) const;
  // Types 0-4 as GetCarrier; the selectors PrimaryCarrier, BestCarrier,
  // PassiveCarrier and PreferLossy resolved (PreferLossy may request a
  // UdpToRouter carrier, once per container); other selectors give null.
  // Throws CarrierTransistioningException while a switch runs.
  std::shared_ptr<ICarrier> GetWithSpecialSemantics(CarrierType type);
  // BestCarrier becomes PreferLossy or PrimaryCarrier; others unchanged.
  static CarrierType ResolveBestCarrier(CarrierType type, bool preferLossy);
  // The slot runs on the strand that completes the switch.
  [[nodiscard]] ksstd::SignalConnection ConnectActiveCarrierChanged(std::function<void(CarrierType)> slot);

  // Changes. Called on the session's strand unless said otherwise.
  // Keeps the present carrier when one of the type exists. Drops the type's
  // deactivation state and stops its re-establisher.
  void InsertCarrier(const std::shared_ptr<ICarrier>& carrier);
  // Any thread: makes the type active without asking the partner.
  void SwitchToCarrier(CarrierType type);
  // Any thread: asks the partner to switch to the type; the completion (may
  // be empty) gets whether the switch happened.
  void RequestCarrierSwitch(CarrierType type, SwitchCompletion completion);
  // Any thread: a CMD_CARRIER_SWITCH of the partner.
  void ProcessCarrierSwitch(const ksnetworkprotocol::tCarrierSwitch& message);
  // Any thread: switches to the type without the partner's consent and tells
  // it afterwards.
  void ForceCarrierSwitch(CarrierType type, SwitchCompletion completion,
                          std::shared_ptr<CarrierDeactivationState> state);
  // The carrier of the type has gone down. Switches to the passive carrier
  // first when the lost one was active. The completion gets the removed
  // carrier (null when none).
  void Remove(CarrierType type, std::shared_ptr<CarrierDeactivationState> state, RemoveCompletion completion);
  // The partner reports the deactivation state of its carrier of the type.
  void ProcessRemoteDeactivationState(const CCommand& command, CarrierType type);
  // Cancels the switch timer, stops every re-establisher and clears every
  // stored state. Carriers stay.
  void Shutdown();

  // On the strand: makes the type active; the completion gets the result.
  void SetPrimaryCarrier(CarrierType type, SwitchCompletion completion);

 private:
  struct Tables;

  std::shared_ptr<IRemoteSession> HoldSession() const;
  void Post(std::function<void()> work);
  void Dispatch(std::function<void()> work);
  // Runs work on the strand (at once when already there), holding the
  // session, and not at all once the container is gone. Callable from any
  // thread, also after the container died: for callbacks that carriers keep.
  using StrandRunner = std::function<void(std::function<void()>)>;
  StrandRunner MakeStrandRunner();
  // Wraps a completion so that it runs on the strand.
  SwitchCompletion OnStrand(SwitchCompletion completion);

  void SetActive(CarrierType type);
  void CompleteSwitch(CarrierType target, CarrierType previous, SwitchCompletion completion,
                      const std::shared_ptr<CarrierDeactivationState>& state);
  // The carrier to fall back on when a switch target vanished: the previous
  // type, then Router, then any other open carrier; none when none is left.
  std::optional<CarrierType> FindFallback(CarrierType previous) const;
  void TriggerUdpToRouterOnce();

  void RequestCarrierSwitchInternal(CarrierType type, SwitchCompletion completion);
  void SendCarrierSwitch(CarrierType carrier, ksnetworkprotocol::CarrierSwitchState state);
  void SendCarrierSwitchResult(bool ok, CarrierType carrier);
  void HandleCarrierSwitch(CarrierType carrier, uint32_t state);
  void ProcessCarrierSwitchRequest(CarrierType type);
  void ProcessCarrierSwitchFinished(CarrierType type);
  void ProcessCarrierSwitchRejected();
  void FinishRequestedSwitch(bool ok);
  void ResetSwitch();
  void CarrierSwitchTimeout(const boost::system::error_code& error);
  void ForceCarrierActivation(SwitchCompletion completion, std::shared_ptr<CarrierDeactivationState> state);
  void CompleteForcedSwitch(CarrierType target, CarrierType previous, SwitchCompletion completion,
                            const std::shared_ptr<CarrierDeactivationState>& state);
  void RemoveCarrier(CarrierType type, const std::shared_ptr<CarrierDeactivationState>& state,
                     const RemoveCompletion& completion);
  void ArmSwitchTimer();
  void CancelSwitchTimer();

  mutable std::mutex m_Mutex;
  std::unique_ptr<Tables> m_Tables;  // guarded by m_Mutex
  IRemoteSession& m_Session;
  std::atomic<CarrierType> m_PrimaryCarrier{CarrierType::Router};
  ksstd::DirectSignal<std::function<void(CarrierType)>> m_ActiveCarrierChanged;
  std::atomic<CarrierType> m_AllowedCarrier{CarrierType::None};
  // Strand only.
  CarrierType m_PendingSwitchTarget = CarrierType::None;
  // The active type before the running switch; where a switch falls back to.
  CarrierType m_TransitionFrom = CarrierType::Router;
  // The lost carrier that Remove is moving away from; never a fall-back.
  CarrierType m_Removing = CarrierType::None;
  // Tells a switch timeout that raced with a cancel that it is stale.
  uint64_t m_SwitchGeneration = 0;
  SwitchCompletion m_SwitchCompletion;
  std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> m_TimerFactory;
  std::unique_ptr<ksasyncwrapper::ISteadyTimer> m_SwitchTimer;
  // Tells a queued timer handler that the container is gone.
  std::shared_ptr<CarrierContainer*> m_Self;
  const bool m_ReestablishCarrier;
  std::atomic<bool> m_UdpToRouterTriggered{false};
};

}  // namespace ksasiolib
