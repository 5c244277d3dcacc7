#pragma once

// The current-generation device management as the command line uses it:
// assign the device to an account (by API token or by assignment ID) and
// remove every current-generation manager, each as one request to the
// running daemon (wire form: assignment_ipc.h, type 72).
//
// A request that gets no answer is sent again, up to `attempts` times; an
// answer, positive or not, is final. Each call prints its outcome: success
// on the standard output, failure as one "ERROR: " line on standard error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace ksinterprocessbase {
class IInterProcessBase;
}

namespace ksvornick::ManagedDeviceV2Assignment {

struct Options {
  int attempts = 3;
  // Bounds one request, the service's round trip included.
  std::chrono::milliseconds answerWait{std::chrono::seconds(60)};
  std::chrono::milliseconds retryPause{std::chrono::seconds(2)};
  // Waits between attempts; null sleeps the thread.
  std::function<void(std::chrono::milliseconds)> pause;
  std::ostream* out = nullptr;  // null: std::cout
  std::ostream* err = nullptr;  // null: std::cerr
};

bool AssignDeviceWithApiToken(const std::string& apiToken, const std::string& alias,
                              const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc,
                              const Options& options = {});
bool AssignDevice(const std::string& assignmentId, const std::string& alias,
                  const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc, const Options& options = {});
bool UnassignDevice(const std::shared_ptr<ksinterprocessbase::IInterProcessBase>& ipc, const Options& options = {});

}  // namespace ksvornick::ManagedDeviceV2Assignment
