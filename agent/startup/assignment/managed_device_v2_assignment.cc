#include "agent/startup/assignment/managed_device_v2_assignment.h"

#include "agent/startup/assignment/assignment_ipc.h"
#include "agent/startup/assignment/ipc_request.h"
#include "base/log_format.h"
#include "wire/bcommand.h"

#include <algorithm>
#include <iostream>
#include <thread>

namespace ksvornick::ManagedDeviceV2Assignment {

namespace {

namespace wire = ksmanageddevicemassjoin::AssignmentWire;
using ksassignmentwire::Exchange;
using ksassignmentwire::Outcome;

ksbcommand::BCommand MakeRequest(wire::V2Function function) {
  ksbcommand::BCommand request(wire::kDeviceManagementV2Type, wire::kControlClass);
  request.SetParamUInt(wire::kParamFunction, function);
  return request;
}

// Sends until an answer arrives or the attempts are used up.
Exchange SendWithRetries(const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc,
                   const ksbcommand::BCommand& request, const Options& options, const char* what) {
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  const int attempts = std::max(options.attempts, 1);
  Exchange exchange;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // The IPC layer numbers the request in place: every attempt starts from
    // the prepared record.
    ksbcommand::BCommand copy(request);
    exchange = ksassignmentwire::SendAndWait(ipc, copy, options.answerWait);
    if (exchange.outcome == Outcome::kAnswered || exchange.outcome == Outcome::kAccessDenied || !ipc) {
      return exchange;
    }
    kslogging::Log(kslogging::Warning, L"ManagedDeviceV2Assignment: %1%: no answer from the agent (attempt %2% of %3%)",
                   what, attempt, attempts);
    if (attempt < attempts) {
      out << "No answer from the Agent, retrying ..." << std::endl;
      if (options.pause) {
        options.pause(options.retryPause);
      } else {
        std::this_thread::sleep_for(options.retryPause);
      }
    }
  }
  return exchange;
}

bool Report(const Exchange& exchange, const Options& options, const char* successText, const char* failurePrefix) {
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  std::ostream& err = options.err != nullptr ? *options.err : std::cerr;
  switch (exchange.outcome) {
    case Outcome::kAnswered:
      if (exchange.answer.result == 0) {
        out << successText << std::endl;
        return true;
      }
      kslogging::Log(kslogging::Error, L"ManagedDeviceV2Assignment: %1% refused with result %2%", failurePrefix,
                     exchange.answer.result);
      err << "ERROR: " << failurePrefix << " failed";
      if (!exchange.answer.text.empty()) {
        err << ": " << exchange.answer.text;
      } else {
        err << " (result " << exchange.answer.result << ")";
      }
      err << "." << std::endl;
      return false;
    case Outcome::kAccessDenied:
      err << "ERROR: " << failurePrefix << " failed: the Agent requires administrator rights for it." << std::endl;
      return false;
    case Outcome::kNotSent:
      err << "ERROR: " << failurePrefix << " failed: the request could not be sent to the Agent." << std::endl;
      return false;
    case Outcome::kTimedOut:
      err << "ERROR: " << failurePrefix << " failed: the Agent did not answer in time." << std::endl;
      return false;
  }
  return false;
}

bool Assign(wire::V2Function function, const std::string& credential, const std::string& alias,
            const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc, const Options& options) {
  ksbcommand::BCommand request = MakeRequest(function);
  // The record copies the bytes: the credential's string may go away.
  request.SetParamBytesOrEmpty(2, std::string_view(credential));
  // No alias: the daemon keeps the device's own name.
  if (!alias.empty()) {
    request.SetParamBuffer(3, std::string_view(alias));
  }
  const Exchange exchange = SendWithRetries(ipc, request, options, "assignment");
  return Report(exchange, options, "Managed Device v2 assignment done.", "Managed Device v2 assignment");
}

}  // namespace

bool AssignDeviceWithApiToken(const std::string& apiToken, const std::string& alias,
                              const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc,
                              const Options& options) {
  return Assign(wire::kV2AssignWithApiToken, apiToken, alias, ipc, options);
}

bool AssignDevice(const std::string& assignmentId, const std::string& alias,
                  const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc, const Options& options) {
  return Assign(wire::kV2AssignWithAssignmentId, assignmentId, alias, ipc, options);
}

bool UnassignDevice(const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc, const Options& options) {
  const Exchange exchange = SendWithRetries(ipc, MakeRequest(wire::kV2Unassign), options, "unassignment");
  return Report(exchange, options, "Managed Device v2 unassignment done.", "Managed Device v2 unassignment");
}

}  // namespace ksvornick::ManagedDeviceV2Assignment
