#include "system/dbus/dbus_interface.h"

#include "base/log_format.h"
#include "system/dbus/connection.h"
#include "system/dbus/dbus_exceptions.h"


namespace ksdbus {

Interface::Interface(ConnectionPtr connection, std::string service, std::string path, std::string interfaceName)
    : m_Connection(std::move(connection)),
      m_Service(std::move(service)),
      m_Path(std::move(path)),
      m_InterfaceName(std::move(interfaceName)) {}

Variant Interface::Call(const std::string& method, const VariantArray& arguments, int timeoutMs) const {
  return m_Connection->Call(m_Service, m_Path, m_InterfaceName, method, arguments, timeoutMs, true);
}

Variant Interface::GetProperty(const std::string& property, int timeoutMs) const {
  return m_Connection->Call(m_Service, m_Path, kPropertiesInterface, "Get",
                            VariantArray{Variant(m_InterfaceName), Variant(property)}, timeoutMs, true);
}

VariantMap Interface::GetAllProperties(int timeoutMs) const {
  const Variant reply = m_Connection->Call(m_Service, m_Path, kPropertiesInterface, "GetAll",
                                           VariantArray{Variant(m_InterfaceName)}, timeoutMs, true);
  return VariantCast<VariantMap>(reply);
}

bool Interface::DetachSignal(const std::string& member, SignalFunctorBase* handler) const {
  return m_Connection->DetachSignal(member, m_Path, m_InterfaceName, handler);
}

bool CheckProperties(VariantMap& properties, const std::vector<std::string>& required,
                     const VariantMap& optional) {
  bool complete = true;
  for (const std::string& name : required) {
    if (properties.find(name) == properties.end()) {
      kslogging::Log(kslogging::Critical, L"DBus: expected property %1% not found!", name);
      complete = false;
    }
  }
  for (const auto& [name, defaultValue] : optional) {
    if (properties.find(name) == properties.end()) {
      kslogging::Log(kslogging::Verbose, L"DBus: optional property %1% not found", name);
      properties.emplace(name, defaultValue);
    }
  }
  return complete;
}

}  // namespace ksdbus
