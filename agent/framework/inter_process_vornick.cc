#include "agent/framework/inter_process_vornick.h"

#include "agent/framework/localnetwork/settings_change_broadcaster.h"
#include "agent/framework/network_control.h"
#include "agent/framework/session_manager_interface.h"
#include "base/io_service.h"
#include "base/log_format.h"
#include "base/logging.h"
#include "base/strand.h"
#include "base/timed_wait_event.h"
#include "ipc/ipc_service_endpoint.h"
#include "ipc/secure_network_ipc.h"
#include "settings/agent/user_settings_accessors.h"
#include "settings/clientbase/secure_network_provider.h"
#include "wire/property_record.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <optional>
#include <string>
#include <utility>

namespace ksvornick {

namespace {

using ksbcommand::BCommand;
using ksbcommand::BCommandPtr;

// Parameters of the session-information update.
constexpr uint8_t kParamSessionId = 252;
constexpr uint8_t kParamAddressDerivedIdentity = 6;
constexpr uint8_t kParamParticipantValue = 7;
constexpr uint8_t kParamFirstText = 8;
constexpr uint8_t kParamSecondText = 9;
constexpr uint8_t kParamOwnDeviceId = 14;

constexpr uint8_t kKsCommandClass = 4;
constexpr uint8_t kMeetingCommandClass = 6;
constexpr uint8_t kGenericDispatcherClass = 12;

int Number(uint8_t value) { return static_cast<int>(value); }

void LogPassedOn(const BCommand& command) {
  if (kslogging::ShouldLog(kslogging::Verbose)) {
    kslogging::Log(kslogging::Verbose,
                   L"[Vornick] InterProcessVornick: Send command %1% for class %2% to InterProcessShared!",
                   Number(command.GetCommandType()), Number(command.GetCommandClass()));
  }
}

void LogNotHandled(const BCommand& command) {
  kslogging::Log(kslogging::Error, L"[Vornick] InterProcessVornick: Command %1% for class %2% not handled !",
                 Number(command.GetCommandType()), Number(command.GetCommandClass()));
}

// 4 or 8 bytes; anything else, a negative or a zero ID reads as none.
std::optional<int64_t> OwnDeviceId(const BCommand& command) {
  if (!command.HasParam(kParamOwnDeviceId)) {
    return std::nullopt;
  }
  const std::optional<int64_t> id =
      ksbcommand::BCommandBasedPropertyImpl::DeserializeInteger(command.GetParam(kParamOwnDeviceId));
  if (!id || *id < 1) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

std::shared_ptr<InterProcessVornick> InterProcessVornick::Create(
    uint32_t networkMode, std::shared_ptr<ksnetwork::FrameworkIpcConnector> networkSide,
    const ksversion::BuildVersion& version, std::shared_ptr<ksconfiguration::IConfigurationHub> configurationHub,
    InterProcessVornickDependencies dependencies) {
  if (kslogging::ShouldLog(kslogging::Verbose)) {
    kslogging::Log(kslogging::Verbose, L"[Vornick] InterProcessVornick: Will be created.");
  }
  ksclientbase::SetSecureNetworkProvider([]() -> std::shared_ptr<kssecurenetwork::ISecureNetwork> {
    return ksinterprocessbase::SecureNetwork::GetInstance().as_nullable();
  });
  std::shared_ptr<InterProcessVornick> ipc(new InterProcessVornick(
      networkMode, std::move(networkSide), version, std::move(configurationHub), std::move(dependencies)));
  const std::weak_ptr<InterProcessVornick> weakIpc = ipc;
  ipc->m_SettingsBroadcaster =
      std::make_shared<ksnetwork::SettingsChangeBroadcaster>([weakIpc](ksbcommand::BCommand& command) {
        const std::shared_ptr<InterProcessVornick> self = weakIpc.lock();
        if (self && self->HasProcessType(ksinterprocessbase::kProcessTypeCommandLine)) {
          self->SendCommand(command, ksinterprocessbase::kProcessTypeCommandLine, ResponseCallback(), 0, false,
                            kNoAdminVerification);
        }
      });
  ipc->m_SettingsBroadcaster->Follow(ksshared::GetProcessUserSettings(),
                                     ksnetwork::UserSettingsKeysSentToServiceOnly());
  return ipc;
}

void InterProcessVornick::FollowSettings(const std::shared_ptr<kssettings::ISettings>& settings) {
  if (m_SettingsBroadcaster) {
    m_SettingsBroadcaster->Follow(settings);
  }
}

void InterProcessVornick::ReceivedInitIpc(const BCommandPtr& command) {
  InterProcessShared::ReceivedInitIpc(command);
  // InitIPC names the newcomer's type in parameter 2.
  SendSettingsTo(command->GetParamInt(2));
}

void InterProcessVornick::ReceivedInitIpcResponse(const BCommandPtr& command) {
  InterProcessShared::ReceivedInitIpcResponse(command);
  // The answer names its sender's type in parameter 1.
  SendSettingsTo(command->GetParamInt(1));
}

void InterProcessVornick::SendSettingsTo(const std::tuple<uint64_t, int32_t>& processType) {
  const auto [present, type] = processType;
  if (present != 0 && static_cast<uint32_t>(type) == ksinterprocessbase::kProcessTypeCommandLine &&
      m_SettingsBroadcaster) {
    m_SettingsBroadcaster->SendCurrentValues();
  }
}

InterProcessVornick::InterProcessVornick(uint32_t networkMode,
                                         std::shared_ptr<ksnetwork::FrameworkIpcConnector> networkSide,
                                         const ksversion::BuildVersion& version,
                                         std::shared_ptr<ksconfiguration::IConfigurationHub> configurationHub,
                                         InterProcessVornickDependencies dependencies)
    : InterProcessShared(networkMode, version,
                         ksinterprocessbase::InterProcessConfiguration{/*eagerAdminProof=*/false,
                                                                       /*notifyFrameworkAnnounce=*/true},
                         std::move(dependencies.ipc), std::move(dependencies.shared)),
      m_Strand(std::make_shared<ksasyncwrapper::AsioStrand>(ksasyncwrapper::GetBasicIOService())),
      m_NetworkSide(std::move(networkSide)),
      m_ConfigurationHub(std::move(configurationHub)),
      m_ConnectWait(std::make_unique<ksstd::TimedWaitEvent>(1)) {
  for (uint8_t commandClass : {ksinterprocessbase::kControlCommandClass, kSessionCommandClass, kKsCommandClass,
                               kMeetingCommandClass, kGenericDispatcherClass}) {
    SetCommandDispatcher(commandClass, std::make_shared<ksinterprocessbase::IpcCommandDispatcher>());
  }
  // The routes may use `this`: the base runs them only while it holds the
  // object, and they are dropped before the members they use.
  m_Routes.push_back(RegisterCommandClassHandler(
      kKsCommandClass, [this](const BCommandPtr& command) { ProcessKsCommand(command); }));
  m_Routes.push_back(RegisterCommandClassHandler(
      kMeetingCommandClass, [this](const BCommandPtr& command) { ProcessMeetingCommand(command); }));
  m_Routes.push_back(RegisterCommandClassHandler(
      kGenericDispatcherClass, [this](const BCommandPtr& command) { ProcessGenericCommand(command); }));
}

InterProcessVornick::~InterProcessVornick() { m_Routes.clear(); }

ksasyncwrapper::IStrand& InterProcessVornick::GetFrameworkStrand() { return *m_Strand; }

bool InterProcessVornick::ConnectToNetworkSide() {
  if (!m_NetworkSide || !m_NetworkSide->endpoint) {
    return false;
  }
  m_ConnectWait->Reset();
  // Connected before the start: the connection may become final before
  // StartIntraProcessConnection returns.
  ksstd::SignalConnection connected = ConnectConnected([this] { m_ConnectWait->Set(true); });
  ksstd::SignalConnection shutDown = ConnectShutDown([this] { ReleaseConnectWait(); });
  StartIntraProcessConnection(*m_NetworkSide->endpoint, m_NetworkSide->secret);
  m_ConnectWait->WaitFor(boost::posix_time::pos_infin);
  connected.Disconnect();
  shutDown.Disconnect();
  return GetConnectionState() == ksinterprocessbase::ConnectionState::kFinalized;
}

void InterProcessVornick::ReleaseConnectWait() {
  m_ConnectWait->Cancel(true);
  CancelConnectedWait();
}

void InterProcessVornick::OnIpcTerminated() { ReleaseConnectWait(); }

void InterProcessVornick::EventConnectFailed() { ReleaseConnectWait(); }

void InterProcessVornick::StopCommunication(int32_t state) {
  if (m_SettingsBroadcaster) {
    m_SettingsBroadcaster->Stop();
  }
  InterProcessShared::StopCommunication(state);
  ReleaseConnectWait();
}

// ---------------------------------------------------------------------------
// Routing

void InterProcessVornick::ProcessControlCommand(const BCommandPtr& command) {
  const bool initIpc = command->GetCommandType() == ksinterprocessbase::kControlInitIPC;
  if (!initIpc) {
    if (DispatchToRegisteredHandlers(command)) {
      return;
    }
    LogPassedOn(*command);
  }
  InterProcessShared::ProcessControlCommand(command);
}

void InterProcessVornick::ProcessSessionCommand(const BCommandPtr& command) {
  if (command->GetCommandClass() != kSessionCommandClass) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] InterProcessVornick: This method only handles session commands! Received command "
                   L"%1% for class %2%!",
                   Number(command->GetCommandType()), Number(command->GetCommandClass()));
    return;
  }
  if (command->GetCommandType() == kSessionInformationUpdate) {
    UpdateSessionInformation(*command);
    return;
  }
  if (DispatchToRegisteredHandlers(command)) {
    return;
  }
  LogPassedOn(*command);
  InterProcessShared::ProcessSessionCommand(command);
}

void InterProcessVornick::ProcessKsCommand(const BCommandPtr& command) {
  if (command->GetCommandClass() != kKsCommandClass) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] InterProcessVornick: This method only handles KS commands! Received command %1% for "
                   L"class %2%!",
                   Number(command->GetCommandType()), Number(command->GetCommandClass()));
    return;
  }
  if (DispatchToRegisteredHandlers(command)) {
    return;
  }
  // The IPC base has no handling of its own for these: the command ends
  // here.
  LogPassedOn(*command);
}

void InterProcessVornick::ProcessMeetingCommand(const BCommandPtr& command) {
  if (command->GetCommandClass() != kMeetingCommandClass) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] InterProcessVornick: This method only handles Meetings commands! Received command %1% "
                   L"for class %2%!",
                   Number(command->GetCommandType()), Number(command->GetCommandClass()));
    return;
  }
  if (!DispatchToRegisteredHandlers(command)) {
    LogNotHandled(*command);
  }
}

void InterProcessVornick::ProcessGenericCommand(const BCommandPtr& command) {
  if (!DispatchToRegisteredHandlers(command)) {
    LogNotHandled(*command);
  }
}

// ---------------------------------------------------------------------------
// Session-information update

void InterProcessVornick::UpdateSessionInformation(const BCommand& command) {
  // It rewrites a session's identity: only the network side's own word, or
  // that of a verified administrator, counts.
  if (!IsPropertyChangeSourceTrusted(command)) {
    const auto [present, sender] = command.GetParamInt(ksinterprocessbase::kParamSenderType);
    kslogging::Log(kslogging::Warning,
                   L"[Vornick] InterProcessVornick: session information from sender %1% dropped: connection not "
                   L"verified",
                   present != 0 ? sender : 0);
    return;
  }
  const std::shared_ptr<ISessionManager> manager = LockSessionManager();
  if (!manager) {
    return;
  }
  const auto [sessionPresent, sessionId] = command.GetParamUInt(kParamSessionId);
  const std::shared_ptr<ISessionConnectRecord> record = manager->GetConnectParam(sessionPresent != 0 ? sessionId : 0u);
  if (!record) {
    return;
  }
  if (const auto [present, derived] = command.GetParamBool(kParamAddressDerivedIdentity); present != 0) {
    record->SetAddressDerivedIdentity(derived);
  }
  std::optional<int64_t> ownId = OwnDeviceId(command);
  if (!ownId) {
    kslogging::Log(kslogging::Error, L"[Vornick] InterProcessVornick: Own Kestrune Id not available");
  }
  record->SetMyParticipantIdentifier(ownId.value_or(0), record->GetParticipantValue());
  if (const auto [present, value] = command.GetParamUInt(kParamParticipantValue); present != 0) {
    record->SetParticipantValue(value);
  }
  if (command.HasParam(kParamFirstText)) {
    record->SetFirstDescriptiveText(std::get<1>(command.GetParamString(kParamFirstText)));
  }
  if (command.HasParam(kParamSecondText)) {
    record->SetSecondDescriptiveText(std::get<1>(command.GetParamString(kParamSecondText)));
  }
}

}  // namespace ksvornick
