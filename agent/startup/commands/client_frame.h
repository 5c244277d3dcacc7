#pragma once

// The frame that the command-line commands talking to the daemon share:
// the closing action that every command installs first, and the reporting
// of a failed IPC-port step.

#include "base/nn.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace ksapplog {
class ILoggingImpl;
}

namespace ksvornick {

class SetupContext;

// Runs its action once when it goes out of scope, on every return path.
// The action of MakeClosingAction: shut the logging back end down (when one
// is given), then stop the process-wide I/O service, giving its workers at
// most five seconds. Stopping happens at most once per process, however
// many closing actions run.
class ClosingAction {
 public:
  explicit ClosingAction(std::function<void()> action) : m_Action(std::move(action)) {}
  ~ClosingAction() {
    if (m_Action) {
      m_Action();
    }
  }
  // Moving hands the action over; the moved-from guard runs nothing.
  ClosingAction(ClosingAction&& other) noexcept : m_Action(std::exchange(other.m_Action, nullptr)) {}
  ClosingAction(const ClosingAction&) = delete;
  ClosingAction& operator=(const ClosingAction&) = delete;
  ClosingAction& operator=(ClosingAction&&) = delete;

 private:
  std::function<void()> m_Action;
};

// The logger may be null (the info command has none).
std::function<void()> MakeClosingAction(std::shared_ptr<ksapplog::ILoggingImpl> logger);

// How a failed IPC-port step is reported; every member has the default the
// commands use, tests swap the streams.
struct IpcFailureReport {
  // Logged at Error for the set-up and connection errors, %1% the text.
  std::wstring connectionLogFormat;
  // Logged at Error for any other standard exception, %1% the text.
  std::wstring unexpectedLogFormat = L"%1%";
  std::ostream* errorStream = nullptr;  // null: std::cerr
};

// Runs RequireIpcPort on the context and stores the result in it. False on
// success; true on failure after the report: nothing for an interrupted
// set-up; "ERROR: Failed to establish IPC connection: <text>" on standard
// error and the connection log line for a requirement or connection error;
// "ERROR: Agent is not accessible, aborting." for any other exception.
bool RequireIpcPortWithReport(SetupContext& context, const IpcFailureReport& report);

}  // namespace ksvornick

namespace ksassignmentappshared {

// RequireIpcPortWithReport with the log line
// "<appName>: Failed to establish IPC connection: <text>".
bool RequireIpcPortForApp(const std::string& appName, ksvornick::SetupContext& context);

}  // namespace ksassignmentappshared
