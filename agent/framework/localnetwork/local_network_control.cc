#include "agent/framework/localnetwork/local_network_control.h"

#include "agent/framework/localnetwork/service_command_responder.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/inter_process_base.h"
#include "ipc/ipc_secret.h"
#include "ipc/ipc_service_endpoint.h"
#include "ipc/privilege_handling.h"
#include "settings/shared/property_change_command.h"
#include "wire/bcommand.h"

#include <exception>
#include <utility>

namespace ksnetwork {

namespace {

using ksbcommand::BCommand;
using ksbcommand::BCommandPtr;
using ksprocessconnector::IProcessConnectorPtr;

// The answer goes to the one connection that asked, not to every process of
// its type: two command-line processes may have requests of the same number
// outstanding.
IServiceCommandResponder::Reply MakeReply(const BCommand& request, const IProcessConnectorPtr& from) {
  const auto [hasRequestId, requestId] = request.GetParamInt(ksbcommand::kParamRequestId);
  const std::uint32_t processType = from ? from->GetProcessType() : 0;
  std::weak_ptr<ksprocessconnector::IProcessConnector> weakFrom = from;
  return [weakFrom, hasId = hasRequestId != 0, requestId = requestId, processType](BCommand answer) {
    const IProcessConnectorPtr connector = weakFrom.lock();
    if (!connector || connector->IsStopped()) {
      return;
    }
    if (hasId && !answer.HasParam(ksbcommand::kParamAnsweredRequestId)) {
      answer.SetParamInt(ksbcommand::kParamAnsweredRequestId, requestId);
    }
    answer.SetParamInt(ksbcommand::kParamRequestId, static_cast<std::int32_t>(ksbcommand::NextRequestId()));
    answer.SetParamInt(ksinterprocessbase::kParamSenderType,
                       static_cast<std::int32_t>(ksinterprocessbase::kProcessTypeService));
    answer.SetParamUInt(ksinterprocessbase::kParamDestination, processType);
    connector->SendNonAuthCommand(answer);
  };
}

// A command-line process addresses its changes of the settings that the
// network side keeps (flagged for the service, such as "EulaAccepted") to
// the service. In the full agent the network side applies them; this door
// stands in for it and hands them to the framework, which owns the daemon's
// settings, as its own word. That is sound because the door admitted the
// sender only after it proved the root-only IPC secret, which is this
// build's administrator proof, and the framework still applies nothing but
// keys shared between processes. Changes the framework itself offers to the
// service go on to the responder, never back to the framework. True when
// the command was taken here.
bool RelaySettingsChange(const BCommand& command, const IProcessConnectorPtr& from,
                         const std::shared_ptr<ksinterprocessbase::IpcServiceEndpoint>& endpoint) {
  if (command.GetCommandClass() != ksinterprocessbase::kControlCommandClass ||
      command.GetCommandType() != ksshared::kControlPropertyChanged) {
    return false;
  }
  if (!from || from->GetProcessType() != ksinterprocessbase::kProcessTypeCommandLine) {
    return false;
  }
  if (!endpoint) {
    return true;
  }
  BCommand relayed(command.GetCommandType(), command.GetCommandClass());
  for (const std::uint8_t id : {ksshared::kParamPropertyKey, ksshared::kParamPropertyValue,
                                ksshared::kParamPropertyPrevious, ksshared::kParamPropertyValueKind,
                                ksshared::kParamPropertyPreviousKind}) {
    if (const ksbcommand::ParamValue* value = command.FindParam(id)) {
      relayed.SetParamValue(id, ksbcommand::ParamValue(*value));
    }
  }
  endpoint->SendToProcesses(std::move(relayed), ksinterprocessbase::kProcessTypeFramework);
  return true;
}

// A process asks for the administrator proof before a request that needs
// administrator rights (deleting the managers, say). The proof shows that
// the process can read a file only the superuser can read; every connection
// to this door already did exactly that with the IPC secret before it got
// here, so the door answers that no further proof is needed.
bool AnswerAdminProofRequest(const BCommand& command, const IProcessConnectorPtr& from) {
  if (command.GetCommandClass() != ksinterprocessbase::kControlCommandClass ||
      command.GetCommandType() != ksinterprocessbase::PrivilegeHandling::kControlVerificationRequest) {
    return false;
  }
  BCommand answer(ksinterprocessbase::PrivilegeHandling::kControlVerificationRequestResponse,
                  ksinterprocessbase::kControlCommandClass);
  answer.SetParamInt(1, ksinterprocessbase::PrivilegeHandling::kProofNotNeeded);
  MakeReply(command, from)(std::move(answer));
  return true;
}

}  // namespace

struct LocalNetworkControl::Listening {
  std::shared_ptr<ksinterprocessbase::IpcServiceEndpoint> endpoint;
  std::shared_ptr<FrameworkIpcConnector> frameworkConnector;
  std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> writer;
  std::uint16_t port = 0;
};

LocalNetworkControl::LocalNetworkControl(LocalNetworkOptions options) : m_Options(std::move(options)) {}

LocalNetworkControl::~LocalNetworkControl() { Stop(); }

std::shared_ptr<FrameworkIpcConnector> LocalNetworkControl::GetFrameworkIpcConnector() {
  std::lock_guard lock(m_Mutex);
  return m_Listening ? m_Listening->frameworkConnector : nullptr;
}

bool LocalNetworkControl::Start(const std::string&, std::function<void()> started) {
  {
    std::lock_guard lock(m_Mutex);
    if (m_State != kStateOffline || m_Listening) {
      return m_Listening != nullptr;
    }
  }
  std::shared_ptr<kshelper::DaemonRuntimeInfo::IWriter> writer = m_Options.runtimeInfoWriter;
  if (!writer) {
    if (const auto provider = kshelper::DaemonRuntimeInfo::GetProvider()) {
      writer = provider->writer;
    }
  }
  if (!writer) {
    kslogging::Log(kslogging::Error, L"[LocalNetwork] No runtime-info writer, the IPC port cannot be published");
    return false;
  }

  auto listening = std::make_shared<Listening>();
  listening->writer = writer;
  try {
    const ksinterprocessbase::IpcSecret secret = ksinterprocessbase::LoadOrCreateIpcSecret(m_Options.libraryDirectory);
    listening->endpoint = ksinterprocessbase::IpcServiceEndpoint::Create(secret, m_Options.buildVersion);
    listening->frameworkConnector = std::make_shared<FrameworkIpcConnector>(
        FrameworkIpcConnector{listening->endpoint, ksinterprocessbase::ToCustomIpcSecret(secret)});
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, L"[LocalNetwork] The IPC secret is not available: %1%",
                   ksstd::Utf8ToWide(error.what()));
    return false;
  }

  std::weak_ptr<IServiceCommandResponder> responder = m_Options.responder;
  std::weak_ptr<ksinterprocessbase::IpcServiceEndpoint> weakEndpoint = listening->endpoint;
  listening->endpoint->SetCommandHandler([responder, weakEndpoint](const BCommandPtr& command,
                                                                   const IProcessConnectorPtr& from) {
    if (!command) {
      return;
    }
    if (RelaySettingsChange(*command, from, weakEndpoint.lock()) || AnswerAdminProofRequest(*command, from)) {
      return;
    }
    const std::shared_ptr<IServiceCommandResponder> target = responder.lock();
    if (!target) {
      return;
    }
    try {
      target->OnServiceCommand(*command, MakeReply(*command, from));
    } catch (const std::exception& error) {
      kslogging::Log(kslogging::Error, L"[LocalNetwork] Service command %1% failed: %2%", command->ToLogString(),
                     ksstd::Utf8ToWide(error.what()));
    }
  });

  const std::uint16_t preferred = writer->GetIpcPort();
  try {
    listening->port = listening->endpoint->ListenTcp(preferred);
  } catch (const std::exception& error) {
    if (preferred == 0) {
      kslogging::Log(kslogging::Error, L"[LocalNetwork] Could not listen for local IPC: %1%",
                     ksstd::Utf8ToWide(error.what()));
      listening->endpoint->Stop();
      return false;
    }
    // Another program (or another daemon on another storage root) holds the
    // usual port; the port file tells our clients where we are instead.
    kslogging::Log(kslogging::Warning, L"[LocalNetwork] IPC port %1% is not available (%2%), taking a free port",
                   preferred, ksstd::Utf8ToWide(error.what()));
    try {
      listening->port = listening->endpoint->ListenTcp(0);
    } catch (const std::exception& second) {
      kslogging::Log(kslogging::Error, L"[LocalNetwork] Could not listen for local IPC: %1%",
                     ksstd::Utf8ToWide(second.what()));
      listening->endpoint->Stop();
      return false;
    }
  }
  if (!writer->WriteIpcPort(listening->port)) {
    kslogging::Log(kslogging::Error, L"[LocalNetwork] The IPC port %1% could not be published", listening->port);
    listening->endpoint->Stop();
    return false;
  }
  kslogging::Log(kslogging::Info, L"[LocalNetwork] Listening for local IPC on 127.0.0.1:%1%", listening->port);
  {
    std::lock_guard lock(m_Mutex);
    m_Listening = listening;
    m_State = kStateOnline;
  }
  if (started) {
    started();
  }
  return true;
}

void LocalNetworkControl::Stop() {
  std::shared_ptr<Listening> listening;
  {
    std::lock_guard lock(m_Mutex);
    listening.swap(m_Listening);
    if (m_State == kStateOnline) {
      m_State = kStateShutDown;
    }
  }
  if (!listening) {
    return;
  }
  listening->endpoint->Stop();
  listening->writer->RemoveIpcFile();
  kslogging::Log(kslogging::Info, L"[LocalNetwork] Local IPC closed");
}

std::int32_t LocalNetworkControl::GetState() {
  std::lock_guard lock(m_Mutex);
  return m_State;
}

std::uint16_t LocalNetworkControl::GetIpcPort() const {
  std::lock_guard lock(m_Mutex);
  return m_Listening ? m_Listening->port : 0;
}

}  // namespace ksnetwork
