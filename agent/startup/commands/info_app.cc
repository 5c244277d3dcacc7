#include "agent/startup/commands/info_app.h"

#include "agent/startup/commands/client_frame.h"
#include "agent/startup/commands/setup_context.h"
#include "ipc/daemon_runtime_info.h"
#include "settings/serverenv/json_helper.h"

#include <json/value.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace ksinfoappshared {

namespace {

constexpr const char* kLegacyWarning =
    "WARNING: Managers with a legacy assignment (--legacy-v1) were detected. This device-management system is "
    "currently deprecated and will be phased out end of Q2 2026, along with all IoT legacy systems and features "
    "(IoT Dashboard, Legacy IoT Monitoring, Shared Groups). Please use the current default assignment instead.";

bool IsLegacy(const Json::Value& manager) {
  return manager.isObject() && manager.isMember("Legacy") && manager["Legacy"].isBool() && manager["Legacy"].asBool();
}

std::string TextOf(const Json::Value& value) {
  if (value.isString()) {
    return value.asString();
  }
  if (value.isNull() || value.isArray() || value.isObject()) {
    return {};
  }
  return value.asString();
}

void PrintManagerEditHint(std::ostream& out, const Json::Value& info) {
  const std::optional<std::string> url = JsonHelper::TryGetString(info, "DeviceManagementURL");
  if (url && !url->empty()) {
    out << "To edit managers go to " << *url << "\n";
  } else {
    out << "To edit managers go to the web version of Kestrune." << std::endl;
  }
}

}  // namespace

std::int32_t ExecuteInfoApp(const std::string& infoFilePath, const std::string& packageVersion,
                            const ksversion::BuildVersion& buildVersion,
                            const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                            const std::shared_ptr<ksclientbase::IProcessControl>& processControl,
                            const InfoAppEnvironment& environment) {
  const ksvornick::ClosingAction closing(environment.closeIoService ? ksvornick::MakeClosingAction(nullptr)
                                                                    : std::function<void()>());
  std::ostream& out = environment.out ? *environment.out : std::cout;
  std::ostream& err = environment.err ? *environment.err : std::cerr;

  Json::Value info;
  {
    std::ifstream file(infoFilePath, std::ios::binary);
    if (!file.is_open()) {
      err << "No information is currently available. Please restart the agent and try running this command again."
          << std::endl;
      return 1;
    }
    std::string parseError;
    if (!JsonHelper::ReadFromString(file, info, &parseError, true)) {
      err << "Info file contents could not be parsed: " << parseError << std::endl;
      return 1;
    }
  }
  if (!info.isObject()) {
    info = Json::Value(Json::objectValue);
  }

  // Read through a constant reference: indexing a mutable value would add
  // the members it looks for.
  const Json::Value& document = info;

  ksvornick::SetupContext context(buildVersion, configurationHub, processControl);
  context = environment.addRuntimeInfo ? environment.addRuntimeInfo(context) : context.AddRuntimeInfo();
  const bool daemonRunning = context.GetRuntimeInfoReader() && context.GetRuntimeInfoReader()->IsDaemonRunning();
  if (daemonRunning) {
    context = context.RequireUserSettings();
    ksvornick::IpcFailureReport report;
    report.connectionLogFormat = L"InfoApp: Failed to establish IPC connection: %1%";
    report.unexpectedLogFormat = L"InfoApp: Failed to establish IPC connection: %1%";
    report.errorStream = &err;
    if (ksvornick::RequireIpcPortWithReport(context, report)) {
      return 1;
    }
  } else {
    context = context.RequireStandaloneSettings();
  }
  if (!context.GetSettings()) {
    err << "Failed to initialize settings." << std::endl;
    return 1;
  }

  out << "Package version: " << packageVersion << "\n";
  const Json::Value& ids = document["KestruneID"];
  out << "Kestrune Id: ";
  if (!document.isMember("KestruneID")) {
    out << "-";
  } else if (ids.isArray() && !ids.empty()) {
    out << TextOf(ids[0]);
  }
  out << "\n";
  out << "Daemon: " << (daemonRunning ? "Started" : "Stopped") << "\n";
  out << "Status: " << JsonHelper::TryGetString(document, "Status").value_or("-") << "\n";

  const Json::Value& managers = document["Managers"];
  const Json::ArrayIndex count = managers.isArray() ? managers.size() : 0;
  const bool hasDeviceManagementId = document.isMember("DeviceManagementID");
  if (count > 1) {
    out << "Managers: Device is assigned to " << count << " accounts\n";
    if (hasDeviceManagementId) {
      PrintManagerEditHint(out, document);
    }
  } else if (count == 1) {
    out << "Managers: Device is assigned to " << JsonHelper::TryGetString(managers[0], "Name").value_or("") << "\n";
    if (hasDeviceManagementId && !IsLegacy(managers[0])) {
      PrintManagerEditHint(out, document);
    }
  } else {
    out << "Managers: -\n";
  }
  for (Json::ArrayIndex i = 0; i < count; ++i) {
    if (IsLegacy(managers[i])) {
      out << "\n\x1b[48;2;205;0;0;38;2;255;255;0;1m" << kLegacyWarning << "\x1b[0m\n\n";
      break;
    }
  }
  out.flush();
  return 0;
}

}  // namespace ksinfoappshared
