#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "ipc/process_connector.h"

#include "base/log_format.h"
#include "base/logging.h"

#include <cryptopp/md5.h>

#include <exception>
#include <utility>

namespace ksprocessconnector {

ProcessConnector::ProcessConnector(EventFunction eventFunction)
    : m_EventFunction(std::move(eventFunction)), m_AuthHash(std::make_unique<CryptoPP::Weak1::MD5>()) {}

ProcessConnector::~ProcessConnector() = default;

bool ProcessConnector::SendNonAuthCommand(const ksbcommand::BCommand& command) {
  if (!CheckIPCStatusForNonAuthCommand(command)) {
    return false;
  }
  return SendCommandInternal(command);
}

bool ProcessConnector::SendAuthCommand(const ksbcommand::BCommand& command) {
  CheckIPCStatusForAuthCommand(command);
  return SendCommandInternal(command);
}

bool ProcessConnector::CheckIPCStatusForNonAuthCommand(const ksbcommand::BCommand& command) const {
  const int32_t status = m_IPCAuthStatus;
  if (status == kIPCAuthAuthorized) {
    return true;
  }
  kslogging::Log(kslogging::Error,
                 L"ProcessConnector::CheckIPCStatusForNonAuthCommand: Sending non auth command when ipc is not "
                 L"authorized! m_IPCAuthStatus: %1% ; bcommand dump: %2% ; ",
                 status, command.ToLogString());
  return false;
}

void ProcessConnector::CheckIPCStatusForAuthCommand(const ksbcommand::BCommand& command) const {
  const int32_t status = m_IPCAuthStatus;
  if (status == kIPCAuthAuthorized) {
    kslogging::Log(kslogging::Error,
                   L"ProcessConnector::CheckIPCStatusForAuthCommand: Invalid state for IPC Auth command! "
                   L"m_IPCAuthStatus: %1% ; bcommand dump: %2% ; ",
                   status, command.ToLogString());
  }
}

void ProcessConnector::SetCustomSecret(const CustomIpcSecret& secret) {
  // Own copies of the key bytes: the caller may reuse or wipe its buffers.
  CustomIpcSecret copy{secret.id, ksstd::CopyByteArrayTuple(secret.serviceKey),
                       ksstd::CopyByteArrayTuple(secret.clientKey)};
  std::lock_guard lock(m_SecretMutex);
  m_CustomSecret = std::move(copy);
}

std::optional<CustomIpcSecret> ProcessConnector::GetCustomSecret() const {
  std::lock_guard lock(m_SecretMutex);
  if (!m_CustomSecret) {
    return std::nullopt;
  }
  return CustomIpcSecret{m_CustomSecret->id, ksstd::CopyByteArrayTuple(m_CustomSecret->serviceKey),
                         ksstd::CopyByteArrayTuple(m_CustomSecret->clientKey)};
}

EventFunction ProcessConnector::GetEventFunction() const {
  std::lock_guard lock(m_EventMutex);
  return m_EventFunction;
}

EventFunction ProcessConnector::TakeEventFunction() {
  std::lock_guard lock(m_EventMutex);
  EventFunction taken = std::move(m_EventFunction);
  m_EventFunction = nullptr;
  return taken;
}

bool ProcessConnector::HasEventFunction() const {
  std::lock_guard lock(m_EventMutex);
  return static_cast<bool>(m_EventFunction);
}

void DeliverEvent(const EventFunction& function, const std::weak_ptr<IProcessConnector>& connector,
                  int32_t code) {
  if (!function) {
    return;
  }
  try {
    function(connector, code);
  } catch (const std::exception& e) {
    kslogging::WriteLogException(L"ProcessConnector: event function failed", e);
  } catch (...) {
    kslogging::WriteLog(L"ProcessConnector: event function failed with an unknown exception", kslogging::Error);
  }
}

}  // namespace ksprocessconnector
