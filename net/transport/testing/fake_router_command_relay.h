#pragma once

// Fakes of the router command relay (its factory) and of the map of router
// commands waiting for acknowledgements.

#include <optional>
#include <vector>

#include "base/byte_array.h"
#include "net/transport/ccommand.h"
#include "net/transport/router_command_relay.h"

namespace ksasiolib::testing {

struct RelayedPiece {
  uint16_t type;
  ksnetworkprotocol::CarrierType carrier;
  RouterCmdPiece piece;
  int64_t ownDeviceId;
};

// Takes a payload of at least 16 bytes as a piece: sender id (8 bytes
// little-endian) then target id (8 bytes).
class FakeRouterCommandRelayFactory final : public CRouterCommandHandlerRelayFactory {
 public:
  class Relay final : public CRouterCommandHandlerRelay {
   public:
    explicit Relay(FakeRouterCommandRelayFactory& factory) : m_Factory(factory) {}
    std::optional<RouterCmdPiece> ReadPiece(const CCommand& command) override {
      const auto [length, data] = command.GetData();
      if (length < 16) return std::nullopt;
      RouterCmdPiece piece;
      for (int i = 7; i >= 0; --i) piece.senderId = (piece.senderId << 8) | data[i];
      for (int i = 15; i >= 8; --i) piece.targetId = (piece.targetId << 8) | data[i];
      return piece;
    }
    void ReceivedRouterCmd(const CCommand& command, ksnetworkprotocol::CarrierType carrier,
                           const RouterCmdPiece& piece, int64_t ownDeviceId) override {
      m_Factory.received.push_back(RelayedPiece{command.GetType(), carrier, piece, ownDeviceId});
    }

   private:
    FakeRouterCommandRelayFactory& m_Factory;
  };

  std::unique_ptr<CRouterCommandHandlerRelay> Create(ProcessCommandHandlerBase&) override {
    ++created;
    return std::make_unique<Relay>(*this);
  }

  int created = 0;
  std::vector<RelayedPiece> received;
};

struct RemovedAck {
  uint32_t commandId;
  int64_t targetId;
  int64_t senderId;
  uint32_t result;
  std::vector<unsigned char> payload;
  bool operator==(const RemovedAck&) const = default;
};

class FakeRCmdAckMap final : public IRCmdAckMap {
 public:
  void RemoveAckHandler(uint32_t commandId, int64_t targetId, int64_t senderId, uint32_t result,
                        const ksstd::ByteArrayTuple& payload) override {
    removed.push_back(RemovedAck{commandId, targetId, senderId, result, ksstd::ByteArrayTupleToVector(payload)});
  }
  std::vector<RemovedAck> removed;
};

}  // namespace ksasiolib::testing
