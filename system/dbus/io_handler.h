#pragma once

// Drives one connection: a libdbus connection moves messages only while
// somebody watches its socket and dispatches what arrives. An IOHandler does
// that on an observer thread of its own ("DBusIOHandler"), so that signal
// handlers, object-path handlers and the completions of asynchronous calls
// run without the owner pumping anything.
//
// States: running (from construction) -> shut down (Shutdown or the
// destructor; for good). The observer holds its own reference to the
// connection while it runs, so the connection outlives it.
//
// Shutdown interrupts the observer and wakes it through the handler's own
// wake-up pipe, then waits for it up to the join limit; an observer that
// does not end in time (a handler stuck in user code) is detached and left
// to end on its own. Nothing of this handler runs on the observer after
// Shutdown has returned with the observer joined.
//
// Threads: Create, Shutdown and destruction belong to the owner; called on
// the observer thread itself (from a handler that dropped the last
// reference), Shutdown only interrupts and detaches the observer.

#include "system/dbus/dbus_interface.h"

#include <chrono>
#include <memory>

namespace kssystem {
class CThread;
}

namespace ksdbus {

class IIOHandler {
 public:
  virtual ~IIOHandler() = default;
  virtual void Shutdown() = 0;
};

struct IOHandlerOptions {
  // How long one wait for socket activity lasts; it bounds how late the
  // observer notices a shutdown without a wake-up and how late it sees
  // messages that other threads' blocking calls queued.
  std::chrono::milliseconds pollInterval = std::chrono::seconds(1);
  // How long Shutdown waits for the observer before it detaches it.
  std::chrono::milliseconds joinLimit = std::chrono::seconds(5);
};

class IOHandler : public IIOHandler {
 public:
  static std::unique_ptr<IOHandler> Create(const ConnectionPtr& connection,
                                           const IOHandlerOptions& options = {});

  IOHandler(const ConnectionPtr& connection, const IOHandlerOptions& options);
  ~IOHandler() override;
  IOHandler(const IOHandler&) = delete;
  IOHandler& operator=(const IOHandler&) = delete;

  void Shutdown() override;

  // Whether an observer thread was started and not yet shut down.
  bool IsRunning() const;

  struct WakeupPipe;

 private:
  ConnectionPtr m_Connection;
  IOHandlerOptions m_Options;
  // Shared with the observer, which may outlive a handler that detached it.
  std::shared_ptr<WakeupPipe> m_Wakeup;
  std::unique_ptr<kssystem::CThread> m_Thread;
};

}  // namespace ksdbus
