#pragma once

// The out-of-session module (type 10, "AvahiHandler") that runs the device's
// DNS-SD announcement: Start sets the announcement up, Stop shuts it down;
// a Start after Stop sets it up again. Other modules get nothing from it but
// its type.
//
// Threads: Start and Stop on the module manager's thread; both return when
// the announcement's work for them is done.

#include "agent/discovery/avahi_wrapper.h"
#include "agent/framework/out_of_session_module.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ksvornick::avahihandler {

class AvahiHandlerConsumer final : public IOutOfSessionModuleConsumer {
 public:
  OutOfSessionModuleType GetModuleType() { return OutOfSessionModuleType::AvahiHandler; }
};

class AvahiHandler final : public IOutOfSessionModule, public std::enable_shared_from_this<AvahiHandler> {
 public:
  explicit AvahiHandler(std::shared_ptr<ksdiscovery::IAvahiWrapper> wrapper);

  bool Start() override;
  void Stop() override;
  std::int64_t GetShutdownGraceSeconds() override { return 0; }
  OutOfSessionModuleType GetModuleType() override { return OutOfSessionModuleType::AvahiHandler; }
  std::shared_ptr<IOutOfSessionModuleConsumer> GetConsumer() override { return m_Consumer; }

 private:
  const std::shared_ptr<ksdiscovery::IAvahiWrapper> m_Wrapper;
  const std::shared_ptr<AvahiHandlerConsumer> m_Consumer = std::make_shared<AvahiHandlerConsumer>();
};

// Makes a new session password; the framework's user settings do it.
using SessionPasswordRenewal = std::function<void()>;

// No module when "EnableNearbyAssignment" is false, when a part is missing
// (logged by ksdiscovery::Factory) or without a device adapter.
std::shared_ptr<IOutOfSessionModule> CreateAvahiHandlerModule(
    const std::shared_ptr<kssettings::ISettings>& settings,
    const std::weak_ptr<ksasyncwrapper::IIOServiceImpl>& threadPool,
    const std::shared_ptr<kssecurenetwork::ISecureNetwork>& secureNetwork,
    const std::weak_ptr<IVornickDevice>& device, const std::weak_ptr<IManagedDevice>& managedDevice,
    ksdiscovery::TokenProvider tokenProvider, SessionPasswordRenewal renewal,
    ksdiscovery::DiscoveryEnvironment environment = {});

// Installs the type-10 module maker in the framework's registry. The
// arguments' password renewal is required: without it no module is made.
void InstallAvahiHandlerMaker();

}  // namespace ksvornick::avahihandler
