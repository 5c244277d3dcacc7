#include "ipc/ipc_command_routes.h"

#include "base/log_format.h"
#include "base/string_conversion.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace ksinterprocessbase {

void IpcRegistration::Unregister() noexcept {
  std::function<void()> unregister = std::move(m_Unregister);
  m_Unregister = nullptr;
  if (!unregister) {
    return;
  }
  try {
    unregister();
  } catch (const std::exception& exception) {
    kslogging::Log(kslogging::Error, L"IpcRegistration::Unregister failed: %1%",
                   ksstd::Utf8ToWide(exception.what()));
  }
}

std::shared_ptr<IpcRouteTable> IpcRouteTable::Create(std::string what) {
  return std::make_shared<IpcRouteTable>(std::move(what));
}

IpcRegistration IpcRouteTable::Register(uint8_t key, IpcCommandRoute handler) {
  if (!handler) {
    throw std::invalid_argument("IpcRouteTable: empty handler for " + m_What + " " + std::to_string(key));
  }
  auto stored = std::make_shared<const IpcCommandRoute>(std::move(handler));
  {
    std::lock_guard lock(m_Mutex);
    if (!m_Routes.emplace(key, Entry{stored}).second) {
      throw std::logic_error("IpcRouteTable: " + m_What + " " + std::to_string(key) + " already has a handler");
    }
  }
  // Only the entry this registration made is removed, never one registered
  // after it was unregistered.
  std::weak_ptr<IpcRouteTable> weak = weak_from_this();
  return IpcRegistration([weak, key, stored] {
    if (std::shared_ptr<IpcRouteTable> table = weak.lock()) {
      table->Remove(key, stored);
    }
  });
}

IpcCommandRoute IpcRouteTable::Find(uint8_t key) const {
  std::shared_ptr<const IpcCommandRoute> handler;
  {
    std::lock_guard lock(m_Mutex);
    auto it = m_Routes.find(key);
    if (it == m_Routes.end()) {
      return {};
    }
    handler = it->second.handler;
  }
  return *handler;
}

void IpcRouteTable::Remove(uint8_t key, const std::shared_ptr<const IpcCommandRoute>& handler) {
  std::shared_ptr<const IpcCommandRoute> removed;
  {
    std::lock_guard lock(m_Mutex);
    auto it = m_Routes.find(key);
    if (it != m_Routes.end() && it->second.handler == handler) {
      // Released after the lock: the handler's captures may be the last
      // references to objects whose destructors take locks of their own.
      removed = std::move(it->second.handler);
      m_Routes.erase(it);
    }
  }
}

}  // namespace ksinterprocessbase
