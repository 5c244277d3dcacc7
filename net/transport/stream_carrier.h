#pragma once

// What a TCP connection asks of the carrier it is bound to and of that
// carrier's remote session, beyond ICarrier and IRemoteSession. The stream
// carriers and the sessions implement these next to the base interfaces; a
// connection refuses a carrier that does not.

#include <cstdint>
#include <memory>

#include "net/transport/cmd_buffer.h"

namespace ksasiolib {

class CCommand;

class IStreamCarrier {
 public:
  virtual ~IStreamCarrier() = default;

  // One received chunk, whole and in order; the carrier keeps a partial
  // command until the rest arrives.
  virtual void ReceiveCCommand(std::shared_ptr<ICmdBuffer> bytes) = 0;
  // 1 TCP, 4 port 443.
  virtual uint32_t GetTransportType() const = 0;
  virtual bool IsReconnectEnabled() const = 0;
  virtual bool WasEndSessionSent() const = 0;
  // Sends one command without completion or acknowledgement handlers.
  virtual void SendCCommandAsync(const CCommand& command) = 0;
};

class IPartnerSessionInfo {
 public:
  virtual ~IPartnerSessionInfo() = default;
  // Session type 3 or 7.
  virtual bool IsPartnerSession() const = 0;
};

}  // namespace ksasiolib
