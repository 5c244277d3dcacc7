#include "settings/shared/blockable_ipc.h"

#include "wire/ipc_routing.h"

#include <utility>
#include <vector>

namespace ksshared {

using ksinterprocessbase::IIpcCommandHandler;
using ksinterprocessbase::PrioritizedHandler;

BlockableIPC::BlockableIPC(std::shared_ptr<ksinterprocessbase::IInterProcessBase> wrapped, int32_t sessionValue)
    : m_Wrapped(std::move(wrapped)), m_SessionValue(sessionValue) {}

BlockableIPC::~BlockableIPC() {
  std::deque<HeldCommand> held;
  {
    std::lock_guard lock(m_Mutex);
    held.swap(m_Held);
  }
  for (const HeldCommand& command : held) {
    if (command.callback) {
      command.callback(ksbcommand::BCommand(), ksclientbase::BCommandCallback::Canceled);
    }
  }
}

int32_t BlockableIPC::Forward(HeldCommand& held) {
  return m_Wrapped->SendCommand(held.command, held.destinationTypes, held.callback, held.timeoutSeconds,
                                held.onlyIfConnected, held.adminVerification);
}

void BlockableIPC::SetUnblocked(bool unblocked) {
  std::unique_lock lock(m_Mutex);
  m_Unblocked = unblocked;
  if (!unblocked || m_Flushing) {
    // A thread already sending the held commands sees the new state before
    // each further one.
    return;
  }
  m_Flushing = true;
  while (m_Unblocked && !m_Held.empty()) {
    HeldCommand next = std::move(m_Held.front());
    m_Held.pop_front();
    lock.unlock();
    try {
      Forward(next);
    } catch (...) {
      // Left set, the flag would hold every later class-4 command for good.
      lock.lock();
      m_Flushing = false;
      throw;
    }
    lock.lock();
  }
  m_Flushing = false;
}

bool BlockableIPC::IsUnblocked() const {
  std::lock_guard lock(m_Mutex);
  return m_Unblocked;
}

int32_t BlockableIPC::SendCommand(ksbcommand::BCommand& command, uint32_t destinationTypes, int32_t sessionId) {
  kshelper::SetIPCSessionValue(command, sessionId);
  return SendCommand(command, destinationTypes, ResponseCallback(), 0, false, kNoAdminVerification);
}

int32_t BlockableIPC::SendCommand(ksbcommand::BCommand& command, uint32_t destinationTypes,
                                  const ResponseCallback& callback, uint32_t timeoutSeconds, bool onlyIfConnected,
                                  AdminVerification adminVerification) {
  {
    std::lock_guard lock(m_Mutex);
    if (!command.HasParam(kParamSessionValue)) {
      command.SetParamUInt(kParamSessionValue, static_cast<uint32_t>(m_SessionValue));
    }
    if (command.GetCommandClass() == kBlockableCommandClass && (!m_Unblocked || m_Flushing)) {
      m_Held.push_back({command, destinationTypes, callback, timeoutSeconds, onlyIfConnected, adminVerification});
      return 0;
    }
  }
  return m_Wrapped->SendCommand(command, destinationTypes, callback, timeoutSeconds, onlyIfConnected,
                                adminVerification);
}

void BlockableIPC::ShutDown(int32_t reason, bool final) { m_Wrapped->ShutDown(reason, final); }

void BlockableIPC::RegisterHandler(uint8_t commandClass, const std::set<uint8_t>& commandTypes,
                                   const PrioritizedHandler<IIpcCommandHandler>& handler) {
  m_Wrapped->RegisterHandler(commandClass, commandTypes, handler);
}

void BlockableIPC::SetDefaultHandler(uint8_t commandClass, const PrioritizedHandler<IIpcCommandHandler>& handler) {
  m_Wrapped->SetDefaultHandler(commandClass, handler);
}

ksstd::SignalConnection BlockableIPC::ConnectConnectionEstablished(
    std::function<void(const std::shared_ptr<ksprocessconnector::ProcessConnector>&)> slot) {
  return m_Wrapped->ConnectConnectionEstablished(std::move(slot));
}

ksstd::SignalConnection BlockableIPC::ConnectProcessTypeChanged(std::function<void(unsigned int)> slot) {
  return m_Wrapped->ConnectProcessTypeChanged(std::move(slot));
}

int32_t BlockableIPC::GetDisconnectReason() const { return m_Wrapped->GetDisconnectReason(); }

std::shared_ptr<kstimeutils::IBaseClock> BlockableIPC::SubscribeToRouterClock() {
  return m_Wrapped->SubscribeToRouterClock();
}

bool BlockableIPC::NeedsAdminVerification() const { return m_Wrapped->NeedsAdminVerification(); }

bool BlockableIPC::IsServiceRunningAsRoot() const { return m_Wrapped->IsServiceRunningAsRoot(); }

bool BlockableIPC::HasProcessType(uint32_t typeMask) const { return m_Wrapped->HasProcessType(typeMask); }

ksinterprocessbase::ConnectedProcessRecord BlockableIPC::GetConnectedProcessInfo(uint32_t processType) const {
  return m_Wrapped->GetConnectedProcessInfo(processType);
}

void BlockableIPC::SetReadyToProcessCommands(bool ready) { m_Wrapped->SetReadyToProcessCommands(ready); }

uint32_t BlockableIPC::GetOwnProcessType() const { return m_Wrapped->GetOwnProcessType(); }

}  // namespace ksshared
