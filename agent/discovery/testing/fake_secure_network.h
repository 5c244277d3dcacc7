#pragma once

// A secure network that keeps the class registrations made over IPC and
// delivers commands to them when the test says so.

#include "ipc/secure_network_ipc.h"

#include <boost/system/errc.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace ksdiscovery::testing {

class FakeSecureNetwork final : public ksinterprocessbase::ISecureNetworkIPC {
 public:
  void SendBCommandToPalliskID(const kspalliskid::PalliskID&, const ksbcommand::BCommand&,
                               SendCallback callback) override {
    callback(boost::system::errc::make_error_code(boost::system::errc::not_supported), ksbcommand::BCommand());
  }
  void SendToPalliskIDWithContext(const kspalliskid::PalliskID&, kssecurenetwork::Commands::PayloadType,
                                  const ksstd::ByteArrayTuple&, SendCallback callback,
                                  const kssecurenetwork::Context&) override {
    callback(boost::system::errc::make_error_code(boost::system::errc::not_supported), ksbcommand::BCommand());
  }
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterCommandClassCallback(uint8_t,
                                                                                      DataCallback) override {
    return nullptr;
  }
  std::shared_ptr<kssecurenetwork::CallbackRegistration> RegisterSenderCallback(const kspalliskid::PalliskID&,
                                                                                DataCallback) override {
    return nullptr;
  }
  std::shared_ptr<ksinterprocessbase::NetworkCallbackHandleBase> RegisterBCommandCallback(
      uint8_t commandClass, DataCallback callback) override {
    auto slot = std::make_shared<DataCallback>(std::move(callback));
    std::lock_guard lock(m_Mutex);
    ++m_Registrations;
    m_Callbacks[commandClass] = slot;
    return std::make_shared<Handle>(slot);
  }

  // False when nobody is registered for the command's class.
  bool Deliver(const kssecurenetwork::SecureNetworkData& data) {
    std::shared_ptr<DataCallback> callback;
    {
      std::lock_guard lock(m_Mutex);
      const auto found = m_Callbacks.find(data.command.GetCommandClass());
      if (found == m_Callbacks.end()) {
        return false;
      }
      callback = found->second.lock();
    }
    if (!callback) {
      return false;
    }
    (*callback)(data);
    return true;
  }
  bool IsRegistered(uint8_t commandClass) {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Callbacks.find(commandClass);
    return found != m_Callbacks.end() && !found->second.expired();
  }
  int Registrations() {
    std::lock_guard lock(m_Mutex);
    return m_Registrations;
  }

 private:
  // Holds the callback; the registration ends when it is released or gone.
  class Handle final : public ksinterprocessbase::NetworkCallbackHandleBase {
   public:
    explicit Handle(std::shared_ptr<DataCallback> slot) : NetworkCallbackHandleBase({}), m_Slot(std::move(slot)) {}
    void Release() override { m_Slot.reset(); }

   private:
    std::shared_ptr<DataCallback> m_Slot;
  };

  std::mutex m_Mutex;
  std::map<uint8_t, std::weak_ptr<DataCallback>> m_Callbacks;
  int m_Registrations = 0;
};

}  // namespace ksdiscovery::testing
