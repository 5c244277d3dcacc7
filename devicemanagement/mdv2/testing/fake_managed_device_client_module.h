#pragma once

// A device-management client module for tests: its state is set by the test,
// its managed-device interface answers from a settable managed flag (at once
// or when the test releases the answers) and delivers manager commands the
// test sends, filtered by the manager's rights as the client does.

#include "devicemanagement/mdv2/managed_device_client_module.h"
#include "wire/bcommand.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace MDv2::testing {

class FakeManagerCommand final : public CommandHandling::IManagerCommand {
 public:
  FakeManagerCommand(std::shared_ptr<const ksbcommand::BCommand> command, Identifier managerId)
      : m_Command(std::move(command)), m_ManagerId(managerId) {}

  std::shared_ptr<const ksbcommand::BCommand> GetCommand() const override { return m_Command; }
  Identifier GetManagerId() const override { return m_ManagerId; }
  void Answer(const ksbcommand::BCommand& answer) override {
    std::lock_guard lock(m_Mutex);
    m_Answers.push_back(answer);
  }
  void AnswerWithError(std::uint32_t errorCode) override {
    std::lock_guard lock(m_Mutex);
    m_Errors.push_back(errorCode);
  }

  std::vector<ksbcommand::BCommand> Answers() const {
    std::lock_guard lock(m_Mutex);
    return m_Answers;
  }
  std::vector<std::uint32_t> Errors() const {
    std::lock_guard lock(m_Mutex);
    return m_Errors;
  }

 private:
  const std::shared_ptr<const ksbcommand::BCommand> m_Command;
  const Identifier m_ManagerId;
  mutable std::mutex m_Mutex;
  std::vector<ksbcommand::BCommand> m_Answers;
  std::vector<std::uint32_t> m_Errors;
};

class FakeManagedDeviceClientInterface final : public IManagedDeviceClientInterface {
 public:
  ksstd::SignalConnection SubscribeDeviceStateChanged(DeviceStateChangedCallback callback) override {
    std::lock_guard lock(m_Mutex);
    ++m_StateSubscriptions;
    return m_StateChanged.Connect(std::move(callback));
  }

  void GetDeviceState(DeviceStateCallback callback) override {
    DeviceState state;
    {
      std::lock_guard lock(m_Mutex);
      ++m_StateQueries;
      if (!m_Answering) {
        m_Pending.push_back(std::move(callback));
        return;
      }
      state.managed = m_Managed;
    }
    callback(state);
  }

  ksstd::SignalConnection RegisterForManagerCommand(std::uint8_t commandClass, std::uint8_t commandType,
                                                    std::vector<ManagerRight> requiredRights,
                                                    ManagerCommandHandler handler) override {
    auto registration = std::make_shared<Registration>();
    registration->commandClass = commandClass;
    registration->commandType = commandType;
    registration->requiredRights = std::move(requiredRights);
    ksstd::SignalConnection connection = registration->signal.Connect(std::move(handler));
    std::lock_guard lock(m_Mutex);
    m_Registrations.push_back(std::move(registration));
    return connection;
  }

  void SetManaged(bool managed) {
    std::lock_guard lock(m_Mutex);
    m_Managed = managed;
  }
  void SetAnswering(bool answering) {
    std::lock_guard lock(m_Mutex);
    m_Answering = answering;
  }
  // Answers the held-back queries with the current flag.
  void AnswerPending() {
    std::vector<DeviceStateCallback> pending;
    DeviceState state;
    {
      std::lock_guard lock(m_Mutex);
      pending.swap(m_Pending);
      state.managed = m_Managed;
    }
    for (auto& callback : pending) {
      callback(state);
    }
  }
  void RaiseDeviceStateChanged() { m_StateChanged(); }

  // Sends the command to every live registration of its class and type whose
  // required rights the manager holds; returns how many handlers got it.
  int Deliver(const std::shared_ptr<CommandHandling::IManagerCommand>& command,
              const std::vector<ManagerRight>& managerRights) {
    const std::shared_ptr<const ksbcommand::BCommand> bcommand = command->GetCommand();
    std::vector<std::shared_ptr<Registration>> targets;
    {
      std::lock_guard lock(m_Mutex);
      for (const auto& registration : m_Registrations) {
        if (registration->commandClass != bcommand->GetCommandClass() ||
            registration->commandType != bcommand->GetCommandType() || registration->signal.IsEmpty()) {
          continue;
        }
        const bool allowed =
            std::all_of(registration->requiredRights.begin(), registration->requiredRights.end(),
                        [&](ManagerRight right) {
                          return std::find(managerRights.begin(), managerRights.end(), right) != managerRights.end();
                        });
        if (allowed) {
          targets.push_back(registration);
        }
      }
    }
    for (const auto& registration : targets) {
      registration->signal(command);
    }
    return static_cast<int>(targets.size());
  }

  // Registrations whose connection is still held.
  int LiveRegistrations() {
    std::lock_guard lock(m_Mutex);
    return static_cast<int>(std::count_if(m_Registrations.begin(), m_Registrations.end(),
                                          [](const auto& registration) { return !registration->signal.IsEmpty(); }));
  }
  std::vector<ManagerRight> RequiredRightsOfLastRegistration() {
    std::lock_guard lock(m_Mutex);
    return m_Registrations.empty() ? std::vector<ManagerRight>{} : m_Registrations.back()->requiredRights;
  }
  int StateSubscriptions() {
    std::lock_guard lock(m_Mutex);
    return m_StateSubscriptions;
  }
  int StateQueries() {
    std::lock_guard lock(m_Mutex);
    return m_StateQueries;
  }
  bool HasStateSubscribers() { return !m_StateChanged.IsEmpty(); }

 private:
  struct Registration {
    std::uint8_t commandClass = 0;
    std::uint8_t commandType = 0;
    std::vector<ManagerRight> requiredRights;
    ksstd::DirectSignal<ManagerCommandHandler> signal;
  };

  std::mutex m_Mutex;
  bool m_Managed = false;
  bool m_Answering = true;
  int m_StateSubscriptions = 0;
  int m_StateQueries = 0;
  std::vector<DeviceStateCallback> m_Pending;
  std::vector<std::shared_ptr<Registration>> m_Registrations;
  ksstd::DirectSignal<DeviceStateChangedCallback> m_StateChanged;
};

class FakeManagedDeviceClientModule : public IManagedDeviceClientModule {
 public:
  StateProperty& GetStateProperty() override { return m_State; }
  std::shared_ptr<IManagedDeviceClientInterface> GetManagedDeviceClientInterface() override {
    return m_State.Get() == kStateStarted ? m_Interface : nullptr;
  }

  FakeManagedDeviceClientInterface& Interface() { return *m_Interface; }

 private:
  StateProperty m_State{0};
  const std::shared_ptr<FakeManagedDeviceClientInterface> m_Interface =
      std::make_shared<FakeManagedDeviceClientInterface>();
};

}  // namespace MDv2::testing
