#pragma once

// What the process command handler needs of the router command code: the
// relay that collects the pieces of router commands received in
// CMD_ROUTERCMD and hands complete ones addressed to this device back to
// the handler, and the map of router commands sent by this device that
// waits for their acknowledgements. The router command code installs both
// process-wide at start-up (the relay as a factory, one relay per handler).
//
// Until it is installed no router command is collected (CMD_ROUTERCMD is
// logged and dropped) and acknowledgements find no waiting command.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/byte_array.h"
#include "net/transport/carrier_type.h"

namespace ksbcommand {
class BCommand;
}
namespace ksrcmd {
class RCmdAck;
}

namespace ksasiolib {

class CCommand;
class ProcessCommandHandlerBase;

// A complete router command: who sent it, whom it is for, the command and
// the acknowledgement that the sender waits for (may be null).
struct RouterCommand {
  int64_t senderId = 0;
  int64_t targetId = 0;
  std::shared_ptr<ksbcommand::BCommand> command;
  std::shared_ptr<ksrcmd::RCmdAck> acknowledgement;
};

// The addressing of one received CMD_ROUTERCMD piece.
struct RouterCmdPiece {
  int64_t senderId = 0;
  int64_t targetId = 0;
};

class CRouterCommandHandlerRelay {
 public:
  virtual ~CRouterCommandHandlerRelay() = default;
  // None when the payload is not a router command piece.
  virtual std::optional<RouterCmdPiece> ReadPiece(const CCommand& command) = 0;
  // Collects the piece; a complete command for this device goes to the
  // handler's ProcessRouterCmdBCmd.
  virtual void ReceivedRouterCmd(const CCommand& command, ksnetworkprotocol::CarrierType carrier,
                                 const RouterCmdPiece& piece, int64_t ownDeviceId) = 0;
};

class CRouterCommandHandlerRelayFactory {
 public:
  virtual ~CRouterCommandHandlerRelayFactory() = default;
  // The relay must not call the handler from within this call.
  virtual std::unique_ptr<CRouterCommandHandlerRelay> Create(ProcessCommandHandlerBase& handler) = 0;
};

class IRCmdAckMap {
 public:
  virtual ~IRCmdAckMap() = default;
  // Completes the waiting router command (command id, target id) with the
  // result and payload.
  virtual void RemoveAckHandler(uint32_t commandId, int64_t targetId, int64_t senderId, uint32_t result,
                                const ksstd::ByteArrayTuple& payload) = 0;
};

// Process-wide; any thread may set or read them. An empty pointer withdraws.
void SetRouterCommandHandlerRelayFactory(std::shared_ptr<CRouterCommandHandlerRelayFactory> factory);
std::shared_ptr<CRouterCommandHandlerRelayFactory> GetRouterCommandHandlerRelayFactory();
void SetRCmdAckMap(std::shared_ptr<IRCmdAckMap> map);
std::shared_ptr<IRCmdAckMap> GetRCmdAckMap();

}  // namespace ksasiolib
