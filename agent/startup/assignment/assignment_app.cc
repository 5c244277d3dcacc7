#include "agent/startup/assignment/assignment_app.h"

#include "agent/devices/device_detection.h"
#include "agent/startup/assignment/api_token_assignment.h"
#include "agent/startup/command_line_handler.h"
#include "agent/startup/commands/client_frame.h"
#include "agent/startup/commands/monitoring_app.h"
#include "agent/startup/commands/setup_context.h"
#include "base/applog/log_settings.h"
#include "base/applog/logging_impl.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/control_center_ipc.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/inter_process_base.h"
#include "settings/agent/log_settings_store.h"
#include "settings/core/settings_interfaces.h"

#include <boost/algorithm/string/trim.hpp>

#include <future>
#include <iostream>
#include <locale>
#include <mutex>
#include <optional>
#include <regex>

namespace ksassignmentappshared {

namespace {

using ksvornick::SetupContext;

constexpr char kBase64Prefix[] = "b64-";
constexpr char kEscape = '\x1b';

// One-shot hand-over from the settings observer to the waiting thread.
struct PropertyWaitState {
  std::once_flag once;
  std::promise<void> promise;
  void Fulfil() {
    std::call_once(once, [this] { promise.set_value(); });
  }
};

bool ReadsAs(kssettings::ISettings& settings, const std::wstring& key, bool expected) {
  const kssettings::PropertyValue value = settings.GetValue(key);
  const bool* flag = value.GetIf<bool>();
  return flag != nullptr && *flag == expected;
}

struct Streams {
  std::ostream& out;
  std::ostream& err;
};

Streams StreamsOf(const AppEnvironment& environment) {
  return Streams{environment.out != nullptr ? *environment.out : std::cout,
                 environment.err != nullptr ? *environment.err : std::cerr};
}

SetupContext AddRuntimeInfo(const AppEnvironment& environment, const SetupContext& constructed) {
  return environment.addRuntimeInfo ? environment.addRuntimeInfo(constructed) : constructed.AddRuntimeInfo();
}

bool RequireIpcPort(const std::string& appName, SetupContext& context, std::ostream& err) {
  ksvornick::IpcFailureReport report;
  report.connectionLogFormat = ksstd::Utf8ToWide(appName) + L": Failed to establish IPC connection: %1%";
  report.errorStream = &err;
  return ksvornick::RequireIpcPortWithReport(context, report);
}

std::optional<ksvornick::ClosingAction> InstallClosingAction(const std::shared_ptr<ksapplog::ILoggingImpl>& logger,
                                                             const AppEnvironment& environment) {
  std::optional<ksvornick::ClosingAction> closing;
  if (environment.manageProcessResources) {
    closing.emplace(ksvornick::MakeClosingAction(logger));
  }
  return closing;
}

void SwitchLogWritingOn(const std::shared_ptr<ksapplog::ILoggingImpl>& logger, const AppEnvironment& environment) {
  if (environment.manageProcessResources && logger) {
    // A command-line process keeps its lines in memory unless told to write.
    logger->SetState(1);
  }
}

}  // namespace

bool WaitForPropertyValue(const std::shared_ptr<kssettings::ISettings>& settings, const std::wstring& key,
                          bool expected, std::int32_t timeLimitSeconds, const std::function<void()>& action) {
  return WaitForPropertyValue(settings, key, expected, timeLimitSeconds, action, ksvornick::TimedWait());
}

bool WaitForPropertyValue(const std::shared_ptr<kssettings::ISettings>& settings, const std::wstring& key,
                          bool expected, std::int32_t timeLimitSeconds, const std::function<void()>& action,
                          const ksvornick::TimedWait& wait) {
  if (!settings) {
    return false;
  }
  auto state = std::make_shared<PropertyWaitState>();
  const std::shared_future<void> future = state->promise.get_future().share();
  std::weak_ptr<kssettings::ISettings> weakSettings = settings;
  // Subscribed before the first read, so that a change between the read and
  // the wait is not lost. The state outlives the subscription: a late
  // notification finds it, not a destroyed promise.
  ksstd::SignalConnection subscription = settings->RegisterSimpleObserverForProperty(
      key,
      [state, weakSettings, key, expected] {
        if (std::shared_ptr<kssettings::ISettings> current = weakSettings.lock();
            current && ReadsAs(*current, key, expected)) {
          state->Fulfil();
        }
      },
      kssettings::PropertyTrigger::OnChange);
  if (ReadsAs(*settings, key, expected)) {
    return true;
  }
  if (action) {
    action();
  }
  const bool arrived = ksvornick::WaitWithin(
      wait, std::chrono::seconds(std::max(timeLimitSeconds, 0)),
      [&future](std::chrono::milliseconds limit) { return future.wait_for(limit) == std::future_status::ready; });
  subscription.Disconnect();
  return arrived;
}

namespace ManagedDeviceV1Assignment {

void UnassignDevice() {
  // The outcome is watched through "IsManagedDevice"; the answer only adds a
  // log line.
  ksinterprocessbase::DeviceManagement::ControlCenterIPCImplementation::GetInstance()->DeleteAllManagers(
      [](bool success, std::uint32_t errorCode) {
        if (!success) {
          kslogging::Log(kslogging::Warning, L"UnmanageApp: deleting all managers was refused (%1%)", errorCode);
        }
      });
}

}  // namespace ManagedDeviceV1Assignment

std::string DecodeTokenArgument(const std::string& value) {
  if (value.rfind(kBase64Prefix, 0) == 0) {
    return ksstd::Base64Decode(value.substr(sizeof(kBase64Prefix) - 1));
  }
  return value;
}

bool IsApiToken(const std::string& token) {
  static const std::regex kApiToken("^[0-9]+-[0-9A-Za-z]+$", std::regex::ECMAScript);
  return std::regex_match(token, kApiToken);
}

std::optional<std::string> TrimAndCheckAlias(const std::string& alias, std::size_t maxBytes) {
  const std::string trimmed = boost::algorithm::trim_copy(alias, std::locale());
  if (trimmed.size() < kMinAliasBytes || trimmed.size() > maxBytes) {
    return std::nullopt;
  }
  return trimmed;
}

AssignmentRequest ReadAssignmentRequest(const ksvornick::CommandLineHandler& commandLine) {
  AssignmentRequest request;
  request.token = commandLine.GetApiToken();
  request.group = commandLine.GetGroup();
  request.alias = commandLine.GetAlias();
  request.legacyV1 = commandLine.IsLegacyV1();
  request.monitoringEnable = commandLine.IsMonitoringEnable();
  return request;
}

std::int32_t ExecuteAssignmentApp(const ksvornick::CommandLineHandler& commandLine,
                                  ksstd::nn_shared_ptr<ksapplog::ILoggingImpl> logger,
                                  const ksversion::BuildVersion& buildVersion,
                                  const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                  ksstd::nn_shared_ptr<ksclientbase::IProcessControl> processControl) {
  return ExecuteAssignmentApp(ReadAssignmentRequest(commandLine), logger.as_nullable(), buildVersion,
                              configurationHub, processControl.as_nullable(), AppEnvironment{});
}

std::int32_t ExecuteAssignmentApp(const AssignmentRequest& request,
                                  const std::shared_ptr<ksapplog::ILoggingImpl>& logger,
                                  const ksversion::BuildVersion& buildVersion,
                                  const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                  const std::shared_ptr<ksclientbase::IProcessControl>& processControl,
                                  const AppEnvironment& environment) {
  const std::optional<ksvornick::ClosingAction> closing = InstallClosingAction(logger, environment);
  SwitchLogWritingOn(logger, environment);
  const Streams streams = StreamsOf(environment);

  if (request.token.empty()) {
    streams.err << "ERROR: No API-Token or Assignment-ID given, aborting." << std::endl;
    return 1;
  }
  const std::string token = DecodeTokenArgument(request.token);

  SetupContext context = AddRuntimeInfo(environment, SetupContext(buildVersion, configurationHub, processControl));

  const std::size_t aliasLimit = request.legacyV1 ? kMaxAliasBytesLegacy : kMaxAliasBytes;
  std::string alias;
  if (!request.alias.empty()) {
    std::optional<std::string> checked = TrimAndCheckAlias(request.alias, aliasLimit);
    if (!checked) {
      streams.err << "ERROR: Device alias must be between " << kMinAliasBytes << " and " << aliasLimit
                  << " characters." << std::endl;
      return 1;
    }
    alias = std::move(*checked);
  } else {
    // The adapter is not initialised: the alias needs nothing of the
    // settings.
    alias = environment.defaultAlias ? environment.defaultAlias() : ksvornick::CreateDevice()->GetDefaultAlias();
  }

  if (request.legacyV1) {
    const std::string group = request.group.empty() ? std::string("IoT") : request.group;
    if (request.monitoringEnable) {
      streams.err << "ERROR: IoT Monitoring cannot be enabled via command line with the legacy ManagedDevice "
                     "assignment."
                  << std::endl;
      return 1;
    }
    streams.out << "Attempting Managed Device v1 assignment ..." << std::endl;
    streams.out << "\n"
                << kEscape << "[48;2;205;0;0;38;2;255;255;0;1m"
                << "WARNING: The legacy assignment (--legacy-v1) is deprecated and will be phased out end of Q2 "
                   "2026, along with all IoT legacy systems and features (IoT Dashboard, Legacy IoT Monitoring, "
                   "Shared Groups). Please use the default assignment instead."
                << kEscape << "[0m"
                << "\n\n"
                << std::flush;
    std::int32_t result = 1;
    if (environment.legacyAssign) {
      result = environment.legacyAssign(token, group, alias, context);
    } else {
      ksvornick::ApiTokenAssignment::AssignEnvironment assignEnvironment;
      assignEnvironment.out = &streams.out;
      assignEnvironment.err = &streams.err;
      // Holds the connection until the assignment is over.
      std::optional<SetupContext> connected;
      assignEnvironment.openConnection = [&]() -> std::shared_ptr<ksmanageddevicemassjoin::Assignment::IAssignmentIpc> {
        connected.emplace(context);
        if (RequireIpcPort("AssignmentApp", *connected, streams.err) || !connected->GetIpc()) {
          // Already reported.
          throw ksvornick::SetupInterruptedException("reported");
        }
        return ksmanageddevicemassjoin::Assignment::CreateAssignmentIpc(connected->GetIpc());
      };
      result = ksvornick::ApiTokenAssignment::Assign(token, group, alias, context.GetRuntimeInfoReader(),
                                                     assignEnvironment);
    }
    return result == 0 ? 0 : 1;
  }

  streams.out << "Attempting Managed Device v2 assignment ..." << std::endl;
  if (RequireIpcPort("AssignmentApp", context, streams.err) || !context.GetIpc()) {
    return 1;
  }
  ksvornick::ManagedDeviceV2Assignment::Options v2Options = environment.v2Options;
  v2Options.out = &streams.out;
  v2Options.err = &streams.err;
  const bool assigned =
      IsApiToken(token) ? ksvornick::ManagedDeviceV2Assignment::AssignDeviceWithApiToken(token, alias, context.GetIpc(),
                                                                                         v2Options)
                        : ksvornick::ManagedDeviceV2Assignment::AssignDevice(token, alias, context.GetIpc(), v2Options);
  if (!assigned) {
    return 1;
  }
  if (request.monitoringEnable) {
    bool enabled = false;
    if (environment.enableMonitoring) {
      enabled = environment.enableMonitoring(context.GetIpc());
    } else {
      ksmonitoringappshared::MonitoringAppEnvironment monitoring;
      monitoring.out = &streams.out;
      monitoring.err = &streams.err;
      monitoring.closeIoService = false;
      enabled = ksmonitoringappshared::SendIoTMonitoringControlCommand(
          ksstd::nn_checked(context.GetIpc()), ksiotmonitoring::kControlEnable, monitoring);
    }
    return enabled ? 0 : 1;
  }
  return 0;
}

std::int32_t ExecuteUnmanageApp(ksstd::nn_shared_ptr<ksapplog::ILoggingImpl> logger,
                                const ksversion::BuildVersion& buildVersion,
                                const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                ksstd::nn_shared_ptr<ksclientbase::IProcessControl> processControl) {
  return ExecuteUnmanageApp(logger.as_nullable(), buildVersion, configurationHub, processControl.as_nullable(),
                            AppEnvironment{});
}

std::int32_t ExecuteUnmanageApp(const std::shared_ptr<ksapplog::ILoggingImpl>& logger,
                                const ksversion::BuildVersion& buildVersion,
                                const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                const std::shared_ptr<ksclientbase::IProcessControl>& processControl,
                                const AppEnvironment& environment) {
  const std::optional<ksvornick::ClosingAction> closing = InstallClosingAction(logger, environment);
  const Streams streams = StreamsOf(environment);
  const ksvornick::TimedWait& wait = environment.wait;

  SetupContext context = AddRuntimeInfo(environment, SetupContext(buildVersion, configurationHub, processControl));
  std::shared_ptr<kssettings::ISettings> settings;
  if (environment.requireUserSettings) {
    settings = environment.requireUserSettings(context);
  } else {
    context = context.RequireUserSettings();
    settings = context.GetSettings();
  }
  if (!settings) {
    kslogging::Log(kslogging::Error, L"UnmanageApp: Failed to initialize settings");
    streams.err << "ERROR: Failed to initialize settings, aborting." << std::endl;
    return 1;
  }

  // The facade holds the store weakly: both live until the command returns.
  const auto logSettingsStore = std::make_shared<ksvornick::LogSettingsStore>(settings);
  if (environment.manageProcessResources && logger) {
    logger->SetSettings(std::make_shared<ksapplog::ApplicationLoggingSettingsFacade>(logSettingsStore, "MaxLogFileSize"));
  }
  SwitchLogWritingOn(logger, environment);

  const std::shared_ptr<kshelper::DaemonRuntimeInfo::IReader> runtimeInfo = context.GetRuntimeInfoReader();
  if (!runtimeInfo || !runtimeInfo->IsDaemonRunning()) {
    kslogging::Log(kslogging::Error, L"UnmanageApp: Agent is not running");
    streams.err << "ERROR: Agent is not running, aborting." << std::endl;
    return 1;
  }
  if (RequireIpcPort("UnmanageApp", context, streams.err)) {
    return 1;
  }
  const std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = context.GetIpc();
  if (!ipc) {
    streams.err << "ERROR: Failed to establish IPC connection." << std::endl;
    return 1;
  }

  if (settings->GetBool(L"LanOnly")) {
    streams.out << "Unmanaging in LAN-only mode is not possible, aborting" << std::endl;
    return 1;
  }
  const bool connected = WaitForPropertyValue(
      settings, L"Is_Logged_In", true, 10, [&] { streams.out << "Waiting until the Agent is connected ..." << std::endl; },
      wait);
  if (!connected) {
    streams.err << "ERROR: Agent is not connected, unmanaging the device is not possible." << std::endl;
    return 1;
  }

  bool v1Attempted = false;
  bool v1Result = false;
  if (settings->GetBool(L"IsManagedDevice")) {
    v1Attempted = true;
    streams.out << "Attempting Managed Device v1 unassignment ..." << std::endl;
    const std::function<void()> unassign =
        environment.v1Unassign ? environment.v1Unassign : std::function<void()>(&ManagedDeviceV1Assignment::UnassignDevice);
    if (!WaitForPropertyValue(settings, L"IsManagedDevice", false, 10, unassign, wait)) {
      kslogging::Log(kslogging::Warning, L"UnmanageApp: deleting all managers for this device timed out");
      streams.err << "WARNING: Managed Device v1 unassignment timed out" << std::endl;
    } else {
      streams.out << kEscape << "[1m" << "Managed Device v1 unassignment done." << kEscape << "[0m" << std::endl;
      if (settings->GetBool(L"IoTMonitorEnabled")) {
        streams.out << "Waiting for Monitoring to clean up ..." << std::endl;
        if (!WaitForPropertyValue(settings, L"CloudDeprovisionCommandSend", true, 20, {}, wait)) {
          kslogging::Log(kslogging::Warning, L"UnmanageApp: cloud deprovisioning timed out.");
        } else if (!WaitForPropertyValue(settings, L"MonitoringMetaDataDeleted", true, 20, {}, wait)) {
          kslogging::Log(kslogging::Warning, L"UnmanageApp: meta data deletion timed out");
        } else {
          v1Result = true;
        }
      } else {
        v1Result = true;
      }
    }
  }

  if (settings->GetBool(L"IsManagedDeviceV2")) {
    streams.out << "Attempting Managed Device v2 unassignment ..." << std::endl;
    ksvornick::ManagedDeviceV2Assignment::Options v2Options = environment.v2Options;
    v2Options.out = &streams.out;
    v2Options.err = &streams.err;
    const bool v2Done = ksvornick::ManagedDeviceV2Assignment::UnassignDevice(ipc, v2Options);
    return v2Done && (!v1Attempted || v1Result) ? 0 : 1;
  }
  if (v1Attempted) {
    return v1Result ? 0 : 1;
  }
  streams.err << "No manager(s) assigned to this device." << std::endl;
  streams.err << "Device is unmanaged." << std::endl;
  return 0;
}

}  // namespace ksassignmentappshared
