#pragma once

// The "assign" and "unmanage" commands: they change who manages the device
// by asking the running daemon over the local IPC.
//
// assign: an API token or an assignment ID (optionally "b64-" and Base64 of
// it) goes either to the current device management (default) or, with
// --legacy-v1, to the first-generation assignment by API token.
// unmanage: removes every manager of both generations and waits until the
// daemon's settings show it.
//
// Both return the process exit code (0 success, 1 failure) after one line on
// standard error for a failure. Tokens are never printed or logged.

#include "agent/startup/assignment/managed_device_v2_assignment.h"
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
namespace ksinterprocessbase {
class IInterProcessBase;
}
namespace ksvornick {
class CommandLineHandler;
class SetupContext;
}  // namespace ksvornick

namespace ksassignmentappshared {


// Waits until the boolean setting `key` reads `expected`. True at once (and
// `action` not run) when it already does; otherwise runs `action` (may be
// empty) and waits at most `timeLimitSeconds` for a change notification
// that brings the value. A notification after the time-out is ignored.
bool WaitForPropertyValue(const std::shared_ptr<kssettings::ISettings>& settings, const std::wstring& key,
                          bool expected, std::int32_t timeLimitSeconds, const std::function<void()>& action);
bool WaitForPropertyValue(const std::shared_ptr<kssettings::ISettings>& settings, const std::wstring& key,
                          bool expected, std::int32_t timeLimitSeconds, const std::function<void()>& action,
                          const ksvornick::TimedWait& wait);

namespace ManagedDeviceV1Assignment {
// Asks the daemon's first-generation device management to delete all
// managers; returns at once (the outcome shows in "IsManagedDevice").
void UnassignDevice();
}  // namespace ManagedDeviceV1Assignment

// The token forms the assign command accepts.
// "b64-" and Base64 text: the decoded bytes; any other text as it is.
std::string DecodeTokenArgument(const std::string& value);
// Digits, "-", letters and digits (whole text): an API token; anything else
// is an assignment ID.
bool IsApiToken(const std::string& token);

// The alias limits, in bytes of UTF-8 text after trimming white space.
inline constexpr std::size_t kMinAliasBytes = 3;
inline constexpr std::size_t kMaxAliasBytesLegacy = 50;
inline constexpr std::size_t kMaxAliasBytes = 100;
// The trimmed alias, or nullopt when it breaks the limits.
std::optional<std::string> TrimAndCheckAlias(const std::string& alias, std::size_t maxBytes);

// What the assign command takes from the command line.
struct AssignmentRequest {
  std::string token;
  std::string group;
  // Empty when none was given.
  std::string alias;
  bool legacyV1 = false;
  bool monitoringEnable = false;
};
AssignmentRequest ReadAssignmentRequest(const ksvornick::CommandLineHandler& commandLine);

// Everything the commands use besides their arguments; each member has the
// production default when left empty.
struct AppEnvironment {
  std::ostream* out = nullptr;  // null: std::cout
  std::ostream* err = nullptr;  // null: std::cerr
  // The context after construction and the runtime-info step.
  std::function<ksvornick::SetupContext(const ksvornick::SetupContext& constructed)> addRuntimeInfo;
  // The daemon-following settings step: adds the settings to the context
  // and returns them.
  std::function<std::shared_ptr<kssettings::ISettings>(ksvornick::SetupContext& context)> requireUserSettings;
  // The setting waits (seconds in production).
  ksvornick::TimedWait wait;
  // The device adapter's default alias (empty for most devices).
  std::function<std::string()> defaultAlias;
  ksvornick::ManagedDeviceV2Assignment::Options v2Options;
  // The first-generation assignment by API token; the production one opens
  // its own connection to the daemon.
  std::function<std::int32_t(const std::string& token, const std::string& group, const std::string& alias,
                             const ksvornick::SetupContext& context)>
      legacyAssign;
  // The first-generation "delete all managers" request.
  std::function<void()> v1Unassign;
  // The IoT monitoring enable request; true when the daemon confirmed it.
  std::function<bool(const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc)> enableMonitoring;
  // Closing action and log switching; off in unit tests that share the
  // process-wide logger and I/O service.
  bool manageProcessResources = true;
};

std::int32_t ExecuteAssignmentApp(const ksvornick::CommandLineHandler& commandLine,
                                  ksstd::nn_shared_ptr<ksapplog::ILoggingImpl> logger,
                                  const ksversion::BuildVersion& buildVersion,
                                  const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                  ksstd::nn_shared_ptr<ksclientbase::IProcessControl> processControl);
std::int32_t ExecuteAssignmentApp(const AssignmentRequest& request,
                                  const std::shared_ptr<ksapplog::ILoggingImpl>& logger,
                                  const ksversion::BuildVersion& buildVersion,
                                  const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                  const std::shared_ptr<ksclientbase::IProcessControl>& processControl,
                                  const AppEnvironment& environment);

std::int32_t ExecuteUnmanageApp(ksstd::nn_shared_ptr<ksapplog::ILoggingImpl> logger,
                                const ksversion::BuildVersion& buildVersion,
                                const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                ksstd::nn_shared_ptr<ksclientbase::IProcessControl> processControl);
std::int32_t ExecuteUnmanageApp(const std::shared_ptr<ksapplog::ILoggingImpl>& logger,
                                const ksversion::BuildVersion& buildVersion,
                                const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                const std::shared_ptr<ksclientbase::IProcessControl>& processControl,
                                const AppEnvironment& environment);

}  // namespace ksassignmentappshared
