#include "settings/configuration/configuration_ipc.h"

#include "base/log_format.h"
#include "ipc/configuration_hub_interface.h"
#include "settings/configuration/decision_data.h"

#include <algorithm>
#include <exception>
#include <string>

namespace ksconfiguration {

namespace {

constexpr uint8_t kCommandClass = 1;
constexpr uint8_t kParamAction = 1;
constexpr uint8_t kParamProcessType = 2;
constexpr uint8_t kParamSession = 3;
constexpr uint8_t kParam4 = 4;
constexpr uint8_t kParam5 = 5;

ksbcommand::BCommand MakeFeatureConfiguration(FeatureID feature, const FeatureSettings& settings) {
  ksbcommand::BCommand command(kControlConfigurationHub, kCommandClass);
  command.SetParamInt(kParamAction, kIpcFeatureConfiguration);
  command.SetParamInt(kParam4, static_cast<int32_t>(feature));
  command.SetParamVectorOfByteArray(kParam5, settings);
  return command;
}

}  // namespace

ConfigurationIPCCommandHandler::ConfigurationIPCCommandHandler() : m_Senders(std::make_shared<Senders>()) {}

ConfigurationIPCCommandHandler::~ConfigurationIPCCommandHandler() = default;

void ConfigurationIPCCommandHandler::SetCommandSenders(SendToProcess sendToProcess, SendToLocalHub sendToLocalHub) {
  std::lock_guard lock(m_Senders->mutex);
  m_Senders->toProcess = std::move(sendToProcess);
  m_Senders->toLocalHub = std::move(sendToLocalHub);
}

ksbcommand::BCommand ConfigurationIPCCommandHandler::HandleDirectCommand(const ksbcommand::BCommand& command) {
  // The network process's own hub: a process identity in the command is
  // trusted here, since nothing outside the process can call this.
  std::optional<Requester> requester;
  if (command.HasParam(kParamProcessType)) {
    requester = Requester{std::get<1>(command.GetParamUInt(kParamProcessType)),
                          std::get<1>(command.GetParamUInt(kParamSession))};
  }
  bool handled = true;
  std::optional<ksbcommand::BCommand> response = Dispatch(command, requester, handled);
  return response ? std::move(*response) : ksbcommand::BCommand();
}

bool ConfigurationIPCCommandHandler::HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command,
                                                      const ksinterprocessbase::ConnectedProcessInfo& processInfo) {
  if (!command) {
    return false;
  }
  // The connection tells who sent the command; parameters 2 and 3 are only
  // the sender's claim. A session the connection does not know yet falls
  // back to the claimed one.
  Requester requester{processInfo.processType, processInfo.sessionId};
  if (requester.sessionId == ksinterprocessbase::kUnknownSessionId) {
    requester.sessionId = std::get<1>(command->GetParamUInt(kParamSession));
  }
  bool handled = true;
  try {
    Dispatch(*command, requester, handled);
  } catch (const std::exception& e) {
    kslogging::WriteLogException(L"ConfigurationIPCCommandHandler::HandleIpcCommand(): failed", e);
  }
  return handled;
}

std::optional<ksbcommand::BCommand> ConfigurationIPCCommandHandler::Dispatch(const ksbcommand::BCommand& command,
                                                                             const std::optional<Requester>& requester,
                                                                             bool& handled) {
  handled = true;
  if (!command.HasParam(kParamAction)) {
    return std::nullopt;
  }
  const int32_t action = std::get<1>(command.GetParamInt(kParamAction));
  switch (action) {
    case kIpcSetDecisionData: {
      const std::vector<ksstd::ByteArrayTuple> entries = std::get<1>(command.GetParamVectorOfByteArray(kParam4));
      if (command.HasParam(kParam5)) {
        ConfigurationController::SetDecisionData(std::get<1>(command.GetParamUInt(kParam5)), entries);
      } else {
        ConfigurationController::SetDecisionData(entries);
      }
      return std::nullopt;
    }
    case kIpcRemoveDecisionData: {
      const std::vector<uint32_t> keys = ReadKeyList(command, kParam4);
      if (command.HasParam(kParam5)) {
        ConfigurationController::RemoveDecisionData(std::get<1>(command.GetParamUInt(kParam5)), keys);
      } else {
        ConfigurationController::RemoveDecisionData(keys);
      }
      return std::nullopt;
    }
    case kIpcRegisterAtProvider:
      ConfigurationController::RegisterAtProvider(std::get<1>(command.GetParamBool(kParam4)));
      return std::nullopt;
    case kIpcRegisterFeature:
      return HandleFeatureRegistration(command, requester);
    case kIpcUnregisterFeature:
      UnregisterFeature(std::get<1>(command.GetParamUUID(kParam4)));
      return std::nullopt;
    case kIpcSessionEnded:
      ConfigurationController::RemoveSession(std::get<1>(command.GetParamUInt(kParam4)));
      return std::nullopt;
    default:
      kslogging::Log(kslogging::Warning,
                     L"ConfigurationIPCCommandHandler::HandleDirectCommand(): Received command with unexpected "
                     L"action type: %1%",
                     action);
      handled = false;
      return std::nullopt;
  }
}

ksbcommand::BCommand ConfigurationIPCCommandHandler::HandleFeatureRegistration(
    const ksbcommand::BCommand& command, const std::optional<Requester>& requester) {
  ksbcommand::BCommand response(kControlConfigurationHub, kCommandClass, command);
  response.SetParamInt(kParamAction, kIpcRegisterFeatureResponse);
  const SessionID session =
      requester ? requester->sessionId : std::get<1>(command.GetParamUInt(kParamSession));
  StoreCallbackRegistration(std::get<1>(command.GetParamUUID(kParam5)),
                            std::get<1>(command.GetParamUInt(kParam4)), session, requester);
  if (requester) {
    Send(m_Senders, response, requester);
  }
  return response;
}

void ConfigurationIPCCommandHandler::StoreCallbackRegistration(const boost::uuids::uuid& registrationId,
                                                               FeatureID feature, SessionID session,
                                                               const std::optional<Requester>& requester) {
  std::lock_guard lock(m_Mutex);
  auto it = m_Registrations.find(registrationId);
  if (it != m_Registrations.end()) {
    if (it->second.connection.IsConnected()) {
      return;
    }
    // A registration whose listener the controller dropped (its session
    // ended) is replaced; its count goes with it.
    const Registration old = std::move(it->second);
    m_Registrations.erase(it);
    if (old.counted) {
      ConfigurationController::DecrementRegisteredFeateurCount(old.feature);
    }
  }
  std::shared_ptr<Senders> senders = m_Senders;
  ksstd::SignalConnection connection = ConfigurationController::RegisterFeature(
      session, feature, [senders, feature, requester](const FeatureSettings& settings) {
        Send(senders, MakeFeatureConfiguration(feature, settings), requester);
      });
  const bool counted = connection.GetSlot() != nullptr;
  m_Registrations[registrationId] = Registration{std::move(connection), feature, counted};
  if (requester) {
    std::vector<boost::uuids::uuid>& list = m_ProcessRegistrations[{requester->sessionId, requester->processType}];
    if (std::find(list.begin(), list.end(), registrationId) == list.end()) {
      list.push_back(registrationId);
    }
  }
}

void ConfigurationIPCCommandHandler::UnregisterFeature(const boost::uuids::uuid& registrationId) {
  std::optional<Registration> removed;
  {
    std::lock_guard lock(m_Mutex);
    auto it = m_Registrations.find(registrationId);
    if (it == m_Registrations.end()) {
      return;
    }
    removed = std::move(it->second);
    m_Registrations.erase(it);
  }
  // The count belongs to the feature that was registered, whatever the
  // command names.
  if (removed->counted) {
    ConfigurationController::DecrementRegisteredFeateurCount(removed->feature);
  }
}

void ConfigurationIPCCommandHandler::HandleProcessDisconnect(uint32_t sessionId, uint32_t processType) {
  std::vector<Registration> removed;
  {
    std::lock_guard lock(m_Mutex);
    auto list = m_ProcessRegistrations.find({sessionId, processType});
    if (list == m_ProcessRegistrations.end()) {
      return;
    }
    kslogging::Log(kslogging::Verbose,
                   L"ConfigurationIPCCommandHandler::HandleProcessDisconnect(%1%, %2%) removing %3% registrations",
                   sessionId, processType, list->second.size());
    for (const boost::uuids::uuid& id : list->second) {
      auto it = m_Registrations.find(id);
      if (it != m_Registrations.end()) {
        removed.push_back(std::move(it->second));
        m_Registrations.erase(it);
      }
    }
    m_ProcessRegistrations.erase(list);
  }
  // Without this the provider would keep serving features nobody uses.
  for (const Registration& registration : removed) {
    if (registration.counted) {
      ConfigurationController::DecrementRegisteredFeateurCount(registration.feature);
    }
  }
}

void ConfigurationIPCCommandHandler::Send(const std::shared_ptr<Senders>& senders, const ksbcommand::BCommand& command,
                                          const std::optional<Requester>& requester) {
  SendToProcess toProcess;
  SendToLocalHub toLocalHub;
  {
    std::lock_guard lock(senders->mutex);
    toProcess = senders->toProcess;
    toLocalHub = senders->toLocalHub;
  }
  if (requester) {
    if (toProcess) {
      toProcess(command, requester->processType, requester->sessionId);
    }
  } else if (toLocalHub) {
    toLocalHub(command);
  }
}

}  // namespace ksconfiguration
