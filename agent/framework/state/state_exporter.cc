#include "agent/framework/state/state_exporter.h"

#include "base/log_format.h"
#include "base/logging.h"
#include "base/string_conversion.h"
#include "settings/agent/user_settings_accessors.h"
#include "system/files/admin_file.h"
#include "system/machineid/interface_list.h"

#include <unistd.h>

#include <utility>

namespace ksvornick::StateExporter {

namespace {

constexpr char kOnline[] = "Online";
constexpr char kOffline[] = "Offline";
constexpr char kLan[] = "LAN";
constexpr char kWan[] = "WAN";
constexpr char kNoAddress[] = "No Ipv4 address could be found.";
constexpr char kNoIds[] = "-";

// Runs the handler on the exporter while it exists.
template <typename... Args, typename Handler>
std::function<void(Args...)> Weakly(const std::shared_ptr<StateExporter>& exporter, Handler handler) {
  return [weak = std::weak_ptr<StateExporter>(exporter), handler](Args... args) {
    if (const std::shared_ptr<StateExporter> locked = weak.lock()) {
      handler(*locked, args...);
    }
  };
}

}  // namespace

StateExporter::StateExporter(std::unique_ptr<IStateSerializer> jsonSerializer,
                             std::unique_ptr<IStateWriter> fileWriter,
                             std::unique_ptr<IStateSerializer> consoleSerializer,
                             std::unique_ptr<IStateWriter> consoleWriter,
                             std::shared_ptr<IIdContentModel> idContentModel,
                             std::shared_ptr<IManagedDeviceModel> managedDeviceModel,
                             std::shared_ptr<ILanOnlyState> lanOnlyState, std::string assignmentKey,
                             std::function<bool()> isTerminal)
    : m_JsonSerializer(std::move(jsonSerializer)),
      m_FileWriter(std::move(fileWriter)),
      m_ConsoleSerializer(std::move(consoleSerializer)),
      m_ConsoleWriter(std::move(consoleWriter)),
      m_IdContentModel(std::move(idContentModel)),
      m_ManagedDeviceModel(std::move(managedDeviceModel)),
      m_LanOnlyState(std::move(lanOnlyState)),
      m_IsTerminal(std::move(isTerminal)) {
  m_Picture.assignmentKey = std::move(assignmentKey);
}

void StateExporter::Start() {
  const std::shared_ptr<StateExporter> self = shared_from_this();
  // Each subscription may answer at once and re-enter through the handlers,
  // so the connections are collected first and stored afterwards.
  std::vector<ksstd::SignalConnection> connections;
  connections.push_back(m_IdContentModel->Subscribe(
      Weakly<IdContentState>(self, [](StateExporter& exporter, IdContentState state) { exporter.OnState(state); })));
  connections.push_back(m_ManagedDeviceModel->SubscribeLegacyManager(
      Weakly<const std::string&>(self, [](StateExporter& exporter, const std::string& name) {
        exporter.ChangeAndWrite([&](StatePicture& picture) { picture.legacyManager = name; });
      })));
  connections.push_back(m_ManagedDeviceModel->SubscribeManagers(Weakly<const std::vector<IManagedDeviceModel::Manager>&>(
      self, [](StateExporter& exporter, const std::vector<IManagedDeviceModel::Manager>& managers) {
        exporter.ChangeAndWrite([&](StatePicture& picture) { picture.managers = managers; });
      })));
  connections.push_back(m_ManagedDeviceModel->SubscribeDeviceManagementId(
      Weakly<const std::string&>(self, [](StateExporter& exporter, const std::string& id) {
        exporter.ChangeAndWrite([&](StatePicture& picture) { picture.deviceManagementId = id; });
      })));
  connections.push_back(m_ManagedDeviceModel->SubscribeDeviceManagementUrl(
      Weakly<const std::string&>(self, [](StateExporter& exporter, const std::string& url) {
        exporter.ChangeAndWrite([&](StatePicture& picture) { picture.deviceManagementUrl = url; });
      })));
  std::lock_guard lock(m_Mutex);
  for (ksstd::SignalConnection& connection : connections) {
    m_Connections.push_back(std::move(connection));
  }
}

void StateExporter::SetRemoteAssignmentKey(const std::string& assignmentKey) {
  ChangeAndWrite([&](StatePicture& picture) { picture.assignmentKey = assignmentKey; });
}

void StateExporter::SetStandardOutput(bool enabled) {
  std::lock_guard lock(m_Mutex);
  m_StdOutput = enabled;
}

void StateExporter::PrintState() { PrintLocked(); }

void StateExporter::EnableStdOutput() {
  SetStandardOutput(true);
  PrintLocked();
}

void StateExporter::ReportOfflineAndUnassigned() {
  ChangeAndWrite([](StatePicture& picture) {
    picture.status = kOffline;
    picture.assignmentKey = kOfflineAssignmentHint;
  });
}

template <typename Change>
void StateExporter::ChangeAndWrite(Change&& change) {
  {
    std::lock_guard lock(m_Mutex);
    change(m_Picture);
  }
  WriteStatus();
}

void StateExporter::OnState(IdContentState state) {
  std::vector<std::string> ids;
  std::string mode;
  switch (state) {
    case IdContentState::OnlineById:
      ids = {m_IdContentModel->GetDeviceIdText()};
      mode = kWan;
      break;
    case IdContentState::OnlineInLan:
      ids = m_IdContentModel->GetLocalAddresses();
      if (ids.empty()) {
        ids = {kNoAddress};
      }
      mode = kLan;
      break;
    case IdContentState::Offline:
      ids = {kNoIds};
      mode = m_LanOnlyState->IsLanOnly() ? kLan : kWan;
      break;
    default:
      return;
  }
  const std::string status = state == IdContentState::Offline ? kOffline : kOnline;
  {
    std::lock_guard lock(m_Mutex);
    if (m_Picture.status == status && m_Picture.connectionMode == mode && m_Picture.ids == ids) {
      return;
    }
    m_Picture.status = status;
    m_Picture.connectionMode = mode;
    m_Picture.ids = std::move(ids);
  }
  WriteStatus();
}

void StateExporter::WriteStatus() {
  bool print = false;
  {
    std::lock_guard lock(m_Mutex);
    if (!m_FileWriter->Write(m_JsonSerializer->Serialize(m_Picture))) {
      kslogging::Log(kslogging::Error, L"StateExporter::WriteStatus: Could not write info file");
    }
    print = m_StdOutput;
  }
  if (print) {
    PrintLocked();
  }
}

void StateExporter::PrintLocked() {
  // Asked before the lock: the check is the caller's code.
  const bool terminal = m_IsTerminal ? m_IsTerminal() : false;
  std::lock_guard lock(m_Mutex);
  StatePicture shown = m_Picture;
  if (!terminal) {
    shown.assignmentKey = kHiddenAssignmentKey;
  }
  m_ConsoleWriter->Write(m_ConsoleSerializer->Serialize(shown));
}

std::shared_ptr<IStateExporter> CreateStateExporter(
    const std::string& infoFilePath, const std::weak_ptr<kssettings::ISettings>& userSettings,
    const std::shared_ptr<MDv2::IManagedDeviceInterface>& managedDeviceInterface, const std::string& assignmentKey,
    StateExporterEnvironment environment) {
  std::function<std::string()> consoleBaseUrl = environment.consoleBaseUrl;
  if (!consoleBaseUrl) {
    consoleBaseUrl = [] { return ksstd::WideToUtf8(ksshared::FormatWJXUrl(std::wstring())); };
  }
  std::function<bool()> isTerminal = environment.isTerminal;
  if (!isTerminal) {
    isTerminal = [] { return ::isatty(STDOUT_FILENO) == 1; };
  }
  std::shared_ptr<ILanOnlyState> lanOnlyState = CreateLanOnlyState(userSettings);
  std::shared_ptr<IIdContentModel> idContentModel =
      CreateIdContentModel(userSettings, lanOnlyState, environment.interfaces);
  std::shared_ptr<IManagedDeviceModel> managedDeviceModel =
      CreateManagedDeviceModel(userSettings, managedDeviceInterface, std::move(consoleBaseUrl));
  if (!lanOnlyState || !idContentModel || !managedDeviceModel) {
    return nullptr;
  }
  return std::make_shared<StateExporter>(
      std::make_unique<JsonStateSerializer>(),
      std::make_unique<FileStateWriter>(infoFilePath, std::move(environment.fileWriter)),
      std::make_unique<CommandLineStateSerializer>(), std::make_unique<StdOutStateWriter>(environment.console),
      std::move(idContentModel), std::move(managedDeviceModel), std::move(lanOnlyState), assignmentKey,
      std::move(isTerminal));
}

}  // namespace ksvornick::StateExporter
