#include "agent/discovery/avahi_handler.h"

#include "agent/framework/module_makers.h"
#include "agent/framework/vornick_device.h"
#include "base/log_format.h"
#include "settings/core/settings_interfaces.h"

#include <utility>

namespace ksvornick::avahihandler {

namespace {

constexpr wchar_t kEnableNearbyAssignmentKey[] = L"EnableNearbyAssignment";

}  // namespace

AvahiHandler::AvahiHandler(std::shared_ptr<ksdiscovery::IAvahiWrapper> wrapper) : m_Wrapper(std::move(wrapper)) {}

bool AvahiHandler::Start() {
  m_Wrapper->SetupDiscovery();
  return true;
}

void AvahiHandler::Stop() { m_Wrapper->ShutdownDiscovery(); }

std::shared_ptr<IOutOfSessionModule> CreateAvahiHandlerModule(
    const std::shared_ptr<kssettings::ISettings>& settings,
    const std::weak_ptr<ksasyncwrapper::IIOServiceImpl>& threadPool,
    const std::shared_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork, const std::weak_ptr<IVornickDevice>& device,
    const std::weak_ptr<IManagedDevice>& managedDevice, ksdiscovery::TokenProvider tokenProvider,
    SessionPasswordRenewal renewal, ksdiscovery::DiscoveryEnvironment environment) {
  if (settings && !settings->GetBool(kEnableNearbyAssignmentKey)) {
    return nullptr;
  }
  const std::shared_ptr<IVornickDevice> adapter = device.lock();
  if (!adapter) {
    kslogging::Log(kslogging::Error, L"[Vornick] AvahiHandler: no device adapter");
    return nullptr;
  }
  const std::int64_t limitMs = adapter->GetAnnouncementLimitMs();
  const std::shared_ptr<ksdiscovery::IAvahiWrapper> wrapper =
      ksdiscovery::Factory(settings, threadPool.lock(), secureNetwork, adapter, managedDevice, std::move(tokenProvider),
                           limitMs, std::move(renewal), std::move(environment));
  if (!wrapper) {
    return nullptr;
  }
  return std::make_shared<AvahiHandler>(wrapper);
}

void InstallAvahiHandlerMaker() {
  SetModuleMaker<OutOfSessionModuleType::AvahiHandler>(
      [](const ModuleArguments<OutOfSessionModuleType::AvahiHandler>& arguments) {
        return CreateAvahiHandlerModule(arguments.machineSettings, arguments.workerPool, arguments.secureNetwork,
                                        arguments.device, arguments.managedDevice, arguments.sessionPasswordText,
                                        arguments.renewSessionPassword);
      });
}

}  // namespace ksvornick::avahihandler
