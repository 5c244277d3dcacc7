#pragma once

// The info command: prints the device ID, the daemon's state, its status
// and its managers from the info file the daemon writes. Returns the exit
// code (0 printed, 1 on failure with one message on standard error).

#include "base/build_version.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace ksclientbase {
class IProcessControl;
}
namespace ksconfiguration {
class IConfigurationHub;
}
namespace ksvornick {
class SetupContext;
}

namespace ksinfoappshared {

// What tests replace: the streams, and the runtime-info step (to use a
// reader, wait and connector of their own).
struct InfoAppEnvironment {
  std::ostream* out = nullptr;  // null: std::cout
  std::ostream* err = nullptr;  // null: std::cerr
  // Adds the runtime-info reader; empty: SetupContext::AddRuntimeInfo.
  std::function<ksvornick::SetupContext(const ksvornick::SetupContext&)> addRuntimeInfo;
  // Stops the process-wide I/O service when the command ends; tests that
  // keep using it switch this off.
  bool closeIoService = true;
};

std::int32_t ExecuteInfoApp(const std::string& infoFilePath, const std::string& packageVersion,
                            const ksversion::BuildVersion& buildVersion,
                            const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                            const std::shared_ptr<ksclientbase::IProcessControl>& processControl,
                            const InfoAppEnvironment& environment = {});

}  // namespace ksinfoappshared
