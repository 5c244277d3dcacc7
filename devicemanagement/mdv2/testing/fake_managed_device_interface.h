#pragma once

// A device-management interface for tests. Answers synchronously from the
// values set on it, or holds the callbacks back (SetAnswering(false)) so a
// test can see what happens while answers are outstanding, then releases
// them with AnswerPending().

#include "devicemanagement/mdv2/managed_device_interface.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace MDv2::testing {

class FakeManagedDeviceInterface final : public IManagedDeviceInterface {
 public:
  struct Manager {
    Identifier id{};
    ManagerDetails details;
  };

  ksstd::SignalConnection SubscribeStateChanged(StateChangedCallback callback) override {
    return m_StateChanged.Connect(std::move(callback));
  }

  void GetManagedDeviceId(IdentifierCallback callback) override {
    Identifier id;
    {
      std::lock_guard lock(m_Mutex);
      ++m_IdQueries;
      if (!m_Answering) {
        m_Pending.push_back([this, callback] { GetManagedDeviceIdNow(callback); });
        return;
      }
      id = m_DeviceId;
    }
    callback(id);
  }

  void GetManagers(ManagersCallback callback) override {
    std::vector<ManagerEntry> entries;
    {
      std::lock_guard lock(m_Mutex);
      if (!m_Answering) {
        m_Pending.push_back([this, callback] { GetManagers(callback); });
        return;
      }
      for (const Manager& manager : m_Managers) {
        entries.push_back(ManagerEntry{manager.id});
      }
    }
    callback(entries);
  }

  void GetManagerDetails(const std::vector<Identifier>& managerIds, ManagerDetailsCallback callback) override {
    std::vector<ManagerDetails> details;
    {
      std::lock_guard lock(m_Mutex);
      m_DetailRequests.push_back(managerIds);
      for (const Identifier& id : managerIds) {
        for (const Manager& manager : m_Managers) {
          if (manager.id == id) {
            details.push_back(manager.details);
          }
        }
      }
    }
    callback(details);
  }

  void SetDeviceId(const Identifier& id) {
    std::lock_guard lock(m_Mutex);
    m_DeviceId = id;
  }
  void SetManagers(std::vector<Manager> managers) {
    std::lock_guard lock(m_Mutex);
    m_Managers = std::move(managers);
  }
  void SetAnswering(bool answering) {
    std::lock_guard lock(m_Mutex);
    m_Answering = answering;
  }
  void AnswerPending() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(m_Mutex);
      m_Answering = true;
      pending.swap(m_Pending);
    }
    for (auto& answer : pending) {
      answer();
    }
  }
  // What a state change of the device management looks like to subscribers.
  void RaiseStateChanged() { m_StateChanged(); }

  std::vector<std::vector<Identifier>> DetailRequests() const {
    std::lock_guard lock(m_Mutex);
    return m_DetailRequests;
  }
  int IdQueries() const {
    std::lock_guard lock(m_Mutex);
    return m_IdQueries;
  }

 private:
  void GetManagedDeviceIdNow(const IdentifierCallback& callback) {
    Identifier id;
    {
      std::lock_guard lock(m_Mutex);
      id = m_DeviceId;
    }
    callback(id);
  }

  mutable std::mutex m_Mutex;
  Identifier m_DeviceId{};
  std::vector<Manager> m_Managers;
  bool m_Answering = true;
  int m_IdQueries = 0;
  std::vector<std::function<void()>> m_Pending;
  std::vector<std::vector<Identifier>> m_DetailRequests;
  ksstd::DirectSignal<std::function<void()>> m_StateChanged;
};

}  // namespace MDv2::testing
