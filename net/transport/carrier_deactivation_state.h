#pragma once

// What a carrier leaves behind when it is taken out of service: the facts
// the session still reports about a lost carrier (peer address, how it
// ended, its kind) and, in subclasses, whatever the carrier still buffered
// (unacknowledged commands, UDP sequence state), which is handed to the
// carrier that takes over.
//
// The carrier being deactivated fills the fields; the carrier container
// keeps the state per carrier type until a new carrier of that type comes.
// Used on the session's strand; the getters may be read from any thread
// once the state is stored.

#include <cstdint>
#include <memory>
#include <optional>

#include "net/transport/carrier_type.h"
#include "net/transport/connection.h"

namespace ksasiolib {

class CCommand;
class ICarrier;

class CarrierDeactivationState {
 public:
  explicit CarrierDeactivationState(ksnetworkprotocol::CarrierType type) : m_CarrierType(type) {}
  virtual ~CarrierDeactivationState() = default;
  CarrierDeactivationState(const CarrierDeactivationState&) = delete;
  CarrierDeactivationState& operator=(const CarrierDeactivationState&) = delete;

  // Hands what the lost carrier still buffered to its successor. Nothing to
  // hand over here.
  virtual void DiscloseStateToCarrier(const std::shared_ptr<ICarrier>& successor);
  // The partner's report of the deactivation state of its carrier of the
  // same type. Nothing to do here.
  virtual void ProcessRemoteDeactivationState(const CCommand& command);
  // Drops whatever is still buffered (at shutdown). Nothing here.
  virtual void Clear();

  ksnetworkprotocol::CarrierType GetCarrierType() const { return m_CarrierType; }

  bool GetSupportsEndSession() const { return m_SupportsEndSession; }
  void SetSupportsEndSession(bool value) { m_SupportsEndSession = value; }
  bool GetShutdownGracefully() const { return m_ShutdownGracefully; }
  void SetShutdownGracefully(bool value) { m_ShutdownGracefully = value; }
  uint16_t GetEndSessionReason() const { return m_EndSessionReason; }
  void SetEndSessionReason(uint16_t value) { m_EndSessionReason = value; }
  const IpAddress& GetPeerAddress() const { return m_PeerAddress; }
  void SetPeerAddress(const IpAddress& value) { m_PeerAddress = value; }
  // 0 unknown; the UDP carrier writes 1 or 2. A state with close kind 2
  // resets the re-establishment count of its type; 0 never gets a
  // re-establisher.
  int32_t GetCloseKind() const { return m_CloseKind; }
  void SetCloseKind(int32_t value) { m_CloseKind = value; }
  // Set by the UDP carrier that was created by this side's request; only
  // such carriers are re-established.
  bool GetCreationFlag() const { return m_CreationFlag; }
  void SetCreationFlag(bool value) { m_CreationFlag = value; }
  std::optional<uint32_t> GetCarrierKind() const { return m_CarrierKind; }
  void SetCarrierKind(std::optional<uint32_t> value) { m_CarrierKind = value; }
  // The last field of the carrier's queue statistics.
  uint32_t GetQueueStatisticsValue() const { return m_QueueStatisticsValue; }
  void SetQueueStatisticsValue(uint32_t value) { m_QueueStatisticsValue = value; }

 private:
  const ksnetworkprotocol::CarrierType m_CarrierType;
  bool m_SupportsEndSession = false;
  bool m_ShutdownGracefully = false;
  uint16_t m_EndSessionReason = 0;
  IpAddress m_PeerAddress;
  int32_t m_CloseKind = 0;
  bool m_CreationFlag = false;
  std::optional<uint32_t> m_CarrierKind;
  uint32_t m_QueueStatisticsValue = 0;
};

}  // namespace ksasiolib
