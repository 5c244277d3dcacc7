#pragma once

// Where the daemon's local IPC door hands the requests that command-line
// processes address to the service (destination bit 1) and that no other
// part of this daemon serves: proxy configuration, IoT monitoring control,
// device-management requests. Until the network core takes them over, one
// responder answers them; the daemon's factory chooses which.
//
// A responder answers through the Reply it is given, at most once, on any
// thread; the door fills in the routing of the answer (the request it
// answers, the receiving process). Not answering at all is allowed: the
// requesting process then runs into its own time-out.

#include "wire/bcommand.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace ksnetwork {

// The service commands the command-line processes send (class 1).
inline constexpr std::uint8_t kServiceCommandClass = 1;
inline constexpr std::uint8_t kProxyConfigurationCommandType = 15;
inline constexpr std::uint8_t kDeviceManagementCommandType = 71;
inline constexpr std::uint8_t kIoTMonitoringControlCommandType = 176;
// The device assignment of the command line: 72 the current device
// management, 73 the first generation.
inline constexpr std::uint8_t kAssignmentCommandType = 72;
inline constexpr std::uint8_t kLegacyAssignmentCommandType = 73;

// The answer to a proxy configuration: the same class and type, parameter 1
// (32-bit signed) one of these codes.
inline constexpr std::uint8_t kProxyResultParam = 1;
inline constexpr std::int32_t kProxyApplied = 0;
inline constexpr std::int32_t kProxyRejected = 1;
inline constexpr std::int32_t kProxyNotSupported = 2;

// The answer to an IoT monitoring control: the same class and type,
// parameter 1 (unsigned 16-bit) the routine result (5: not supported).
inline constexpr std::uint8_t kIoTMonitoringResultParam = 1;
inline constexpr std::uint16_t kIoTMonitoringNotSupported = 5;

// The answer to an assignment request: parameter 1 (32-bit signed) the
// result, 0 success and 1 a failure the service explains in parameter 2
// (UTF-8).
inline constexpr std::uint8_t kAssignmentResultParam = 1;
inline constexpr std::uint8_t kAssignmentMessageParam = 2;
inline constexpr std::int32_t kAssignmentFailed = 1;

class IServiceCommandResponder {
 public:
  using Reply = std::function<void(ksbcommand::BCommand answer)>;
  virtual ~IServiceCommandResponder() = default;
  // Runs on the requesting connection's strand; must not block for long.
  virtual void OnServiceCommand(const ksbcommand::BCommand& request, Reply reply) = 0;
};

// Answers by class and type from a table; requests without an entry are
// dropped, with one log line per class and type. Entries may be added
// while requests arrive.
class ServiceCommandTable final : public IServiceCommandResponder {
 public:
  using Handler = std::function<void(const ksbcommand::BCommand& request, const Reply& reply)>;

  // Replaces an earlier entry of the same class and type.
  void Set(std::uint8_t commandClass, std::uint8_t commandType, Handler handler);
  void OnServiceCommand(const ksbcommand::BCommand& request, Reply reply) override;

 private:
  std::mutex m_Mutex;
  std::map<std::pair<std::uint8_t, std::uint8_t>, Handler> m_Handlers;
  std::set<std::pair<std::uint8_t, std::uint8_t>> m_Dropped;
};

// The responder of a daemon without the features behind these requests:
// IoT monitoring answers "not supported" (5), the proxy configuration
// kProxyNotSupported, the assignment requests kAssignmentFailed with the
// reason; anything else is dropped with a log line.
std::shared_ptr<ServiceCommandTable> CreateAbsentFeatureResponder();

// The process-wide responder a daemon factory uses when it was given none;
// null (the start value) means CreateAbsentFeatureResponder(). Set before
// the daemon starts (a test daemon puts its scripted network side here).
void SetDefaultServiceCommandResponder(std::shared_ptr<IServiceCommandResponder> responder);
std::shared_ptr<IServiceCommandResponder> GetDefaultServiceCommandResponder();

}  // namespace ksnetwork
