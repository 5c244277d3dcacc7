#include "net/transport/carrier_container.h"

#include "base/log_format.h"
#include "net/transport/carrier_deactivation_state.h"
#include "net/transport/carrier_reestablisher.h"
#include "net/transport/ccommand.h"
#include "net/transport/command_type.h"
#include "net/transport/remote_session.h"

namespace ksnetworkprotocol {

std::array<unsigned char, tCarrierSwitch::kWireSize> tCarrierSwitch::Serialize() const {
  std::array<unsigned char, kWireSize> bytes{};
  auto put = [&bytes](std::size_t offset, uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
      bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
  };
  put(0, size, 2);
  put(2, reserved, 2);
  put(4, static_cast<uint32_t>(carrier), 4);
  put(8, state, 4);
  return bytes;
}

std::optional<tCarrierSwitch> tCarrierSwitch::Parse(const unsigned char* bytes, std::size_t length) {
  if (bytes == nullptr || length < kWireSize) {
    return std::nullopt;
  }
  auto get = [bytes](std::size_t offset, std::size_t width) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
  };
  tCarrierSwitch message;
  message.size = static_cast<uint16_t>(get(0, 2));
  message.reserved = static_cast<uint16_t>(get(2, 2));
  message.carrier = static_cast<CarrierType>(get(4, 4));
  message.state = get(8, 4);
  return message;
}

}  // namespace ksnetworkprotocol

namespace ksasiolib {

using ksnetworkprotocol::CarrierSwitchState;
using ksnetworkprotocol::CarrierTypeToString;

namespace {

constexpr std::size_t kNoSlot = CarrierContainer::kCarrierSlots;

std::size_t Slot(ksnetworkprotocol::CarrierType type) {
  const auto value = static_cast<uint32_t>(type);
  return value < CarrierContainer::kCarrierSlots ? value : kNoSlot;
}

void AddSnapshot(ConnectionSnapshot& sum, const ConnectionSnapshot& part) {
  sum.receivedBytes += part.receivedBytes;
  sum.sentBytes += part.sentBytes;
  sum.hasIPv4 = sum.hasIPv4 || part.hasIPv4;
  sum.hasIPv6 = sum.hasIPv6 || part.hasIPv6;
  for (const auto& [event, count] : part.events) {
    sum.events[event] += count;
  }
}

}  // namespace

struct CarrierContainer::Tables {
  std::array<std::shared_ptr<ICarrier>, kCarrierSlots> carriers;
  std::array<std::shared_ptr<CarrierDeactivationState>, kCarrierSlots> deactivationStates;
  std::array<std::unique_ptr<CarrierReestablisher>, kCarrierSlots> reestablishers;
  std::array<int32_t, kCarrierSlots> reestablishAttempts{};
  std::array<uint32_t, kCarrierSlots> storedActiveTime{};
  std::array<ConnectionSnapshot, kCarrierSlots> connectionSnapshots;
};

CarrierContainer::CarrierContainer(IRemoteSession& session,
                                   std::unique_ptr<ksasyncwrapper::ISteadyTimerFactory> timerFactory,
                                   bool reestablishCarrier)
    : m_Tables(std::make_unique<Tables>()),
      m_Session(session),
      m_TimerFactory(std::move(timerFactory)),
      m_SwitchTimer(m_TimerFactory->Create()),
      m_Self(std::make_shared<CarrierContainer*>(this)),
      m_ReestablishCarrier(reestablishCarrier) {}

CarrierContainer::~CarrierContainer() {
  m_Self.reset();
  if (m_SwitchTimer) {
    m_SwitchTimer->Cancel();
  }
  std::array<std::unique_ptr<CarrierReestablisher>, kCarrierSlots> reestablishers;
  {
    std::lock_guard lock(m_Mutex);
    reestablishers.swap(m_Tables->reestablishers);
  }
  for (auto& reestablisher : reestablishers) {
    if (reestablisher) {
      reestablisher->Stop();
    }
  }
}

// --- strand helpers -----------------------------------------------------

std::shared_ptr<IRemoteSession> CarrierContainer::HoldSession() const {
  return m_Session.weak_from_this().lock();
}

void CarrierContainer::Post(std::function<void()> work) {
  std::weak_ptr<CarrierContainer*> alive = m_Self;
  m_Session.GetStrand()->Post(ksstd::MakeDispatcherFunction(
      [session = HoldSession(), alive, work = std::move(work)] {
        if (!alive.expired()) {
          work();
        }
      }));
}

void CarrierContainer::Dispatch(std::function<void()> work) {
  std::weak_ptr<CarrierContainer*> alive = m_Self;
  m_Session.GetStrand()->Dispatch(ksstd::MakeDispatcherFunction(
      [session = HoldSession(), alive, work = std::move(work)] {
        if (!alive.expired()) {
          work();
        }
      }));
}

CarrierContainer::StrandRunner CarrierContainer::MakeStrandRunner() {
  return [alive = std::weak_ptr<CarrierContainer*>(m_Self), session = HoldSession(),
          strand = m_Session.GetStrand()](std::function<void()> work) {
    strand->Dispatch(ksstd::MakeDispatcherFunction([alive, session, work = std::move(work)] {
      if (!alive.expired()) {
        work();
      }
    }));
  };
}

CarrierContainer::SwitchCompletion CarrierContainer::OnStrand(SwitchCompletion completion) {
  return [run = MakeStrandRunner(), completion = std::move(completion)](bool ok) {
    run([completion, ok] { completion(ok); });
  };
}

// --- queries --------------------------------------------------------------

std::shared_ptr<ICarrier> CarrierContainer::GetCarrier(CarrierType type) const {
  const std::size_t slot = Slot(type);
  if (slot == kNoSlot) {
    return nullptr;
  }
  std::lock_guard lock(m_Mutex);
  return m_Tables->carriers[slot];
}

std::shared_ptr<CarrierDeactivationState> CarrierContainer::GetDeactivationState(CarrierType type) const {
  const std::size_t slot = Slot(type);
  if (slot == kNoSlot) {
    return nullptr;
  }
  std::lock_guard lock(m_Mutex);
  return m_Tables->deactivationStates[slot];
}

std::vector<std::shared_ptr<ICarrier>> CarrierContainer::GetCarriers() const {
  std::vector<std::shared_ptr<ICarrier>> result;
  std::lock_guard lock(m_Mutex);
  for (const auto& carrier : m_Tables->carriers) {
    if (carrier) {
      result.push_back(carrier);
    }
  }
  return result;
}

std::vector<std::shared_ptr<ICarrier>> CarrierContainer::GetOpenCarriers() const {
  std::vector<std::shared_ptr<ICarrier>> result;
  std::lock_guard lock(m_Mutex);
  for (const auto& carrier : m_Tables->carriers) {
    if (carrier && !carrier->IsEnding()) {
      result.push_back(carrier);
    }
  }
  return result;
}

std::vector<std::shared_ptr<CarrierDeactivationState>> CarrierContainer::GetDeactivationStates() const {
  std::vector<std::shared_ptr<CarrierDeactivationState>> result;
  std::lock_guard lock(m_Mutex);
  for (const auto& state : m_Tables->deactivationStates) {
    if (state) {
      result.push_back(state);
    }
  }
  return result;
}

bool CarrierContainer::IsCarrierOpen(CarrierType type) const {
  const std::size_t slot = Slot(type);
  if (slot == kNoSlot) {
    return false;
  }
  std::lock_guard lock(m_Mutex);
  const auto& carrier = m_Tables->carriers[slot];
  return carrier && !carrier->IsEnding();
}

bool CarrierContainer::HasLiveCarrier() const {
  std::lock_guard lock(m_Mutex);
  for (const auto& carrier : m_Tables->carriers) {
    if (carrier && !carrier->IsEnding() && carrier->IsNotUdpToRouter()) {
      return true;
    }
  }
  return false;
}

ksnetworkprotocol::CarrierType CarrierContainer::GetPassiveCarrierType() const {
  return GetActiveCarrier() == CarrierType::Router ? CarrierType::UdpToPartner : CarrierType::Router;
}

bool CarrierContainer::IsCarrierAllowed(CarrierType type) const {
  const CarrierType allowed = m_AllowedCarrier.load();
  return allowed == CarrierType::None || allowed == type;
}

void CarrierContainer::SetAllowedCarrier(CarrierType type) { m_AllowedCarrier.store(type); }

uint32_t CarrierContainer::GetActiveTime(CarrierType type) const {
  const std::size_t slot = Slot(type);
  if (slot == kNoSlot) {
    return 0;
  }
  std::shared_ptr<ICarrier> carrier;
  uint32_t stored = 0;
  {
    std::lock_guard lock(m_Mutex);
    carrier = m_Tables->carriers[slot];
    stored = m_Tables->storedActiveTime[slot];
  }
  return carrier ? carrier->GetActiveSeconds() : stored;
}

void CarrierContainer::AddActiveTime(CarrierType type, uint32_t seconds) {
  const std::size_t slot = Slot(type);
  if (slot == kNoSlot) {
    return;
  }
  std::lock_guard lock(m_Mutex);
  m_Tables->storedActiveTime[slot] += seconds;
}

int32_t CarrierContainer::GetReestablishAttempts(CarrierType type) const {
  if (type != CarrierType::UdpToPartner && type != CarrierType::UdpToRouter) {
    return 0;
  }
  std::lock_guard lock(m_Mutex);
  return m_Tables->reestablishAttempts[Slot(type)];
}

int CarrierContainer::GetUdpToRouterState() const {
  const std::size_t slot = Slot(CarrierType::UdpToRouter);
  std::lock_guard lock(m_Mutex);
  if (m_Tables->carriers[slot]) {
    return 2;
  }
  if (const auto& state = m_Tables->deactivationStates[slot]) {
    return state->GetCloseKind() == 1 ? 1 : 2;
  }
  return 0;
}

std::optional<uint32_t> CarrierContainer::GetCarrierKind(CarrierType type) const {
  if (type == CarrierType::PrimaryCarrier || type == CarrierType::PassiveCarrier) {
    const bool udpPrimary = GetActiveTime(CarrierType::Router) < GetActiveTime(CarrierType::UdpToPartner);
    const CarrierType primary = udpPrimary ? CarrierType::UdpToPartner : CarrierType::Router;
    const CarrierType passive = udpPrimary ? CarrierType::Router : CarrierType::UdpToPartner;
    type = type == CarrierType::PrimaryCarrier ? primary : passive;
  }
  const std::size_t slot = Slot(type);
  if (slot == kNoSlot) {
    return std::nullopt;
  }
  std::shared_ptr<ICarrier> carrier;
  std::shared_ptr<CarrierDeactivationState> state;
  {
    std::lock_guard lock(m_Mutex);
    carrier = m_Tables->carriers[slot];
    state = m_Tables->deactivationStates[slot];
  }
  if (carrier) {
    return static_cast<uint32_t>(carrier->GetCarrierKind());
  }
  return state ? state->GetCarrierKind() : std::nullopt;
}

ConnectionSnapshot CarrierContainer::GetConnectionSnapshot(CarrierType type) const {
  const std::size_t slot = Slot(type);
  if (slot == kNoSlot) {
    return {};
  }
  std::shared_ptr<ICarrier> carrier;
  {
    std::lock_guard lock(m_Mutex);
    carrier = m_Tables->carriers[slot];
    if (!carrier) {
      return m_Tables->connectionSnapshots[slot];
    }
  }
  return carrier->GetConnectionSnapshot();
}

std::shared_ptr<ICarrier> CarrierContainer::GetWithSpecialSemantics(CarrierType type) {
  if (static_cast<uint32_t>(type) < static_cast<uint32_t>(CarrierType::PrimaryCarrier)) {
    return GetCarrier(type);
  }
  const CarrierType primary = GetActiveCarrier();
  if (primary == CarrierType::Transitioning) {
    throw CarrierTransistioningException();
  }
  const CarrierType passive = GetPassiveCarrierType();
  bool trigger = false;
  std::shared_ptr<ICarrier> result;
  {
    std::lock_guard lock(m_Mutex);
    auto at = [this, primary](CarrierType wanted) {
      const std::size_t slot = Slot(wanted);
      if (slot == kNoSlot) {
        kslogging::Log(kslogging::Error,
                       L"CarrierContainer::GetWithSpecialSemantics(): out_of_range while trying to access Carriers - "
                       L"m_primaryCarrier: %1%",
                       static_cast<uint32_t>(primary));
        throw CarrierTransistioningException();
      }
      return m_Tables->carriers[slot];
    };
    switch (type) {
      case CarrierType::PrimaryCarrier:
      case CarrierType::BestCarrier:
        result = at(primary);
        break;
      case CarrierType::PassiveCarrier:
        result = at(passive);
        break;
      case CarrierType::PreferLossy:
        if (primary == CarrierType::Router) {
          const auto& lossy = m_Tables->carriers[Slot(CarrierType::UdpToRouter)];
          const auto& router = m_Tables->carriers[Slot(CarrierType::Router)];
          // A UDP carrier that is not stable yet only gives way to a socket
          // carrier; behind an HTTP tunnel it is still the better choice.
          if (!lossy || (!lossy->IsReady() && router && router->IsSocketCarrier())) {
            trigger = true;
            result = router;
          } else {
            result = lossy;
          }
        } else {
          result = at(primary);
        }
        break;
      default:
        break;
    }
  }
  if (trigger) {
    TriggerUdpToRouterOnce();
  }
  return result;
}

ksnetworkprotocol::CarrierType CarrierContainer::ResolveBestCarrier(CarrierType type, bool preferLossy) {
  if (type != CarrierType::BestCarrier) {
    return type;
  }
  return preferLossy ? CarrierType::PreferLossy : CarrierType::PrimaryCarrier;
}

ksstd::SignalConnection CarrierContainer::ConnectActiveCarrierChanged(std::function<void(CarrierType)> slot) {
  return m_ActiveCarrierChanged.Connect(std::move(slot));
}

void CarrierContainer::TriggerUdpToRouterOnce() {
  if (m_UdpToRouterTriggered.exchange(true)) {
    return;
  }
  // The session always grants the trigger, so it is not asked.
  kslogging::Log(kslogging::Info, L"CarrierContainer[%1%]: trigger UdpToRouter carrier", m_Session.GetRemoteSessionID());
  Post([this] { m_Session.AddCarrier(CarrierType::UdpToRouter, true); });
}

// --- changes --------------------------------------------------------------

void CarrierContainer::InsertCarrier(const std::shared_ptr<ICarrier>& carrier) {
  if (!carrier) {
    return;
  }
  const std::size_t slot = Slot(carrier->GetCarrierType());
  if (slot == kNoSlot) {
    return;
  }
  std::unique_ptr<CarrierReestablisher> reestablisher;
  {
    std::lock_guard lock(m_Mutex);
    if (m_Tables->carriers[slot]) {
      return;
    }
    m_Tables->carriers[slot] = carrier;
    m_Tables->deactivationStates[slot].reset();
    reestablisher = std::move(m_Tables->reestablishers[slot]);
  }
  if (reestablisher) {
    reestablisher->Stop();
  }
}

void CarrierContainer::SwitchToCarrier(CarrierType type) {
  Dispatch([this, type] { SetPrimaryCarrier(type, [](bool) {}); });
}

void CarrierContainer::RequestCarrierSwitch(CarrierType type, SwitchCompletion completion) {
  Post([this, type, completion = std::move(completion)]() mutable {
    RequestCarrierSwitchInternal(type, std::move(completion));
  });
}

void CarrierContainer::ProcessCarrierSwitch(const ksnetworkprotocol::tCarrierSwitch& message) {
  const CarrierType carrier = message.carrier;
  const uint32_t state = message.state;
  Post([this, carrier, state] { HandleCarrierSwitch(carrier, state); });
}

void CarrierContainer::ForceCarrierSwitch(CarrierType type, SwitchCompletion completion,
                                          std::shared_ptr<CarrierDeactivationState> state) {
  Post([this, type, completion = std::move(completion), state = std::move(state)]() mutable {
    m_PendingSwitchTarget = type;
    ForceCarrierActivation(std::move(completion), std::move(state));
  });
}

void CarrierContainer::SetActive(CarrierType type) {
  m_PrimaryCarrier.store(type);
  m_ActiveCarrierChanged(type);
}

void CarrierContainer::SetPrimaryCarrier(CarrierType type, SwitchCompletion completion) {
  const CarrierType previous = GetActiveCarrier();
  if (previous == type) {
    completion(true);
    return;
  }
  if (!IsCarrierAllowed(type) || previous == CarrierType::Transitioning) {
    completion(false);
    return;
  }
  const std::shared_ptr<ICarrier> target = GetCarrier(type);
  if (!target) {
    // Nothing to switch to: keep the active carrier working.
    completion(false);
    return;
  }
  const std::shared_ptr<ICarrier> old = GetCarrier(previous);
  if (old) {
    m_TransitionFrom = previous;
    m_PrimaryCarrier.store(CarrierType::Transitioning);
    old->StopActiveTime();
    old->Deactivate(
        [this, run = MakeStrandRunner(), type, previous, completion](
            const std::shared_ptr<CarrierDeactivationState>& state) {
          run([this, type, previous, completion, state] { CompleteSwitch(type, previous, completion, state); });
        },
        nullptr);
    return;
  }
  if (auto oldState = GetDeactivationState(previous)) {
    m_TransitionFrom = previous;
    m_PrimaryCarrier.store(CarrierType::Transitioning);
    CompleteSwitch(type, previous, std::move(completion), oldState);
    return;
  }
  SetActive(type);
  completion(true);
}

std::optional<ksnetworkprotocol::CarrierType> CarrierContainer::FindFallback(CarrierType previous) const {
  const CarrierType order[] = {previous,
                               CarrierType::Router,
                               CarrierType::UdpToPartner,
                               CarrierType::UdpToRouter,
                               CarrierType::WebRtcP2P};
  for (CarrierType candidate : order) {
    if (candidate != m_Removing && IsCarrierOpen(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

void CarrierContainer::CompleteSwitch(CarrierType targetType, CarrierType previous, SwitchCompletion completion,
                                      const std::shared_ptr<CarrierDeactivationState>& state) {
  // The target is looked up again: it may have ended while the old carrier
  // was being deactivated.
  std::shared_ptr<ICarrier> target = GetCarrier(targetType);
  bool ok = true;
  if (target && !target->IsEnding()) {
    if (state && target->CanTakeOverDeactivationState()) {
      state->DiscloseStateToCarrier(target);
    }
    SetActive(target->GetCarrierType());
  } else {
    ok = false;
    const std::optional<CarrierType> fallback = FindFallback(previous);
    kslogging::Log(kslogging::Warning,
                   L"CarrierContainer[%1%]::CompleteSwitch(): carrier %2% is gone, falling back to %3%",
                   m_Session.GetRemoteSessionID(), CarrierTypeToString(targetType),
                   CarrierTypeToString(fallback.value_or(previous)));
    if (fallback) {
      std::shared_ptr<ICarrier> carrier = GetCarrier(*fallback);
      if (*fallback != previous && state && carrier->CanTakeOverDeactivationState()) {
        state->DiscloseStateToCarrier(carrier);
      }
      // The old carrier stopped its active time when the switch began.
      carrier->Activate();
    }
    SetActive(fallback.value_or(previous));
  }
  m_Session.ResendCachedSendRequests();
  completion(ok);
}

// --- switch handshake -------------------------------------------------------

void CarrierContainer::SendCarrierSwitch(CarrierType carrier, CarrierSwitchState state) {
  kslogging::Log(kslogging::Info, L"CarrierContainer.SendCarrierSwitch: state=%1%, carrier=%2%",
                 static_cast<uint32_t>(state), CarrierTypeToString(carrier));
  ksnetworkprotocol::tCarrierSwitch message;
  message.carrier = carrier;
  message.state = static_cast<uint32_t>(state);
  const auto bytes = message.Serialize();
  const CCommand command(CMD_CARRIER_SWITCH, bytes.data(), bytes.size());
  m_Session.SendCCommandAsync(command, IRemoteSender::CompletionHandler(), IRemoteSender::CompletionHandler(),
                              CarrierType::Router);
}

void CarrierContainer::SendCarrierSwitchResult(bool ok, CarrierType carrier) {
  SendCarrierSwitch(carrier, ok ? CarrierSwitchState::Finished : CarrierSwitchState::Rejected);
}

void CarrierContainer::RequestCarrierSwitchInternal(CarrierType type, SwitchCompletion completion) {
  if (!IsCarrierAllowed(type)) {
    if (completion) {
      completion(false);
    }
    return;
  }
  if (m_PendingSwitchTarget != CarrierType::None) {
    kslogging::Log(kslogging::Info, L"CarrierContainer[%1%]::RequestCarrierSwitchInternal(): Carrier switch to %2% in progress",
                   m_Session.GetRemoteSessionID(), CarrierTypeToString(m_PendingSwitchTarget));
    if (completion) {
      completion(false);
    }
    return;
  }
  m_PendingSwitchTarget = type;
  m_SwitchCompletion = std::move(completion);
  ArmSwitchTimer();
  SendCarrierSwitch(type, CarrierSwitchState::Request);
}

void CarrierContainer::ArmSwitchTimer() {
  const uint64_t generation = ++m_SwitchGeneration;
  m_SwitchTimer->ExpiresAfter(kSwitchTimeout);
  std::weak_ptr<CarrierContainer*> alive = m_Self;
  auto session = HoldSession();
  auto strand = m_Session.GetStrand();
  m_SwitchTimer->AsyncWait([this, alive, session, strand, generation](const boost::system::error_code& error) {
    strand->Dispatch(ksstd::MakeDispatcherFunction([this, alive, session, generation, error] {
      if (!alive.expired() && generation == m_SwitchGeneration) {
        CarrierSwitchTimeout(error);
      }
    }));
  });
}

void CarrierContainer::HandleCarrierSwitch(CarrierType carrier, uint32_t state) {
  kslogging::Log(kslogging::Info, L"CarrierContainer.ProcessCarrierSwitch: state=%1%, carrier=%2%", state,
                 static_cast<uint32_t>(carrier));
  switch (static_cast<CarrierSwitchState>(state)) {
    case CarrierSwitchState::Request:
      ProcessCarrierSwitchRequest(carrier);
      return;
    case CarrierSwitchState::Finished:
      ProcessCarrierSwitchFinished(carrier);
      return;
    case CarrierSwitchState::Rejected:
      ProcessCarrierSwitchRejected();
      return;
  }
  kslogging::Log(kslogging::Error, L"CarrierContainer.ProcessCarrierSwitch: invalid state %1%", state);
}

void CarrierContainer::ProcessCarrierSwitchRequest(CarrierType type) {
  if (m_PendingSwitchTarget != CarrierType::None) {
    // Both sides asked at once: this side's timeout settles it.
    return;
  }
  std::shared_ptr<ICarrier> carrier = GetCarrier(type);
  if (!carrier) {
    kslogging::Log(kslogging::Error, L"CarrierContainer.ProcessCarrierSwitchRequest: carrier is NULL!");
    SendCarrierSwitchResult(false, type);
    return;
  }
  if (GetActiveCarrier() == type || carrier->Activate()) {
    SetPrimaryCarrier(type, OnStrand([this, type](bool ok) { SendCarrierSwitchResult(ok, type); }));
    return;
  }
  SendCarrierSwitchResult(false, type);
}

void CarrierContainer::ProcessCarrierSwitchFinished(CarrierType type) {
  if (GetActiveCarrier() == CarrierType::Transitioning) {
    if (type != m_PendingSwitchTarget) {
      kslogging::Log(kslogging::Warning,
                     L"CarrierContainer.ProcessCarrierSwitchFinished: server and client are switching to different "
                     L"carriers %1% and %2%",
                     CarrierTypeToString(type), CarrierTypeToString(m_PendingSwitchTarget));
    }
    // The timer stays armed: once the running switch is over it settles
    // this side's open request, which nothing else would complete.
    return;
  }
  CancelSwitchTimer();
  std::shared_ptr<ICarrier> carrier = GetCarrier(type);
  if (!carrier) {
    kslogging::Log(kslogging::Error, L"CarrierContainer.ProcessCarrierSwitchFinished: carrier is NULL!");
    // The requester learns that its switch did not happen.
    auto completion = std::move(m_SwitchCompletion);
    ResetSwitch();
    if (completion) {
      completion(false);
    }
    return;
  }
  if (GetActiveCarrier() != type && !carrier->Activate()) {
    FinishRequestedSwitch(false);
    return;
  }
  SetPrimaryCarrier(type, OnStrand([this](bool ok) { FinishRequestedSwitch(ok); }));
}

void CarrierContainer::ProcessCarrierSwitchRejected() {
  CancelSwitchTimer();
  auto completion = std::move(m_SwitchCompletion);
  ResetSwitch();
  if (completion) {
    completion(false);
  }
}

void CarrierContainer::FinishRequestedSwitch(bool ok) {
  auto completion = std::move(m_SwitchCompletion);
  ResetSwitch();
  if (completion) {
    completion(ok);
  }
  const CarrierType active = GetActiveCarrier();
  if (!ok && Slot(active) != kNoSlot) {
    // Ask the partner to come back to the carrier this side still uses.
    Post([this, active] { RequestCarrierSwitchInternal(active, nullptr); });
  }
}

void CarrierContainer::ResetSwitch() {
  m_PendingSwitchTarget = CarrierType::None;
  m_SwitchCompletion = nullptr;
}

void CarrierContainer::CancelSwitchTimer() {
  ++m_SwitchGeneration;
  m_SwitchTimer->Cancel();
}

void CarrierContainer::CarrierSwitchTimeout(const boost::system::error_code& error) {
  if (error || m_PendingSwitchTarget == CarrierType::None) {
    return;
  }
  if (GetActiveCarrier() == CarrierType::Transitioning) {
    // Forcing now would run a second switch over the one in progress.
    ArmSwitchTimer();
    return;
  }
  kslogging::Log(kslogging::Warning, L"CarrierContainer.CarrierSwitchTimeout");
  ForceCarrierActivation([](bool) {}, nullptr);
}

void CarrierContainer::ForceCarrierActivation(SwitchCompletion completion,
                                              std::shared_ptr<CarrierDeactivationState> state) {
  const CarrierType target = m_PendingSwitchTarget;
  const CarrierType previous = GetActiveCarrier();
  std::shared_ptr<ICarrier> old;
  if (previous != CarrierType::Transitioning) {
    old = GetCarrier(previous);
    if (auto oldState = GetDeactivationState(previous)) {
      state = std::move(oldState);
    }
    m_TransitionFrom = previous;
  }
  const CarrierType from = m_TransitionFrom;
  m_PrimaryCarrier.store(CarrierType::Transitioning);
  if (old) {
    old->StopActiveTime();
    old->Deactivate(
        [this, run = MakeStrandRunner(), target, from, completion](
            const std::shared_ptr<CarrierDeactivationState>& produced) {
          run([this, target, from, completion, produced] { CompleteForcedSwitch(target, from, completion, produced); });
        },
        nullptr);
    return;
  }
  CompleteForcedSwitch(target, from, std::move(completion), state);
}

void CarrierContainer::CompleteForcedSwitch(CarrierType targetType, CarrierType previous,
                                            SwitchCompletion completion,
                                            const std::shared_ptr<CarrierDeactivationState>& state) {
  CancelSwitchTimer();
  std::shared_ptr<ICarrier> target = GetCarrier(targetType);
  bool ok = true;
  if (target && !target->IsEnding()) {
    SendCarrierSwitch(targetType, CarrierSwitchState::Finished);
    if (state) {
      state->DiscloseStateToCarrier(target);
    }
    target->Activate();
    SetActive(targetType);
  } else {
    ok = false;
    const std::optional<CarrierType> fallback = FindFallback(previous);
    kslogging::Log(kslogging::Warning,
                   L"CarrierContainer[%1%]::CompleteForcedSwitch(): carrier %2% is gone, falling back to %3%",
                   m_Session.GetRemoteSessionID(), CarrierTypeToString(targetType),
                   CarrierTypeToString(fallback.value_or(previous)));
    if (fallback) {
      // The partner learns which carrier this side really uses.
      SendCarrierSwitch(*fallback, CarrierSwitchState::Finished);
      std::shared_ptr<ICarrier> carrier = GetCarrier(*fallback);
      if (*fallback != previous && state) {
        state->DiscloseStateToCarrier(carrier);
      }
      carrier->Activate();
    }
    SetActive(fallback.value_or(previous));
  }
  m_Session.ResendCachedSendRequests();
  auto requested = std::move(m_SwitchCompletion);
  ResetSwitch();
  completion(ok);
  if (requested) {
    requested(ok);
  }
}

// --- carrier loss -----------------------------------------------------------

void CarrierContainer::Remove(CarrierType type, std::shared_ptr<CarrierDeactivationState> state,
                              RemoveCompletion completion) {
  if (std::shared_ptr<ICarrier> carrier = GetCarrier(type)) {
    carrier->StopActiveTime();
    AddActiveTime(type, carrier->GetActiveSeconds());
  }
  const CarrierType passive = GetPassiveCarrierType();
  if (type == GetActiveCarrier() && GetCarrier(passive)) {
    // Move to the passive carrier first, so that what the lost carrier
    // still buffered goes out over it, then drop the lost one.
    m_TransitionFrom = type;
    m_Removing = type;
    m_PrimaryCarrier.store(CarrierType::Transitioning);
    ForceCarrierSwitch(
        passive,
        [this, run = MakeStrandRunner(), type, state, completion](bool) {
          run([this, type, state, completion] { RemoveCarrier(type, state, completion); });
        },
        state);
    return;
  }
  RemoveCarrier(type, state, completion);
}

void CarrierContainer::RemoveCarrier(CarrierType type, const std::shared_ptr<CarrierDeactivationState>& state,
                                     const RemoveCompletion& completion) {
  const std::size_t slot = Slot(type);
  std::shared_ptr<ICarrier> removed;
  std::unique_ptr<CarrierReestablisher> replaced;
  if (m_Removing == type) {
    m_Removing = CarrierType::None;
  }
  if (slot != kNoSlot) {
    std::lock_guard lock(m_Mutex);
    Tables& tables = *m_Tables;
    if (state && state->GetCloseKind() == 2) {
      tables.reestablishAttempts[slot] = 0;
    }
    std::unique_ptr<CarrierReestablisher> reestablisher = CarrierReestablisher::CreateCarrierReestablisher(
        static_cast<uint32_t>(tables.reestablishAttempts[slot]), state, type, m_Session, *m_TimerFactory,
        m_ReestablishCarrier);
    if (tables.carriers[slot]) {
      AddSnapshot(tables.connectionSnapshots[slot], tables.carriers[slot]->GetConnectionSnapshot());
    }
    removed = std::move(tables.carriers[slot]);
    tables.deactivationStates[slot] = state;
    replaced = std::move(tables.reestablishers[slot]);
    if (reestablisher) {
      ++tables.reestablishAttempts[slot];
    }
    tables.reestablishers[slot] = std::move(reestablisher);
  }
  if (replaced) {
    replaced->Stop();
    replaced.reset();
  }
  if (completion) {
    completion(removed);
  }
}

void CarrierContainer::ProcessRemoteDeactivationState(const CCommand& command, CarrierType type) {
  if (std::shared_ptr<ICarrier> carrier = GetCarrier(type)) {
    carrier->Deactivate(
        [run = MakeStrandRunner(), command](const std::shared_ptr<CarrierDeactivationState>& state) {
          run([state, command] {
            if (state) {
              state->ProcessRemoteDeactivationState(command);
            }
          });
        },
        nullptr);
    return;
  }
  if (std::shared_ptr<CarrierDeactivationState> state = GetDeactivationState(type)) {
    state->ProcessRemoteDeactivationState(command);
    return;
  }
  kslogging::Log(kslogging::Warning,
                 L"CarrierContainer[%1%]::ProcessRemoteDeactivationState: no carrier deactivation state for carrier "
                 L"'%2%'",
                 m_Session.GetRemoteSessionID(), CarrierTypeToString(type));
}

void CarrierContainer::Shutdown() {
  CancelSwitchTimer();
  std::array<std::unique_ptr<CarrierReestablisher>, kCarrierSlots> reestablishers;
  std::vector<std::shared_ptr<CarrierDeactivationState>> states;
  {
    std::lock_guard lock(m_Mutex);
    reestablishers.swap(m_Tables->reestablishers);
    for (const auto& state : m_Tables->deactivationStates) {
      if (state) {
        states.push_back(state);
      }
    }
  }
  // Cleared outside the lock: a subclass may hand buffered work back to the
  // session.
  for (const auto& state : states) {
    state->Clear();
  }
  for (auto& reestablisher : reestablishers) {
    if (reestablisher) {
      reestablisher->Stop();
    }
  }
}

}  // namespace ksasiolib
