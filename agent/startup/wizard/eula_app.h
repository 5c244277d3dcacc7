#pragma once

// The "eula" command: shows the end-user licence agreement on the text
// console and records the acceptance in the machine setting "EulaAccepted",
// which the running agent reads. With --assume-yes the agreement is
// accepted without a dialogue. Declining leaves the setting alone; the
// command still ends with 0 (after asking the process to shut down).

#include "agent/startup/wizard/eula_models.h"
#include "agent/startup/wizard/eula_view.h"
#include "base/build_version.h"
#include "base/nn.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace ksapplog {
class ILoggingImpl;
}
namespace ksclientbase {
class IProcessControl;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace kssettings {
class ISettings;
}
namespace ksvornick {
class CommandLineHandler;
class SetupContext;
}  // namespace ksvornick

namespace kseulaappshared {

// Runs the wizard on the settings: 0 when the agreement was accepted before
// or now, and after a dialogue whatever the answer; 1 without settings.
std::int32_t RunEulaWizard(bool assumeYes,
                           const std::shared_ptr<ksviewlayer::ConfigurationWizard::IResourceModel>& resourceModel,
                           const std::shared_ptr<kssettings::ISettings>& settings);
std::int32_t RunEulaWizard(bool assumeYes,
                           const std::shared_ptr<ksviewlayer::ConfigurationWizard::IResourceModel>& resourceModel,
                           const std::shared_ptr<kssettings::ISettings>& settings,
                           std::shared_ptr<ksviewlayer::ConfigurationWizard::TextConsole> console,
                           ksviewlayer::ConfigurationWizard::EulaView::ShutdownRequest shutdown);

// Each member has the production default when left empty.
struct EulaAppEnvironment {
  std::ostream* err = nullptr;  // null: std::cerr
  // Loads the language resources; the loaded language's code, empty when
  // none could be loaded. Default: the environment's language, else
  // English, else the default resources, from the executable's directory.
  std::function<std::wstring(const ksversion::BuildVersion& version)> loadResources;
  std::function<ksvornick::SetupContext(const ksvornick::SetupContext& constructed)> addRuntimeInfo;
  // The settings steps: each adds its settings to the context and returns
  // them.
  std::function<std::shared_ptr<kssettings::ISettings>(ksvornick::SetupContext& context)> requireUserSettings;
  std::function<std::shared_ptr<kssettings::ISettings>(ksvornick::SetupContext& context)> requireStandaloneSettings;
  // The agreement file; default: the storage layout's doc directory and
  // "copyright".
  std::string eulaFile;
  std::shared_ptr<ksviewlayer::ConfigurationWizard::TextConsole> console;
  ksviewlayer::ConfigurationWizard::EulaView::ShutdownRequest shutdown;
  // Closing action and log switching; off in unit tests.
  bool manageProcessResources = true;
};

std::int32_t ExecuteEulaApp(const ksvornick::CommandLineHandler& commandLine,
                            ksstd::nn_shared_ptr<ksapplog::ILoggingImpl> logger,
                            const ksversion::BuildVersion& buildVersion,
                            const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                            ksstd::nn_shared_ptr<ksclientbase::IProcessControl> processControl);
std::int32_t ExecuteEulaApp(bool assumeYes, const std::shared_ptr<ksapplog::ILoggingImpl>& logger,
                            const ksversion::BuildVersion& buildVersion,
                            const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                            const std::shared_ptr<ksclientbase::IProcessControl>& processControl,
                            const EulaAppEnvironment& environment);

}  // namespace kseulaappshared
