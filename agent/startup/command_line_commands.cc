#include "agent/startup/command_line_commands.h"

#include <iostream>

namespace ksvornick {

namespace {

std::int32_t ReportUnavailable(const char* command) {
  std::cerr << "ERROR: " << command << " is not available in this build" << std::endl;
  return 1;
}

}  // namespace

std::int32_t RunEulaCommand(const CommandContext&) { return ReportUnavailable("eula"); }

std::int32_t RunAssignCommand(const CommandContext&) { return ReportUnavailable("assign"); }

std::int32_t RunProxyCommand(const CommandContext&) { return ReportUnavailable("proxy"); }

std::int32_t RunMonitoringCommand(const CommandContext&) { return ReportUnavailable("monitoring"); }

std::int32_t RunUnmanageCommand(const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>&, const ksversion::BuildVersion&,
                                const std::shared_ptr<ksconfiguration::IConfigurationHub>&,
                                const std::shared_ptr<ksclientbase::IProcessControl>&) {
  return ReportUnavailable("unmanage");
}

std::int32_t RunInfoCommand(const std::string&, const std::wstring&, const ksversion::BuildVersion&,
                            const std::shared_ptr<ksconfiguration::IConfigurationHub>&,
                            const std::shared_ptr<ksclientbase::IProcessControl>&) {
  return ReportUnavailable("info");
}

}  // namespace ksvornick
