#pragma once

// An IPC object for tests of the components that send through the process's
// IPC object or register with it: it keeps every command sent, lets the test
// answer a request or fail it, runs a "received" command through the routes
// registered with it, and emits the connection and shut-down signals on
// demand. Thread-safe, so components that send from worker threads can use
// it as well.

#include "ipc/inter_process_base.h"
#include "ipc/ipc_command_routes.h"

#include <stdexcept>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace ksinterprocessbase::testing {

class FakeInterProcessBase : public IInterProcessBase, public IIpcCommandRoutes {
 public:
  using CallbackResult = ksclientbase::BCommandCallback::CallbackResult;

  struct Sent {
    ksbcommand::BCommand command;  // as it would leave, with its request number
    uint32_t destination = 0;
    ResponseCallback callback;     // empty for sends without an answer
    uint32_t timeoutSeconds = 0;
    AdminVerification adminVerification = kNoAdminVerification;
    int32_t requestNumber = 0;
  };

  explicit FakeInterProcessBase(uint32_t ownProcessType = kProcessTypeFramework) : m_OwnProcessType(ownProcessType) {}

  // Everything sent so far, in order.
  std::vector<Sent> SentCommands() const {
    std::lock_guard lock(m_Mutex);
    return m_Sent;
  }
  std::size_t SentCount() const {
    std::lock_guard lock(m_Mutex);
    return m_Sent.size();
  }
  void ClearSent() {
    std::lock_guard lock(m_Mutex);
    m_Sent.clear();
  }

  // Finishes the callback of send number `index` (0-based) with `answer`.
  // The callback runs on the caller's thread, outside the fake's lock.
  void Answer(std::size_t index, const ksbcommand::BCommand& answer,
              CallbackResult result = ksclientbase::BCommandCallback::OK) {
    ResponseCallback callback;
    {
      std::lock_guard lock(m_Mutex);
      callback = m_Sent.at(index).callback;
    }
    if (callback) {
      callback(answer, result);
    }
  }

  // Sends with onlyIfConnected are refused (request number 0) while false.
  void SetConnected(bool connected) {
    std::lock_guard lock(m_Mutex);
    m_Connected = connected;
  }
  // Emits the connection-established signal, as the IPC object does when its
  // connection to the service is finalised.
  void EmitConnectionEstablished() { m_ConnectionEstablished(nullptr); }
  // Emits what ConnectConnected connects to, as the IPC object does first
  // thing when a connection becomes final.
  void EmitConnected() { m_ConnectedSignal(); }

  // Runs `command` through the routes as the IPC object dispatches a received
  // command, on the caller's thread. False when nobody registered for it.
  bool Deliver(const ksbcommand::BCommand& command) {
    const bool control = command.GetCommandClass() == kControlCommandClass;
    IpcCommandRoute route = control ? m_ControlRoutes->Find(command.GetCommandType())
                                    : m_ClassRoutes->Find(command.GetCommandClass());
    if (!route) {
      return false;
    }
    route(std::make_shared<ksbcommand::BCommand>(command));
    return true;
  }

  // IIpcCommandRoutes
  IpcRegistration RegisterCommandClassHandler(uint8_t commandClass, IpcCommandRoute handler) override {
    if (commandClass == kControlCommandClass) {
      throw std::logic_error("control commands are routed by type");
    }
    return m_ClassRoutes->Register(commandClass, std::move(handler));
  }
  IpcRegistration RegisterControlCommandRoute(uint8_t commandType, IpcCommandRoute handler) override {
    return m_ControlRoutes->Register(commandType, std::move(handler));
  }
  ksstd::SignalConnection ConnectConnected(std::function<void()> slot) override {
    return m_ConnectedSignal.Connect(std::move(slot));
  }
  ksstd::SignalConnection ConnectShutDown(std::function<void()> slot) override {
    return m_ShutDown.Connect(std::move(slot));
  }

  // IInterProcessBase. Shutting down only emits the shut-down signal.
  void ShutDown(int32_t, bool) override { m_ShutDown(); }
  int32_t SendCommand(ksbcommand::BCommand& command, uint32_t destinationTypes, int32_t) override {
    return Record(command, destinationTypes, {}, 0, false, kNoAdminVerification);
  }
  int32_t SendCommand(ksbcommand::BCommand& command, uint32_t destinationTypes, const ResponseCallback& callback,
                      uint32_t timeoutSeconds, bool onlyIfConnected, AdminVerification adminVerification) override {
    return Record(command, destinationTypes, callback, timeoutSeconds, onlyIfConnected, adminVerification);
  }
  void RegisterHandler(uint8_t, const std::set<uint8_t>&, const PrioritizedHandler<IIpcCommandHandler>&) override {}
  void SetDefaultHandler(uint8_t, const PrioritizedHandler<IIpcCommandHandler>&) override {}
  ksstd::SignalConnection ConnectConnectionEstablished(
      std::function<void(const std::shared_ptr<ksprocessconnector::ProcessConnector>&)> slot) override {
    return m_ConnectionEstablished.Connect(std::move(slot));
  }
  ksstd::SignalConnection ConnectProcessTypeChanged(std::function<void(unsigned int)>) override { return {}; }
  int32_t GetDisconnectReason() const override { return 0; }
  std::shared_ptr<kstimeutils::IBaseClock> SubscribeToRouterClock() override { return nullptr; }
  bool NeedsAdminVerification() const override { return false; }
  bool IsServiceRunningAsRoot() const override { return true; }
  bool HasProcessType(uint32_t) const override { return true; }
  ConnectedProcessRecord GetConnectedProcessInfo(uint32_t) const override { return {}; }
  void SetReadyToProcessCommands(bool) override {}
  uint32_t GetOwnProcessType() const override { return m_OwnProcessType; }

 private:
  int32_t Record(ksbcommand::BCommand& command, uint32_t destination, const ResponseCallback& callback,
                 uint32_t timeoutSeconds, bool onlyIfConnected, AdminVerification adminVerification) {
    std::lock_guard lock(m_Mutex);
    if (onlyIfConnected && !m_Connected) {
      return 0;
    }
    const int32_t requestNumber = ++m_NextRequest;
    if (callback) {
      // Like the real object: a request waiting for an answer carries its number.
      command.SetParamInt(ksbcommand::kParamRequestId, requestNumber);
    }
    m_Sent.push_back({command, destination, callback, timeoutSeconds, adminVerification, requestNumber});
    return requestNumber;
  }

  const uint32_t m_OwnProcessType;
  mutable std::mutex m_Mutex;
  std::vector<Sent> m_Sent;
  bool m_Connected = true;
  int32_t m_NextRequest = 0;
  ksstd::DirectSignal<std::function<void(const std::shared_ptr<ksprocessconnector::ProcessConnector>&)>>
      m_ConnectionEstablished;
  ksstd::DirectSignal<std::function<void()>> m_ConnectedSignal;
  ksstd::DirectSignal<std::function<void()>> m_ShutDown;
  const std::shared_ptr<IpcRouteTable> m_ClassRoutes = IpcRouteTable::Create("command class");
  const std::shared_ptr<IpcRouteTable> m_ControlRoutes = IpcRouteTable::Create("control command type");
};

}  // namespace ksinterprocessbase::testing
