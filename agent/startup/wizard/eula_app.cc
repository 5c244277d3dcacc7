#include "agent/startup/wizard/eula_app.h"

#include "agent/startup/command_line_handler.h"
#include "agent/startup/commands/client_frame.h"
#include "agent/startup/commands/setup_context.h"
#include "agent/startup/storage_layout.h"
#include "base/applog/logging_impl.h"
#include "base/log_format.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/ipc_connector.h"
#include "settings/agent/user_settings_accessors.h"
#include "settings/core/settings_interfaces.h"
#include "settings/shared/language_resources.h"

#include <iostream>
#include <optional>

namespace kseulaappshared {

namespace {

using ksvornick::SetupContext;
namespace cw = ksviewlayer::ConfigurationWizard;

// The process-wide settings point at the command's settings only while the
// command runs.
class ProcessSettingsScope {
 public:
  explicit ProcessSettingsScope(const std::shared_ptr<kssettings::ISettings>& settings) {
    ksshared::SetProcessUserSettings(settings);
  }
  ~ProcessSettingsScope() { ksshared::SetProcessUserSettings(nullptr); }
  ProcessSettingsScope(const ProcessSettingsScope&) = delete;
  ProcessSettingsScope& operator=(const ProcessSettingsScope&) = delete;
};

}  // namespace

std::int32_t RunEulaWizard(bool assumeYes, const std::shared_ptr<cw::IResourceModel>& resourceModel,
                           const std::shared_ptr<kssettings::ISettings>& settings) {
  return RunEulaWizard(assumeYes, resourceModel, settings, nullptr, {});
}

std::int32_t RunEulaWizard(bool assumeYes, const std::shared_ptr<cw::IResourceModel>& resourceModel,
                           const std::shared_ptr<kssettings::ISettings>& settings,
                           std::shared_ptr<cw::TextConsole> console, cw::EulaView::ShutdownRequest shutdown) {
  if (!settings) {
    return 1;
  }
  auto model = std::make_unique<ksterminalconfigwizardbase::ConfigurationWizardEulaModel>(settings);
  if (model->GetState() != cw::IEulaModel::kNotAccepted) {
    return 0;
  }
  if (assumeYes) {
    model->Accept();
    return 0;
  }
  const std::shared_ptr<cw::EulaView> view =
      cw::EulaView::Create(std::move(model), resourceModel, std::move(console), std::move(shutdown));
  if (view) {
    view->Run();
  }
  return 0;
}

std::int32_t ExecuteEulaApp(const ksvornick::CommandLineHandler& commandLine,
                            ksstd::nn_shared_ptr<ksapplog::ILoggingImpl> logger,
                            const ksversion::BuildVersion& buildVersion,
                            const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                            ksstd::nn_shared_ptr<ksclientbase::IProcessControl> processControl) {
  return ExecuteEulaApp(commandLine.IsAssumeYes(), logger.as_nullable(), buildVersion, configurationHub,
                        processControl.as_nullable(), EulaAppEnvironment{});
}

std::int32_t ExecuteEulaApp(bool assumeYes, const std::shared_ptr<ksapplog::ILoggingImpl>& logger,
                            const ksversion::BuildVersion& buildVersion,
                            const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                            const std::shared_ptr<ksclientbase::IProcessControl>& processControl,
                            const EulaAppEnvironment& environment) {
  std::optional<ksvornick::ClosingAction> closing;
  if (environment.manageProcessResources) {
    // The logging back end stays up: the caller shuts it down.
    closing.emplace(ksvornick::MakeClosingAction(nullptr));
    if (logger) {
      logger->SetState(1);
    }
  }
  std::ostream& err = environment.err != nullptr ? *environment.err : std::cerr;

  SetupContext context(buildVersion, configurationHub, processControl);
  context = environment.addRuntimeInfo ? environment.addRuntimeInfo(context) : context.AddRuntimeInfo();
  const std::wstring language = environment.loadResources
                                    ? environment.loadResources(buildVersion)
                                    : ksshared::LoadLanguageResources(buildVersion, std::string());
  if (language.empty()) {
    err << "Failed to load resources, aborting." << std::endl;
    return 1;
  }

  std::shared_ptr<kssettings::ISettings> settings;
  const std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader> runtimeInfo = context.GetRuntimeInfoReader();
  if (runtimeInfo && runtimeInfo->IsDaemonRunning()) {
    try {
      if (environment.requireUserSettings) {
        settings = environment.requireUserSettings(context);
      } else {
        context = context.RequireUserSettings();
        settings = context.GetSettings();
      }
      context = context.RequireIpcPort();
    } catch (const ksvornick::SetupInterruptedException&) {
      return 1;
    } catch (const ksvornick::SetupRequirementError& error) {
      kslogging::Log(kslogging::Error, L"EulaApp: Failed to establish IPC connection: %1%", error.what());
      err << "ERROR: Failed to establish IPC connection: " << error.what() << std::endl;
      return 1;
    } catch (const ksinterprocessbase::IIpcConnector::ConnectionError& error) {
      // AccessDenied is reported the same way.
      kslogging::Log(kslogging::Error, L"EulaApp: Failed to establish IPC connection: %1%", error.what());
      err << "ERROR: Failed to establish IPC connection: " << error.what() << std::endl;
      return 1;
    }
  } else {
    if (environment.requireStandaloneSettings) {
      settings = environment.requireStandaloneSettings(context);
    } else {
      context = context.RequireStandaloneSettings();
      settings = context.GetSettings();
    }
  }

  if (!settings) {
    kslogging::Log(kslogging::Error, L"[ExecuteCommandEula]: Unable to load machine-wide settings");
    err << "ERROR: unable to load machine-wide settings" << std::endl;
    return 1;
  }
  const ProcessSettingsScope processSettings(settings);

  const std::string eulaFile =
      !environment.eulaFile.empty() ? environment.eulaFile : ksstorage::GetDocDirectory() + "copyright";
  const auto resourceModel = std::make_shared<cw::ClientIotResourceModel>(eulaFile);
  return RunEulaWizard(assumeYes, resourceModel, settings, environment.console, environment.shutdown);
}

}  // namespace kseulaappshared
