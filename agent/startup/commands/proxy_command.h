#pragma once

// The proxy command: merges the proxy values given on the command line with
// those stored in the machine settings and hands the result to the running
// daemon, which applies and stores it. The command waits for the daemon's
// answer and fails unless the daemon applied the configuration; a type
// other than 0 (no proxy) or 2 (manual proxy), and a manual proxy without
// an address or without a usable port, are refused before anything is sent.

#include "agent/startup/commands/command_waits.h"
#include "base/build_version.h"
#include "base/nn.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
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

class SetProxyConfiguration {
 public:
  // The command-line values; -1, empty and 0 mean "not given".
  struct Input {
    std::int32_t type = -1;
    std::string address;
    std::uint16_t port = 0;
    std::string userName;
    std::string password;
  };

  struct Environment {
    std::ostream* err = nullptr;  // null: std::cerr
    std::function<SetupContext(const SetupContext&)> addRuntimeInfo;
    // The machine settings; empty: SetupContext::RequireStandaloneSettings.
    std::function<std::shared_ptr<kssettings::ISettings>()> standaloneSettings;
    // The wait for the daemon's answer (kAnswerWait).
    TimedWait answerWait;
    bool closeIoService = true;
  };

  static constexpr std::chrono::seconds kAnswerWait{30};

  static std::int32_t Start(const CommandLineHandler& commandLine,
                            const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger,
                            const ksversion::BuildVersion& buildVersion,
                            const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                            const ksstd::nn_shared_ptr<ksclientbase::IProcessControl>& processControl);
  static std::int32_t Start(const Input& input, const std::shared_ptr<ksapplog::ILoggingImpl>& logger,
                            const ksversion::BuildVersion& buildVersion,
                            const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                            const ksstd::nn_shared_ptr<ksclientbase::IProcessControl>& processControl,
                            const Environment& environment);

  // The port at the start of a stored proxy text: digits only, 1..65535
  // with nothing after them; anything else is logged and gives nothing.
  static std::optional<std::uint16_t> GetPortFromString(const std::string& text);
};

}  // namespace ksvornick
