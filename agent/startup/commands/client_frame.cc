#include "agent/startup/commands/client_frame.h"

#include "agent/startup/commands/setup_context.h"
#include "base/applog/logging_impl.h"
#include "base/io_service.h"
#include "base/log_format.h"
#include "base/string_conversion.h"
#include "ipc/ipc_connector.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>

namespace ksvornick {

namespace {

constexpr std::chrono::seconds kIoServiceStopTimeout{5};

std::atomic<bool> g_IoServiceReleased{false};

void ReleaseSharedIoService() {
  if (g_IoServiceReleased.exchange(true)) {
    return;
  }
  if (ksasyncwrapper::HasSharedIOService()) {
    ksasyncwrapper::StopSharedIOService(kIoServiceStopTimeout);
  }
}

}  // namespace

std::function<void()> MakeClosingAction(std::shared_ptr<ksapplog::ILoggingImpl> logger) {
  return [logger = std::move(logger)] {
    if (logger) {
      logger->Shutdown();
    }
    ReleaseSharedIoService();
  };
}

bool RequireIpcPortWithReport(SetupContext& context, const IpcFailureReport& report) {
  std::ostream& err = report.errorStream ? *report.errorStream : std::cerr;
  const auto reportConnectionFailure = [&](const std::exception& error) {
    kslogging::Log(kslogging::Error, report.connectionLogFormat.c_str(), ksstd::Utf8ToWide(error.what()));
    err << "ERROR: Failed to establish IPC connection: " << error.what() << std::endl;
  };
  try {
    context = context.RequireIpcPort();
    return false;
  } catch (const SetupInterruptedException&) {
    return true;
  } catch (const SetupRequirementError& error) {
    reportConnectionFailure(error);
  } catch (const ksinterprocessbase::IIpcConnector::AccessDenied& error) {
    reportConnectionFailure(error);
  } catch (const ksinterprocessbase::IIpcConnector::ConnectionError& error) {
    reportConnectionFailure(error);
  } catch (const std::exception& error) {
    kslogging::Log(kslogging::Error, report.unexpectedLogFormat.c_str(), ksstd::Utf8ToWide(error.what()));
    err << "ERROR: Agent is not accessible, aborting." << std::endl;
  }
  return true;
}

}  // namespace ksvornick

namespace ksassignmentappshared {

bool RequireIpcPortForApp(const std::string& appName, ksvornick::SetupContext& context) {
  ksvornick::IpcFailureReport report;
  report.connectionLogFormat = ksstd::Utf8ToWide(appName) + L": Failed to establish IPC connection: %1%";
  report.unexpectedLogFormat = ksstd::Utf8ToWide(appName) + L": %1%";
  return ksvornick::RequireIpcPortWithReport(context, report);
}

}  // namespace ksassignmentappshared
