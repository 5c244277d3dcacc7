#include "agent/startup/commands/proxy_command.h"

#include "agent/framework/localnetwork/service_command_responder.h"
#include "agent/startup/command_line_handler.h"
#include "agent/startup/commands/client_frame.h"
#include "agent/startup/commands/setup_context.h"
#include "base/applog/logging_impl.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/daemon_runtime_info.h"
#include "ipc/inter_process_base.h"
#include "settings/core/settings_interfaces.h"
#include "wire/bcommand.h"

#include <exception>
#include <future>
#include <iostream>
#include <utility>

namespace ksvornick {

namespace {

using ksclientbase::BCommandCallback;

constexpr std::uint32_t kProxyTypeNone = 0;
constexpr std::uint32_t kProxyTypeManual = 2;
// The IPC layer gives up a little before the command does, so that a
// missing answer is reported as such rather than as the command's own
// time-out racing it.
constexpr std::uint32_t kIpcAnswerTimeoutSeconds = 25;

std::wstring ReadStoredText(kssettings::ISettings& settings, const wchar_t* key) {
  try {
    return settings.GetString(key);
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Warning, L"SetProxyConfiguration: %1% could not be read: %2%", key,
                   ksstd::Utf8ToWide(error.what()));
    return {};
  }
}

// The daemon's answer as the user learns it; empty for success.
std::string DescribeFailure(BCommandCallback::CallbackResult result, const ksbcommand::BCommand& answer) {
  switch (result) {
    case BCommandCallback::OK:
      break;
    case BCommandCallback::TimeOut:
      return "The agent did not confirm the proxy configuration in time.";
    case BCommandCallback::AccessDenied:
      return "The agent refused the proxy configuration: access denied.";
    default:
      return "The proxy configuration could not be delivered to the agent.";
  }
  const auto [length, code] = answer.GetParamInt(ksnetwork::kProxyResultParam);
  if (length == 0) {
    return "The agent's answer to the proxy configuration could not be read.";
  }
  switch (code) {
    case ksnetwork::kProxyApplied:
      return {};
    case ksnetwork::kProxyNotSupported:
      return "This agent cannot change its proxy configuration.";
    default:
      return "The agent rejected the proxy configuration (code " + std::to_string(code) + ").";
  }
}

}  // namespace

std::optional<std::uint16_t> SetProxyConfiguration::GetPortFromString(const std::string& text) {
  const wchar_t* const prefix = L"uint16_t {anonymous}::GetPortFromString(const std::string&): ";
  std::size_t digits = 0;
  std::uint64_t value = 0;
  bool overflow = false;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    overflow = overflow || value > 0xFFFFFFFFull;
    ++digits;
  }
  if (digits == 0) {
    kslogging::Log(kslogging::Error, L"%1%Invalid port value %2%", prefix, ksstd::Utf8ToWide(text));
    return std::nullopt;
  }
  if (overflow || value > 65535) {
    kslogging::Log(kslogging::Error, L"%1%Port value out of range %2%", prefix, ksstd::Utf8ToWide(text));
    return std::nullopt;
  }
  if (digits != text.size()) {
    kslogging::Log(kslogging::Error, L"%1%Port value invalid %2%", prefix, ksstd::Utf8ToWide(text));
    return std::nullopt;
  }
  if (value == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::int32_t SetProxyConfiguration::Start(const Input& input, const std::shared_ptr<ksapplog::ILoggingImpl>& logger,
                                          const ksversion::BuildVersion& buildVersion,
                                          const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                          const ksstd::nn_shared_ptr<ksclientbase::IProcessControl>& processControl,
                                          const Environment& environment) {
  const ClosingAction closing(environment.closeIoService ? MakeClosingAction(logger) : std::function<void()>());
  if (logger) {
    logger->SetState(1);
  }
  std::ostream& err = environment.err ? *environment.err : std::cerr;

  // Only the two types the daemon can apply are taken; guessing "manual"
  // for anything else would silently store a configuration nobody asked
  // for. Without a type the command sets a manual proxy.
  std::uint32_t type = kProxyTypeManual;
  if (input.type == 0) {
    type = kProxyTypeNone;
  } else if (input.type != 2 && input.type != -1) {
    kslogging::Log(kslogging::Error, L"SetProxyConfiguration: Unsupported value %1% for proxy type.", input.type);
    err << "ERROR: Unsupported proxy type " << input.type << ". Use 0 (no proxy) or 2 (manual proxy)." << std::endl;
    return 1;
  }

  SetupContext context(buildVersion, configurationHub, processControl.as_nullable());
  context = environment.addRuntimeInfo ? environment.addRuntimeInfo(context) : context.AddRuntimeInfo();
  if (!context.GetRuntimeInfoReader() || !context.GetRuntimeInfoReader()->IsDaemonRunning()) {
    kslogging::Log(kslogging::Error, L"SetProxyConfiguration: Embedded agent is not running.");
    err << "ERROR: Embedded agent is not running.\n";
    err.flush();
    return 1;
  }
  context = context.RequireUserSettings();
  IpcFailureReport report;
  report.connectionLogFormat = L"SetProxyConfiguration: Failed to establish IPC connection: %1%";
  report.unexpectedLogFormat = L"SetProxyConfiguration: Failed to establish IPC connection: %1%";
  report.errorStream = &err;
  if (RequireIpcPortWithReport(context, report)) {
    return 1;
  }

  const std::shared_ptr<kssettings::ISettings> settings =
      environment.standaloneSettings ? environment.standaloneSettings()
                                     : context.RequireStandaloneSettings().GetSettings();
  if (!settings) {
    kslogging::Log(kslogging::Error, L"SetProxyConfiguration: Could not initialize settings.");
    err << "ERROR: Could not initialize settings.\n";
    err.flush();
    return 1;
  }

  const std::string storedProxy = ksstd::WideToUtf8(ReadStoredText(*settings, L"Proxy_IP"));
  std::string storedAddress;
  std::optional<std::uint16_t> storedPort;
  if (const std::size_t colon = storedProxy.find(':'); !storedProxy.empty() && colon != std::string::npos) {
    storedAddress = storedProxy.substr(0, colon);
    storedPort = GetPortFromString(storedProxy.substr(colon + 1));
  }
  const std::string address = !input.address.empty() ? input.address : storedAddress;
  const std::optional<std::uint16_t> port = input.port != 0 ? std::optional<std::uint16_t>(input.port) : storedPort;
  // A manual proxy without a place to connect to would cut the daemon off
  // (the old code sent port 1 or 0 here).
  if (type == kProxyTypeManual && (address.empty() || !port)) {
    kslogging::Log(kslogging::Error, L"SetProxyConfiguration: A manual proxy needs an address and a port.");
    err << "ERROR: A manual proxy needs an address and a port (--ip and --port)." << std::endl;
    return 1;
  }

  ksbcommand::BCommand command(ksnetwork::kProxyConfigurationCommandType, ksnetwork::kServiceCommandClass);
  command.SetParamUInt(2, type);
  command.SetParamString(3, ksstd::Utf8ToWide(address));
  command.SetParamUInt16(4, port.value_or(0));
  command.SetParamString(5, !input.userName.empty() ? ksstd::Utf8ToWide(input.userName)
                                                    : ReadStoredText(*settings, L"ProxyUsername"));
  command.SetParamString(6, !input.password.empty() ? ksstd::Utf8ToWide(input.password)
                                                    : ReadStoredText(*settings, L"ProxyPasswordAES"));

  std::shared_ptr<ksinterprocessbase::IInterProcessBase> ipc = ksinterprocessbase::GetCurrentIpc();
  if (!ipc) {
    ipc = context.GetIpc();
  }
  if (!ipc) {
    kslogging::Log(kslogging::Error, L"SetProxyConfiguration: Unable to sent proxy configuration command to agent.");
    err << "ERROR: Unable to sent proxy configuration command to agent.\n";
    err.flush();
    return 1;
  }
  using Outcome = std::pair<BCommandCallback::CallbackResult, ksbcommand::BCommand>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  std::future<Outcome> future = promise->get_future();
  ipc->SendCommand(
      command, ksinterprocessbase::kProcessTypeService,
      [promise, delivered](const ksbcommand::BCommand& answer, BCommandCallback::CallbackResult result) {
        if (!delivered->exchange(true)) {
          promise->set_value({result, answer});
        }
      },
      kIpcAnswerTimeoutSeconds, false, ksinterprocessbase::IInterProcessBase::kNoAdminVerification);
  const bool answered =
      WaitWithin(environment.answerWait, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerWait),
                 [&future](std::chrono::milliseconds limit) {
                   return future.wait_for(limit) == std::future_status::ready;
                 });
  const std::string failure = answered ? std::apply(DescribeFailure, future.get())
                                       : "The agent did not confirm the proxy configuration in time.";
  if (!failure.empty()) {
    kslogging::Log(kslogging::Error, L"SetProxyConfiguration: %1%", ksstd::Utf8ToWide(failure));
    err << "ERROR: " << failure << std::endl;
    return 1;
  }
  return 0;
}

std::int32_t SetProxyConfiguration::Start(const CommandLineHandler& commandLine,
                                          const ksstd::nn_shared_ptr<ksapplog::ILoggingImpl>& logger,
                                          const ksversion::BuildVersion& buildVersion,
                                          const std::shared_ptr<ksconfiguration::IConfigurationHub>& configurationHub,
                                          const ksstd::nn_shared_ptr<ksclientbase::IProcessControl>& processControl) {
  Input input;
  input.type = commandLine.GetProxyType();
  input.address = commandLine.GetProxyIp();
  input.port = commandLine.GetProxyPort();
  input.userName = commandLine.GetProxyUsername();
  input.password = commandLine.GetProxyPassword();
  return Start(input, logger.as_nullable(), buildVersion, configurationHub, processControl, {});
}

}  // namespace ksvornick
