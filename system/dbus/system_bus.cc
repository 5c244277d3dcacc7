#include "system/dbus/system_bus.h"

#include "base/basic_io_service.h"
#include "base/log_format.h"
#include "system/dbus/connection.h"
#include "system/dbus/dbus_exceptions.h"
#include "system/dbus/io_handler.h"
#include "system/dbus/signal_handlers.h"
#include "system/named_thread.h"

#include <mutex>

namespace ksdbus {

namespace {

struct SystemBusRegistry {
  std::mutex mutex;
  std::weak_ptr<SystemBus> current;
  std::optional<std::string> addressOverride;
};

SystemBusRegistry& GetSystemBusRegistry() {
  static SystemBusRegistry registry;
  return registry;
}

}  // namespace

std::shared_ptr<SystemBus> SystemBus::GetInstance() {
  SystemBusRegistry& registry = GetSystemBusRegistry();
  // A weak_ptr is not safe to read while another thread assigns it, so even
  // the quick look happens under the mutex.
  std::lock_guard lock(registry.mutex);
  if (std::shared_ptr<SystemBus> bus = registry.current.lock()) {
    return bus;
  }
  auto bus = std::make_shared<SystemBus>();
  bus->Initialize(registry.addressOverride);
  registry.current = bus;
  return bus;
}

void SystemBus::SetAddressOverride(std::optional<std::string> address) {
  SystemBusRegistry& registry = GetSystemBusRegistry();
  std::lock_guard lock(registry.mutex);
  registry.addressOverride = std::move(address);
}

SystemBus::SystemBus() = default;

SystemBus::~SystemBus() {
  // The observer goes first: it must not dispatch a connection that is
  // being closed.
  m_IOHandler.reset();
  m_Connection.reset();
}

void SystemBus::Initialize(const std::optional<std::string>& address) {
  std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool = ksasyncwrapper::BasicIOService::Create(
      2, [](uint64_t index) { kssystem::RunNamedThread(L"SystemBusIO" + std::to_wstring(index)); }, "");
  std::shared_ptr<Connection> connection =
      Connection::Create(std::make_unique<IOServiceCallbackPolicy>(std::move(pool)));
  const bool connected = connection && (address ? connection->Connect(*address) : connection->ConnectSystemBus());
  if (!connected) {
    kslogging::Log(kslogging::Error, L"SystemBus: Initializing System DBus failed");
    return;
  }
  m_Connection = connection;
  m_IOHandler = IOHandler::Create(ksstd::nn<std::shared_ptr<IConnection>>(ksstd::i_promise_i_checked_for_null,
                                                                          std::shared_ptr<IConnection>(connection)));
}

Interface SystemBus::CreateInterface(const std::string& service, const std::string& path,
                                     const std::string& interfaceName) const {
  if (!m_Connection) {
    throw SystemDBusBadConnection("SystemBus: Failed to create interface: " + interfaceName + " Path: " + path +
                                  " Service: " + service);
  }
  return Interface(ConnectionPtr(ksstd::i_promise_i_checked_for_null, m_Connection), service, path, interfaceName);
}

std::vector<std::string> SystemBus::GetServices() const {
  if (!m_Connection) {
    throw SystemDBusBadConnection("SystemBus: Failed to retrieve services");
  }
  return m_Connection->ListNames();
}

bool SystemBus::AttachSignal(std::unique_ptr<SignalFunctorBase> handler) const {
  if (!m_Connection) {
    return false;
  }
  return m_Connection->AttachSignal(std::move(handler));
}

bool SystemBus::DetachSignal(const std::string& member, const Interface& interface,
                             SignalFunctorBase* handler) const {
  if (!m_Connection) {
    return false;
  }
  return interface.DetachSignal(member, handler);
}

bool SystemBus::IsConnected() const { return m_Connection && m_Connection->GetRawConnection() != nullptr; }

}  // namespace ksdbus
