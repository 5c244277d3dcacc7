#pragma once

// The command-line commands that talk to a running daemon or change the
// device's assignment. Each returns the process exit code: 0 on success, 1
// on failure with one "ERROR: " line on standard error.
//
// A command this build does not carry says so on standard error and
// fails, so that a script relying on one learns it at once instead of
// seeing a silent success.

#include "base/build_version.h"
#include "base/nn.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ksapplog {
class ILoggingImpl;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace ksclientbase {
class IProcessControl;
}

namespace ksvornick {

class CommandLineHandler;

// What the commands that act on the daemon's configuration receive.
struct CommandContext {
  const CommandLineHandler& commandLine;
  ksstd::nn_shared_ptr<ksapplog::ILoggingImpl> logger;
  const ksversion::BuildVersion& buildVersion;
  const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub;
  std::shared_ptr<ksclientbase::IProcessControl> processControl;
};

std::int32_t RunEulaCommand(const CommandContext& context);
std::int32_t RunAssignCommand(const CommandContext& context);
std::int32_t RunProxyCommand(const CommandContext& context);
std::int32_t RunMonitoringCommand(const CommandContext& context);

// Runs against a daemon that the caller made sure is running.
std::int32_t RunUnmanageCommand(const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger,
                                const ksversion::BuildVersion& buildVersion,
                                const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                const std::shared_ptr<ksclientbase::IProcessControl>& processControl);

// Reads the daemon's info file rather than asking the daemon.
std::int32_t RunInfoCommand(const std::string& infoFilePath, const std::wstring& agentVersionText,
                            const ksversion::BuildVersion& buildVersion,
                            const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                            const std::shared_ptr<ksclientbase::IProcessControl>& processControl);

}  // namespace ksvornick
