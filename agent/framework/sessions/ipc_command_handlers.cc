#include "agent/framework/ipc_command_handlers.h"

#include "agent/framework/session_manager_vornick.h"
#include "base/log_format.h"
#include "ipc/inter_process_base.h"
#include "ipc/process_connector.h"
#include "ipc/secure_network_ipc.h"
#include "settings/agent/user_settings.h"
#include "settings/agent/user_settings_accessors.h"
#include "settings/core/settings_interfaces.h"
#include "settings/shared/event_hub.h"
#include "settings/shared/event_properties.h"
#include "settings/shared/property_change_command.h"
#include "settings/shared/shared_ipc_endpoint.h"
#include "wire/bcommand.h"

#include <array>
#include <optional>
#include <utility>

namespace ksvornick {

namespace {

using ksbcommand::BCommand;

constexpr std::int32_t kPriority = 4;
constexpr std::uint8_t kControlClass = 1;
constexpr std::uint8_t kSessionClass = 2;
constexpr std::uint8_t kKsClass = 4;
constexpr std::uint8_t kMeetingClass = 6;
constexpr std::uint8_t kParamSession = 252;

constexpr std::int32_t kSessionEventType = 1020;
constexpr std::int32_t kEventPropertySessionId = 1000;
constexpr std::int32_t kEventPropertyValue = 1001;

// The machine-settings keys that the network side's changes are mirrored to.
constexpr std::array<const wchar_t*, 6> kMirroredMachineKeys{
    L"Is_Logged_In",        L"NetworkAvail",      L"ClientIdOfSession_64",
    L"ClientIDOfServer_64", L"IoTMonitorEnabled", L"GenericSystemUpdateEnabled"};

unsigned Number(std::uint8_t value) { return value; }

bool IsForeignClass(const BCommand& command, std::uint8_t ownClass, const wchar_t* handlerName) {
  if (command.GetCommandClass() == ownClass) {
    return false;
  }
  kslogging::Log(kslogging::Warning, L"[Vornick] %1%: Could not handle this command class %2% [Type %3%]!",
                 handlerName, Number(command.GetCommandClass()), Number(command.GetCommandType()));
  return true;
}

void LogIgnored(const BCommand& command, const wchar_t* handlerName) {
  kslogging::Log(kslogging::Verbose, L"[Vornick] %1%: Ignored command %2% for class %3%!", handlerName,
                 Number(command.GetCommandType()), Number(command.GetCommandClass()));
}

void LogUnknown(const BCommand& command, const wchar_t* handlerName) {
  kslogging::Log(kslogging::Warning, L"[Vornick] %1%: Unknown Command %2%", handlerName,
                 Number(command.GetCommandType()));
}

std::int32_t SenderOf(const BCommand& command) {
  const auto [present, sender] = command.GetParamInt(ksinterprocessbase::kParamSenderType);
  return present != 0 ? sender : 0;
}

std::shared_ptr<SessionManagerVornick> LockManager() { return SessionManagerVornick::GetInstance().lock(); }

// The record's participant manager of the session the command names, if any.
std::shared_ptr<ksbasesessioncomponents::ICommonParticipantManager> ParticipantsOf(SessionManagerVornick& manager,
                                                                                  std::uint32_t sessionId) {
  const std::shared_ptr<ksbasesessioncomponents::ConnectParam> record =
      manager.GetConnectParam(static_cast<std::int32_t>(sessionId));
  return record ? record->GetParticipantManager() : nullptr;
}

template <typename Handler>
void RegisterHandler(const std::shared_ptr<Handler>& handler,
                     const std::shared_ptr<ksinterprocessbase::IIpcHandlerRegistrar>& ipc) {
  ksinterprocessbase::IpcCommandHandlerBase::RegisterForCommands(
      std::weak_ptr<ksinterprocessbase::IpcCommandHandlerBase>(handler), ipc);
}

}  // namespace

CommandSourceCheck MakeNetworkSideSourceCheck(const std::weak_ptr<ksinterprocessbase::InterProcessBase>& ipc) {
  return [ipc](const BCommand& command) {
    const std::shared_ptr<ksinterprocessbase::InterProcessBase> live = ipc.lock();
    if (!live) {
      return false;
    }
    const ksprocessconnector::IProcessConnectorPtr connector = live->GetNetworkConnector();
    if (!connector) {
      return false;
    }
    if (connector->HasAdminRights()) {
      return true;
    }
    // Over the in-process connection the network side also passes on what
    // other processes send; only its own commands count as its word.
    return connector->GetConnectionType() == ksprocessconnector::kConnectionTypeIntraProcess &&
           static_cast<std::uint32_t>(SenderOf(command)) == ksinterprocessbase::kProcessTypeService;
  };
}

// ---------------------------------------------------------------------------
// Control commands

ControlCommandHandler::ControlCommandHandler() = default;
ControlCommandHandler::~ControlCommandHandler() = default;

std::shared_ptr<ControlCommandHandler> ControlCommandHandler::Create(
    std::shared_ptr<kssettings::ISettings> machineSettings, CommandSourceCheck isTrustedSource,
    const std::shared_ptr<ksinterprocessbase::IIpcHandlerRegistrar>& ipc) {
  std::shared_ptr<ControlCommandHandler> handler(new ControlCommandHandler());
  handler->m_SecureNetwork = ksinterprocessbase::SecureNetwork::GetInstance().as_nullable();
  handler->m_MachineSettings = std::move(machineSettings);
  handler->m_IsTrustedSource = std::move(isTrustedSource);
  RegisterHandler(handler, ipc);
  return handler;
}

void ControlCommandHandler::GetCommandsToRegister(CommandsToRegister& commands) {
  commands[kControlClass][kPriority] = {22, 76, 9, 98, 12, 3, 4};
}

bool ControlCommandHandler::HandleIpcCommand(const std::shared_ptr<BCommand>& command) {
  constexpr const wchar_t* kName = L"ControlCommandHandler";
  if (!command || IsForeignClass(*command, kControlClass, kName)) {
    return false;
  }
  switch (command->GetCommandType()) {
    case 3:
      SetProperty(*command);
      return true;
    case 4: {
      if (!command->HasParam(3)) {
        return false;
      }
      kslogging::Log(kslogging::Info, L"[Vornick] ControlCommandHandler: Received message => %1%",
                     std::get<1>(command->GetParamString(3)));
      return true;
    }
    case 9:
    case 12:
    case 98:
      LogIgnored(*command, kName);
      return true;
    case 22:
      kslogging::Log(kslogging::Info, L"[Vornick] ControlCommandHandler: Received control command disconnect IPC");
      return true;
    case 76:
      if (m_SecureNetwork) {
        m_SecureNetwork->HandleAcknowledge(*command);
      }
      return true;
    default:
      LogUnknown(*command, kName);
      return false;
  }
}

void ControlCommandHandler::SetProperty(const BCommand& command) {
  const std::wstring name = std::get<1>(command.GetParamString(ksshared::kParamPropertyKey));
  // A property change rewrites the daemon's configuration: only the network
  // side's own word, or that of a verified administrator, counts.
  if (!m_IsTrustedSource || !m_IsTrustedSource(command)) {
    kslogging::Log(kslogging::Warning,
                   L"[Vornick] ControlCommandHandler: property %1% from sender %2% dropped: connection not verified",
                   name, SenderOf(command));
    return;
  }
  if (name.empty()) {
    return;
  }
  const std::optional<kssettings::PropertyValue> value =
      ksbcommand::GetParamAny(command, ksshared::kParamPropertyValue, ksshared::kParamPropertyValueKind);
  if (!value || !value->IsDefined()) {
    kslogging::Log(kslogging::Warning, L"[Vornick] ControlCommandHandler: property %1% dropped: malformed value",
                   name);
    return;
  }

  // Each settings object takes the change only for a key it shares with the
  // other processes; secrets and process-local keys stay untouched.
  const auto applyTo = [&](kssettings::ISettings& settings) {
    const kssettings::PropertyFlags propertyFlags = settings.GetPropertyFlags(name);
    if (propertyFlags == 0) {
      kslogging::Log(kslogging::Verbose, L"[Vornick] ControlCommandHandler: property %1% is not one of the %2%", name,
                     settings.GetSettingsTypeName());
      return;
    }
    if (!ksshared::IsInterProcessProperty(name, propertyFlags)) {
      kslogging::Log(kslogging::Warning,
                     L"[Vornick] ControlCommandHandler: property %1% dropped for the %2%: key not shared", name,
                     settings.GetSettingsTypeName());
      return;
    }
    settings.SetPropertyValueInternal(name, *value, false, kssettings::PropertyChangedBy::User);
  };
  if (const std::shared_ptr<kssettings::ISettings> userSettings = ksshared::GetProcessUserSettings()) {
    applyTo(*userSettings);
  }
  for (const wchar_t* key : kMirroredMachineKeys) {
    if (name == key) {
      kslogging::Log(kslogging::Verbose, L"[Vornick] ControlCommandHandler: Set property name %1% == vectorEntry %2%",
                     name, std::wstring(key));
      if (m_MachineSettings) {
        applyTo(*m_MachineSettings);
      }
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Meeting commands

MeetingCommandHandler::MeetingCommandHandler() = default;
MeetingCommandHandler::~MeetingCommandHandler() = default;

std::shared_ptr<MeetingCommandHandler> MeetingCommandHandler::Create(
    const std::shared_ptr<ksinterprocessbase::IIpcHandlerRegistrar>& ipc) {
  std::shared_ptr<MeetingCommandHandler> handler(new MeetingCommandHandler());
  RegisterHandler(handler, ipc);
  return handler;
}

void MeetingCommandHandler::GetCommandsToRegister(CommandsToRegister& commands) {
  commands[kMeetingClass][kPriority] = {1, 2, 3, 4, 5, 6, 10, 11, 13, 14, 21, 22, 23, 24, 25, 8, 31};
}

bool MeetingCommandHandler::HandleIpcCommand(const std::shared_ptr<BCommand>& command) {
  if (!command || IsForeignClass(*command, kMeetingClass, L"MeetingCommandHandler")) {
    return false;
  }
  const auto [present, sessionId] = command->GetParamUInt(kParamSession);
  if (present == 0) {
    return true;
  }
  const std::shared_ptr<SessionManagerVornick> manager = LockManager();
  if (!manager) {
    kslogging::Log(kslogging::Error, L"[Vornick] MeetingCommandHandler: Session Manager not  available");
    return true;
  }
  const std::shared_ptr<ksbasesessioncomponents::ConnectParam> record =
      manager->GetConnectParam(static_cast<std::int32_t>(sessionId));
  if (!record) {
    kslogging::Log(kslogging::Warning,
                   L"[Vornick] MeetingCommandHandler: Received a Meeting Command with the wrong session id %1%",
                   sessionId);
    return true;
  }
  if (const auto participants = record->GetParticipantManager()) {
    participants->HandleMeetingCommand(*command);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Session commands

SessionCommandHandler::SessionCommandHandler() = default;
SessionCommandHandler::~SessionCommandHandler() = default;

std::shared_ptr<SessionCommandHandler> SessionCommandHandler::Create(
    CommandSourceCheck isTrustedSource, PseudoSocketFinder findPseudoSocket,
    const std::shared_ptr<ksinterprocessbase::IIpcHandlerRegistrar>& ipc) {
  std::shared_ptr<SessionCommandHandler> handler(new SessionCommandHandler());
  handler->m_IsTrustedSource = std::move(isTrustedSource);
  handler->m_FindPseudoSocket = std::move(findPseudoSocket);
  RegisterHandler(handler, ipc);
  return handler;
}

void SessionCommandHandler::GetCommandsToRegister(CommandsToRegister& commands) {
  commands[kSessionClass][kPriority] = {1, 3, 17, 12, 28, 9, 4, 22, 16};
}

bool SessionCommandHandler::IsTrusted(const BCommand& command) const {
  if (m_IsTrustedSource && m_IsTrustedSource(command)) {
    return true;
  }
  kslogging::Log(kslogging::Warning,
                 L"[Vornick] SessionCommandHandler: command %1% from sender %2% dropped: connection not verified",
                 Number(command.GetCommandType()), SenderOf(command));
  return false;
}

bool SessionCommandHandler::HandleIpcCommand(const std::shared_ptr<BCommand>& command) {
  constexpr const wchar_t* kName = L"SessionCommandHandler";
  if (!command || IsForeignClass(*command, kSessionClass, kName)) {
    return false;
  }
  switch (command->GetCommandType()) {
    case 1: {
      // Starting a login for a session is the network side's call alone.
      if (!IsTrusted(*command)) {
        return true;
      }
      const auto [present, sessionId] = command->GetParamUInt(kParamSession);
      if (const std::shared_ptr<SessionManagerVornick> manager = LockManager()) {
        manager->IncomingConnection(*command, present != 0 ? sessionId : 0u);
      }
      return true;
    }
    case 3:
      kslogging::Log(kslogging::Verbose, L"[Vornick] SessionCommandHandler: Got SessionChangeMode !");
      return true;
    case 4:
      return CloseSession(*command);
    case 9:
      LogIgnored(*command, kName);
      return true;
    case 16:
    case 22:
      return true;
    case 17:
    case 28:
      return ParticipantCommand(*command);
    default:
      LogUnknown(*command, kName);
      return false;
  }
}

bool SessionCommandHandler::CloseSession(const BCommand& command) {
  const auto [present, sessionId] = command.GetParamUInt(kParamSession);
  if (present == 0) {
    return false;
  }
  if (!IsTrusted(command)) {
    return true;
  }
  const auto [reasonPresent, reason] = command.GetParamBool(1);
  const bool withReason = reasonPresent != 0 && reason;
  if (m_FindPseudoSocket) {
    if (const std::shared_ptr<ksshared::IPseudoSocket> socket = m_FindPseudoSocket(sessionId)) {
      socket->CloseWithReason(withReason);
    }
  }
  if (!withReason) {
    if (const std::shared_ptr<SessionManagerVornick> manager = LockManager()) {
      manager->EndSession(static_cast<std::int32_t>(sessionId));
    }
  }
  return true;
}

bool SessionCommandHandler::ParticipantCommand(const BCommand& command) {
  const auto [present, sessionId] = command.GetParamUInt(kParamSession);
  if (present == 0) {
    return false;
  }
  const std::shared_ptr<SessionManagerVornick> manager = LockManager();
  if (!manager) {
    return false;
  }
  const std::shared_ptr<ksbasesessioncomponents::ICommonParticipantManager> participants =
      ParticipantsOf(*manager, sessionId);
  if (!participants) {
    return false;
  }
  participants->HandleParticipantCommand(command);
  return true;
}

// ---------------------------------------------------------------------------
// File-transfer class commands

KSCommandHandler::KSCommandHandler() = default;
KSCommandHandler::~KSCommandHandler() = default;

std::shared_ptr<KSCommandHandler> KSCommandHandler::Create(
    const std::shared_ptr<ksinterprocessbase::IIpcHandlerRegistrar>& ipc) {
  std::shared_ptr<KSCommandHandler> handler(new KSCommandHandler());
  RegisterHandler(handler, ipc);
  return handler;
}

void KSCommandHandler::GetCommandsToRegister(CommandsToRegister& commands) {
  commands[kKsClass][kPriority] = {9, 65};
}

bool KSCommandHandler::HandleIpcCommand(const std::shared_ptr<BCommand>& command) {
  constexpr const wchar_t* kName = L"KSCommandHandler";
  if (!command || IsForeignClass(*command, kKsClass, kName)) {
    return false;
  }
  switch (command->GetCommandType()) {
    case 9:
      LogIgnored(*command, kName);
      return true;
    case 65: {
      const auto [present, sessionId] = command->GetParamUInt(kParamSession);
      if (present == 0) {
        kslogging::Log(kslogging::Error, L"[Vornick] KSCommandHandler: SessionId wasn't set in this command");
        return false;
      }
      const auto [valuePresent, value] = command->GetParamUInt64(248);
      auto properties = std::make_shared<ksshared::CEventProperties>();
      properties->SetInt(kEventPropertySessionId, static_cast<std::int32_t>(sessionId));
      properties->SetInt64(kEventPropertyValue, static_cast<std::int64_t>(valuePresent != 0 ? value : 0u));
      ksshared::CEventHub::GetInstance()->Fire(kSessionEventType, properties);
      // Left for the other handlers of the class.
      return false;
    }
    default:
      LogUnknown(*command, kName);
      return false;
  }
}

}  // namespace ksvornick
