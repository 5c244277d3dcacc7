#pragma once

// The process's one shared connection to the system bus, with its own
// answer pool (two "SystemBusIO" threads that run the answers of
// asynchronous calls) and an IOHandler that dispatches it.
//
//   auto bus = ksdbus::SystemBus::GetInstance();
//   ksdbus::Interface login = bus->CreateInterface("org.freedesktop.login1",
//       "/org/freedesktop/login1", "org.freedesktop.login1.Manager");
//
// The object lives while somebody holds it; a GetInstance after the last
// holder let go builds a new one (a new connection and a new pool). When the
// bus cannot be reached the object still exists without a connection:
// CreateInterface and GetServices then throw SystemDBusBadConnection, the
// other operations return false.
//
// Threads: GetInstance and every operation may be called from any thread.
// The last holder must not let go on one of the object's own threads (a
// "SystemBusIO" worker or the observer), since destruction stops and joins
// them.

#include "system/dbus/dbus_interface.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ksdbus {

class IConnection;
class IOHandler;
class SignalFunctorBase;

class SystemBus {
 public:
  static std::shared_ptr<SystemBus> GetInstance();

  // Makes later system-bus objects connect to `address` instead of the
  // machine's system bus; nullopt goes back to the system bus. For tests,
  // which never touch the machine's bus. An existing object keeps its
  // connection.
  static void SetAddressOverride(std::optional<std::string> address);

  SystemBus();
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  Interface CreateInterface(const std::string& service, const std::string& path,
                            const std::string& interfaceName) const;
  std::vector<std::string> GetServices() const;
  // Hands the handler to the connection; without a connection it is deleted
  // and the result is false.
  bool AttachSignal(std::unique_ptr<SignalFunctorBase> handler) const;
  bool DetachSignal(const std::string& member, const Interface& interface, SignalFunctorBase* handler) const;
  bool IsConnected() const;

 private:
  void Initialize(const std::optional<std::string>& address);

  std::shared_ptr<IConnection> m_Connection;
  std::unique_ptr<IOHandler> m_IOHandler;
};

}  // namespace ksdbus
