#pragma once

// One remote object's interface on a connection: the service that owns it,
// its object path and the interface name. Interface objects are cheap
// values; the shared system bus hands them out, and signal handlers carry
// one to say which signals they take.
//
// Property access goes through "org.freedesktop.DBus.Properties" on the same
// service and path. Every call blocks the caller for at most its time-out;
// failures are thrown as ksdbus::DBusException (MethodCallError for a call
// that got no answer, BadVariantCastException for an answer of the wrong
// kind).

#include "base/nn.h"
#include "system/dbus/dbus_variant.h"

#include <memory>
#include <string>
#include <vector>

namespace ksdbus {

class IConnection;
class SignalFunctorBase;

using ConnectionPtr = ksstd::nn<std::shared_ptr<IConnection>>;

inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

class Interface {
 public:
  Interface(ConnectionPtr connection, std::string service, std::string path, std::string interfaceName);

  const std::string& GetService() const { return m_Service; }
  const std::string& GetPath() const { return m_Path; }
  const std::string& GetInterfaceName() const { return m_InterfaceName; }
  const ConnectionPtr& GetConnection() const { return m_Connection; }

  // Calls a method of this interface and waits for the answer's first
  // value (an invalid value when the answer has none).
  Variant Call(const std::string& method, const VariantArray& arguments, int timeoutMs) const;

  // The value of one property (the bus variant around it is unwrapped).
  Variant GetProperty(const std::string& property, int timeoutMs) const;

  // Every property of this interface, by name.
  VariantMap GetAllProperties(int timeoutMs) const;

  // Removes a handler attached for `member` on this object's path; the
  // connection deletes the handler when it succeeds.
  bool DetachSignal(const std::string& member, SignalFunctorBase* handler) const;

 private:
  ConnectionPtr m_Connection;
  std::string m_Service;
  std::string m_Path;
  std::string m_InterfaceName;
};

// Checks a map from GetAllProperties: every required name must be present
// (each missing one is logged at Critical and makes the result false); each
// missing optional name gets its default inserted.
bool CheckProperties(VariantMap& properties, const std::vector<std::string>& required,
                     const VariantMap& optional);

}  // namespace ksdbus
