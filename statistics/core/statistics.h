#pragma once

// The entry point through which the client's components report statistics
// events.
//
// Components hand over a finished message, the identifier of the event it is
// reported as and, optionally, the time of the event. Everything after that
// is the business of the sender that the statistics service installs at
// start-up: building the common header for the identifier and time,
// serialising the message and transmitting both. Until a sender is installed,
// and after it is cleared, events are dropped without a trace, so components
// report unconditionally and never check whether statistics are wanted.
//
// Protobuf stays out of this header: the message is only passed on by
// reference.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace google::protobuf {
class Message;
}

namespace ksprotobufstatistics {

// Which statistics event a message is reported as: the event code the cloud
// files it under, for example "BA" or "TKG".
struct StatisticsEventIdentifier {
  std::string eventCode;
  // The agent's own events are filed by group, code and type, for example
  // ("IOT", "STRT", "STAT"); both stay empty for the behavioural events.
  std::string group;
  std::string type;

  friend bool operator==(const StatisticsEventIdentifier&, const StatisticsEventIdentifier&) = default;
};

// The time of an event: nanoseconds of the monotonic clock
// (std::chrono::steady_clock), so that a wall clock set back between two
// events cannot reorder them.
using StatisticsTime = std::int64_t;

using StatisticsSender = std::function<void(const StatisticsEventIdentifier& identifier,
                                            const google::protobuf::Message& message,
                                            std::optional<StatisticsTime> time)>;

class Statistics {
 public:
  Statistics() = delete;

  // Passes the three, unchanged, to the installed sender on the calling
  // thread; does nothing when no sender is installed. Exceptions of the
  // sender reach the caller. Any thread may call.
  static void SendEvent(const StatisticsEventIdentifier& identifier, const google::protobuf::Message& message,
                        std::optional<StatisticsTime> time = std::nullopt);

  // Installs the sender, replacing the previous one; an empty function
  // clears it. A SendEvent already under way on another thread may still
  // reach the previous sender. The sender may call SendEvent and SetSender
  // itself.
  static void SetSender(StatisticsSender sender);
};

}  // namespace ksprotobufstatistics
