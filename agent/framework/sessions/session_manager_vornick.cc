#include "agent/framework/session_manager_vornick.h"

#include "agent/framework/access_control.h"
#include "agent/framework/out_of_session_module_manager.h"
#include "agent/framework/sessions/current_device.h"
#include "auditlog/sessionaudit/session_feature_audit.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/inter_process_base.h"
#include "session/authentication/login_server.h"
#include "session/components/session_components.h"
#include "settings/core/settings_interfaces.h"
#include "support/remotesupport/remote_support.h"
#include "transfer/classicalfiletransfer/session_file_transfer.h"
#include "transfer/datatransceiver/data_transceiver_initialization.h"
#include "wire/bcommand.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <set>

namespace ksvornick {

namespace {

using ksbasesessioncomponents::ConnectParam;

constexpr std::uint8_t kKsCommandClass = 4;
constexpr std::uint8_t kRemoteSupportCommandClass = 12;
constexpr std::int32_t kHandlerPriority = 4;
constexpr std::uint8_t kParamSessionId = 252;
constexpr std::uint8_t kParamAdmissionValue = 13;
constexpr std::uint8_t kSessionClassNumber = 2;
constexpr std::uint8_t kSessionReport = 23;
constexpr std::uint8_t kCloseSession = 4;
constexpr std::uint32_t kReportDestination = 1;
constexpr std::uint32_t kCloseSessionDestination = 5;

// Device feature -> in-session module type it offers.
constexpr std::array<std::pair<std::int32_t, std::int32_t>, 6> kFeatureModules{{
    {0, ksremotesupport::RSModuleType_Vornick_WebControl},
    {1, ksremotesupport::RSModuleType_Vornick_RemoteShell},
    {2, ksremotesupport::RSModuleType_Vornick_PortForwarding},
    {3, ksremotesupport::RSModuleType_Vornick_RemoteScreen},
    {5, ksremotesupport::RSModuleType_Filetransfer},
    {6, ksremotesupport::RSModuleType_AugmentRCSession},
}};

std::string SystemHostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    kslogging::Log(kslogging::Error, L"GetHostName: gethostname failed with error %1%", errno);
    return {};
  }
  return std::string(name.data());
}

std::uint32_t ReportConnectionKind(std::int32_t connectionType) {
  switch (connectionType) {
    case 1:
      return 2;
    case 5:
      return 7;
    case 6:
      return 9;
    case 10:
      return 12;
    default:
      kslogging::Log(kslogging::Warning, L"CreateSessionReportCommand(): Unexpected Connection type = %1%",
                     connectionType);
      return 0;
  }
}

// The record as the IPC side completes it from the network side's updates.
class ConnectRecordView final : public ISessionConnectRecord {
 public:
  explicit ConnectRecordView(std::shared_ptr<ConnectParam> record) : m_Record(std::move(record)) {}

  void SetAddressDerivedIdentity(bool derived) override { m_Record->SetAddressDerivedIdentity(derived); }
  uint32_t GetParticipantValue() const override { return m_Record->GetParticipantValue(); }
  void SetParticipantValue(uint32_t value) override { m_Record->SetParticipantValue(value); }
  void SetMyParticipantIdentifier(int64_t ownDeviceId, uint32_t participantValue) override {
    m_Record->SetOwnDeviceId(ownDeviceId);
    if (const auto participants = m_Record->GetParticipantManager()) {
      participants->SetMyParticipantIdentifier(ownDeviceId, static_cast<std::int32_t>(participantValue));
    }
  }
  void SetFirstDescriptiveText(const std::wstring& text) override { m_Record->SetFirstDescriptiveText(text); }
  void SetSecondDescriptiveText(const std::wstring& text) override { m_Record->SetSecondDescriptiveText(text); }

 private:
  const std::shared_ptr<ConnectParam> m_Record;
};

}  // namespace

// The live session records by session ID. The login server adds its record
// before the authentication runs; the registry only keeps it weakly.
class SessionManagerVornick::ConnectParamRegistry {
 public:
  void Add(const std::shared_ptr<ConnectParam>& record) {
    std::lock_guard lock(m_Mutex);
    std::erase_if(m_Records, [](const std::weak_ptr<ConnectParam>& entry) { return entry.expired(); });
    m_Records.push_back(record);
  }
  std::shared_ptr<ConnectParam> Find(std::int32_t sessionId) {
    std::lock_guard lock(m_Mutex);
    for (const std::weak_ptr<ConnectParam>& entry : m_Records) {
      std::shared_ptr<ConnectParam> record = entry.lock();
      if (record && record->GetSessionId() == sessionId) {
        return record;
      }
    }
    return nullptr;
  }

 private:
  std::mutex m_Mutex;
  std::vector<std::weak_ptr<ConnectParam>> m_Records;
};

SessionManagerVornick::SessionManagerVornick() : SessionManagerVornick(SessionManagerDependencies{}) {}

SessionManagerVornick::SessionManagerVornick(SessionManagerDependencies dependencies)
    : m_Dependencies(std::move(dependencies)), m_ConnectParams(std::make_shared<ConnectParamRegistry>()) {}

SessionManagerVornick::~SessionManagerVornick() = default;

std::shared_ptr<SessionManagerVornick> SessionManagerVornick::Create(SessionManagerDependencies dependencies) {
  std::shared_ptr<SessionManagerVornick> manager(new SessionManagerVornick(std::move(dependencies)));
  manager->Register();
  return manager;
}

void SessionManagerVornick::Register() {
  if (!InstallSessionManagerIfNone(weak_from_this())) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] SessionManagerVornick: There is already an instance of the manager. So use that!");
    return;
  }
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = m_Dependencies.ipc.lock();
  if (!ipc) {
    return;
  }
  std::set<std::uint8_t> everyType;
  for (int type = 0; type <= UINT8_MAX; ++type) {
    everyType.insert(static_cast<std::uint8_t>(type));
  }
  const ksinterprocessbase::PrioritizedHandler<ksinterprocessbase::IIpcCommandHandler> handler(
      kHandlerPriority, std::weak_ptr<ksinterprocessbase::IIpcCommandHandler>(shared_from_this()));
  ipc->RegisterHandler(kKsCommandClass, everyType, handler);
  ipc->RegisterHandler(kRemoteSupportCommandClass, everyType, handler);
}

std::weak_ptr<SessionManagerVornick> SessionManagerVornick::GetInstance() {
  return std::dynamic_pointer_cast<SessionManagerVornick>(LockSessionManager());
}

void SessionManagerVornick::SetAccessControl(const std::weak_ptr<AccessControl::AccessControl>& accessControl) {
  SetAccessControlHandle(accessControl.lock());
}

void SessionManagerVornick::SetAccessControlHandle(const std::weak_ptr<AccessControl::IAccessControl>& accessControl) {
  std::lock_guard lock(m_AccessControlMutex);
  m_AccessControl = accessControl;
}

std::size_t SessionManagerVornick::CountSessions() {
  std::lock_guard lock(m_SessionsMutex);
  return m_Sessions.size();
}

// ---------------------------------------------------------------------------
// Incoming connection

void SessionManagerVornick::IncomingConnection(const ksbcommand::BCommand& command, std::uint32_t sessionId) {
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = m_Dependencies.ipc.lock();
  if (!ipc) {
    kslogging::Log(kslogging::Error, L"[Vornick] SessionManagerVornick: ipc is null");
    return;
  }
  if (!GetInstance().lock()) {
    kslogging::Log(kslogging::Error, L"[Vornick] SessionManagerVornick: There is no instance of the session manager!");
    return;
  }
  kslogging::Log(kslogging::Info, L"[Vornick] SessionManagerVornick: Connection incoming, sessionID = %1%",
                 sessionId);
  const SessionManagerServices& services = m_Dependencies.services;
  if (!services.login) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] SessionManagerVornick: the login server is not part of this build; connection %1% "
                   L"dropped",
                   sessionId);
    return;
  }
  const std::size_t sessions = CountSessions();
  const std::int32_t loginsInProgress = services.login->CountLoginsInProgress();
  const std::shared_ptr<kssettings::ISettings> settings = m_Dependencies.settings.lock();
  if (!settings) {
    kslogging::Log(kslogging::Error, L"[Vornick] SessionManagerVornick::IncomingConnection settings is nullptr");
    return;
  }

  ksclientauthentication::LoginServerParameters parameters;
  parameters.sessionManager = weak_from_this();
  parameters.settings = settings;
  if (services.makeConfirmationImpossibleChecker) {
    parameters.confirmationImpossibleChecker =
        services.makeConfirmationImpossibleChecker(settings, m_Dependencies.moduleManager);
  }
  if (services.makeConnectionCheckFactory) {
    // This connection counts as well.
    parameters.connectionCheckFactory = services.makeConnectionCheckFactory(
        settings, static_cast<std::int32_t>(sessions) + loginsInProgress + 1);
  }
  parameters.ipc = ipc;
  const std::shared_ptr<ksclientauthentication::ILoginServer> loginServer = services.login->CreateLoginServer(parameters);
  if (!loginServer) {
    kslogging::Log(kslogging::Error, L"[Vornick] SessionManagerVornick: no login server for connection %1%",
                   sessionId);
    return;
  }
  const auto [admissionPresent, admissionValue] = command.GetParamUInt(kParamAdmissionValue);
  loginServer->SetAdmissionValue(admissionPresent != 0 ? admissionValue : 0u);
  loginServer->ConnectionIncoming(command, static_cast<std::int32_t>(sessionId));
  services.login->AddLoginServer(loginServer);
}

// ---------------------------------------------------------------------------
// Server mode

bool SessionManagerVornick::ChangeToServermode(
    const std::shared_ptr<ksbasesessioncomponents::IGeneralSocket>& socket,
    const std::shared_ptr<ksclientstatistics::ISessionStatisticsSender>& statisticsSender,
    const std::shared_ptr<ConnectParam>& record, bool /*flag*/) {
  if (!socket || !statisticsSender || !record ||
      record->GetConnectionType() != ksbasesessioncomponents::kConnectionTypeRemoteSupport) {
    return false;
  }
  const std::shared_ptr<ksbasesessioncomponents::ICommonParticipantManager> participants =
      record->GetParticipantManager();
  const std::shared_ptr<kssettings::ISettings> settings = m_Dependencies.settings.lock();
  if (!participants || !settings) {
    return false;
  }
  const SessionManagerServices& services = m_Dependencies.services;
  if (!services.login || !services.components || !services.remoteSupport || !services.fileTransfer ||
      !services.deviceFileTransfer) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] SessionManagerVornick: the session components are not part of this build");
    return false;
  }
  kslogging::Log(kslogging::Verbose, L"[Vornick] SessionManagerVornick: Change to server mode");

  record->SetAccessControls(
      services.login->ReadAccessControls(*settings, ksclientauthentication::kAccessControlTypeIncoming));

  std::int64_t ownDeviceId = 0;
  if (record->GetAddressDerivedIdentity()) {
    ownDeviceId = services.addressDerivedDeviceId ? services.addressDerivedDeviceId() : 0;
  } else {
    ownDeviceId = settings->GetClientId();
  }
  if (ownDeviceId < 1) {
    kslogging::Log(kslogging::Error,
                   L"[Vornick] SessionManagerServer::ChangeToServermode: own Pallisk ID not available");
    return false;
  }

  // The session ID is reserved while the session is built, so that a second
  // switch of the same ID fails at once; the components are made without
  // the mutex, because making them may call back into this manager.
  const std::int32_t sessionId = record->GetSessionId();
  {
    std::lock_guard lock(m_SessionsMutex);
    if (m_Sessions.count(sessionId) != 0 || !m_Building.insert(sessionId).second) {
      kslogging::Log(kslogging::Error, L"[Vornick] SessionManagerVornick: A session with id %1% already exists!",
                     sessionId);
      return false;
    }
  }
  struct Reservation {
    SessionManagerVornick& manager;
    std::int32_t id;
    ~Reservation() {
      std::lock_guard lock(manager.m_SessionsMutex);
      manager.m_Building.erase(id);
    }
  } reservation{*this, sessionId};

  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = m_Dependencies.ipc.lock();
  const ksbasesessioncomponents::SessionBaseComponents base =
      services.components->CreateSessionBase(settings, record, socket, statisticsSender, ipc);
  const std::shared_ptr<ksremotesupport::RemoteSupportCommandSender> sender =
      services.remoteSupport->CreateCommandSender(record, ipc);
  if (!base.inSessionDispatcher || !base.eventDispatcher || !base.sessionInformation || !base.cmdInfoDispatcher ||
      !sender) {
    kslogging::Log(kslogging::Error, L"[Vornick] SessionManagerVornick: session %1%: components could not be made",
                   sessionId);
    return false;
  }

  std::set<std::int32_t> moduleTypes;
  if (const std::shared_ptr<IVornickDevice> device = GetCurrentDevice().lock()) {
    for (const auto& [feature, moduleType] : kFeatureModules) {
      if (device->IsFeatureEnabled(feature)) {
        moduleTypes.insert(moduleType);
      }
    }
  } else {
    kslogging::Log(kslogging::Error, L"[Vornick] SessionManagerVornick: Vornick device is not available");
  }
  ModuleFactoryInputs moduleInputs;
  moduleInputs.moduleManager = m_Dependencies.moduleManager;
  moduleInputs.moduleContext = m_Dependencies.workerPool;
  moduleInputs.settings = m_Dependencies.settings;
  moduleInputs.connectParams = record;
  moduleInputs.socket = socket;
  moduleInputs.sessionInformation = base.sessionInformation;
  moduleInputs.commandDispatcher = base.inSessionDispatcher;
  moduleInputs.commandSender = sender;
  ModuleFactoryVornick moduleFactory(std::move(moduleInputs), ModuleFactoryVornick::BuildModuleTable(moduleTypes),
                                     services.remoteSupport, services.modules);
  const std::vector<ksremotesupport::RSModulePtr> modules = moduleFactory.CreateModules();

  const std::shared_ptr<ksremotesupport::ISessionIncomingRemoteSupport> session =
      services.remoteSupport->CreateIncomingSession(
          record, sender,
          services.login->ReadAccessControls(*settings, ksclientauthentication::kAccessControlTypeIncoming));
  if (!session) {
    kslogging::Log(kslogging::Error, L"[Vornick] SessionManagerVornick: session %1%: no remote-support session",
                   sessionId);
    return false;
  }
  session->SetModules(modules);
  session->SetCmdInfoDispatcher(base.cmdInfoDispatcher);
  const std::weak_ptr<SessionManagerVornick> weakSelf = weak_from_this();
  session->SetAccessRequestCallback([weakSelf, sessionId](ksclientbase::RCAccessControl::WhatAccess what,
                                                          std::optional<unsigned> timeoutSeconds,
                                                          ksremotesupport::AccessResponseCallback response) {
    const std::shared_ptr<SessionManagerVornick> self = weakSelf.lock();
    if (!self) {
      return;
    }
    std::shared_ptr<AccessControl::IAccessControl> accessControl;
    {
      std::lock_guard lock(self->m_AccessControlMutex);
      accessControl = self->m_AccessControl.lock();
    }
    if (!accessControl) {
      return;
    }
    const unsigned timeout =
        timeoutSeconds.value_or(0) != 0 ? *timeoutSeconds : kDefaultAccessRequestTimeoutSeconds;
    accessControl->AskForConfirmation(sessionId, what, timeout, std::move(response));
  });
  const std::int32_t supportSessionId = session->GetSessionId();

  const std::shared_ptr<ksclassicalfiletransfer::IFileTransferStatusHandler> statusHandler =
      services.deviceFileTransfer->CreateStatusHandler();
  ksclassicalfiletransfer::SessionFileTransferParameters fileTransferParameters;
  fileTransferParameters.record = record;
  fileTransferParameters.participants = participants;
  fileTransferParameters.socket = socket;
  fileTransferParameters.statisticsSender = statisticsSender;
  fileTransferParameters.statusHandler = statusHandler;
  fileTransferParameters.sessionInformation = base.sessionInformation;
  fileTransferParameters.inSessionDispatcher = base.inSessionDispatcher;
  fileTransferParameters.eventDispatcher = base.eventDispatcher;
  fileTransferParameters.cmdInfoDispatcher = base.cmdInfoDispatcher;
  const std::shared_ptr<ksclassicalfiletransfer::ISessionFeatureClassicalFileTransfer> fileTransferFeature =
      services.fileTransfer->CreateSessionFeature(fileTransferParameters);
  const std::shared_ptr<FileTransfer> fileTransfer =
      services.deviceFileTransfer->CreateFileTransfer(supportSessionId, base.sessionInformation, statusHandler,
                                                      fileTransferFeature, session);

  const std::shared_ptr<ksauditlog::AuditLogController> auditLog = m_Dependencies.auditLog.lock();
  if (auditLog && services.audit) {
    ksauditlog::SessionFeatureAuditParameters auditParameters;
    auditParameters.controller = auditLog;
    auditParameters.record = record;
    auditParameters.settings = settings;
    auditParameters.sessionId = sessionId;
    auditParameters.participants = participants;
    auditParameters.inSessionDispatcher = base.inSessionDispatcher;
    auditParameters.connectionKind = services.dataTransceiver ? services.dataTransceiver->GetConnectionKind(*record) : 0;
    auditParameters.eventDispatcher = base.eventDispatcher;
    const std::shared_ptr<ksauditlog::ISessionFeatureAudit> audit = services.audit->Create(auditParameters);
    if (audit && fileTransferFeature) {
      fileTransferFeature->SetEventCallbacks(
          [audit](const ksbasesessioncomponents::FileTransferEvent& event) { audit->OnFileTransferEvent(event); },
          [audit](const ksbasesessioncomponents::FileTransferEvent& event) { audit->OnFileTransferItemEvent(event); });
    }
  }

  std::size_t count = 0;
  {
    std::lock_guard lock(m_SessionsMutex);
    m_Sessions.emplace(sessionId, SessionEntry{session, fileTransfer, base.inSessionDispatcher, base.cmdInfoDispatcher});
    count = m_Sessions.size();
  }
  sessionStarted(sessionId, count);

  if (services.dataTransceiver) {
    if (const std::shared_ptr<kssettings::ISettings> current = m_Dependencies.settings.lock()) {
      services.dataTransceiver->Init(*current);
    }
  }
  participants->SetMyParticipantIdentifier(ownDeviceId, sessionId);
  session->Start();
  participants->SetSessionId(sessionId);
  participants->SetAccessControls(record->GetAccessControls(), true);
  ReportSession(*record);
  return true;
}

// ---------------------------------------------------------------------------
// Report, end, lookup

void SessionManagerVornick::ReportSession(const ConnectParam& record) {
  const std::shared_ptr<kssettings::ISettings> settings = m_Dependencies.settings.lock();
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = m_Dependencies.ipc.lock();
  if (!settings || !ipc) {
    kslogging::Log(kslogging::Warning,
                   L"SessionManagerVornick: No settings or IPC available, skipping session reporting.");
    return;
  }
  const bool managed = settings->GetBool(L"IsManagedDevice");
  const bool reportIncoming = settings->GetBool(L"ReportIncomingSessions");
  kslogging::Log(kslogging::Info,
                 L"SessionManagerVornick::ReportSession(): report incoming session -> isManagedDevice: %1%; "
                 L"reportIncomingSession setting: %2%",
                 managed, reportIncoming);
  if (!(managed && reportIncoming) && !(record.GetReportB() != 0 && record.GetReportA() != 0)) {
    return;
  }
  const std::int32_t owner = settings->GetInt(L"OwningManagerAccountID");
  const std::string hostName = m_Dependencies.services.hostName ? m_Dependencies.services.hostName() : SystemHostName();
  const std::uint32_t kind = ReportConnectionKind(record.GetConnectionType());
  std::wstring partnerName;
  if (record.GetPartnerId() != 0) {
    partnerName = record.GetPartnerName();
    if (partnerName.empty()) {
      partnerName = record.GetDisplayName();
    }
  }

  ksbcommand::BCommand report(kSessionReport, kSessionClassNumber);
  report.SetParamInt(1, owner);
  report.SetParamInt(8, record.GetPartnerId());
  report.SetParamUInt(kParamSessionId, static_cast<std::uint32_t>(record.GetSessionId()));
  report.SetParamUInt(3, kind);
  report.SetParamUInt(10, 2);
  report.SetParamString(5, ksstd::Utf8ToWide(hostName));
  report.SetParamString(7, partnerName);
  report.SetParamInt(11, record.GetReportA());
  report.SetParamInt(12, record.GetReportB());
  report.SetParamInt(13, record.GetReportC());
  report.SetParamUInt(14, record.GetReportExtra().value_or(0));
  ipc->SendCommand(report, kReportDestination, {}, 0, false, ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
}

void SessionManagerVornick::EndSession(std::int32_t sessionId) {
  if (m_Dependencies.services.remoteSupport) {
    m_Dependencies.services.remoteSupport->EndRegisteredSession(sessionId);
  }
  SessionEntry removed;
  bool erased = false;
  std::size_t remaining = 0;
  {
    std::lock_guard lock(m_SessionsMutex);
    const auto found = m_Sessions.find(sessionId);
    if (found != m_Sessions.end()) {
      removed = std::move(found->second);
      m_Sessions.erase(found);
      erased = true;
    }
    remaining = m_Sessions.size();
  }
  if (!erased) {
    return;
  }
  std::shared_ptr<AccessControl::IAccessControl> accessControl;
  {
    std::lock_guard lock(m_AccessControlMutex);
    accessControl = m_AccessControl.lock();
  }
  if (accessControl) {
    accessControl->OnSessionEnded(sessionId);
  }
  sessionEnded(sessionId, remaining);
}

std::pair<std::shared_ptr<ksbasesessioncomponents::InSessionCommandDispatcher>,
          std::weak_ptr<ksremotesupport::ISessionIncomingRemoteSupport>>
SessionManagerVornick::FindSession(std::int32_t sessionId) {
  {
    std::lock_guard lock(m_SessionsMutex);
    const auto found = m_Sessions.find(sessionId);
    if (found != m_Sessions.end()) {
      return {found->second.dispatcher, found->second.session};
    }
  }
  kslogging::Log(kslogging::Error, L"[Vornick] SessionManagerVornick: There is no session with that Id: %1%!",
                 sessionId);
  return {};
}

std::vector<std::int32_t> SessionManagerVornick::GetSessionIds() {
  std::vector<std::int32_t> ids;
  std::lock_guard lock(m_SessionsMutex);
  ids.reserve(m_Sessions.size());
  for (const auto& entry : m_Sessions) {
    ids.push_back(entry.first);
  }
  return ids;
}

void SessionManagerVornick::RequestCloseSession(std::int32_t sessionId) {
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = m_Dependencies.ipc.lock();
  if (!ipc) {
    return;
  }
  ksbcommand::BCommand close(kCloseSession, kSessionClassNumber);
  close.SetParamUInt(kParamSessionId, static_cast<std::uint32_t>(sessionId));
  const std::array<std::uint8_t, 4> zero{};
  close.SetParam(6, zero.data(), zero.size());
  ipc->SendCommand(close, kCloseSessionDestination, {}, 0, false,
                   ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
}

// ---------------------------------------------------------------------------
// The login server's view

void SessionManagerVornick::AddConnectParam(const std::shared_ptr<ConnectParam>& record) {
  if (record) {
    m_ConnectParams->Add(record);
  }
}

std::shared_ptr<ConnectParam> SessionManagerVornick::GetConnectParam(std::int32_t sessionId) {
  return m_ConnectParams->Find(sessionId);
}

std::shared_ptr<ISessionConnectRecord> SessionManagerVornick::GetConnectParam(std::uint32_t sessionId) {
  std::shared_ptr<ConnectParam> record = m_ConnectParams->Find(static_cast<std::int32_t>(sessionId));
  return record ? std::make_shared<ConnectRecordView>(std::move(record)) : nullptr;
}

void SessionManagerVornick::OnAuthenticationStarted(std::int32_t) {}

void SessionManagerVornick::OnAuthenticationFinished(bool, std::int32_t) {}

bool SessionManagerVornick::IsReadyForScreenSharing() { return true; }

// ---------------------------------------------------------------------------
// Session-bound IPC commands

bool SessionManagerVornick::HandleIpcCommand(const std::shared_ptr<ksbcommand::BCommand>& command) {
  if (!command) {
    return false;
  }
  const std::uint8_t commandClass = command->GetCommandClass();
  if (commandClass != kKsCommandClass && commandClass != kRemoteSupportCommandClass) {
    return false;
  }
  const auto [present, sessionId] = command->GetParamUInt(kParamSessionId);
  const auto [dispatcher, weakSession] = FindSession(static_cast<std::int32_t>(present != 0 ? sessionId : 0u));
  const std::shared_ptr<ksremotesupport::ISessionIncomingRemoteSupport> session = weakSession.lock();
  if (!dispatcher || !session) {
    return true;
  }
  if (dispatcher->HandleCommand(*command)) {
    return true;
  }
  if (commandClass == kKsCommandClass) {
    session->ProcessFiletransferCommand(*command);
  } else {
    session->ProcessRSCommand(*command);
  }
  return true;
}

}  // namespace ksvornick
