#pragma once

// Where the components that serve received commands sign up with an IPC
// object, so that the IPC core needs to know none of them: a component
// registers for a command class (any class but the control class 1) or for
// one control command type, and hears of finalised connections and of the
// shut-down through signals.
//
// One owner per command class and per control type: registering a second
// handler for either throws std::logic_error, and so does registering for a
// control type the IPC core handles itself (the handshake, terminate and
// disconnect requests, notices, access-denied notices); an empty handler
// throws std::invalid_argument. Several listeners may connect to the
// signals.
//
// Contract of a handler:
//   - it runs where the IPC object dispatches received commands: on one of
//     its strands (or on the sender's thread for a command a process sends
//     to its own type), after the command was matched against the pending
//     requests (an answer goes to its request's callback and reaches a
//     handler only when marked for redispatch), and, like every received
//     command, only once the process is ready to process commands unless
//     the type is one of the few control types the handshake needs at once;
//   - it is called without any lock of the IPC object held, so it may send,
//     register or unregister (also itself);
//   - after Unregister() returns no new call starts, but a call already
//     under way on another thread may still finish. A handler therefore
//     holds (shared or weakly) what it uses, or its owner outlives the IPC
//     object's dispatching.
//
// Lock order: the route table's mutex is a leaf; it is never held while a
// handler runs or a registration's unregister function is called.

#include "base/signal.h"
#include "wire/bcommand.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ksbcommand {
using BCommandPtr = std::shared_ptr<BCommand>;
}

namespace ksinterprocessbase {

using IpcCommandRoute = std::function<void(const ksbcommand::BCommandPtr& command)>;

// Keeps one registration alive: destroying it (or Unregister()) removes the
// handler. Move-only; one object is not meant to be used from several
// threads at once. Harmless when it outlives the IPC object.
class [[nodiscard]] IpcRegistration {
 public:
  IpcRegistration() = default;
  explicit IpcRegistration(std::function<void()> unregister) : m_Unregister(std::move(unregister)) {}
  ~IpcRegistration() { Unregister(); }
  IpcRegistration(IpcRegistration&& other) noexcept : m_Unregister(std::move(other.m_Unregister)) {
    other.m_Unregister = nullptr;
  }
  IpcRegistration& operator=(IpcRegistration&& other) noexcept {
    if (this != &other) {
      Unregister();
      m_Unregister = std::move(other.m_Unregister);
      other.m_Unregister = nullptr;
    }
    return *this;
  }
  IpcRegistration(const IpcRegistration&) = delete;
  IpcRegistration& operator=(const IpcRegistration&) = delete;

  // Idempotent.
  void Unregister() noexcept;
  bool IsRegistered() const { return static_cast<bool>(m_Unregister); }

 private:
  std::function<void()> m_Unregister;
};

class IIpcCommandRoutes {
 public:
  virtual ~IIpcCommandRoutes() = default;

  // Received commands of `commandClass` (not 1) go to `handler`. Classes
  // nobody registered for are dropped, as they always were.
  virtual IpcRegistration RegisterCommandClassHandler(uint8_t commandClass, IpcCommandRoute handler) = 0;
  // Received control commands (class 1) of `commandType` go to `handler`.
  virtual IpcRegistration RegisterControlCommandRoute(uint8_t commandType, IpcCommandRoute handler) = 0;

  // Emitted on the thread that finalises a connection, first thing after the
  // connection became final: the commands queued before it have left, and
  // nothing received after it has been processed yet.
  virtual ksstd::SignalConnection ConnectConnected(std::function<void()> slot) = 0;
  // Emitted once the IPC object shut its communication down for good (after
  // the disconnect went out), before anyone waiting for a connection is
  // released.
  virtual ksstd::SignalConnection ConnectShutDown(std::function<void()> slot) = 0;
};

// The bookkeeping of one kind of route (by command class or by control
// type), for the IPC object and for fakes of it. Thread-safe.
class IpcRouteTable : public std::enable_shared_from_this<IpcRouteTable> {
 public:
  // `what` names the kind of key in the error texts ("command class").
  static std::shared_ptr<IpcRouteTable> Create(std::string what);

  // Throws std::invalid_argument for an empty handler and std::logic_error
  // when the key already has a handler. The registration refers to the
  // table weakly.
  IpcRegistration Register(uint8_t key, IpcCommandRoute handler);
  // A copy of the key's handler, to be called without any lock held; empty
  // when nobody registered.
  IpcCommandRoute Find(uint8_t key) const;

  explicit IpcRouteTable(std::string what) : m_What(std::move(what)) {}

 private:
  struct Entry {
    std::shared_ptr<const IpcCommandRoute> handler;
  };

  void Remove(uint8_t key, const std::shared_ptr<const IpcCommandRoute>& handler);

  const std::string m_What;
  mutable std::mutex m_Mutex;
  std::map<uint8_t, Entry> m_Routes;
};

}  // namespace ksinterprocessbase
