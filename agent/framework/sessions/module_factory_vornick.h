#pragma once

// Makes the in-session modules that a partner of a remote-support session may
// use: remote screen, web control, remote shell, port forwarding, file
// transfer and the augmented remote-control session.
//
// The session manager makes one factory per session that enters server mode,
// restricted to the module types the device offers (BuildModuleTable), and
// asks it once for the module list (CreateModules), which it hands to the
// session in that order. The factory holds only weak references to the
// long-lived objects: a dependency that is gone removes the module that needs
// it from the list, it never throws. It owns none of the modules it makes.
//
// The concrete modules are made by the makers given at construction; a maker
// that is empty means that its module is not part of this build, and the
// module is simply not offered.

#include "support/remotesupport/remote_support.h"
#include "support/sessionmodulebase/command_wrappers.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ksasyncwrapper {
class IIOServiceImpl;
}
namespace kssettings {
class ISettings;
}
namespace ksaugmentrcsession {
class ISessionFeatureAugmentRCSessionServer;
}

namespace ksvornick {

class IOutOfSessionModuleConsumer;
class IOutOfSessionModuleProvider;

using ModuleTable = std::map<std::int32_t, ksremotesupport::ModuleInformation>;

// Wrapper kinds: the marker parameter of the outer commands of each module.
inline constexpr std::uint8_t kWrapperKindWebControl = 1;
inline constexpr std::uint8_t kWrapperKindRemoteShell = 2;
inline constexpr std::uint8_t kWrapperKindPortForwarding = 3;
// The outer command of wrapped module commands: class 12, type 65, the inner
// command in parameter 0.
inline constexpr std::uint8_t kWrappedCommandClass = 12;
inline constexpr std::uint8_t kWrappedCommandType = 65;
inline constexpr std::uint8_t kWrappedPayloadParameter = 0;

struct InSessionModuleMakers {
  using SessionModulePtr = std::shared_ptr<kssessionmodulebase::SessionModuleBase>;

  // The remote-screen server module on the desktop-management module (type
  // 7) and the session record.
  std::function<SessionModulePtr(const std::shared_ptr<IOutOfSessionModuleConsumer>& desktopManagement,
                                 const std::shared_ptr<ksbasesessioncomponents::ConnectParam>& record)>
      remoteScreen;
  // WebControlServerModule::Create; empty when the module could not be made.
  std::function<SessionModulePtr(const std::weak_ptr<ksasyncwrapper::IIOServiceImpl>& context,
                                 const std::string& applicationUrl, bool navigationPanel,
                                 kssessionmodulebase::SenderWrapperFunction senderWrapper,
                                 kssessionmodulebase::ReceiverWrapperFunction receiverWrapper)>
      webControl;
  using PoolModuleMaker = std::function<SessionModulePtr(
      const std::shared_ptr<ksasyncwrapper::IIOServiceImpl>& pool, const std::shared_ptr<kssettings::ISettings>& settings,
      kssessionmodulebase::SenderWrapperFunction senderWrapper,
      kssessionmodulebase::ReceiverWrapperFunction receiverWrapper)>;
  PoolModuleMaker remoteShell;
  PoolModuleMaker portForwarding;
  std::function<std::shared_ptr<ksaugmentrcsession::ISessionFeatureAugmentRCSessionServer>(
      const std::shared_ptr<ksbasesessioncomponents::IGeneralSocket>& socket,
      const std::shared_ptr<ksbasesessioncomponents::INetworkSession>& networkSession,
      const std::shared_ptr<ksbasesessioncomponents::InSessionCommandDispatcher>& dispatcher)>
      augmentRCSession;
};

// What the factory makes the modules from. Everything but the record is
// held weakly.
struct ModuleFactoryInputs {
  std::weak_ptr<IOutOfSessionModuleProvider> moduleManager;
  std::weak_ptr<ksasyncwrapper::IIOServiceImpl> moduleContext;
  std::weak_ptr<kssettings::ISettings> settings;
  std::shared_ptr<ksbasesessioncomponents::ConnectParam> connectParams;
  std::weak_ptr<ksbasesessioncomponents::IGeneralSocket> socket;
  // Not used by the factory; kept with the session's other components.
  std::weak_ptr<ksbasesessioncomponents::SessionInformationServer> sessionInformation;
  std::weak_ptr<ksbasesessioncomponents::InSessionCommandDispatcher> commandDispatcher;
  std::weak_ptr<ksremotesupport::RemoteSupportCommandSender> commandSender;
};

class ModuleFactoryVornick {
 public:
  // The table entries of the offered types that have one; other types are
  // ignored.
  static ModuleTable BuildModuleTable(const std::set<std::int32_t>& offeredTypes);

  ModuleFactoryVornick(ModuleFactoryInputs inputs, ModuleTable moduleTable,
                       std::shared_ptr<ksremotesupport::IRemoteSupportFactory> remoteSupport,
                       InSessionModuleMakers makers);

  // Remote screen, web control, remote shell, port forwarding, file transfer
  // and augmented remote-control session, in this order, each when it could
  // be made.
  std::vector<ksremotesupport::RSModulePtr> CreateModules();
  // Empty when the type is not in the table or its module cannot be made.
  ksremotesupport::RSModulePtr Create(std::int32_t type);

 private:
  ksremotesupport::RSModulePtr CreateRemoteScreen(const ksremotesupport::ModuleInformation& information);
  ksremotesupport::RSModulePtr CreateWebControl(const ksremotesupport::ModuleInformation& information);
  ksremotesupport::RSModulePtr CreatePoolModule(ksremotesupport::RSModuleType type,
                                                const ksremotesupport::ModuleInformation& information);
  ksremotesupport::RSModulePtr CreateAugmentRCSession(const ksremotesupport::ModuleInformation& information);
  ksremotesupport::RSModulePtr Adapt(ksremotesupport::RSModuleType type,
                                     const ksremotesupport::ModuleInformation& information,
                                     const std::shared_ptr<kssessionmodulebase::SessionModuleBase>& module);

  const ModuleFactoryInputs m_Inputs;
  const ModuleTable m_ModuleTable;
  const std::shared_ptr<ksremotesupport::IRemoteSupportFactory> m_RemoteSupport;
  const InSessionModuleMakers m_Makers;
};

}  // namespace ksvornick
