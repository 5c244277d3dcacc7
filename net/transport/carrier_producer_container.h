#pragma once

// A remote session's open requests for further carriers, at most one per
// carrier type. The network layer derives its own container, creates the
// producers (hole punching and the like) and reports their results through
// CarrierCreatedCallback; this base fixes the table and the protocol.
//
// Per type an entry is idle (no producer) or requested (producer and the
// requester's completion stored). RequestNewCarrier moves idle to requested;
// CarrierCreatedCallback moves it back and calls the completion. Every
// completion handed to RequestNewCarrier is called exactly once, on the
// session's strand: with the produced carrier, or without one when no
// producer could be made or a request of the type is already open.
// Destruction drops the open completions uncalled (the session is going).
//
// The table is touched only on the session's strand; no lock is taken.

#include <array>
#include <atomic>
#include <functional>
#include <memory>

#include "net/transport/carrier_activator.h"
#include "net/transport/carrier_type.h"

namespace ksasiolib {

class CCommand;
class ICarrier;
class IRemoteSession;

// An asynchronous maker of one carrier. Stop is one-shot: the first call
// runs OnStop, later ones do nothing.
class CarrierProducer {
 public:
  virtual ~CarrierProducer() = default;
  void Stop() {
    if (!m_Stopped.exchange(true)) {
      OnStop();
    }
  }
  bool IsStopped() const { return m_Stopped.load(); }

 protected:
  virtual void OnStop() = 0;

 private:
  std::atomic<bool> m_Stopped{false};
};

struct CarrierProductionResult {
  ksnetworkprotocol::CarrierType type = ksnetworkprotocol::CarrierType::None;
  std::shared_ptr<ICarrier> carrier;  // null when production failed
  CarrierActivator activator;
};

class CarrierProducerContainer {
 public:
  using CarrierType = ksnetworkprotocol::CarrierType;
  using RequestCompletion =
      std::function<void(CarrierType type, const std::shared_ptr<ICarrier>& carrier, CarrierActivator activator)>;

  struct ProducerEntry {
    std::shared_ptr<CarrierProducer> producer;
    RequestCompletion completion;
  };

  static constexpr std::size_t kSlots = 5;

  // The session owns the container and outlives it.
  explicit CarrierProducerContainer(IRemoteSession& session);
  virtual ~CarrierProducerContainer();
  CarrierProducerContainer(const CarrierProducerContainer&) = delete;
  CarrierProducerContainer& operator=(const CarrierProducerContainer&) = delete;

  // Called when the session shuts down its carriers. Nothing here.
  virtual void Clear();
  // A producer for the type, or null when this container cannot make one.
  virtual std::shared_ptr<CarrierProducer> CreateCarrierProducer(CarrierType type, bool activePartner);
  // A producer command of the partner. Nothing here.
  virtual void PassCmdToCarrierProducer(const CCommand& command);

  // On the strand: opens a request for the type.
  void RequestNewCarrier(CarrierType type, bool activePartner, RequestCompletion completion);
  // Any thread: a producer has finished; the request completes on the strand.
  void CarrierCreatedCallback(CarrierProductionResult result);
  // Any thread: hands the command to PassCmdToCarrierProducer on the strand.
  void ProcessCarrierProducerCmd(const CCommand& command);
  // On the strand: the entry of the type (null above 4). When it holds no
  // producer, first asks the session for a carrier of the type (passive).
  ProducerEntry* GetProducerEntry(CarrierType type);
  // Stops every producer; the entries keep them, so a later result still
  // reaches the session.
  void StopCarrierProducers();

 protected:
  IRemoteSession& GetSession() const { return m_Session; }

 private:
  static bool InRange(CarrierType type) { return static_cast<uint32_t>(type) < kSlots; }
  void CompleteOnStrand(RequestCompletion completion, CarrierType type);

  std::array<ProducerEntry, kSlots> m_Entries;
  IRemoteSession& m_Session;
};

}  // namespace ksasiolib
