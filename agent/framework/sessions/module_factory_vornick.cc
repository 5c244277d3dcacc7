#include "agent/framework/sessions/module_factory_vornick.h"

#include "agent/framework/out_of_session_module.h"
#include "agent/framework/sessions/augment_rc_session_consumer.h"
#include "agent/framework/sessions/current_device.h"
#include "base/log_format.h"
#include "sdk/augmentrcsession/augment_rc_session_feature.h"

#include <array>
#include <mutex>
#include <utility>

namespace ksvornick {

namespace {

using ksremotesupport::ModuleInformation;
using ksremotesupport::RSModulePtr;
using ksremotesupport::RSModuleType;
using ksremotesupport::StreamData;
using ksremotesupport::StreamSettings;

ModuleInformation MakeInformation(std::initializer_list<StreamData> streams) {
  ModuleInformation information;
  information.version = 1;
  for (const StreamData& stream : streams) {
    information.streams.push_back(std::make_shared<StreamData>(stream));
  }
  return information;
}

const ModuleTable& FullModuleTable() {
  using namespace ksstream;
  static const ModuleTable table = {
      {ksremotesupport::RSModuleType_Filetransfer, MakeInformation({})},
      {ksremotesupport::RSModuleType_Vornick_WebControl,
       MakeInformation({{StreamType_Vornick_WebControl, StreamSettings(kStreamPriorityNormal, false)}})},
      {ksremotesupport::RSModuleType_Vornick_RemoteShell,
       MakeInformation({{StreamType_Vornick_RemoteShell, StreamSettings(kStreamPriorityNormal, false)}})},
      {ksremotesupport::RSModuleType_Vornick_PortForwarding,
       MakeInformation({{StreamType_Vornick_PortForwarding_High_Prio, StreamSettings(kStreamPriorityHigh, false)},
                        {StreamType_Vornick_PortForwarding_Normal_Prio, StreamSettings(kStreamPriorityNormal, false)},
                        {StreamType_Vornick_PortForwarding_Min_Prio, StreamSettings(kStreamPriorityLow, false)},
                        {StreamType_Vornick_PortForwarding_Lossy, StreamSettings(kStreamPriorityNormal, true)}})},
      {ksremotesupport::RSModuleType_Vornick_RemoteScreen,
       MakeInformation({{StreamType_RS_Legacy, StreamSettings(kStreamPriorityLow, false)}})},
      {ksremotesupport::RSModuleType_AugmentRCSession, MakeInformation({})},
  };
  return table;
}

kssessionmodulebase::CommandWrapping WrappingOfKind(std::uint8_t kind) {
  return kssessionmodulebase::CommandWrapping{kind, kWrappedCommandClass, kWrappedCommandType,
                                              kWrappedPayloadParameter};
}

// The connections the two hooks of one augmented remote-control session
// share. Dropped connections are released outside the mutex, because a
// disconnect may wait for a handler that is running.
class HookConnections {
 public:
  void Clear() {
    std::vector<ksstd::SignalConnection> dropped;
    std::lock_guard lock(m_Mutex);
    dropped.swap(m_Connections);
  }
  void Add(ksstd::SignalConnection connection) {
    std::lock_guard lock(m_Mutex);
    m_Connections.push_back(std::move(connection));
  }

 private:
  std::mutex m_Mutex;
  std::vector<ksstd::SignalConnection> m_Connections;
};

}  // namespace

ModuleTable ModuleFactoryVornick::BuildModuleTable(const std::set<std::int32_t>& offeredTypes) {
  ModuleTable table;
  for (const auto& [type, information] : FullModuleTable()) {
    if (offeredTypes.count(type) != 0) {
      table.emplace(type, information);
    }
  }
  return table;
}

ModuleFactoryVornick::ModuleFactoryVornick(ModuleFactoryInputs inputs, ModuleTable moduleTable,
                                           std::shared_ptr<ksremotesupport::IRemoteSupportFactory> remoteSupport,
                                           InSessionModuleMakers makers)
    : m_Inputs(std::move(inputs)),
      m_ModuleTable(std::move(moduleTable)),
      m_RemoteSupport(std::move(remoteSupport)),
      m_Makers(std::move(makers)) {}

std::vector<RSModulePtr> ModuleFactoryVornick::CreateModules() {
  static constexpr std::array<std::int32_t, 6> kOrder{
      ksremotesupport::RSModuleType_Vornick_RemoteScreen,     ksremotesupport::RSModuleType_Vornick_WebControl,
      ksremotesupport::RSModuleType_Vornick_RemoteShell,      ksremotesupport::RSModuleType_Vornick_PortForwarding,
      ksremotesupport::RSModuleType_Filetransfer,             ksremotesupport::RSModuleType_AugmentRCSession};
  std::vector<RSModulePtr> modules;
  for (std::int32_t type : kOrder) {
    if (RSModulePtr module = Create(type)) {
      modules.push_back(std::move(module));
    }
  }
  return modules;
}

RSModulePtr ModuleFactoryVornick::Create(std::int32_t type) {
  const auto entry = m_ModuleTable.find(type);
  if (entry == m_ModuleTable.end() || !m_RemoteSupport) {
    return nullptr;
  }
  const ModuleInformation& information = entry->second;
  switch (type) {
    case ksremotesupport::RSModuleType_Vornick_RemoteScreen:
      return CreateRemoteScreen(information);
    case ksremotesupport::RSModuleType_Vornick_WebControl:
      return CreateWebControl(information);
    case ksremotesupport::RSModuleType_Vornick_RemoteShell:
    case ksremotesupport::RSModuleType_Vornick_PortForwarding:
      return CreatePoolModule(static_cast<RSModuleType>(type), information);
    case ksremotesupport::RSModuleType_Filetransfer:
      return m_RemoteSupport->CreateFiletransferModule(ksremotesupport::RSModuleType_Filetransfer, information,
                                                       m_Inputs.commandSender);
    case ksremotesupport::RSModuleType_AugmentRCSession:
      return CreateAugmentRCSession(information);
    default:
      kslogging::Log(kslogging::Error, L"[Vornick] ModuleFactoryVornick: Unknown ModuleType %1%", type);
      return nullptr;
  }
}

RSModulePtr ModuleFactoryVornick::Adapt(RSModuleType type, const ModuleInformation& information,
                                        const std::shared_ptr<kssessionmodulebase::SessionModuleBase>& module) {
  if (!module) {
    return nullptr;
  }
  return m_RemoteSupport->AdaptSessionModule(type, information, m_Inputs.commandSender, module);
}

RSModulePtr ModuleFactoryVornick::CreateRemoteScreen(const ModuleInformation& information) {
  kslogging::Log(kslogging::Verbose, L"[Vornick] ModuleFactoryVornick: Setup Screen server module");
  const std::shared_ptr<IOutOfSessionModuleProvider> manager = m_Inputs.moduleManager.lock();
  if (!manager || !m_Makers.remoteScreen) {
    return nullptr;
  }
  const std::shared_ptr<IOutOfSessionModuleConsumer> desktopManagement =
      manager->GetModule(OutOfSessionModuleType::RemoteScreenDesktopManagement);
  if (!desktopManagement) {
    return nullptr;
  }
  return Adapt(ksremotesupport::RSModuleType_Vornick_RemoteScreen, information,
               m_Makers.remoteScreen(desktopManagement, m_Inputs.connectParams));
}

RSModulePtr ModuleFactoryVornick::CreateWebControl(const ModuleInformation& information) {
  const std::shared_ptr<IVornickDevice> device = GetCurrentDevice().lock();
  if (!device) {
    kslogging::Log(kslogging::Error, L"[Vornick] ModuleFactoryVornick: Could not setup WebControl server module!");
    return nullptr;
  }
  kslogging::Log(kslogging::Verbose, L"[Vornick] ModuleFactoryVornick: Setup Vornick WebControl server module");
  if (!m_Makers.webControl) {
    return nullptr;
  }
  const kssessionmodulebase::CommandWrapping wrapping = WrappingOfKind(kWrapperKindWebControl);
  const bool navigationPanel = device->GetAppControlEnableNavigationPanel();
  const std::string url = device->GetApplicationUrl();
  return Adapt(ksremotesupport::RSModuleType_Vornick_WebControl, information,
               m_Makers.webControl(m_Inputs.moduleContext, url, navigationPanel,
                                   kssessionmodulebase::MakeSenderWrapperFunction(wrapping),
                                   kssessionmodulebase::MakeReceiverWrapperFunction(wrapping)));
}

RSModulePtr ModuleFactoryVornick::CreatePoolModule(RSModuleType type, const ModuleInformation& information) {
  const bool shell = type == ksremotesupport::RSModuleType_Vornick_RemoteShell;
  kslogging::Log(kslogging::Verbose, shell ? L"[Vornick] ModuleFactoryVornick: Setup Vornick RemoteShell module"
                                           : L"[Vornick] ModuleFactoryVornick: Setup Vornick PortForwarding server module");
  const std::shared_ptr<ksasyncwrapper::IIOServiceImpl> pool = m_Inputs.moduleContext.lock();
  if (!pool) {
    kslogging::Log(kslogging::Error,
                   shell ? L"[Vornick] ModuleFactoryVornick: RemoteShell module not available due to missing thread pool!"
                         : L"[Vornick] ModuleFactoryVornick: PortForwarding module not available due to missing "
                           L"thread pool!");
    return nullptr;
  }
  const InSessionModuleMakers::PoolModuleMaker& maker = shell ? m_Makers.remoteShell : m_Makers.portForwarding;
  if (!maker) {
    return nullptr;
  }
  const kssessionmodulebase::CommandWrapping wrapping =
      WrappingOfKind(shell ? kWrapperKindRemoteShell : kWrapperKindPortForwarding);
  return Adapt(type, information,
               maker(pool, m_Inputs.settings.lock(), kssessionmodulebase::MakeSenderWrapperFunction(wrapping),
                     kssessionmodulebase::MakeReceiverWrapperFunction(wrapping)));
}

RSModulePtr ModuleFactoryVornick::CreateAugmentRCSession(const ModuleInformation& information) {
  using ksaugmentrcsession::ISessionFeatureAugmentRCSessionServer;
  kslogging::Log(kslogging::Info, L"[Vornick] ModuleFactoryVornick: Setup Vornick AugmentRCSession server module");
  const std::shared_ptr<ksbasesessioncomponents::IGeneralSocket> socket = m_Inputs.socket.lock();
  const std::shared_ptr<ksbasesessioncomponents::InSessionCommandDispatcher> dispatcher =
      m_Inputs.commandDispatcher.lock();
  const std::shared_ptr<ksbasesessioncomponents::INetworkSession> networkSession =
      m_Inputs.connectParams ? m_Inputs.connectParams->GetNetworkSession() : nullptr;
  if (!socket || !dispatcher || !networkSession) {
    kslogging::Log(kslogging::Error, L"[Vornick] ModuleFactoryVornick: Missing dependencies for module[m:%1%]!",
                   static_cast<std::int32_t>(ksremotesupport::RSModuleType_AugmentRCSession));
    return nullptr;
  }
  if (!m_Makers.augmentRCSession) {
    return nullptr;
  }
  const std::shared_ptr<ISessionFeatureAugmentRCSessionServer> feature =
      m_Makers.augmentRCSession(socket, networkSession, dispatcher);
  if (!feature) {
    return nullptr;
  }

  ksremotesupport::SessionFeatureHook onStart;
  ksremotesupport::SessionFeatureHook onStop;
  const std::shared_ptr<IOutOfSessionModuleProvider> manager = m_Inputs.moduleManager.lock();
  const auto module = std::dynamic_pointer_cast<AugmentRCSession::IAugmentRCSessionConsumer>(
      manager ? manager->GetModule(OutOfSessionModuleType::AugmentRCSession) : nullptr);
  if (module) {
    auto connections = std::make_shared<HookConnections>();
    const std::weak_ptr<AugmentRCSession::IAugmentRCSessionConsumer> weakModule = module;
    onStart = [connections, feature, weakModule] {
      connections->Clear();
      const std::shared_ptr<AugmentRCSession::IAugmentRCSessionConsumer> target = weakModule.lock();
      if (!target) {
        return;
      }
      connections->Add(feature->ConnectInvitation([weakModule](const ksaugmentrcsession::Invitation& invitation) {
        if (const auto live = weakModule.lock()) {
          live->SetInvitation(invitation);
        }
      }));
      // The feature is held weakly here: the module's signal must not keep
      // a stopped session's feature alive.
      const std::weak_ptr<ISessionFeatureAugmentRCSessionServer> weakFeature = feature;
      connections->Add(target->SubscribeState(
          [weakFeature](bool active) {
            if (const auto live = weakFeature.lock()) {
              live->SetState(active);
            }
          },
          1));
    };
    onStop = [connections, weakModule] {
      connections->Clear();
      if (const auto target = weakModule.lock()) {
        target->SetInvitation(ksaugmentrcsession::Invitation{});
      }
    };
  }
  return m_RemoteSupport->AdaptSessionFeature(ksremotesupport::RSModuleType_AugmentRCSession, information,
                                              m_Inputs.commandSender, feature, std::move(onStart),
                                              std::move(onStop));
}

}  // namespace ksvornick
