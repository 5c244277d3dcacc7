#include "agent/startup/command_line_commands.h"

#include "agent/startup/assignment/assignment_app.h"
#include "agent/startup/commands/info_app.h"
#include "agent/startup/commands/monitoring_app.h"
#include "agent/startup/commands/proxy_command.h"
#include "agent/startup/wizard/eula_app.h"
#include "base/string_conversion.h"
#include "settings/clientbase/process_control.h"

#include <iostream>

namespace ksvornick {

namespace {

// main always hands over a process-control object; should it not, the
// process-wide shutdown request stands in.
ksstd::nn_shared_ptr<ksclientbase::IProcessControl> NonNullProcessControl(
    const std::shared_ptr<ksclientbase::IProcessControl>& processControl) {
  if (processControl) {
    return ksstd::nn_shared_ptr<ksclientbase::IProcessControl>(ksstd::i_promise_i_checked_for_null, processControl);
  }
  return ksstd::nn_make_shared<ksclientbase::ProcessControlFacade>();
}

}  // namespace

std::int32_t RunEulaCommand(const CommandContext& context) {
  return kseulaappshared::ExecuteEulaApp(context.commandLine, context.logger, context.buildVersion,
                                         context.configurationHub, NonNullProcessControl(context.processControl));
}

std::int32_t RunAssignCommand(const CommandContext& context) {
  return ksassignmentappshared::ExecuteAssignmentApp(context.commandLine, context.logger, context.buildVersion,
                                                     context.configurationHub,
                                                     NonNullProcessControl(context.processControl));
}

std::int32_t RunProxyCommand(const CommandContext& context) {
  return SetProxyConfiguration::Start(context.commandLine, context.logger, context.buildVersion,
                                      context.configurationHub, NonNullProcessControl(context.processControl));
}

std::int32_t RunMonitoringCommand(const CommandContext& context) {
  return ksmonitoringappshared::ExecuteMonitoringApp(context.commandLine, context.logger, context.buildVersion,
                                                     context.configurationHub,
                                                     NonNullProcessControl(context.processControl));
}

std::int32_t RunUnmanageCommand(const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger,
                                const ksversion::BuildVersion& buildVersion,
                                const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                const std::shared_ptr<ksclientbase::IProcessControl>& processControl) {
  return ksassignmentappshared::ExecuteUnmanageApp(logger, buildVersion, configurationHub,
                                                   NonNullProcessControl(processControl));
}

std::int32_t RunInfoCommand(const std::string& infoFilePath, const std::wstring& agentVersionText,
                            const ksversion::BuildVersion& buildVersion,
                            const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                            const std::shared_ptr<ksclientbase::IProcessControl>& processControl) {
  return ksinfoappshared::ExecuteInfoApp(infoFilePath, ksstd::WideToUtf8(agentVersionText), buildVersion,
                                         configurationHub, NonNullProcessControl(processControl).as_nullable());
}

}  // namespace ksvornick
